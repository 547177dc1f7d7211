/*
 * Turns a user's sleep history into SQL rows and back, on a transaction the caller supplies and
 * nothing here commits. Nights are read in two stages: the sleep_records rows first, then
 * fill_children attaches wake events and session pieces by record id. Column and parameter lists
 * for the diary come from kDiaryFields, so selecting, reading and binding must all walk it in the
 * same order. Device sessions are stored by upsert_session, link_scope gathers the sessions and
 * nights that affect each other, and store_links writes only the links that changed. Imports open
 * a staging id, stage nights and sessions under it, and are then published into the live tables.
 */
#include "storage/records.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <random>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lunaro::records {
namespace {

// ", medication_id, dose_milli, ...": the diary's columns in kDiaryFields order.
const std::string& diary_columns() {
  // Built once, on first use. Every column carries its own leading comma, so the result can only
  // follow an existing column list.
  static const std::string columns = [] {
    std::string s;
    for (const auto& f : kDiaryFields) s += std::string(", ") + f.column;
    return s;
  }();
  return columns;
}

// The select list that read_record decodes by position; a column added or moved here must be
// matched there and in kFirstDiaryColumn.
const std::string& record_columns() {
  static const std::string columns = "id, medication_at, sleep_at, wake_at, notes" + diary_columns();
  return columns;
}
// Result columns count from 0: id, medication_at, sleep_at, wake_at and notes take 0 to 4, so the
// diary starts at 5.
constexpr int kFirstDiaryColumn = 5;

// Binds the diary's fields from `first` on, in kDiaryFields order.
void bind_diary(Statement& q, int first, const Diary& d) {
  // Parameters count from 1, unlike result columns. The member pointer picks the field that
  // belongs to the column at the same place in the SQL.
  for (const auto& f : kDiaryFields) q.bind(first++, d.*f.member);
}

// Needs a row selected with record_columns(). Wake events and sessions stay empty until
// fill_children adds them.
Record read_record(const Statement& q) {
  Record r;
  r.id = q.int64(0);
  r.medication_at = q.int64(1);
  r.sleep_at = q.opt_int64(2);
  r.wake_at = q.opt_int64(3);
  r.notes = q.opt_text(4);
  int column = kFirstDiaryColumn;
  for (const auto& f : kDiaryFields) r.diary.*f.member = q.opt_int64(column++);
  return r;
}

// "?, ?, ..." for n parameters.
std::string placeholders(size_t n) {
  // For n = 3 this gives "?, ?, ?", and for 0 an empty string.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Each step becomes a [dose, days] pair, with null for a step that has no number of days: {500, 7}
// followed by {250, none} is stored as [[500,7],[250,null]].
std::string steps_text(const std::vector<TaperStep>& steps) {
  auto j = nlohmann::json::array();
  for (const auto& s : steps) j.push_back({s.dose, s.days ? nlohmann::json(*s.days) : nlohmann::json(nullptr)});
  return j.dump();
}

// The reverse of steps_text(). An empty array gives no steps, while text of another shape throws
// StorageError.
std::vector<TaperStep> parse_steps(std::string_view text) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, which is not an
  // array and so fails the check below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  std::vector<TaperStep> out;
  try {
    if (!j.is_array()) throw StorageError("stored taper steps are not an array");
    for (const auto& s : j)
      out.push_back({s.at(0).get<int64_t>(), s.at(1).is_null() ? std::nullopt : std::optional(s.at(1).get<int64_t>())});
  } catch (const nlohmann::json::exception&) {
    // Reached when a step is not an array, has fewer than two elements or holds a value of the
    // wrong type.
    throw StorageError("stored taper steps are not [dose, days] lists");
  }
  return out;
}

// The text as stages_text() writes it, [["name",start,end],...] with no space and no
// escape in a name, read without building a JSON tree: the list reads one per night.
// False for anything else.
bool parse_canonical_stages(std::string_view t, std::vector<Stage>& out) {
  // The position of the next unread character; eat and number move it only when they succeed.
  size_t i = 0;
  auto eat = [&](char c) {
    if (i >= t.size() || t[i] != c) return false;
    ++i;
    return true;
  };
  auto number = [&](Millis& v) {
    // from_chars skips no spaces and reports a number too large for Millis as an error, so both
    // cases leave the text to the JSON parser.
    auto [end, ec] = std::from_chars(t.data() + i, t.data() + t.size(), v);
    if (ec != std::errc()) return false;
    i = static_cast<size_t>(end - t.data());
    return true;
  };
  if (!eat('[')) return false;
  // An empty list ends here, since the loop below expects at least one stage.
  if (eat(']')) return i == t.size();
  do {
    if (!eat('[') || !eat('"')) return false;
    // The name runs to its closing quote. A backslash stops the scan too and makes the function
    // give up, because an escape would have to be decoded.
    size_t start = i;
    while (i < t.size() && t[i] != '"' && t[i] != '\\') ++i;
    if (i >= t.size() || t[i] != '"') return false;
    std::string name(t.substr(start, i - start));
    ++i;
    Millis a, b;
    // The checks run left to right and stop at the first mismatch, so a and b are both set once
    // this line is passed.
    if (!eat(',') || !number(a) || !eat(',') || !number(b) || !eat(']')) return false;
    // Stages found before a later mismatch remain in `out` even though the result is false;
    // parse_stages clears them.
    out.push_back({std::move(name), a, b});
  } while (eat(','));
  // Text after the closing bracket also counts as not canonical.
  return eat(']') && i == t.size();
}

// Takes six columns in a row starting at `first`. fill_children passes 1, because its column 0 is
// the record id, and selects the start and end of the piece there, while the stages are the
// session's whole stored list.
Session read_session(const Statement& q, int first) {
  return {q.int64(first), q.text(first + 1), q.text(first + 2), q.int64(first + 3), q.int64(first + 4),
          parse_stages(q.text(first + 5))};
}

// Runs `sql`, whose parameters are the user, `only` and the medication range and whose
// first column is a record id, and hands each row to `add` with its record, when that
// record is one of `by_id`.
template <typename Add>
void for_each_child(Transaction& tx, std::string_view sql, int64_t user, std::optional<int64_t> only, Millis from,
                    Millis to, const std::map<int64_t, Record*>& by_id, Add add) {
  Statement q(tx, sql);
  // The plain ? in the SQL is parameter 1 and the rest are numbered, so `only` can appear twice
  // yet be bound once. An empty `only` binds NULL, which switches that condition off.
  q.bind(1, user).bind(2, only).bind(3, from).bind(4, to);
  while (q.step())
    if (auto it = by_id.find(q.int64(0)); it != by_id.end()) add(*it->second, q);
}

// The wake events and linked sessions of the given records, filled in place; `only` and
// the medication range narrow what is read to the records asked for.
void fill_children(Transaction& tx, int64_t user, std::vector<Record>& rs, std::optional<int64_t> only,
                   Millis from = INT64_MIN, Millis to = INT64_MAX) {
  // The map points into `rs`, so the vector must not grow or be reordered until both queries are
  // done.
  std::map<int64_t, Record*> by_id;
  for (auto& r : rs) by_id[r.id] = &r;
  // Rows of different nights arrive mixed, but ordering by time still leaves each night's own wake
  // events in time order. The default range of INT64_MIN to INT64_MAX lets every medication time
  // through.
  for_each_child(tx,
                 "SELECT w.record_id, w.id, w.woke_at, w.notes FROM wake_events w"
                 " JOIN sleep_records r ON r.id = w.record_id"
                 " WHERE r.user_id = ? AND (?2 IS NULL OR r.id = ?2) AND r.medication_at BETWEEN ?3 AND ?4"
                 " ORDER BY w.woke_at, w.id",
                 user, only, from, to, by_id, [](Record& r, const Statement& q) {
                   r.wake_events.push_back({q.int64(1), q.int64(2), q.opt_text(3)});
                 });
  // Each night sees its own pieces of the sessions, clipped to the piece.
  for_each_child(tx,
                 "SELECT p.record_id, s.id, s.origin_package, s.device_model, p.start_at, p.end_at, s.stages"
                 " FROM session_parts p JOIN device_sessions s ON s.id = p.session_id"
                 " JOIN sleep_records r ON r.id = p.record_id"
                 " WHERE s.user_id = ? AND (?2 IS NULL OR p.record_id = ?2) AND r.medication_at BETWEEN ?3 AND ?4"
                 " ORDER BY p.start_at, s.id",
                 user, only, from, to, by_id,
                 [](Record& r, const Statement& q) { r.sessions.push_back(read_session(q, 1)); });
}

}  // namespace

