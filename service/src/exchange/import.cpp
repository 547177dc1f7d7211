// Reading imports and watch uploads: streamed, a row at a time, with the rules of
// night/rules.h that every way in keeps.

#include <functional>
#include <map>
#include <utility>

#include "exchange/exchange.h"
#include "http/responses.h"
#include "night/rules.h"
#include "util/iso_time.h"

namespace lunaro::exchange {
namespace {

using nlohmann::json;

using http::Refusal;
using http::Wording;

// Being [[noreturn]], it lets a caller use a value right after checking it, with no else branch.
// The readers below catch the Refusal and add which row it concerns.
[[noreturn]] void fault(std::string text, int status = 400) { throw Refusal(status, std::move(text)); }

Millis time_text(std::string_view text, const char* name) {
  auto t = parse_iso_time(text);
  if (!t) fault(std::string(name) + " is not a valid time");
  return t->time_since_epoch().count();
}

// Missing and null are treated alike. With `required` the result always holds a value, which is
// why callers dereference it at once.
std::optional<Millis> time_member(const json& obj, const char* name, bool required) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    if (required) fault(std::string(name) + " is required");
    return std::nullopt;
  }
  if (!it->is_string()) fault(std::string(name) + " must be a time text");
  return time_text(it->get_ref<const std::string&>(), name);
}

// Moves the text out of `obj`, so a member can be read this way only once. The limit counts bytes,
// not characters: "é" takes two in UTF-8.
std::optional<std::string> text_member(json& obj, const char* name, size_t limit) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fault(std::string(name) + " must be a text");
  if (it->get_ref<const std::string&>().size() > limit) fault(std::string(name) + " is too long");
  return std::move(it->get_ref<std::string&>());
}

// Missing, null and "" all end as the empty text, and all three are refused if the member is
// required.
std::string short_text(json& obj, const char* name, bool required) {
  auto v = text_member(obj, name, night::kMaxShortText);
  if (required && (!v || v->empty())) fault(std::string(name) + " is required");
  return v.value_or("");
}

void check_ahead(std::optional<Millis> t, Millis now, const char* name) {
  if (t)
    if (auto f = night::ahead_fault(*t, now, name)) fault(*f);
}

// A night as every way in takes it: its moments in order, none too far ahead.
void check_night(const records::Record& n, Millis now) {
  check_ahead(n.medication_at, now, "medication_at");
  check_ahead(n.sleep_at, now, "sleep_at");
  check_ahead(n.wake_at, now, "wake_at");
  // order_fault takes bare times, so they are gathered here while each is checked against `now`;
  // the order is judged only once every moment has passed alone.
  std::vector<Millis> wake_ups;
  for (const auto& w : n.wake_events) {
    check_ahead(w.woke_at, now, "woke_at");
    wake_ups.push_back(w.woke_at);
  }
  if (auto f = night::order_fault(n.medication_at, n.sleep_at, n.wake_at, wake_ups)) fault(*f);
}

// Streams the members of one JSON object: its plain values are handed over as they come,
// and an array member named in `lists` item by item. An item is handed over as an object
// of its own plain values, after the elements of its one nested list (`sublist`), each
// handed over whole as it ends. A container anywhere else is skipped and stands as an
// empty one, so type checks still see it. Nothing else is held, however long the body.
class ListStream final : public nlohmann::json_sax<json> {
 public:
  // `element` runs for the sublist's entries before `item` runs for the entry that holds them. A
  // receiver must keep the elements until their item arrives, and clear them after it.
  struct List {
    std::string sublist;
    std::function<void(json&&)> element;
    std::function<void(json&&)> item;
    bool seen = false;  // it came, as an array
  };
  std::function<void(const std::string&, json&&)> member = [](const std::string&, json&&) {};
  std::map<std::string, List, std::less<>> lists;
  bool object = false;  // the body is an object
  // Counts keys, repeated ones too. ExportReader::read uses it to see that "csv" stands alone.
  size_t members = 0;   // of the body

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // A key comes before its value, so it is kept per depth until value() or open() needs it. Depths
  // 2 and 4 are arrays and have no keys.
  bool key(string_t& k) override {
    if (skip_ != 0) return true;
    if (depth_ == 1) {
      root_key_ = std::move(k);
      ++members;
    } else if (depth_ == 3) {
      item_key_ = std::move(k);
    } else if (depth_ == 5) {
      element_key_ = std::move(k);
    }
    return true;
  }
  // Returning false makes sax_parse answer false instead of throwing, which run() reports as
  // malformed JSON.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Depths: 1 the body, 2 a list, 3 an item, 4 its sublist, 5 an element.
  bool value(json v) {
    if (skip_ != 0) return true;
    switch (depth_) {
      case 1: member(root_key_, std::move(v)); break;
      // A plain value in a list, such as the 5 in "nights": [5], is handed over as an item too, so
      // the reader counts it and refuses it as no object.
      case 2: list_->item(std::move(v)); break;
      case 3: item_[item_key_] = std::move(v); break;
      case 4: list_->element(std::move(v)); break;
      case 5: element_[element_key_] = std::move(v); break;
      default: break;  // a body that is no object
    }
    return true;
  }

