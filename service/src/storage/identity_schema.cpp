#include "storage/schema.h"

namespace lunaro {

namespace {
// Every secret (device code, refresh token, session id, XSRF token) is kept as
// its SHA-256 hex digest; times are milliseconds since the epoch, UTC.
constexpr Migration kIdentityMigrations[] = {
    {1, R"sql(
CREATE TABLE device_authorizations (
  id               INTEGER PRIMARY KEY,
  device_code_hash TEXT NOT NULL UNIQUE,
  user_code        TEXT NOT NULL UNIQUE,
  client_id        TEXT NOT NULL,
  scope            TEXT NOT NULL,
  created_at       INTEGER NOT NULL,
  expires_at       INTEGER NOT NULL,
  last_poll_at     INTEGER,
  state            TEXT NOT NULL CHECK (state IN ('pending', 'approved', 'denied', 'consumed')),
  user_id          INTEGER REFERENCES users(id) ON DELETE CASCADE
);
CREATE TABLE refresh_families (
  id         INTEGER PRIMARY KEY,
  user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  client_id  TEXT NOT NULL,
  scope      TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE TABLE refresh_tokens (
  id         INTEGER PRIMARY KEY,
  family_id  INTEGER NOT NULL REFERENCES refresh_families(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at    INTEGER
);
CREATE INDEX refresh_tokens_by_family ON refresh_tokens(family_id);
CREATE TABLE browser_sessions (
  id           INTEGER PRIMARY KEY,
  session_hash TEXT NOT NULL UNIQUE,
  xsrf_hash    TEXT NOT NULL,
  user_id      INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at   INTEGER NOT NULL,
  expires_at   INTEGER NOT NULL
);
)sql"},
    // Browser sessions also end after a while unused.
    {2, R"sql(
ALTER TABLE browser_sessions ADD COLUMN last_seen_at INTEGER NOT NULL DEFAULT 0;
UPDATE browser_sessions SET last_seen_at = created_at;
)sql"},
};
}  // namespace

std::span<const Migration> identity_migrations() { return kIdentityMigrations; }

}  // namespace lunaro
