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
    // Shared by every instance on the database: password failures per folded username
    // and per client address, request windows per limit and address, and the signing
    // keys (PEM, PKCS #8), the highest seq signing.
    {3, R"sql(
CREATE TABLE login_failures (
  scope        TEXT NOT NULL CHECK (scope IN ('user', 'address')),
  subject      TEXT NOT NULL,
  failures     INTEGER NOT NULL,
  locked_until INTEGER NOT NULL,
  last_failure INTEGER NOT NULL,
  PRIMARY KEY (scope, subject)
);
CREATE INDEX login_failures_by_age ON login_failures(last_failure);
CREATE TABLE rate_windows (
  name         TEXT NOT NULL,
  subject      TEXT NOT NULL,
  window_start INTEGER NOT NULL,
  requests     INTEGER NOT NULL,
  PRIMARY KEY (name, subject)
);
CREATE INDEX rate_windows_by_start ON rate_windows(window_start);
CREATE TABLE signing_keys (
  seq         INTEGER PRIMARY KEY,
  kid         TEXT NOT NULL UNIQUE,
  private_pem TEXT NOT NULL,
  created_at  INTEGER NOT NULL
);
)sql"},
};
}  // namespace

std::span<const Migration> identity_migrations() { return kIdentityMigrations; }

}  // namespace lunaro