// Returns 0 for a user without a row, a value touch_history never stores.
int64_t history_generation(Transaction& tx, int64_t user) {
  Statement q(tx, "SELECT generation FROM history_generations WHERE user_id = ?");
  return q.bind(1, user).step() ? q.int64(0) : 0;
}

// The new generation is drawn at random rather than counted up, so two of them can be compared for
// equality but say nothing about which is newer.
void touch_history(WriteTransaction& tx, int64_t user) {
  // One generator per thread, seeded on first use, so threads share no generator state. Shifting
  // its 64 bits right by two leaves at most 2^62 - 1, so adding 1 cannot overflow int64_t.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // Positive and never 0, which stands for "never written".
  int64_t generation = int64_t(random() >> 2) + 1;
  Statement(tx,
            "INSERT INTO history_generations (user_id, generation) VALUES (?, ?)"
            " ON CONFLICT (user_id) DO UPDATE SET generation = excluded.generation")
      .bind(1, user)
      .bind(2, generation)
      .run();
}

// Newest night first, with the higher id first when times are equal. The children take two queries
// for the whole list, not two for each night.
std::vector<Record> list(Transaction& tx, int64_t user) {
  std::vector<Record> rs;
  Statement q(tx, "SELECT " + record_columns() +
                      " FROM sleep_records WHERE user_id = ? ORDER BY medication_at DESC, id DESC");
  q.bind(1, user);
  while (q.step()) rs.push_back(read_record(q));
  fill_children(tx, user, rs, std::nullopt);
  return rs;
}