  // Returning early enters a container whose contents are wanted. Falling out of the switch skips
  // it: in a night {"x": {"y": 1}}, x opens at depth 4, is stored as {} and sets skip_ to 4, y is
  // ignored, and the closing brace at depth 4 ends the skip.
  bool open(bool is_object) {
    // Counted while skipping as well, so close() can recognise the end of the skipped container,
    // and nesting in a part nobody reads is still limited.
    if (++depth_ > http::kMaxJsonDepth) throw Refusal(Wording::nested_too_deeply);
    if (skip_ != 0) return true;
    json stand_in = is_object ? json::object() : json::array();
    switch (depth_) {
      case 1:
        object = is_object;
        if (is_object) return true;
        break;
      case 2:
        // An object under a list's name is not entered: `member` gets it as an empty object and
        // `seen` stays false.
        if (auto it = lists.find(root_key_); it != lists.end() && !is_object) {
          list_ = &it->second;
          list_->seen = true;
          return true;
        }
        member(root_key_, std::move(stand_in));
        break;
      case 3:
        if (is_object) {
          item_ = json::object();
          return true;
        }
        list_->item(std::move(stand_in));
        break;
      case 4:
        // Set even for the sublist that is then streamed, so the finished item shows an empty
        // array there and passes the type check; the elements themselves go to the callback.
        item_[item_key_] = std::move(stand_in);
        if (!is_object && item_key_ == list_->sublist) return true;
        break;
      case 5:
        if (is_object) {
          element_ = json::object();
          return true;
        }
        list_->element(std::move(stand_in));
        break;
      default:
        element_[element_key_] = std::move(stand_in);
        break;
    }
    skip_ = depth_;
    return true;
  }

  bool close() {
    if (skip_ == depth_) {
      skip_ = 0;
    } else if (skip_ == 0) {
      if (depth_ == 2) list_ = nullptr;
      if (depth_ == 3) list_->item(std::exchange(item_, json()));
      if (depth_ == 5) list_->element(std::exchange(element_, json()));
    }
    --depth_;
    return true;
  }

  int depth_ = 0;
  int skip_ = 0;  // the depth of the container being skipped; 0: none
  List* list_ = nullptr;
  std::string root_key_, item_key_, element_key_;
  json item_, element_;
};

// Runs the stream over the body; a fault of the stream itself (malformed, too deep).
std::optional<Refusal> run(ListStream& stream, std::string_view body) {
  // A Refusal thrown by open() travels out through the parser and is returned as it is.
  try {
    if (!json::sax_parse(body, &stream)) return Refusal(Wording::malformed_json);
  } catch (const Refusal& f) {
    return f;
  }
  // Looked at after the parse, so a body that is both malformed and no object is called malformed.
  if (!stream.object) return Refusal(Wording::not_an_object);
  return std::nullopt;
}

// A watch session's stages as they stream in, and the first fault among them.
struct Stages {
  std::vector<night::Stage> stages;
  std::optional<Refusal> failed;

  void add(json&& e) {
    // A fault waits in `failed` rather than being thrown here, because the external_id that names
    // the session may come after its stages in the body.
    if (failed) return;
    try {
      if (stages.size() >= night::kMaxStages) throw Refusal(Wording::too_many_stages);
      if (!e.is_object()) fault("each stage must be an object");
      auto name = e.find("stage");
      if (name == e.end() || !name->is_string()) fault("stage must be a text");
      Millis a = *time_member(e, "start_at", true), b = *time_member(e, "end_at", true);
      if (auto f = night::stage_fault(name->get_ref<const std::string&>(), a, b)) fault(*f);
      stages.push_back({std::move(name->get_ref<std::string&>()), a, b});
    } catch (const Refusal& f) {
      failed = f;
    }
  }
  void clear() {
    stages.clear();
    failed.reset();
  }
};

