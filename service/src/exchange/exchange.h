#pragma once

// Export and import of a user's nights. The JSON form is lossless and is the backup:
// every night with its wake events and figures, and every uploaded watch session as it
// was received. The CSV form has one row per night for spreadsheets (UTF-8 with a BOM),
// and reads back the nights' own times, notes and wake-up times. service/README.md
// lists the columns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/refusal.h"
#include "stats/zone.h"
#include "storage/records.h"

namespace lunaro::exchange {

using Millis = int64_t;

inline constexpr const char* kFormatName = "lunaro-sleep-export";
inline constexpr int kFormatVersion = 1;
inline constexpr std::string_view kBom = "\xEF\xBB\xBF";

// REQUIRES: nights newest first, as records::list answers them.
nlohmann::json export_json(const std::vector<records::Record>& nights,
                           const std::vector<records::StoredSession>& sessions, const stats::Zone& zone);
std::string export_csv(const std::vector<records::Record>& nights, const stats::Zone& zone);

// A text as a CSV cell holds it, safe from spreadsheets that run formulas: every piece of
// it (its start, or what follows one of , ; | tab or a line break) that is a formula
// trigger (= + - @ tab CR) after any apostrophes gets one apostrophe more.
// unguard_formulas() takes exactly that off: unguard_formulas(guard_formulas(t)) == t.
std::string guard_formulas(std::string_view text);
std::string unguard_formulas(std::string_view cell);

// The CSV header, in column order.
const std::vector<std::string>& csv_columns();

// A body whose first character past a BOM and blanks is "{" is the JSON form; any other
// is read as CSV.
bool is_json_form(std::string_view body);

// Receives what a reader takes out of a body, one night or session at a time in the
// file's order, each checked with the rules every way in keeps (night/rules.h). After a
// fault, what it received must be dropped: the body is taken whole or not at all.
class ImportSink {
 public:
  virtual ~ImportSink() = default;
  virtual void night(records::Record&& night) = 0;
  virtual void session(records::StoredSession&& session) = 0;
};

// Rows one import may hold (a night a day for more than fifty years); past them 413.
inline constexpr size_t kMaxImportNights = 20'000;
inline constexpr size_t kMaxImportSessions = 20'000;
// Sessions one upload may hold; thirty days are a few dozen.
inline constexpr size_t kMaxUploadSessions = 2'000;

// Reads a JSON export, a CSV export or {"csv": "<the CSV text>"} (how the page sends a
// CSV through its JSON transport). Streams: no tree of the whole body is built, and only
// the row being read is held, so memory stays near the body's own size. `now` bounds how
// far ahead a time may lie. A fault is 400, or 413 past a limit, with a short text that
// names the night, row or session (`night 3: wake_at is before sleep_at`).
std::optional<http::Refusal> read_import(std::string_view body, Millis now, ImportSink& sink);

// Reads a watch upload, {"sessions": [SleepSession, ...]}, the same way, at most
// `max_sessions` of them (413 past it). Faults about one session name it by its
// external_id (`session "id": …`).
std::optional<http::Refusal> read_upload(std::string_view body, Millis now, std::vector<records::StoredSession>& out,
                                     size_t max_sessions = kMaxUploadSessions);

}  // namespace lunaro::exchange
