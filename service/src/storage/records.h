#pragma once

// The sleep records, their wake events and the uploaded watch sessions, per user.
// Every function works inside the caller's transaction (a read or a write; the ones that
// change rows take a WriteTransaction) and touches only rows of `user`.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <map>
#include <span>

#include "storage/database.h"

namespace lunaro::records {

// Milliseconds since the Unix epoch, UTC.
using Millis = int64_t;

struct Stage {
  std::string stage;
  Millis start_at;
  Millis end_at;
};

// A watch session as a night sees it: the stored session, or the piece of it that counts
// toward that night.
struct Session {
  int64_t id;
  std::string origin_package;
  std::string device_model;
  Millis start_at;
  Millis end_at;
  std::vector<Stage> stages;
};

struct WakeEvent {
  int64_t id;
  Millis woke_at;
  std::optional<std::string> notes;
};

// The standard sleep diary's items of a night, each optional (nullopt: not recorded).
// Stored and answered under the names of kDiaryFields.
struct Diary {
  std::optional<int64_t> medication_id;     // one of the user's medications
  std::optional<int64_t> dose;              // thousandths of the medication's unit; 0: none taken
  std::optional<Millis> in_bed_at;
  std::optional<Millis> out_of_bed_at;
  std::optional<int64_t> quality;           // 1..5
  std::optional<int64_t> rested;            // 1..5
  std::optional<int64_t> nap_count;         // the day before
  std::optional<int64_t> nap_minutes;
  std::optional<int64_t> caffeine_count;
  std::optional<Millis> caffeine_last_at;
  std::optional<int64_t> alcohol_count;
  std::optional<Millis> alcohol_last_at;
  std::optional<int64_t> early_wake_minutes;  // woke earlier than planned
  std::optional<int64_t> wake_up_minutes;     // minutes awake in the wake-ups, as the person tells it
  bool operator==(const Diary&) const = default;
};

enum class DiaryKind {
  medication,  // a medication's id
  dose,        // a number of at most three decimals, stored in thousandths
  time,        // an instant
  rating,      // 1..5
  count,       // a whole number >= 0, at most kMaxCount
  minutes,     // a whole number >= 0, at most kMaxMinutes
};

struct DiaryField {
  const char* name;    // the member on the wire, in exports and the column (the dose's is dose_milli)
  const char* column;
  DiaryKind kind;
  std::optional<int64_t> Diary::*member;
};

// In the order the diary asks them; exports and the CSV columns follow it.
inline constexpr DiaryField kDiaryFields[] = {
    {"medication_id", "medication_id", DiaryKind::medication, &Diary::medication_id},
    {"dose", "dose_milli", DiaryKind::dose, &Diary::dose},
    {"in_bed_at", "in_bed_at", DiaryKind::time, &Diary::in_bed_at},
    {"out_of_bed_at", "out_of_bed_at", DiaryKind::time, &Diary::out_of_bed_at},
    {"quality", "quality", DiaryKind::rating, &Diary::quality},
    {"rested", "rested", DiaryKind::rating, &Diary::rested},
    {"nap_count", "nap_count", DiaryKind::count, &Diary::nap_count},
    {"nap_minutes", "nap_minutes", DiaryKind::minutes, &Diary::nap_minutes},
    {"caffeine_count", "caffeine_count", DiaryKind::count, &Diary::caffeine_count},
    {"caffeine_last_at", "caffeine_last_at", DiaryKind::time, &Diary::caffeine_last_at},
    {"alcohol_count", "alcohol_count", DiaryKind::count, &Diary::alcohol_count},
    {"alcohol_last_at", "alcohol_last_at", DiaryKind::time, &Diary::alcohol_last_at},
    {"early_wake_minutes", "early_wake_minutes", DiaryKind::minutes, &Diary::early_wake_minutes},
    {"wake_up_minutes", "wake_up_minutes", DiaryKind::minutes, &Diary::wake_up_minutes},
};

// A medication as the person wrote it.
struct Medication {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> strength;  // thousandths of `unit`
  std::string unit;
  bool operator==(const Medication&) const = default;
};

struct Record {
  int64_t id = 0;
  Millis medication_at = 0;
  std::optional<Millis> sleep_at{};
  std::optional<Millis> wake_at{};
  std::optional<std::string> notes{};
  std::vector<WakeEvent> wake_events{};      // by time
  std::vector<Session> sessions{};   // the watch sessions linked to this night
  Diary diary{};
};

// Newest night first: by medication time, then id.
std::vector<Record> list(Transaction& tx, int64_t user);

// The generation of the user's history: a number that changes with every change of
// their nights or sessions, on whichever instance it is made. 0 before the first.
int64_t history_generation(Transaction& tx, int64_t user);
// Gives the history a new generation, in the transaction that changes it. Random rather
// than counted, so that a database restored from a backup, whose writes go on from an
// older generation, never repeats one a client has seen.
void touch_history(WriteTransaction& tx, int64_t user);
// The nights whose medication time lies in [from, to], newest first.
std::vector<Record> list_between(Transaction& tx, int64_t user, Millis from, Millis to);
// The medication time of every night of the user: what tells an imported night apart.
std::vector<Millis> medication_times(Transaction& tx, int64_t user);
// The user's night taken at exactly this medication time (the newest, should there be several).
std::optional<int64_t> night_with_medication(Transaction& tx, int64_t user, Millis medication_at);
std::optional<Record> find(Transaction& tx, int64_t user, int64_t id);

int64_t insert(WriteTransaction& tx, int64_t user, const Record& r);
// Writes the times, notes and diary of r (found before, so it is the user's).
void update(WriteTransaction& tx, const Record& r);
// False when the user has no such record.
bool remove(WriteTransaction& tx, int64_t user, int64_t id);
int64_t add_wake_event(WriteTransaction& tx, int64_t record_id, Millis woke_at,
                       const std::optional<std::string>& notes);

// The user's medications, oldest first.
std::vector<Medication> medications(Transaction& tx, int64_t user);
std::optional<Medication> find_medication(Transaction& tx, int64_t user, int64_t id);
int64_t insert_medication(WriteTransaction& tx, int64_t user, const Medication& m);
void update_medication(WriteTransaction& tx, int64_t user, const Medication& m);
// False when the user has no such medication. REQUIRES: medication_in_use() is false.
bool remove_medication(WriteTransaction& tx, int64_t user, int64_t id);
// A night or the taper plan names it.
bool medication_in_use(Transaction& tx, int64_t user, int64_t id);

// A taper plan as stored: its steps' doses in thousandths, days nullopt for an open last step.
struct TaperStep {
  int64_t dose = 0;
  std::optional<int64_t> days;
  bool operator==(const TaperStep&) const = default;
};
struct TaperPlan {
  std::optional<int64_t> medication_id;
  int64_t start_day = 0;  // days since 1970-01-01
  std::vector<TaperStep> steps;
  bool operator==(const TaperPlan&) const = default;
};
std::optional<TaperPlan> taper_plan(Transaction& tx, int64_t user);
void store_taper_plan(WriteTransaction& tx, int64_t user, const TaperPlan& plan);
// False when the user had none.
bool remove_taper_plan(WriteTransaction& tx, int64_t user);

// An uploaded session as stored; stages in the canonical text of stages_text().
struct StoredSession {
  int64_t id = 0;
  std::string external_id;
  std::string origin_package;
  std::string device_model;
  Millis start_at = 0;
  Millis end_at = 0;
  std::vector<Stage> stages;
  std::optional<std::pair<Millis, Millis>> replaced{};  // the stored span an update replaced
};

std::string stages_text(const std::vector<Stage>& stages);
// Reads what stages_text() wrote. Throws StorageError when it is not such a list.
std::vector<Stage> parse_stages(std::string_view text);

enum class Upsert { inserted, updated, unchanged };
// Writes the session keyed by (user, external_id); answers what happened and sets s.id.
Upsert upsert_session(WriteTransaction& tx, int64_t user, StoredSession& s);

// What linking reads and writes. Which session goes to which night the night rules
// decide (night/relink.h); storage keeps the answer.

// A night's own times.
struct Night {
  int64_t id;
  Millis medication_at;
  std::optional<Millis> sleep_at;
  std::optional<Millis> wake_at;
};

// For linking only the spans and whether stages exist matter.
struct SessionSpan {
  int64_t id;
  Millis start_at;
  Millis end_at;
  bool has_stages;
};

// The piece [start_at, end_at) of a session that counts toward one night.
struct Part {
  int64_t record_id;
  Millis start_at;
  Millis end_at;
  bool operator==(const Part&) const = default;
};

// Where one stored session goes: its pieces, one per night it reaches (none when it
// reaches no night); record_id is the night holding the largest piece; duplicate_of
// names the session it copies, when it is a second writer's copy of the same sleep.
struct Link {
  int64_t session_id;
  std::optional<int64_t> record_id;
  std::optional<int64_t> duplicate_of;
  std::vector<Part> parts;  // in time order
  bool operator==(const Link&) const = default;
};

// The medication time of the user's latest night before `t`.
std::optional<Millis> previous_medication(Transaction& tx, int64_t user, Millis t);

// What relinking the span [from, to) of the user's history reads: every session that
// overlaps it, the span widened until no session sticks out of it; the nights whose
// windows (`open_window` long when a night has no wake time) reach that span, and the
// first night after it, where an open night among them may end; and the links the
// sessions have now. No sessions: nothing else is read.
struct LinkScope {
  std::vector<Night> nights;
  std::vector<SessionSpan> sessions;
  std::map<int64_t, Link> current;
};
LinkScope link_scope(Transaction& tx, int64_t user, Millis from, Millis to, Millis open_window);

// Writes those of `links` that differ from what `current` says is stored.
void store_links(WriteTransaction& tx, std::span<const Link> links, const std::map<int64_t, Link>& current);

// Every user with an uploaded session.
std::vector<int64_t> users_with_sessions(Transaction& tx);

// Every session the user uploaded, linked or not, by start time.
std::vector<StoredSession> list_sessions(Transaction& tx, int64_t user);

// An import's staging area. Its nights and sessions are written as they are read, in
// short transactions of their own, where the user does not see them; publish_import()
// then moves them into the user's history in one transaction, and drop_import() ends
// the area either way. An import that never finished (the service stopped) is dropped
// by drop_stale_imports().
int64_t open_import(WriteTransaction& tx, int64_t user, Millis now);
// `seq` orders the rows as the file did; a night's wake events come with it.
void stage_night(WriteTransaction& tx, int64_t import, int64_t seq, const Record& night);
void stage_session(WriteTransaction& tx, int64_t import, int64_t seq, const StoredSession& session);
struct Published {
  int64_t created = 0;  // nights added
  int64_t skipped = 0;  // nights whose medication time the user has, or an earlier row of the file had
};
// Adds the staged nights the user does not have yet (by medication time, the first row
// of a time wins) with their wake events, stores the sessions like an upload (by
// external_id, the last row of an id wins). The caller re-links the user's sessions
// (relink_all) in the same transaction: a whole file may touch any night.
Published publish_import(WriteTransaction& tx, int64_t user, int64_t import);
void drop_import(WriteTransaction& tx, int64_t import);
// Imports begun before `before`.
void drop_stale_imports(WriteTransaction& tx, Millis before);

struct SessionLink {
  std::optional<int64_t> record_id;
  std::optional<int64_t> duplicate_of;
};
SessionLink session_link(Transaction& tx, int64_t session_id);

}  // namespace lunaro::records
