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
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "stats/zone.h"
#include "storage/records.h"

namespace lunaro::exchange {

using Millis = int64_t;

inline constexpr const char* kFormatName = "lunaro-sleep-export";
inline constexpr int kFormatVersion = 1;

// REQUIRES: nights newest first, as records::list answers them.
nlohmann::json export_json(const std::vector<records::Record>& nights,
                           const std::vector<records::StoredSession>& sessions, const stats::Zone& zone);
std::string export_csv(const std::vector<records::Record>& nights, const stats::Zone& zone);

// The CSV header, in column order.
const std::vector<std::string>& csv_columns();

struct ImportedWake {
  Millis woke_at;
  std::optional<std::string> notes;
};

struct ImportedNight {
  Millis medication_at = 0;
  std::optional<Millis> sleep_at;
  std::optional<Millis> wake_at;
  std::optional<std::string> notes;
  std::vector<ImportedWake> wake_events;
};

struct ImportSet {
  std::vector<ImportedNight> nights;
  std::vector<records::StoredSession> sessions;
};

// A body whose first character past a BOM and blanks is "{" is the JSON form; any other
// is read as CSV.
bool is_json_form(std::string_view body);

// Read an export and check every night and session. Answer the whole set, or the first
// fault as a short text naming the night or row ("night 3: wake_at is before sleep_at").
using ImportResult = std::variant<ImportSet, std::string>;
ImportResult parse_import_json(const nlohmann::json& body);
ImportResult parse_import_csv(std::string_view body);

// Latest time any imported moment holds, for the caller's "not in the future" check.
std::optional<Millis> latest_time(const ImportSet& set);

}  // namespace lunaro::exchange
