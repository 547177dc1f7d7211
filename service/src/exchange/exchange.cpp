#include "exchange/exchange.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "stats/stats.h"
#include "util/iso_time.h"

namespace lunaro::exchange {
namespace {

using nlohmann::json;

// The same limits as the records API's own writes.
constexpr size_t kMaxNotes = 10'000;
constexpr size_t kMaxShortText = 512;
constexpr size_t kMaxStageName = 64;
constexpr size_t kMaxStages = 5'000;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fault(const std::string& text) { throw Fault(text); }

json time_or_null(const stats::Zone& zone, const std::optional<Millis>& t) {
  if (!t) return nullptr;
  return zone.format(*t);
}

template <typename T>
json value_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

std::optional<Millis> parse_time_text(std::string_view text, const std::string& name) {
  auto t = parse_iso_time(text);
  if (!t) fault(name + " is not a valid time");
  return t->time_since_epoch().count();
}

std::optional<Millis> json_time(const json& obj, const char* name, bool required) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    if (required) fault(std::string(name) + " is required");
    return std::nullopt;
  }
  if (!it->is_string()) fault(std::string(name) + " must be a time text");
  return parse_time_text(it->get_ref<const std::string&>(), name);
}

std::optional<std::string> json_text(const json& obj, const char* name, size_t limit) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fault(std::string(name) + " must be a text");
  if (it->get_ref<const std::string&>().size() > limit) fault(std::string(name) + " is too long");
  return it->get<std::string>();
}

// The order a night's moments must keep, as the records API checks it.
void check_night(const ImportedNight& n) {
  if (n.sleep_at && *n.sleep_at < n.medication_at) fault("sleep_at is before medication_at");
  if (n.wake_at && *n.wake_at < n.medication_at) fault("wake_at is before medication_at");
  if (n.wake_at && n.sleep_at && *n.wake_at < *n.sleep_at) fault("wake_at is before sleep_at");
  for (const auto& w : n.wake_events)
    if (w.woke_at < n.medication_at || (n.wake_at && w.woke_at > *n.wake_at)) fault("a wake event lies outside the night");
}

ImportedNight night_from_json(const json& item) {
  if (!item.is_object()) fault("must be an object");
  ImportedNight n;
  n.medication_at = *json_time(item, "medication_at", true);
  n.sleep_at = json_time(item, "sleep_at", false);
  n.wake_at = json_time(item, "wake_at", false);
  n.notes = json_text(item, "notes", kMaxNotes);
  if (auto w = item.find("wake_events"); w != item.end() && !w->is_null()) {
    if (!w->is_array()) fault("wake_events must be an array");
    for (const json& e : *w) {
      if (!e.is_object()) fault("each wake event must be an object");
      n.wake_events.push_back({*json_time(e, "woke_at", true), json_text(e, "notes", kMaxNotes)});
    }
  }
  check_night(n);
  return n;
}

records::StoredSession session_from_json(const json& item) {
  if (!item.is_object()) fault("must be an object");
  records::StoredSession s;
  auto short_text = [&](const char* name, bool required) {
    auto v = json_text(item, name, kMaxShortText);
    if (required && (!v || v->empty())) fault(std::string(name) + " is required");
    return v.value_or("");
  };
  s.external_id = short_text("external_id", true);
  s.origin_package = short_text("origin_package", false);
  s.device_model = short_text("device_model", false);
  s.start_at = *json_time(item, "start_at", true);
  s.end_at = *json_time(item, "end_at", true);
  if (s.end_at <= s.start_at) fault("the session ends before it starts");
  if (auto st = item.find("stages"); st != item.end() && !st->is_null()) {
    if (!st->is_array()) fault("stages must be an array");
    if (st->size() > kMaxStages) fault("too many stages");
    for (const json& stage : *st) {
      if (!stage.is_object()) fault("each stage must be an object");
      auto name = json_text(stage, "stage", kMaxStageName);
      if (!name) fault("stage must be a text");
      Millis a = *json_time(stage, "start_at", true), b = *json_time(stage, "end_at", true);
      if (b < a) fault("a stage ends before it starts");
      s.stages.push_back({*name, a, b});
    }
  }
  return s;
}

// Spreadsheets run a cell that starts with one of these as a formula: such a text is
// written with a leading apostrophe, which the import takes off again.
bool formula_start(std::string_view s) {
  return !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r');
}

