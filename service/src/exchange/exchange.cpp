/*
 * Builds the JSON tree and the CSV text of an export, and holds the cell guarding and the form
 * test that reading one back relies on. Both writers take a night through the same steps:
 * stats::night_figures, then night::summarise if the night has watch sessions, then night::figures
 * with the night's own times and that summary. A night's CSV cells pass through csv_cell, which
 * guards formulas before it quotes. The only state that outlives a call is the constant column
 * list, whose order the rows must follow.
 */
#include "exchange/exchange.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "night/night.h"
#include "stats/stats.h"
#include "util/iso_time.h"

namespace lunaro::exchange {
namespace {

using nlohmann::json;

json time_or_null(const stats::Zone& zone, const std::optional<Millis>& t) {
  if (!t) return nullptr;
  return zone.format(*t);
}

// Only an empty optional becomes null. Zero and the empty text are values, so wake_ups of 0 is
// written as 0.
template <typename T>
json value_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}







// Spreadsheets run a cell that starts with a formula trigger, and one that splits on ';',
// '|' or a tab (or takes a line break for a new row) starts a new cell after each of them.
bool formula_trigger(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }
// Tab and CR are separators as well as triggers, so one can end a piece and need an apostrophe
// itself: a tab followed by "=x" gets one before the tab and one before the "=".
bool cell_separator(char c) { return c == ',' || c == ';' || c == '|' || c == '\t' || c == '\r' || c == '\n'; }

// A piece (the text's start, or what follows a separator) that is a trigger after any
// number of apostrophes gets one apostrophe more: a spreadsheet shows it as text, and the
// import takes exactly one off again, so an apostrophe that was there stays.
bool guarded_piece(std::string_view s, size_t at) {
  while (at < s.size() && s[at] == '\'') ++at;
  // A piece that is empty or holds nothing but apostrophes ends the scan at s.size() and needs no
  // guard: "'=1" is guarded, "'tis" and "''" are not.
  return at < s.size() && formula_trigger(s[at]);
}

// Guards first, quotes second: the other way round, the opening quote would hide a leading "="
// from the guard. Inner quotes are doubled, so a"b is written as "a""b". A ";" or a tab alone does
// not cause quoting.
std::string csv_cell(std::string_view text) {
  std::string s = guard_formulas(text);
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string number_cell(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : ""; }

}  // namespace

// Looks at the input and not at what it has written, so an added apostrophe never changes where a
// piece starts: "a;=b" becomes "a;'=b", and "'=1" becomes "''=1".
std::string guard_formulas(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if ((i == 0 || cell_separator(text[i - 1])) && guarded_piece(text, i)) out += '\'';
    out += text[i];
  }
  return out;
}

std::string unguard_formulas(std::string_view cell) {
  std::string out;
  out.reserve(cell.size());
  for (size_t i = 0; i < cell.size(); ++i) {
    // In "''=1" the first apostrophe is dropped and the second stays, because what precedes it is
    // an apostrophe and no separator. "'tis" keeps its own, as no trigger follows.
    if ((i == 0 || cell_separator(cell[i - 1])) && cell[i] == '\'' && guarded_piece(cell, i + 1)) continue;
    out += cell[i];
  }
  return out;
}

// export_csv fills its cells by position, so a column added or moved here needs the same change
// there. The import looks up medication_at, sleep_at, wake_at, wake_events and notes by these
// names and would not find a renamed one.
const std::vector<std::string>& csv_columns() {
  static const std::vector<std::string> columns = {
      "date", "medication_at", "sleep_at", "wake_at", "latency_minutes", "sleep_duration_minutes",
      "effective_sleep_at", "effective_duration_minutes", "effective_source", "wake_ups", "wake_events",
      "in_bed_minutes", "asleep_minutes", "efficiency_percent", "waso_minutes", "deep_minutes", "light_minutes",
      "rem_minutes", "awake_minutes", "device_model", "notes"};
  return columns;
}

