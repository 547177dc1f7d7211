/*
 * Keeps two tables keyed by user and key: idempotency_keys for finished answers and
 * idempotency_running for marks of requests still under way. Each function runs in the caller's
 * transaction and none commits, so its changes last only if the caller commits. Races are settled
 * by conditions inside the SQL, and the code then looks at whether a row was touched.
 */
#include "storage/idempotency.h"

namespace lunaro::idempotency {

// The bound is inclusive and complements the one in keep(): with `since` 1000, an answer made at
// 1000 is found, while one made at 999 is ignored and may be replaced.
std::optional<KeptAnswer> find(Transaction& tx, int64_t user, std::string_view key, Millis since) {
  Statement q(tx,
              "SELECT fingerprint, status, content_type, body FROM idempotency_keys"
              " WHERE user_id = ? AND idempotency_key = ? AND created_at >= ?");
  q.bind(1, user).bind(2, key).bind(3, since);
  if (!q.step()) return std::nullopt;
  return KeptAnswer{q.text(0), static_cast<int>(q.int64(1)), q.text(2), q.text(3)};
}

void keep(WriteTransaction& tx, int64_t user, std::string_view key, const KeptAnswer& answer, Millis now, Millis since) {
  Statement q(tx,
              "INSERT INTO idempotency_keys(user_id, idempotency_key, fingerprint, status, content_type, body,"
              " created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"
              " ON CONFLICT(user_id, idempotency_key) DO UPDATE SET fingerprint = excluded.fingerprint,"
              " status = excluded.status, content_type = excluded.content_type, body = excluded.body,"
              " created_at = excluded.created_at WHERE idempotency_keys.created_at < ?");
  q.bind(1, user).bind(2, key).bind(3, answer.fingerprint).bind(4, answer.status).bind(5, answer.content_type);
  q.bind(6, answer.body).bind(7, now).bind(8, since).run();
  // When the kept answer is too recent, the upsert's WHERE skips the update without an error, and
  // only the count of 0 shows it. Throwing before the commit lets the caller's own changes roll
  // back too.
  if (tx.changes() != 1) throw StorageError("idempotency key is already kept");
}

// An unexpired mark is not renewed, even for the same holder, which then gets its own fingerprint
// back.
std::optional<std::string> hold(WriteTransaction& tx, int64_t user, std::string_view key, std::string_view fingerprint,
                                std::string_view holder, Millis now, Millis expires) {
  {
    // Takes the key when it is free or its mark has expired; the row stays locked to
    // this transaction either way, so the fingerprint read below is the holder's.
    Statement q(tx,
                "INSERT INTO idempotency_running (user_id, idempotency_key, fingerprint, holder, expires_at)"
                " VALUES (?, ?, ?, ?, ?) ON CONFLICT (user_id, idempotency_key) DO UPDATE SET"
                " fingerprint = excluded.fingerprint, holder = excluded.holder, expires_at = excluded.expires_at"
                " WHERE idempotency_running.expires_at <= ? RETURNING holder");
    q.bind(1, user).bind(2, key).bind(3, fingerprint).bind(4, holder).bind(5, expires).bind(6, now);
    // RETURNING gives a row only if the mark was inserted or replaced. A mark expiring at 5000
    // blocks at 4999 and is taken over at 5000.
    bool taken = q.step();
    q.run();
    if (taken) return std::nullopt;
  }
  Statement q(tx, "SELECT fingerprint FROM idempotency_running WHERE user_id = ? AND idempotency_key = ?");
  // The upsert has just met this row in the same transaction, so its absence is an error, not a
  // free key.
  if (!q.bind(1, user).bind(2, key).step()) throw StorageError("idempotency mark vanished");
  return q.text(0);
}

// Expiry is not checked: a mark past its time still counts until another holder takes it or
// forget_marks() removes it.
std::optional<std::string> held(Transaction& tx, int64_t user, std::string_view key, std::string_view holder) {
  Statement q(tx,
              "SELECT fingerprint FROM idempotency_running WHERE user_id = ? AND idempotency_key = ? AND holder = ?");
  if (!q.bind(1, user).bind(2, key).bind(3, holder).step()) return std::nullopt;
  return q.text(0);
}

// Matching the holder protects a mark that someone else took over after expiry; deleting nothing
// is no error.
void let_go(WriteTransaction& tx, int64_t user, std::string_view key, std::string_view holder) {
  Statement(tx, "DELETE FROM idempotency_running WHERE user_id = ? AND idempotency_key = ? AND holder = ?")
      .bind(1, user)
      .bind(2, key)
      .bind(3, holder)
      .run();
}

int64_t forget_before(WriteTransaction& tx, Millis before) {
  Statement q(tx, "DELETE FROM idempotency_keys WHERE created_at < ?");
  q.bind(1, before).run();
  return tx.changes();
}

// Uses the same inclusive bound as hold(), so only marks that could already be taken over are
// removed.
void forget_marks(WriteTransaction& tx, Millis now) {
  Statement(tx, "DELETE FROM idempotency_running WHERE expires_at <= ?").bind(1, now).run();
}

}  // namespace lunaro::idempotency