// A session after its external_id, as an upload takes it.
records::StoredSession session_after_id(json& item, std::string external_id, Stages& stages, Millis now) {
  records::StoredSession s;
  s.external_id = std::move(external_id);
  s.origin_package = short_text(item, "origin_package", false);
  s.device_model = short_text(item, "device_model", false);
  s.start_at = *time_member(item, "start_at", true);
  s.end_at = *time_member(item, "end_at", true);
  if (auto f = night::session_fault(s.start_at, s.end_at, now)) fault(*f);
  if (auto st = item.find("stages"); st != item.end() && !st->is_null() && !st->is_array())
    fault("stages must be an array");
  // Thrown after the session's own members are checked, so a fault in those is reported ahead of
  // one among the stages.
  if (stages.failed) throw *stages.failed;
  // Leaves `stages` moved from; both callers clear it after each item.
  s.stages = std::move(stages.stages);
  return s;
}

// The JSON export's nights and sessions, handed to the sink as they are read. The first
// fault is kept and the rest of the body only read through, so that a body that is no
// export at all says so rather than naming its first row.
class ExportReader {
 public:
  ExportReader(Millis now, ImportSink& sink) : now_(now), sink_(sink) {}

  std::optional<Refusal> read(std::string_view body) {
    ListStream stream;
    // Only these three plain members are kept; others, such as time_zone, are dropped.
    // device_sessions arrives here only when it is no array, and null then counts as leaving it
    // out.
    stream.member = [this](const std::string& key, json&& v) {
      if (key == "format" || key == "version" || key == "csv") top_[key] = std::move(v);
      if (key == "device_sessions" && !v.is_null()) sessions_not_array_ = true;
    };
    stream.lists["nights"] = {"wake_events", [this](json&& e) { wake(std::move(e)); },
                              [this](json&& n) { night(std::move(n)); }};
    stream.lists["device_sessions"] = {"stages", [this](json&& e) { stages_.add(std::move(e)); },
                                       [this](json&& s) { session(std::move(s)); }};
    // The sink may already hold nights read before the malformed spot.
    if (auto f = run(stream, body)) return f;
    // The page's JSON transport carries a CSV file as {"csv": text}.
    if (auto csv = top_.find("csv"); stream.members == 1 && csv != top_.end() && csv->is_string())
      return read_csv(csv->get_ref<const std::string&>());
    // The order of the checks from here decides what a faulty body is told: format, version, the
    // arrays, the counts, and only then the first faulty row.
    if (top_.value("format", json()) != kFormatName) return Refusal(400, "not a Lunaro export");
    auto version = top_.find("version");
    if (version == top_.end() || !version->is_number_integer() || version->get<int64_t>() != kFormatVersion)
      return Refusal(400, "unsupported export version");
    if (!stream.lists["nights"].seen) return Refusal(400, "nights must be an array");
    if (sessions_not_array_) return Refusal(400, "device_sessions must be an array");
    // Past a count, whatever the rows hold.
    if (nights_ > kMaxImportNights) return Refusal(Wording::too_many_nights);
    if (sessions_ > kMaxImportSessions) return Refusal(Wording::too_many_sessions);
    return first_;
  }

  std::optional<Refusal> read_csv(std::string_view body);

 private:
  void wake(json&& e) {
    // The fault is held for night(), which runs when the whole item has ended and knows the number
    // to report. Once an earlier night has failed, wake events are no longer collected.
    if (first_ || wake_fault_) return;
    try {
      if (!e.is_object()) fault("each wake event must be an object");
      Millis at = *time_member(e, "woke_at", true);
      wakes_.push_back({0, at, text_member(e, "notes", night::kMaxNotes)});
    } catch (const Refusal& f) {
      wake_fault_ = f;
    }
  }