json export_json(const std::vector<records::Record>& nights, const std::vector<records::StoredSession>& sessions,
                 const stats::Zone& zone) {
  json out_nights = json::array();
  for (const auto& r : nights) {
    auto f = stats::night_figures(r, zone);
    std::optional<night::DeviceSummary> device;
    // Without a session the summary stays empty, night::figures gets a null pointer and "watch" is
    // written as null.
    if (!r.sessions.empty()) device = night::summarise(r.sessions);
    auto fig = night::figures({r.id, r.medication_at, r.sleep_at, r.wake_at}, device ? &*device : nullptr);
    json wakes = json::array();
    for (const auto& w : r.wake_events) wakes.push_back({{"woke_at", zone.format(w.woke_at)}, {"notes", value_or_null(w.notes)}});
    json session = nullptr;
    if (device) {
      session = {{"start_at", zone.format(device->start_at)},
                 {"end_at", zone.format(device->end_at)},
                 {"in_bed_minutes", device->duration_minutes},
                 {"asleep_minutes", device->asleep_minutes},
                 {"efficiency_percent", value_or_null(f.efficiency_percent)},
                 {"waso_minutes", value_or_null(f.waso_minutes)},
                 {"stage_minutes", f.stage_minutes},
                 {"device_model", device->device_model},
                 {"origin_package", device->origin_package}};
    }
    out_nights.push_back({{"date", stats::format_day(f.day)},
                          {"medication_at", zone.format(r.medication_at)},
                          {"sleep_at", time_or_null(zone, r.sleep_at)},
                          {"wake_at", time_or_null(zone, r.wake_at)},
                          {"notes", value_or_null(r.notes)},
                          {"wake_events", std::move(wakes)},
                          {"wake_ups", value_or_null(f.wake_ups)},
                          {"sleep_duration_minutes", value_or_null(fig.sleep_duration_minutes)},
                          {"effective_sleep_at", time_or_null(zone, fig.effective_sleep_at)},
                          {"effective_latency_minutes", value_or_null(fig.effective_latency_minutes)},
                          {"effective_duration_minutes", value_or_null(fig.effective_duration_minutes)},
                          {"effective_source", fig.effective_source},
                          {"watch", std::move(session)}});
  }
  // The import takes sessions from this list, stages included, and ignores a night's "watch",
  // which holds totals only.
  json out_sessions = json::array();
  for (const auto& s : sessions) {
    json stages = json::array();
    for (const auto& st : s.stages)
      stages.push_back({{"stage", st.stage}, {"start_at", zone.format(st.start_at)}, {"end_at", zone.format(st.end_at)}});
    out_sessions.push_back({{"external_id", s.external_id},
                            {"origin_package", s.origin_package},
                            {"device_model", s.device_model},
                            {"start_at", zone.format(s.start_at)},
                            {"end_at", zone.format(s.end_at)},
                            {"stages", std::move(stages)}});
  }
  return {{"format", kFormatName},
          {"version", kFormatVersion},
          {"time_zone", zone.name()},
          {"nights", std::move(out_nights)},
          {"device_sessions", std::move(out_sessions)}};
}

std::string export_csv(const std::vector<records::Record>& nights, const stats::Zone& zone) {
  std::string out(kBom);
  const auto& columns = csv_columns();
  for (size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + columns[i];
  out += "\r\n";
  auto time_cell = [&](const std::optional<Millis>& t) { return t ? zone.format(*t) : std::string(); };
  for (const auto& r : nights) {
    auto f = stats::night_figures(r, zone);
    std::optional<night::DeviceSummary> device;
    if (!r.sessions.empty()) device = night::summarise(r.sessions);
    auto fig = night::figures({r.id, r.medication_at, r.sleep_at, r.wake_at}, device ? &*device : nullptr);
    std::string wakes;
    // Joined with one blank, the separator the CSV reader splits this cell on. A wake event's
    // notes have no column.
    for (const auto& w : r.wake_events) wakes += (wakes.empty() ? "" : " ") + zone.format(w.woke_at);
    // No watch session gives an empty cell, a session without this stage gives 0, so "not
    // measured" and "none" stay apart.
    auto stage = [&](const char* name) -> std::optional<int64_t> {
      if (!device) return std::nullopt;
      auto it = f.stage_minutes.find(name);
      return it == f.stage_minutes.end() ? std::optional<int64_t>(0) : it->second;
    };
    std::vector<std::string> cells = {
        stats::format_day(f.day), zone.format(r.medication_at), time_cell(r.sleep_at), time_cell(r.wake_at),
        number_cell(fig.effective_latency_minutes), number_cell(fig.sleep_duration_minutes),
        time_cell(fig.effective_sleep_at), number_cell(fig.effective_duration_minutes), fig.effective_source,
        number_cell(f.wake_ups), wakes, number_cell(f.in_bed_minutes),
        device ? std::to_string(device->asleep_minutes) : "", number_cell(f.efficiency_percent),
        number_cell(f.waso_minutes), number_cell(stage("deep")), number_cell(stage("light")),
        number_cell(stage("rem")), number_cell(stage("awake")), device ? device->device_model : "",
        r.notes.value_or("")};
    for (size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + csv_cell(cells[i]);
    out += "\r\n";
  }
  return out;
}

bool is_json_form(std::string_view body) {
  if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  // An empty or blank body has no such character and goes to the CSV reader, which refuses an
  // empty one as an empty file.
  size_t i = body.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && body[i] == '{';
}

}  // namespace lunaro::exchange
