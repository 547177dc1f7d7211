// The import and upload readers from any bytes: a fault, or rows that keep the rules,
// never a crash; and the CSV formula guard always reads back what it wrote.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "exchange/exchange.h"
#include "night/rules.h"

namespace {

using namespace lunaro;

// Feeds one input to the import reader, the upload reader and the formula guard in turn, and traps
// when a result breaks a rule, so the fuzzer reports it like a crash. The time is fixed, so the
// same bytes are judged against the same now on each run.
constexpr night::Millis kNow = 1'775'822'400'000;  // 2026-04-10T12:00:00Z

// Checks each row as it is handed over, so rows delivered before a later fault are covered too.
struct Checked final : exchange::ImportSink {
  size_t nights = 0, sessions = 0;
  void night(records::Record&& n) override {
    std::vector<night::Millis> wake_ups;
    for (const auto& w : n.wake_events) wake_ups.push_back(w.woke_at);
    if (night::order_fault(n.medication_at, n.sleep_at, n.wake_at, wake_ups)) __builtin_trap();
    if (night::ahead_fault(n.medication_at, kNow, "") || (n.notes && n.notes->size() > night::kMaxNotes))
      __builtin_trap();
    ++nights;
  }
  void session(records::StoredSession&& s) override {
    if (night::session_fault(s.start_at, s.end_at, kNow) || s.stages.size() > night::kMaxStages) __builtin_trap();
    ++sessions;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Checked sink;
  auto fault = exchange::read_import(text, kNow, sink);
  if (fault && (fault->text.empty() || (fault->status != 400 && fault->status != 413))) __builtin_trap();
  // Checked after a fault as well, while the upload cap below is checked only on success.
  if (sink.nights > exchange::kMaxImportNights || sink.sessions > exchange::kMaxImportSessions) __builtin_trap();

  std::vector<records::StoredSession> uploaded;
  auto upload_fault = exchange::read_upload(text, kNow, uploaded);
  if (!upload_fault && uploaded.size() > exchange::kMaxUploadSessions) __builtin_trap();

  if (exchange::unguard_formulas(exchange::guard_formulas(text)) != text) __builtin_trap();
  return 0;
}