// Both ends of the range are included.
std::vector<Record> list_between(Transaction& tx, int64_t user, Millis from, Millis to) {
  std::vector<Record> rs;
  Statement q(tx, "SELECT " + record_columns() +
                      " FROM sleep_records WHERE user_id = ? AND medication_at BETWEEN ? AND ?"
                      " ORDER BY medication_at DESC, id DESC");
  q.bind(1, user).bind(2, from).bind(3, to);
  while (q.step()) rs.push_back(read_record(q));
  // Passing the same range keeps the child queries from reading the user's other nights.
  fill_children(tx, user, rs, std::nullopt, from, to);
  return rs;
}

// The query sets no order, and nights that share a time each contribute an entry, so callers must
// not assume sorted or distinct values.
std::vector<Millis> medication_times(Transaction& tx, int64_t user) {
  std::vector<Millis> out;
  Statement q(tx, "SELECT medication_at FROM sleep_records WHERE user_id = ?");
  q.bind(1, user);
  while (q.step()) out.push_back(q.int64(0));
  return out;
}

// Matches the exact time only. If several nights share it, the one with the highest id is
// returned.
std::optional<int64_t> night_with_medication(Transaction& tx, int64_t user, Millis medication_at) {
  Statement q(tx, "SELECT id FROM sleep_records WHERE user_id = ? AND medication_at = ? ORDER BY id DESC LIMIT 1");
  q.bind(1, user).bind(2, medication_at);
  if (!q.step()) return std::nullopt;
  return q.int64(0);
}

// An id that belongs to another user gives the same empty result as one that does not exist.
std::optional<Record> find(Transaction& tx, int64_t user, int64_t id) {
  std::vector<Record> rs;
  {
    Statement q(tx, "SELECT " + record_columns() + " FROM sleep_records WHERE user_id = ? AND id = ?");
    q.bind(1, user).bind(2, id);
    if (!q.step()) return std::nullopt;
    rs.push_back(read_record(q));
  }
  // Passing the id limits both child queries to this one night.
  fill_children(tx, user, rs, id);
  return std::move(rs.front());
}

// Writes only the night's own row: r.id, its wake events and its sessions are ignored, and the new
// id is returned.
int64_t insert(WriteTransaction& tx, int64_t user, const Record& r) {
  // Five fixed parameters come before the diary's, which is why bind_diary starts at 6 below.
  static const std::string sql = "INSERT INTO sleep_records(user_id, medication_at, sleep_at, wake_at, notes" +
                                 diary_columns() + ") VALUES (" + placeholders(5 + std::size(kDiaryFields)) + ")";
  Statement q(tx, sql);
  q.bind(1, user).bind(2, r.medication_at).bind(3, r.sleep_at).bind(4, r.wake_at).bind(5, r.notes);
  bind_diary(q, 6, r.diary);
  q.run();
  return tx.last_insert_id();
}