  void night(json&& item) {
    // Counts on after a fault and past the limit, so read() can still tell that there are too
    // many. Night 20001 is counted but not read.
    if (++nights_ <= kMaxImportNights && !first_) {
      try {
        if (!item.is_object()) fault("must be an object");
        records::Record n;
        n.medication_at = *time_member(item, "medication_at", true);
        n.sleep_at = time_member(item, "sleep_at", false);
        n.wake_at = time_member(item, "wake_at", false);
        n.notes = text_member(item, "notes", night::kMaxNotes);
        if (auto w = item.find("wake_events"); w != item.end() && !w->is_null() && !w->is_array())
          fault("wake_events must be an array");
        // Has to come before wakes_ is used: after a faulty wake event the list is incomplete.
        if (wake_fault_) throw *wake_fault_;
        n.wake_events = std::move(wakes_);
        check_night(n, now_);
        sink_.night(std::move(n));
      } catch (const Refusal& f) {
        // nights_ was raised before this, so numbering starts at 1 and the third item gives "night
        // 3: ".
        first_ = f.about("night " + std::to_string(nights_) + ": ");
      }
    }
    // Runs for failed and ignored nights too; otherwise one night's wake events would join the
    // next. It also returns wakes_ to a known empty state after the move above.
    wakes_.clear();
    wake_fault_.reset();
  }

  void session(json&& item) {
    // Counts and limits as night() does, and clears the stages below for the same reason.
    if (++sessions_ <= kMaxImportSessions && !first_) {
      try {
        if (!item.is_object()) fault("must be an object");
        std::string id = short_text(item, "external_id", true);
        sink_.session(session_after_id(item, std::move(id), stages_, now_));
      } catch (const Refusal& f) {
        first_ = f.about("session " + std::to_string(sessions_) + ": ");
      }
    }
    stages_.clear();
  }

  Millis now_;
  ImportSink& sink_;
  json top_ = json::object();
  bool sessions_not_array_ = false;
  size_t nights_ = 0, sessions_ = 0;
  std::vector<records::WakeEvent> wakes_;
  std::optional<Refusal> wake_fault_;
  Stages stages_;
  std::optional<Refusal> first_;
};

// RFC 4180 rows, one at a time; quoted cells may hold commas, quotes and line breaks.
// Blank lines are no rows.
class CsvRows {
 public:
  explicit CsvRows(std::string_view text) : text_(text) {}