std::string csv_cell(std::string_view text) {
  std::string s = formula_start(text) ? "'" + std::string(text) : std::string(text);
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string number_cell(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : ""; }

// RFC 4180 rows; quoted cells may hold commas, quotes and line breaks.
std::vector<std::vector<std::string>> read_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
      any = true;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !cell.empty()) {
        row.push_back(std::move(cell));
        rows.push_back(std::move(row));
      }
      row.clear();
      cell.clear();
      any = false;
    } else {
      cell += c;
      any = true;
    }
  }
  if (quoted) fault("a quoted cell is not closed");
  if (any || !cell.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

ImportResult guarded(const std::function<ImportSet()>& read) {
  try {
    return read();
  } catch (const Fault& f) {
    return std::string(f.what());
  } catch (const json::exception&) {
    return std::string("malformed export");
  }
}

}  // namespace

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
    for (const auto& w : r.wake_events) wakes += (wakes.empty() ? "" : " ") + zone.format(w.woke_at);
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
  size_t i = body.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && body[i] == '{';
}

ImportResult parse_import_json(const json& body) {
  return guarded([&] {
    if (!body.is_object()) fault("an export must be a JSON object");
    auto format = body.find("format");
    if (format == body.end() || *format != kFormatName) fault("not a Lunaro export");
    auto version = body.find("version");
    if (version == body.end() || !version->is_number_integer() || version->get<int64_t>() != kFormatVersion)
      fault("unsupported export version");
    ImportSet set;
    auto nights = body.find("nights");
    if (nights == body.end() || !nights->is_array()) fault("nights must be an array");
    for (size_t i = 0; i < nights->size(); ++i) {
      try {
        set.nights.push_back(night_from_json((*nights)[i]));
      } catch (const Fault& f) {
        fault("night " + std::to_string(i + 1) + ": " + f.what());
      }
    }
    if (auto ss = body.find("device_sessions"); ss != body.end() && !ss->is_null()) {
      if (!ss->is_array()) fault("device_sessions must be an array");
      for (size_t i = 0; i < ss->size(); ++i) {
        try {
          set.sessions.push_back(session_from_json((*ss)[i]));
        } catch (const Fault& f) {
          fault("session " + std::to_string(i + 1) + ": " + f.what());
        }
      }
    }
    return set;
  });
}

ImportResult parse_import_csv(std::string_view body) {
  return guarded([&] {
    if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
    auto rows = read_csv(body);
    if (rows.empty()) fault("the file is empty");
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < rows[0].size(); ++i) at[rows[0][i]] = i;
    if (!at.count("medication_at")) fault("the header has no medication_at column");
    ImportSet set;
    for (size_t r = 1; r < rows.size(); ++r) {
      const auto& row = rows[r];
      auto cell = [&](const char* name) -> std::string_view {
        auto it = at.find(name);
        return it == at.end() || it->second >= row.size() ? std::string_view() : std::string_view(row[it->second]);
      };
      auto time = [&](const char* name) -> std::optional<Millis> {
        auto text = cell(name);
        if (text.empty()) return std::nullopt;
        return parse_time_text(text, name);
      };
      try {
        if (row.size() != rows[0].size()) fault("has " + std::to_string(row.size()) + " cells, the header " +
                                                std::to_string(rows[0].size()));
        ImportedNight n;
        auto med = time("medication_at");
        if (!med) fault("medication_at is required");
        n.medication_at = *med;
        n.sleep_at = time("sleep_at");
        n.wake_at = time("wake_at");
        if (auto notes = cell("notes"); !notes.empty()) {
          if (notes.size() > kMaxNotes) fault("notes is too long");
          if (notes.size() > 1 && notes[0] == '\'' && formula_start(notes.substr(1))) notes.remove_prefix(1);
          n.notes = std::string(notes);
        }
        std::string_view wakes = cell("wake_events");
        while (!wakes.empty()) {
          size_t space = wakes.find(' ');
          auto one = wakes.substr(0, space);
          if (!one.empty()) n.wake_events.push_back({*parse_time_text(one, "wake_events"), std::nullopt});
          wakes = space == std::string_view::npos ? std::string_view() : wakes.substr(space + 1);
        }
        check_night(n);
        set.nights.push_back(std::move(n));
      } catch (const Fault& f) {
        fault("row " + std::to_string(r + 1) + ": " + f.what());
      }
    }
    return set;
  });
}

std::optional<Millis> latest_time(const ImportSet& set) {
  std::optional<Millis> latest;
  auto see = [&](const std::optional<Millis>& t) {
    if (t && (!latest || *t > *latest)) latest = t;
  };
  for (const auto& n : set.nights) {
    see(n.medication_at);
    see(n.sleep_at);
    see(n.wake_at);
    for (const auto& w : n.wake_events) see(w.woke_at);
  }
  for (const auto& s : set.sessions) see(s.end_at);
  return latest;
}

}  // namespace lunaro::exchange