// Selects the row by id alone, so the caller must already have established that r.id is the right
// user's night. Every column listed is overwritten, and an empty optional field clears the stored
// value.
void update(WriteTransaction& tx, const Record& r) {
  static const std::string sql = [] {
    std::string s = "UPDATE sleep_records SET medication_at = ?, sleep_at = ?, wake_at = ?, notes = ?";
    for (const auto& f : kDiaryFields) s += std::string(", ") + f.column + " = ?";
    return s + " WHERE id = ?";
  }();
  Statement q(tx, sql);
  q.bind(1, r.medication_at).bind(2, r.sleep_at).bind(3, r.wake_at).bind(4, r.notes);
  bind_diary(q, 5, r.diary);
  // The id follows the diary: with three diary fields, they take parameters 5 to 7 and the id
  // takes 8.
  q.bind(5 + static_cast<int>(std::size(kDiaryFields)), r.id).run();
}

std::vector<Medication> medications(Transaction& tx, int64_t user) {
  std::vector<Medication> out;
  Statement q(tx, "SELECT id, name, strength_milli, unit FROM medications WHERE user_id = ? ORDER BY id");
  q.bind(1, user);
  while (q.step()) out.push_back({q.int64(0), q.text(1), q.opt_int64(2), q.text(3)});
  return out;
}

std::optional<Medication> find_medication(Transaction& tx, int64_t user, int64_t id) {
  Statement q(tx, "SELECT id, name, strength_milli, unit FROM medications WHERE user_id = ? AND id = ?");
  q.bind(1, user).bind(2, id);
  if (!q.step()) return std::nullopt;
  return Medication{q.int64(0), q.text(1), q.opt_int64(2), q.text(3)};
}

int64_t insert_medication(WriteTransaction& tx, int64_t user, const Medication& m) {
  Statement q(tx, "INSERT INTO medications(user_id, name, strength_milli, unit) VALUES (?, ?, ?, ?)");
  q.bind(1, user).bind(2, m.name).bind(3, m.strength).bind(4, m.unit).run();
  return tx.last_insert_id();
}

// When the id is not one of the user's medications no row matches, and the call returns without
// reporting it.
void update_medication(WriteTransaction& tx, int64_t user, const Medication& m) {
  Statement q(tx, "UPDATE medications SET name = ?, strength_milli = ?, unit = ? WHERE user_id = ? AND id = ?");
  q.bind(1, m.name).bind(2, m.strength).bind(3, m.unit).bind(4, user).bind(5, m.id).run();
}

// False means that the user had no medication with this id.
bool remove_medication(WriteTransaction& tx, int64_t user, int64_t id) {
  Statement q(tx, "DELETE FROM medications WHERE user_id = ? AND id = ?");
  q.bind(1, user).bind(2, id).run();
  return tx.changes() > 0;
}

// True as soon as one night or the taper plan refers to the medication. Only the first row is
// fetched, since its existence is the whole answer.
bool medication_in_use(Transaction& tx, int64_t user, int64_t id) {
  Statement q(tx,
              "SELECT 1 FROM sleep_records WHERE user_id = ?1 AND medication_id = ?2"
              " UNION ALL SELECT 1 FROM taper_plans WHERE user_id = ?1 AND medication_id = ?2");
  q.bind(1, user).bind(2, id);
  return q.step();
}

// Empty when the user has no plan. Stored steps that cannot be read throw StorageError from
// parse_steps rather than passing for a missing plan.
std::optional<TaperPlan> taper_plan(Transaction& tx, int64_t user) {
  Statement q(tx, "SELECT medication_id, start_day, steps FROM taper_plans WHERE user_id = ?");
  q.bind(1, user);
  if (!q.step()) return std::nullopt;
  return TaperPlan{q.opt_int64(0), q.int64(1), parse_steps(q.text(2))};
}

// A user has at most one plan: the conflict on user_id turns a second insert into a replacement of
// all the plan's values.
void store_taper_plan(WriteTransaction& tx, int64_t user, const TaperPlan& plan) {
  Statement q(tx,
              "INSERT INTO taper_plans(user_id, medication_id, start_day, steps) VALUES (?, ?, ?, ?)"
              " ON CONFLICT (user_id) DO UPDATE SET medication_id = excluded.medication_id,"
              " start_day = excluded.start_day, steps = excluded.steps");
  q.bind(1, user).bind(2, plan.medication_id).bind(3, plan.start_day).bind(4, steps_text(plan.steps)).run();
}

bool remove_taper_plan(WriteTransaction& tx, int64_t user) {
  Statement q(tx, "DELETE FROM taper_plans WHERE user_id = ?");
  q.bind(1, user).run();
  return tx.changes() > 0;
}

