// Peak memory of reading an 8 MiB import or upload: the reader of the service (streamed,
// a row at a time) against a JSON tree of the same body, the way they were read before.
// Prints one line per body: its size, rows, and the growth of peak resident memory
// (VmHWM, reset before each through /proc/self/clear_refs) of each way, in MiB (-1: not
// measured).
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/exchange.h"
#include "util/iso_time.h"

namespace {

using namespace lunaro;
using nlohmann::json;

constexpr size_t kBody = 8 * 1024 * 1024 - 4096;
constexpr night::Millis kDay = 86'400'000;
const night::Millis kNow = parse_iso_time("2026-04-10T12:00:00Z")->time_since_epoch().count();

std::string iso(night::Millis t) { return format_iso_time(TimePoint(std::chrono::milliseconds(t))); }

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Growth of peak resident memory while f runs, in MiB.
template <class F>
double peak_growth(F f) {
  malloc_trim(0);  // what an earlier run freed is not counted as this one's
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = status_kib("VmRSS:");
  f();
  return (status_kib("VmHWM:") - before) / 1024.0;
}

struct Counted final : exchange::ImportSink {
  size_t rows = 0;
  void night(records::Record&&) override { ++rows; }
  void session(records::StoredSession&&) override { ++rows; }
};

// Nights as the JSON export writes them, each with two wake-ups, until the body is full.
std::string export_json() {
  std::string nights;
  night::Millis t = kNow - 20'000 * kDay;
  for (int i = 0; i < 20'000; ++i, t += kDay) {
    json n = {{"medication_at", iso(t)}, {"sleep_at", iso(t + 1'800'000)}, {"wake_at", iso(t + 30'000'000)},
              {"notes", "半片"}, {"wake_events", {{{"woke_at", iso(t + 9'000'000)}, {"notes", nullptr}},
                                                 {{"woke_at", iso(t + 18'000'000)}, {"notes", nullptr}}}},
              {"effective_source", "manual"}, {"watch", nullptr}};
    std::string text = n.dump();
    if (nights.size() + text.size() + 200 > kBody) break;
    nights += (i ? "," : "") + text;
  }
  return R"({"format":"lunaro-sleep-export","version":1,"time_zone":"UTC","device_sessions":[],"nights":[)" + nights +
         "]}";
}

// The smallest rows a CSV import takes: a medication time each.
std::string export_csv() {
  std::string out = "medication_at\r\n";
  night::Millis t = kNow - 20'000 * kDay;
  for (int i = 0; i < 20'000; ++i, t += kDay) out += iso(t) + "\r\n";
  return out;
}

// Watch sessions with their stages, as the upload sends them.
std::string upload() {
  std::string sessions;
  night::Millis t = kNow - 2'000 * kDay;
  for (int i = 0; i < 2'000; ++i, t += kDay) {
    json stages = json::array();
    for (int s = 0; s < 40; ++s)
      stages.push_back({{"stage", s % 2 ? "deep" : "light"}, {"start_at", iso(t + s * 600'000)},
                        {"end_at", iso(t + (s + 1) * 600'000)}});
    json one = {{"external_id", "hc-" + std::to_string(i)}, {"origin_package", "com.example"},
                {"device_model", "SM-R960"}, {"start_at", iso(t)}, {"end_at", iso(t + 40 * 600'000)},
                {"stages", stages}};
    std::string text = one.dump();
    if (sessions.size() + text.size() + 20 > kBody) break;
    sessions += (sessions.empty() ? "" : ",") + text;
  }
  return R"({"sessions":[)" + sessions + "]}";
}

void row(const char* name, const std::string& body, bool is_upload) {
  size_t rows = 0;
  double streamed = peak_growth([&] {
    if (is_upload) {
      std::vector<records::StoredSession> out;
      if (exchange::read_upload(body, kNow, out)) std::fprintf(stderr, "upload refused\n");
      rows = out.size();
    } else {
      Counted sink;
      if (auto fault = exchange::read_import(body, kNow, sink)) std::fprintf(stderr, "%s\n", fault->text.c_str());
      rows = sink.rows;
    }
  });
  // The CSV was read into rows of cells before, no JSON tree: only the streamed figure.
  double tree = body.front() == '{' ? peak_growth([&] { json parsed = json::parse(body); }) : -1;
  std::printf("{\"body\":\"%s\",\"mib\":%.1f,\"rows\":%zu,\"tree_mib\":%.1f,\"streamed_mib\":%.1f}\n", name,
              body.size() / 1048576.0, rows, tree, streamed);
}

}  // namespace

int main() {
  row("json export", export_json(), false);
  row("csv export", export_csv(), false);
  row("upload", upload(), true);
}
