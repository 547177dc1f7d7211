/*
 * Keeps signing keys as numbered rows: the highest seq signs, and every row is published. ensure()
 * and rotate() add rows and let a conflict on seq settle races between instances, while
 * forget_retired() deletes them. Lookups read the row in a transaction first and use the in-memory
 * map just to avoid parsing a PEM again, so a deleted key is no longer found even while its parsed
 * copy remains.
 */
#include "identity/signing_keys.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lunaro::identity {

namespace {

int64_t millis(TimePoint t) { return t.time_since_epoch().count(); }

// Inserts `key` as number `seq`; false when another instance took that number first.
bool insert(WriteTransaction& tx, int64_t seq, const SigningKey& key, TimePoint now) {
  // A number already taken shows up as zero changed rows instead of an error, which is how the
  // caller learns that it lost.
  Statement q(tx,
              "INSERT INTO signing_keys (seq, kid, private_pem, created_at) VALUES (?, ?, ?, ?)"
              " ON CONFLICT DO NOTHING");
  q.bind(1, seq).bind(2, key.kid()).bind(3, key.private_pem()).bind(4, millis(now)).run();
  return tx.changes() == 1;
}

}  // namespace

void SigningKeys::ensure(Database& db, const std::filesystem::path& key_file, const Clock& clock) {
  {
    ReadTransaction tx(db);
    Statement any(tx, "SELECT 1 FROM signing_keys");
    if (any.step()) return;
  }
  std::optional<SigningKey> key;
  if (std::ifstream in{key_file, std::ios::binary}) {
    std::stringstream pem;
    pem << in.rdbuf();
    key = SigningKey::from_pem(pem.str());
    // Throwing before anything is written leaves the table empty, so the next start tries the file
    // again.
    if (!key) throw std::runtime_error("signing key " + key_file.string() + " holds no P-256 private key");
  } else {
    key = SigningKey::generate();
  }
  WriteTransaction tx(db);
  // The result can be ignored: an instance that loses seq 1 drops its own key, and signer() reads
  // the stored one.
  insert(tx, 1, *key, clock.now());
  tx.commit();
}

std::string SigningKeys::rotate(Database& db, const Clock& clock) {
  SigningKey key = SigningKey::generate();
  WriteTransaction tx(db);
  Statement newest(tx, "SELECT COALESCE(MAX(seq), 0) FROM signing_keys");
  newest.step();
  int64_t seq = newest.int64(0) + 1;
  // Nothing is committed on this path, so the losing key is never published and its kid is never
  // returned.
  if (!insert(tx, seq, key, clock.now())) throw StorageError("another key rotation ran at the same time");
  tx.commit();
  return key.kid();
}

void SigningKeys::forget_retired(WriteTransaction& tx, TimePoint now, std::chrono::seconds token_ttl) {
  auto since = now - std::chrono::duration_cast<std::chrono::milliseconds>(token_ttl + kRetiredKeyMargin);
  // With a token lifetime of 3600 seconds the cut-off lies 65 minutes back. For keys 1, 2 and 3
  // made 200, 70 and 10 minutes ago, the subquery picks 2 and key 1 goes; key 2 stays because it
  // signed until 10 minutes ago. When no key is old enough, MAX is NULL and nothing is deleted,
  // and the newest key can never match.
  Statement(tx,
            "DELETE FROM signing_keys WHERE seq < (SELECT MAX(seq) FROM signing_keys WHERE created_at <= ?)")
      .bind(1, millis(std::chrono::time_point_cast<std::chrono::milliseconds>(since)))
      .run();
}

std::shared_ptr<const SigningKey> SigningKeys::parsed(const std::string& kid, const std::string& pem) {
  std::lock_guard lock(mutex_);
  auto it = parsed_.find(kid);
  if (it != parsed_.end()) return it->second;
  auto key = SigningKey::from_pem(pem);
  // Comparing kids refuses a row whose name and PEM disagree, before it can be cached under the
  // wrong name.
  if (!key || key->kid() != kid) throw StorageError("signing key " + kid + " in the database is damaged");
  // Retired keys are few; a damaged or hostile table cannot grow this past reason.
  if (parsed_.size() >= 64) parsed_.clear();
  // Ownership is shared, so clearing the map leaves keys already handed out usable.
  auto shared = std::make_shared<const SigningKey>(std::move(*key));
  parsed_.emplace(kid, shared);
  return shared;
}

std::shared_ptr<const SigningKey> SigningKeys::signer(Transaction& tx) {
  Statement q(tx, "SELECT kid, private_pem FROM signing_keys ORDER BY seq DESC LIMIT 1");
  if (!q.step()) throw StorageError("the database holds no signing key");
  return parsed(q.text(0), q.text(1));
}

std::shared_ptr<const SigningKey> SigningKeys::find(Transaction& tx, const std::string& kid) {
  Statement q(tx, "SELECT private_pem FROM signing_keys WHERE kid = ?");
  if (!q.bind(1, kid).step()) return nullptr;
  return parsed(kid, q.text(0));
}

bool SigningKeys::published(Transaction& tx, const std::string& kid) {
  Statement q(tx, "SELECT 1 FROM signing_keys WHERE kid = ?");
  return q.bind(1, kid).step();
}

nlohmann::json SigningKeys::jwks() {
  nlohmann::json keys = nlohmann::json::array();
  ReadTransaction tx(db_);
  Statement q(tx, "SELECT kid, private_pem FROM signing_keys ORDER BY seq");
  while (q.step()) keys.push_back(parsed(q.text(0), q.text(1))->public_jwk());
  return {{"keys", keys}};
}

}  // namespace lunaro::identity