bool remove(WriteTransaction& tx, int64_t user, int64_t id) {
  Statement q(tx, "DELETE FROM sleep_records WHERE user_id = ? AND id = ?");
  q.bind(1, user).bind(2, id).run();
  return tx.changes() > 0;
}

// Takes the record id as given and does not check its user, so the caller has to have looked the
// night up for that user first.
int64_t add_wake_event(WriteTransaction& tx, int64_t record_id, Millis woke_at, const std::optional<std::string>& notes) {
  Statement q(tx, "INSERT INTO wake_events(record_id, woke_at, notes) VALUES (?, ?, ?)");
  q.bind(1, record_id).bind(2, woke_at).bind(3, notes).run();
  return tx.last_insert_id();
}

// Writes compact JSON such as [["deep",100,200]]. parse_canonical_stages depends on the missing
// spaces, upsert_session compares this text directly, and link_scope recognises a session without
// stages by "[]", so a change of format affects all three.
std::string stages_text(const std::vector<Stage>& stages) {
  auto j = nlohmann::json::array();
  for (const auto& s : stages) j.push_back({s.stage, s.start_at, s.end_at});
  // The replace handler puts U+FFFD in place of invalid UTF-8 in a name, where the default would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Tries the quick reader first and falls back to the JSON parser for spacing or escapes it does
// not accept, so both forms give the same stages.
std::vector<Stage> parse_stages(std::string_view text) {
  std::vector<Stage> out;
  if (parse_canonical_stages(text, out)) return out;
  // The quick reader may have added some stages before giving up; without this they would appear
  // twice.
  out.clear();
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) throw StorageError("stored stages are not an array");
  try {
    for (const auto& s : j) out.push_back({s.at(0).get<std::string>(), s.at(1).get<Millis>(), s.at(2).get<Millis>()});
  } catch (const nlohmann::json::exception&) {
    throw StorageError("stored stages are not [name, start, end] lists");
  }
  return out;
}

