#pragma once

// The sleep records, their wake events and the uploaded watch sessions, per user.
// Every function works inside the caller's Transaction and touches only rows of `user`.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "night/night.h"
#include "storage/database.h"

namespace lunaro::records {

using night::Millis;

struct WakeEvent {
  int64_t id;
  Millis woke_at;
  std::optional<std::string> notes;
};

struct Record {
  int64_t id = 0;
  Millis medication_at = 0;
  std::optional<Millis> sleep_at{};
  std::optional<Millis> wake_at{};
  std::optional<std::string> notes{};
  std::vector<WakeEvent> wake_events{};      // by time
  std::vector<night::Session> sessions{};   // the watch sessions linked to this night
};

// Newest night first: by medication time, then id.
std::vector<Record> list(Transaction& tx, int64_t user);
// The nights whose medication time lies in [from, to], newest first.
std::vector<Record> list_between(Transaction& tx, int64_t user, Millis from, Millis to);
// The medication time of every night of the user: what tells an imported night apart.
std::vector<Millis> medication_times(Transaction& tx, int64_t user);
// The user's night taken at exactly this medication time (the newest, should there be several).
std::optional<int64_t> night_with_medication(Transaction& tx, int64_t user, Millis medication_at);
std::optional<Record> find(Transaction& tx, int64_t user, int64_t id);

int64_t insert(Transaction& tx, int64_t user, const Record& r);
// Writes the times and notes of r (found before, so it is the user's).
void update(Transaction& tx, const Record& r);
// False when the user has no such record.
bool remove(Transaction& tx, int64_t user, int64_t id);
int64_t add_wake_event(Transaction& tx, int64_t record_id, Millis woke_at,
                       const std::optional<std::string>& notes);

// An uploaded session as stored; stages in the canonical text of stages_text().
struct StoredSession {
  int64_t id = 0;
  std::string external_id;
  std::string origin_package;
  std::string device_model;
  Millis start_at = 0;
  Millis end_at = 0;
  std::vector<night::Stage> stages;
  std::optional<std::pair<Millis, Millis>> replaced{};  // the stored span an update replaced
};

std::string stages_text(const std::vector<night::Stage>& stages);
// Reads what stages_text() wrote. Throws StorageError when it is not such a list.
std::vector<night::Stage> parse_stages(std::string_view text);

enum class Upsert { inserted, updated, unchanged };
// Writes the session keyed by (user, external_id); answers what happened and sets s.id.
Upsert upsert_session(Transaction& tx, int64_t user, StoredSession& s);

// A span of time, [from, to), whose links a change can alter; empty until added to.
struct Reach {
  Millis from = std::numeric_limits<Millis>::max();
  Millis to = std::numeric_limits<Millis>::min();
  void add(Millis a, Millis b);
};
// What a night (as it is before a change, and again as it is after) can alter: its own
// window and that of the night before it. r must be the user's.
Reach night_reach(Transaction& tx, int64_t user, const Record& r);

// Recomputes the links of every session of the user that the span can affect: which
// session copies another and which pieces go to which night. Call after a change to the
// user's nights or sessions, before commit, with the reach of the change (a night's
// reach before and after it, a session's span before and after it). The result equals
// relink_all's.
void relink(Transaction& tx, int64_t user, Reach reach);
void relink_all(Transaction& tx, int64_t user);
// Every user's links from scratch: for a schema step that changes how links are stored.
void relink_everyone(Transaction& tx);

// Every session the user uploaded, linked or not, by start time.
std::vector<StoredSession> list_sessions(Transaction& tx, int64_t user);

// An import's staging area. Its nights and sessions are written as they are read, in
// short transactions of their own, where the user does not see them; publish_import()
// then moves them into the user's history in one transaction, and drop_import() ends
// the area either way. An import that never finished (the service stopped) is dropped
// by drop_stale_imports().
int64_t open_import(Transaction& tx, int64_t user, Millis now);
// `seq` orders the rows as the file did; a night's wake events come with it.
void stage_night(Transaction& tx, int64_t import, int64_t seq, const Record& night);
void stage_session(Transaction& tx, int64_t import, int64_t seq, const StoredSession& session);
struct Published {
  int64_t created = 0;  // nights added
  int64_t skipped = 0;  // nights whose medication time the user has, or an earlier row of the file had
};
// Adds the staged nights the user does not have yet (by medication time, the first row
// of a time wins) with their wake events, stores the sessions like an upload (by
// external_id, the last row of an id wins). The caller re-links the user's sessions
// (relink_all) in the same transaction: a whole file may touch any night.
Published publish_import(Transaction& tx, int64_t user, int64_t import);
void drop_import(Transaction& tx, int64_t import);
// Imports begun before `before`.
void drop_stale_imports(Transaction& tx, Millis before);

struct SessionLink {
  std::optional<int64_t> record_id;
  std::optional<int64_t> duplicate_of;
};
SessionLink session_link(Transaction& tx, int64_t session_id);

}  // namespace lunaro::records
