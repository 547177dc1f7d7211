/*
 * Creates the service's tables and brings an older database up to the newest schema. migrate()
 * makes sure the bookkeeping table schema_migrations exists, then passes the base list and after
 * it the identity list to apply(), which compares the highest recorded version with the list and
 * runs what is missing. A step's script, its optional relinking and its version row share one
 * transaction, so a failed step leaves no trace, the steps before it stay, and the next start
 * resumes there. The base tables that belong to a user refer to users with ON DELETE CASCADE, so
 * deleting a user takes their rows along.
 */
#include "storage/schema.h"

#include <string>

namespace lunaro {
namespace {

// Times are INTEGER milliseconds since the Unix epoch, UTC.
constexpr Migration kBase[] = {
    {1, R"sql(
CREATE TABLE users (
  id            INTEGER PRIMARY KEY,
  username      TEXT NOT NULL UNIQUE,
  display_name  TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  created_at    INTEGER NOT NULL
);
CREATE TABLE sleep_records (
  id            INTEGER PRIMARY KEY,
  user_id       INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  medication_at INTEGER NOT NULL,
  sleep_at      INTEGER,
  wake_at       INTEGER,
  notes         TEXT
);
CREATE INDEX sleep_records_by_night ON sleep_records(user_id, medication_at DESC, id DESC);
CREATE TABLE wake_events (
  id        INTEGER PRIMARY KEY,
  record_id INTEGER NOT NULL REFERENCES sleep_records(id) ON DELETE CASCADE,
  woke_at   INTEGER NOT NULL,
  notes     TEXT
);
CREATE INDEX wake_events_by_record ON wake_events(record_id, woke_at);
-- Watch sessions as uploaded. record_id and duplicate_of are derived (night/linking)
-- and recomputed whenever the user's nights or sessions change.
CREATE TABLE device_sessions (
  id             INTEGER PRIMARY KEY,
  user_id        INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  external_id    TEXT NOT NULL,
  origin_package TEXT NOT NULL,
  device_model   TEXT NOT NULL,
  start_at       INTEGER NOT NULL,
  end_at         INTEGER NOT NULL,
  stages         TEXT NOT NULL,
  record_id      INTEGER REFERENCES sleep_records(id) ON DELETE SET NULL,
  duplicate_of   INTEGER REFERENCES device_sessions(id) ON DELETE SET NULL,
  UNIQUE (user_id, external_id)
);
CREATE INDEX device_sessions_by_record ON device_sessions(record_id);
CREATE INDEX device_sessions_by_time ON device_sessions(user_id, start_at);
)sql"},
    // A session is cut at the boundaries between the nights it reaches: its pieces.
    {2, R"sql(
CREATE TABLE session_parts (
  session_id INTEGER NOT NULL REFERENCES device_sessions(id) ON DELETE CASCADE,
  record_id  INTEGER NOT NULL REFERENCES sleep_records(id) ON DELETE CASCADE,
  start_at   INTEGER NOT NULL,
  end_at     INTEGER NOT NULL
);
CREATE INDEX session_parts_by_session ON session_parts(session_id);
CREATE INDEX session_parts_by_record ON session_parts(record_id);
CREATE INDEX device_sessions_by_end ON device_sessions(user_id, end_at);
)sql",
     true},
    // Answers kept under a client's Idempotency-Key (storage/idempotency.h).
    {3, R"sql(
CREATE TABLE idempotency_keys (
  user_id         INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  idempotency_key TEXT NOT NULL,
  fingerprint     TEXT NOT NULL,
  status          INTEGER NOT NULL,
  content_type    TEXT NOT NULL,
  body            TEXT NOT NULL,
  created_at      INTEGER NOT NULL,
  PRIMARY KEY (user_id, idempotency_key)
) WITHOUT ROWID;
CREATE INDEX idempotency_keys_by_age ON idempotency_keys(created_at);
)sql"},
    // An import's rows wait here, invisible to the user, until it is published whole.
    {4, R"sql(
CREATE TABLE imports (
  id         INTEGER PRIMARY KEY,
  user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  started_at INTEGER NOT NULL
);
CREATE TABLE import_nights (
  import_id     INTEGER NOT NULL REFERENCES imports(id) ON DELETE CASCADE,
  seq           INTEGER NOT NULL,
  medication_at INTEGER NOT NULL,
  sleep_at      INTEGER,
  wake_at       INTEGER,
  notes         TEXT,
  fresh         INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (import_id, seq)
);
CREATE INDEX import_nights_by_time ON import_nights(import_id, medication_at, seq);
CREATE TABLE import_wakes (
  import_id INTEGER NOT NULL REFERENCES imports(id) ON DELETE CASCADE,
  night_seq INTEGER NOT NULL,
  seq       INTEGER NOT NULL,
  woke_at   INTEGER NOT NULL,
  notes     TEXT,
  PRIMARY KEY (import_id, night_seq, seq)
);
CREATE TABLE import_sessions (
  import_id      INTEGER NOT NULL REFERENCES imports(id) ON DELETE CASCADE,
  seq            INTEGER NOT NULL,
  external_id    TEXT NOT NULL,
  origin_package TEXT NOT NULL,
  device_model   TEXT NOT NULL,
  start_at       INTEGER NOT NULL,
  end_at         INTEGER NOT NULL,
  stages         TEXT NOT NULL,
  PRIMARY KEY (import_id, seq)
);
CREATE INDEX import_sessions_by_id ON import_sessions(import_id, external_id, seq);
)sql"},
    // What several instances on one database must agree on. A user's history generation
    // is a fresh random number with every change of their nights or sessions, written in
    // the change's own transaction: an instance's kept list is good while it matches. A
    // request running under an Idempotency-Key holds it here; a mark past expires_at was
    // left by an instance that stopped.
    {5, R"sql(
CREATE TABLE history_generations (
  user_id    INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  generation INTEGER NOT NULL
);
CREATE TABLE idempotency_running (
  user_id         INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  idempotency_key TEXT NOT NULL,
  fingerprint     TEXT NOT NULL,
  holder          TEXT NOT NULL,
  expires_at      INTEGER NOT NULL,
  PRIMARY KEY (user_id, idempotency_key)
);
)sql"},
};

// Progress is one number, the highest version recorded for this list, so a step numbered at or
// below it is skipped even if it never ran. New steps therefore go at the end with a higher
// version. With 3 recorded and steps 1 to 5, the loop skips 1 to 3 and commits 4 and 5 separately.
// The newer-build check comes before any step of this list, but the steps of a list applied
// earlier are already committed by then.
void apply(Database& db, std::string_view list, std::span<const Migration> steps, Relink relink_everyone) {
  int current = 0;
  {
    // Only reads, so it is left without a commit. The block ends it before the loop opens its own
    // transactions, since SQLite refuses a BEGIN inside an open one.
    WriteTransaction tx(db);
    // MAX over no rows gives one row holding NULL; COALESCE turns it into 0, below the first
    // version, so a new database runs every step.
    Statement q(tx, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations WHERE list = ?");
    q.bind(1, list);
    if (q.step()) current = static_cast<int>(q.int64(0));
  }
  // Takes the last step as the newest, which holds only while the list is in ascending order. An
  // empty list counts as version 0.
  int newest = steps.empty() ? 0 : steps.back().version;
  if (current > newest)
    throw StorageError("database schema '" + std::string(list) + "' is version " +
                       std::to_string(current) + ", newer than this build knows (" +
                       std::to_string(newest) + ")");
  for (const Migration& step : steps) {
    if (step.version <= current) continue;
    WriteTransaction tx(db);
    tx.exec_script(step.sql);
    // Runs after the script because it may need the tables the script made, and before the commit
    // so that nobody sees the new tables without their links. The pointer is called unchecked: a
    // list with such a step needs a real function.
    if (step.relinks) relink_everyone(tx);
    Statement done(tx, "INSERT INTO schema_migrations(list, version) VALUES (?, ?)");
    // Recorded in the step's own transaction: were it written separately, a stop in between would
    // make the next start run the script again on tables that already exist.
    done.bind(1, list).bind(2, step.version).run();
    tx.commit();
  }
}

}  // namespace

std::span<const Migration> base_migrations() { return kBase; }

// Can be called at every start: with nothing left to apply it only reads the recorded versions. An
// error in the base list is thrown on, so the identity list is not touched.
void migrate(Database& db, Relink relink_everyone) {
  {
    WriteTransaction tx(db);
    // Has to exist before apply() reads it, also on a new database, where that read finds no rows.
    tx.exec_script(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        " list TEXT NOT NULL, version INTEGER NOT NULL, PRIMARY KEY (list, version))");
    tx.commit();
  }
  apply(db, "base", base_migrations(), relink_everyone);
  apply(db, "identity", identity_migrations(), relink_everyone);
}

}  // namespace lunaro