// Finds the session by user and external id. It also writes to `s`: the id is set in every case,
// but `replaced` only when a row already existed.
Upsert upsert_session(WriteTransaction& tx, int64_t user, StoredSession& s) {
  std::string stages = stages_text(s.stages);
  {
    Statement q(tx,
                "SELECT id, origin_package, device_model, start_at, end_at, stages FROM device_sessions"
                " WHERE user_id = ? AND external_id = ?");
    q.bind(1, user).bind(2, s.external_id);
    if (q.step()) {
      s.id = q.int64(0);
      // The stored span has to be read before the update overwrites it. It is filled in for an
      // unchanged session too.
      s.replaced = {q.int64(3), q.int64(4)};
      // Comparing the stages as text avoids parsing the stored ones; the same stages written by
      // stages_text() give the same text.
      if (q.text(1) == s.origin_package && q.text(2) == s.device_model && q.int64(3) == s.start_at &&
          q.int64(4) == s.end_at && q.text(5) == stages)
        return Upsert::unchanged;
      Statement u(tx,
                  "UPDATE device_sessions SET origin_package = ?, device_model = ?, start_at = ?, end_at = ?,"
                  " stages = ? WHERE id = ?");
      // The update leaves record_id and duplicate_of as they were, so the session keeps its old
      // link until store_links changes it.
      u.bind(1, s.origin_package).bind(2, s.device_model).bind(3, s.start_at).bind(4, s.end_at);
      u.bind(5, stages).bind(6, s.id).run();
      return Upsert::updated;
    }
  }
  Statement q(tx,
              "INSERT INTO device_sessions(user_id, external_id, origin_package, device_model, start_at, end_at,"
              " stages) VALUES (?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, user).bind(2, s.external_id).bind(3, s.origin_package).bind(4, s.device_model);
  q.bind(5, s.start_at).bind(6, s.end_at).bind(7, stages).run();
  s.id = tx.last_insert_id();
  return Upsert::inserted;
}

// MAX over no rows still returns one row, holding NULL, so the null check is what detects that
// there is no earlier night. A night exactly at `t` does not count.
std::optional<Millis> previous_medication(Transaction& tx, int64_t user, Millis t) {
  Statement q(tx, "SELECT MAX(medication_at) FROM sleep_records WHERE user_id = ? AND medication_at < ?");
  q.bind(1, user).bind(2, t);
  if (q.step() && !q.is_null(0)) return q.int64(0);
  return std::nullopt;
}

// Collects the sessions around [from, to], their stored links and parts, and the nights they could
// belong to. The span may grow well beyond the one asked for.
LinkScope link_scope(Transaction& tx, int64_t user, Millis from, Millis to, Millis open_window) {
  LinkScope scope;
  Millis lo = from, hi = to;
  // Copies are decided among sessions that overlap, one after another: widen the span
  // until no session sticks out of it.
  for (;;) {
    // Asked for 100 to 200 with sessions 150-260 and 250-300, the first pass widens the span to
    // 260, the second to 300, and the third changes nothing and stops. Sessions that merely touch
    // an edge do not overlap.
    Statement q(tx,
                "SELECT MIN(start_at), MAX(end_at) FROM device_sessions WHERE user_id = ? AND start_at < ? AND end_at > ?");
    q.bind(1, user).bind(2, hi).bind(3, lo);
    if (!q.step() || q.is_null(0)) break;
    // Taking the minimum and maximum with the old bounds means the span never shrinks, so the loop
    // ends once every overlapping session fits inside.
    Millis a = std::min(lo, q.int64(0)), b = std::max(hi, q.int64(1));
    if (a == lo && b == hi) break;
    lo = a;
    hi = b;
  }
  {
    Statement q(tx,
                "SELECT id, start_at, end_at, stages <> '[]', record_id, duplicate_of FROM device_sessions"
                " WHERE user_id = ? AND start_at < ? AND end_at > ?");
    q.bind(1, user).bind(2, hi).bind(3, lo);
    while (q.step()) {
      // The fourth column tells whether the session has any stages, without reading the list
      // itself.
      scope.sessions.push_back({q.int64(0), q.int64(1), q.int64(2), q.int64(3) != 0});
      // Parts start empty here and are added by the last query, which uses the same span and so
      // meets only sessions already in the map.
      scope.current[q.int64(0)] = {q.int64(0), q.opt_int64(4), q.opt_int64(5), {}};
    }
  }
  if (scope.sessions.empty()) return scope;
  {
    // The larger of two values is MAX(a, b) in SQLite, GREATEST(a, b) in PostgreSQL.
    Statement q(tx, DialectSql{
                        "SELECT id, medication_at, sleep_at, wake_at FROM sleep_records WHERE user_id = ?1"
                        " AND medication_at < ?2 AND MAX(COALESCE(wake_at, medication_at), medication_at + ?4) > ?3"
                        " UNION ALL SELECT * FROM (SELECT id, medication_at, sleep_at, wake_at FROM sleep_records"
                        " WHERE user_id = ?1 AND medication_at >= ?2 ORDER BY medication_at, id LIMIT 1) AS next_night",
                        "SELECT id, medication_at, sleep_at, wake_at FROM sleep_records WHERE user_id = ?1"
                        " AND medication_at < ?2 AND GREATEST(COALESCE(wake_at, medication_at), medication_at + ?4) > ?3"
                        " UNION ALL SELECT * FROM (SELECT id, medication_at, sleep_at, wake_at FROM sleep_records"
                        " WHERE user_id = ?1 AND medication_at >= ?2 ORDER BY medication_at, id LIMIT 1) AS next_night"});
    // A night before the span's end counts if its wake time, or its medication time plus
    // open_window if later, lies past the start. With a start of 100 and a window of 50, an open
    // night at 60 reaches 110 and is in, while one at 40 reaches 90 and is out. The first night at
    // or after the end is added as well; its ORDER BY and LIMIT need the subquery, because they
    // would otherwise apply to the whole UNION.
    q.bind(1, user).bind(2, hi).bind(3, lo).bind(4, open_window);
    while (q.step()) scope.nights.push_back({q.int64(0), q.int64(1), q.opt_int64(2), q.opt_int64(3)});
  }
  {
    Statement q(tx,
                "SELECT p.session_id, p.record_id, p.start_at, p.end_at FROM session_parts p"
                " JOIN device_sessions s ON s.id = p.session_id"
                " WHERE s.user_id = ? AND s.start_at < ? AND s.end_at > ? ORDER BY p.session_id, p.start_at");
    // Parts come in start order within a session. store_links compares whole lists, so the new
    // links must list their parts in that order to be seen as unchanged.
    q.bind(1, user).bind(2, hi).bind(3, lo);
    while (q.step()) scope.current[q.int64(0)].parts.push_back({q.int64(1), q.int64(2), q.int64(3)});
  }
  return scope;
}

// `current` is the stored state, as link_scope returns it. A link equal to its entry there causes
// no write, so an outdated map would leave wrong rows in place.
void store_links(WriteTransaction& tx, std::span<const Link> links, const std::map<int64_t, Link>& current) {
  Statement set_link(tx, "UPDATE device_sessions SET record_id = ?, duplicate_of = ? WHERE id = ?");
  Statement drop_parts(tx, "DELETE FROM session_parts WHERE session_id = ?");
  Statement add_part(tx, "INSERT INTO session_parts(session_id, record_id, start_at, end_at) VALUES (?, ?, ?, ?)");
  // Stands in for a session without an entry in `current`: no record, not a duplicate and no
  // parts.
  static const Link kNone{};
  for (const Link& link : links) {
    auto it = current.find(link.session_id);
    const Link& was = it == current.end() ? kNone : it->second;
    if (link.record_id != was.record_id || link.duplicate_of != was.duplicate_of) {
      // The three statements are prepared once and reused for all links, so each needs a reset
      // before it is bound again.
      set_link.reset();
      set_link.bind(1, link.record_id).bind(2, link.duplicate_of).bind(3, link.session_id).run();
    }
    // Any difference in the parts replaces the session's whole set; the old rows must go before
    // the new ones are added.
    if (link.parts == was.parts) continue;
    drop_parts.reset();
    drop_parts.bind(1, link.session_id).run();
    for (const Part& p : link.parts) {
      add_part.reset();
      add_part.bind(1, link.session_id).bind(2, p.record_id).bind(3, p.start_at).bind(4, p.end_at).run();
    }
  }
}

std::vector<int64_t> users_with_sessions(Transaction& tx) {
  std::vector<int64_t> users;
  Statement q(tx, "SELECT DISTINCT user_id FROM device_sessions");
  while (q.step()) users.push_back(q.int64(0));
  return users;
}

// Returns whole sessions with their own start and end, not the pieces cut for each night, and
// includes those marked as duplicates.
std::vector<StoredSession> list_sessions(Transaction& tx, int64_t user) {
  std::vector<StoredSession> out;
  Statement q(tx,
              "SELECT id, external_id, origin_package, device_model, start_at, end_at, stages FROM device_sessions"
              " WHERE user_id = ? ORDER BY start_at, id");
  q.bind(1, user);
  while (q.step())
    out.push_back({q.int64(0), q.text(1), q.text(2), q.text(3), q.int64(4), q.int64(5), parse_stages(q.text(6))});
  return out;
}

// The returned id ties together the rows that stage_night and stage_session write, and is what
// publish_import reads them by.
int64_t open_import(WriteTransaction& tx, int64_t user, Millis now) {
  Statement q(tx, "INSERT INTO imports(user_id, started_at) VALUES (?, ?)");
  q.bind(1, user).bind(2, now).run();
  return tx.last_insert_id();
}

// `seq` is the night's place in the import and decides which of two nights with the same time is
// kept. Only the times, the notes and the wake events are staged, not the diary or sessions of
// `night`.
void stage_night(WriteTransaction& tx, int64_t import, int64_t seq, const Record& night) {
  Statement q(tx,
              "INSERT INTO import_nights(import_id, seq, medication_at, sleep_at, wake_at, notes)"
              " VALUES (?, ?, ?, ?, ?, ?)");
  q.bind(1, import).bind(2, seq).bind(3, night.medication_at).bind(4, night.sleep_at).bind(5, night.wake_at);
  q.bind(6, night.notes).run();
  if (night.wake_events.empty()) return;
  Statement w(tx, "INSERT INTO import_wakes(import_id, night_seq, seq, woke_at, notes) VALUES (?, ?, ?, ?, ?)");
  for (size_t i = 0; i < night.wake_events.size(); ++i) {
    w.reset();
    // The index keeps the wake events in their given order when they are published.
    w.bind(1, import).bind(2, seq).bind(3, static_cast<int64_t>(i)).bind(4, night.wake_events[i].woke_at);
    w.bind(5, night.wake_events[i].notes).run();
  }
}

// When an external id is staged more than once, the row with the highest `seq` is the one
// published.
void stage_session(WriteTransaction& tx, int64_t import, int64_t seq, const StoredSession& s) {
  Statement q(tx,
              "INSERT INTO import_sessions(import_id, seq, external_id, origin_package, device_model, start_at,"
              " end_at, stages) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, import).bind(2, seq).bind(3, s.external_id).bind(4, s.origin_package).bind(5, s.device_model);
  q.bind(6, s.start_at).bind(7, s.end_at).bind(8, stages_text(s.stages)).run();
}

// Set-based, so that publishing holds the writer for a short while however the file was
// read: each step is one statement over the staged rows, each row found by an index
// (a correlated MIN over the staged rows scanned them all, for every row).
Published publish_import(WriteTransaction& tx, int64_t user, int64_t import) {
  // The order of the statements matters: nights are marked fresh before any are inserted, because
  // afterwards each would find its own copy in sleep_records, and wake events need the new rows'
  // ids.
  Published out;
  {
    Statement q(tx, "SELECT COUNT(*) FROM import_nights WHERE import_id = ?");
    q.bind(1, import);
    q.step();
    // Starts as the number of staged nights and loses the created ones below: 10 staged and 7
    // created leaves 3 skipped.
    out.skipped = q.int64(0);
  }
  // A night is fresh if the user has none at that medication time and no earlier staged row has
  // it. If rows 0 and 3 are both at time 100, only row 0 is marked, and neither is if the user
  // already has a night at 100.
  Statement fresh(tx,
                  "UPDATE import_nights SET fresh = TRUE WHERE import_id = ?2"
                  " AND NOT EXISTS (SELECT 1 FROM sleep_records r WHERE r.user_id = ?1"
                  "                 AND r.medication_at = import_nights.medication_at)"
                  " AND NOT EXISTS (SELECT 1 FROM import_nights m WHERE m.import_id = ?2"
                  "                 AND m.medication_at = import_nights.medication_at AND m.seq < import_nights.seq)");
  fresh.bind(1, user).bind(2, import).run();
  Statement nights(tx,
                   "INSERT INTO sleep_records(user_id, medication_at, sleep_at, wake_at, notes)"
                   " SELECT ?1, medication_at, sleep_at, wake_at, notes FROM import_nights"
                   " WHERE import_id = ?2 AND fresh ORDER BY seq");
  nights.bind(1, user).bind(2, import).run();
  // Must be read before another statement writes, as changes() reports on the latest one.
  out.created = tx.changes();
  out.skipped -= out.created;
  // A fresh night's time was no other night's of the user, so it names its new row.
  Statement wakes(tx,
                  "INSERT INTO wake_events(record_id, woke_at, notes)"
                  " SELECT r.id, w.woke_at, w.notes FROM import_wakes w"
                  " JOIN import_nights n ON n.import_id = w.import_id AND n.seq = w.night_seq"
                  " JOIN sleep_records r ON r.user_id = ?1 AND r.medication_at = n.medication_at"
                  " WHERE w.import_id = ?2 AND n.fresh ORDER BY w.night_seq, w.seq");
  wakes.bind(1, user).bind(2, import).run();
  // Unlike nights, a session that already exists is overwritten. Only the last staged row for each
  // external id is taken, because PostgreSQL refuses to update the same row twice in one ON
  // CONFLICT statement. No links are set here.
  Statement sessions(tx,
                     "INSERT INTO device_sessions(user_id, external_id, origin_package, device_model, start_at,"
                     " end_at, stages)"
                     " SELECT ?1, external_id, origin_package, device_model, start_at, end_at, stages"
                     " FROM import_sessions s WHERE import_id = ?2 AND NOT EXISTS (SELECT 1 FROM import_sessions m"
                     "   WHERE m.import_id = ?2 AND m.external_id = s.external_id AND m.seq > s.seq)"
                     " ORDER BY seq"
                     " ON CONFLICT(user_id, external_id) DO UPDATE SET origin_package = excluded.origin_package,"
                     " device_model = excluded.device_model, start_at = excluded.start_at,"
                     " end_at = excluded.end_at, stages = excluded.stages");
  sessions.bind(1, user).bind(2, import).run();
  return out;
}

void drop_import(WriteTransaction& tx, int64_t import) {
  Statement q(tx, "DELETE FROM imports WHERE id = ?");
  q.bind(1, import).run();
}

// Removes the imports of all users that started strictly before the given time.
void drop_stale_imports(WriteTransaction& tx, Millis before) {
  Statement q(tx, "DELETE FROM imports WHERE started_at < ?");
  q.bind(1, before).run();
}

// An unknown session gives the same empty link as one that is stored but not linked, so the result
// cannot tell them apart.
SessionLink session_link(Transaction& tx, int64_t session_id) {
  Statement q(tx, "SELECT record_id, duplicate_of FROM device_sessions WHERE id = ?");
  q.bind(1, session_id);
  if (!q.step()) return {};
  return {q.opt_int64(0), q.opt_int64(1)};
}

}  // namespace lunaro::records