  // The next row's cells; false at the end.
  bool next(std::vector<std::string>& row) {
    row.clear();
    std::string cell;
    // `any` tells a blank line from a row with one empty cell: a line that holds just "" sets it
    // and is a row.
    bool quoted = false, any = false;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (quoted) {
        if (c != '"') {
          cell += c;
        } else if (pos_ < text_.size() && text_[pos_] == '"') {
          // Two quotes inside a quoted cell stand for one, so "a""b" is read as a"b. A single one
          // ends the quoting, not the cell: that takes a comma, a line end or the end of the text.
          cell += '"';
          ++pos_;
        } else {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = any = true;
      } else if (c == ',') {
        row.push_back(std::move(cell));
        cell.clear();
        any = true;
      } else if (c == '\r' || c == '\n') {
        // CR LF is taken as one line end; a CR or LF by itself is one too.
        if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        if (any || !cell.empty()) {
          row.push_back(std::move(cell));
          return true;
        }
        row.clear();
      } else {
        cell += c;
        any = true;
      }
    }
    if (quoted) fault("a quoted cell is not closed");
    // A last row without a line break is handed out here; the call after it finds nothing left and
    // answers false.
    if (!any && cell.empty()) return false;
    row.push_back(std::move(cell));
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Unlike the JSON path it stops reading at the first fault, which the outer catch turns into the
// answer.
std::optional<Refusal> ExportReader::read_csv(std::string_view body) {
  try {
    // Needed here as well as in is_json_form: left in place, the BOM would become part of the
    // first column's name.
    if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
    CsvRows rows(body);
    std::vector<std::string> header, row;
    if (!rows.next(header)) fault("the file is empty");
    std::map<std::string, size_t, std::less<>> at;
    // Columns are found by name, so their order is free and unknown ones are ignored. If a name
    // occurs twice, emplace keeps the first.
    for (size_t i = 0; i < header.size(); ++i) at.emplace(header[i], i);
    if (!at.count("medication_at")) fault("the header has no medication_at column");
    // A column the header lacks reads as an empty cell, and so as no value. The view points into
    // `row` and is valid only until the next rows.next(row).
    auto cell = [&](std::string_view name) -> std::string_view {
      auto it = at.find(name);
      return it == at.end() || it->second >= row.size() ? std::string_view() : std::string_view(row[it->second]);
    };
    auto time = [&](const char* name, std::string_view text) -> std::optional<Millis> {
      if (text.empty()) return std::nullopt;
      return time_text(text, name);
    };
    // r counts rows, not lines: the header is row 1, the first night row 2, blank lines do not
    // count, and a row whose quoted cell spans several lines counts once.
    for (size_t r = 2; rows.next(row); ++r) {
      // Outside the inner try, so this refusal gets no row number.
      if (++nights_ > kMaxImportNights) throw Refusal(Wording::too_many_nights);
      try {
        // An unquoted comma in the notes, for one, yields a cell too many and is refused here
        // instead of cutting the note short.
        if (row.size() != header.size())
          fault("has " + std::to_string(row.size()) + " cells, the header " + std::to_string(header.size()));
        records::Record n;
        auto med = time("medication_at", cell("medication_at"));
        if (!med) fault("medication_at is required");
        n.medication_at = *med;
        n.sleep_at = time("sleep_at", cell("sleep_at"));
        n.wake_at = time("wake_at", cell("wake_at"));
        if (auto notes = cell("notes"); !notes.empty()) {
          // The guard comes off before the length is checked, so a note of exactly the limit can
          // be read back even though added apostrophes made its cell longer.
          n.notes = unguard_formulas(notes);
          if (n.notes->size() > night::kMaxNotes) fault("notes is too long");
        }
        std::string_view wakes = cell("wake_events");
        // "t1 t2" gives two events without notes. Empty pieces from doubled or trailing blanks are
        // passed over, so time() never gets an empty text and its result can be dereferenced.
        while (!wakes.empty()) {
          size_t space = wakes.find(' ');
          if (auto one = wakes.substr(0, space); !one.empty())
            n.wake_events.push_back({0, *time("wake_events", one), std::nullopt});
          wakes = space == std::string_view::npos ? std::string_view() : wakes.substr(space + 1);
        }
        check_night(n, now_);
        sink_.night(std::move(n));
      } catch (const Refusal& f) {
        throw f.about("row " + std::to_string(r) + ": ");
      }
    }
  } catch (const Refusal& f) {
    return f;
  }
  return std::nullopt;
}

}  // namespace

// The reader's counters and first fault belong to one body, so each import gets a new one.
std::optional<Refusal> read_import(std::string_view body, Millis now, ImportSink& sink) {
  ExportReader reader(now, sink);
  return is_json_form(body) ? reader.read(body) : reader.read_csv(body);
}

std::optional<Refusal> read_upload(std::string_view body, Millis now, std::vector<records::StoredSession>& out,
                                     size_t max_sessions) {
  std::optional<Refusal> first;
  size_t count = 0;
  Stages stages;
  ListStream stream;
  stream.lists["sessions"] = {"stages", [&](json&& e) { stages.add(std::move(e)); }, [&](json&& item) {
                                // As in ExportReader, the count goes on after a fault and past the
                                // limit, so the check after the run can put too many sessions
                                // ahead of a faulty one.
                                if (++count <= max_sessions && !first) {
                                  try {
                                    if (!item.is_object()) fault("each session must be an object");
                                    // Read outside the inner try: a fault in the id itself has no
                                    // name to carry.
                                    std::string id = short_text(item, "external_id", true);
                                    try {
                                      // `id` is copied, not moved, because the handler below still
                                      // names the session by it.
                                      out.push_back(session_after_id(item, id, stages, now));
                                    } catch (const Refusal& f) {
                                      // dump() writes the id as a quoted JSON text with quotes and
                                      // control characters escaped. The replace handler
                                      // substitutes invalid UTF-8, where the default one would
                                      // throw.
                                      auto name = json(id).dump(-1, ' ', false, json::error_handler_t::replace);
                                      throw f.about("session " + name + ": ");
                                    }
                                  } catch (const Refusal& f) {
                                    first = f;
                                  }
                                }
                                // Done for every item, failed or ignored ones included, so no
                                // stage or stage fault carries over to the next session.
                                stages.clear();
                              }};
  if (auto f = run(stream, body)) return f;
  // Missing, null and any other value that is no array all leave `seen` false and end here.
  if (!stream.lists["sessions"].seen) return Refusal(400, "sessions must be an array");
  // Past the count, whatever the sessions hold.
  if (count > max_sessions) return Refusal(Wording::too_many_sessions);
  return first;
}

}  // namespace lunaro::exchange
