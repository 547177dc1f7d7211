#pragma once
// The identity provider's signing keys, kept in the database so that every instance
// signs with the same key and publishes the same JWKS. The newest key signs; older
// ones stay published, and verify what they signed, until those tokens have expired.
// The private keys live only in the database (owner-only file, or the service's own
// role on PostgreSQL) and in memory; nothing writes them to a log.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "identity/jwt.h"
#include "storage/database.h"
#include "util/clock.h"

namespace lunaro::identity {

class SigningKeys {
 public:
  // An older key stays published this long after a newer one took over, beyond the
  // lifetime of the tokens it signed: clocks of instances differ a little.
  static constexpr auto kRetiredKeyMargin = std::chrono::minutes(5);

  explicit SigningKeys(Database& db) : db_(db) {}

  // Makes the first key when the database has none: the key file an older release
  // kept in the data folder when there is one (its tokens stay good), else a fresh
  // key. Several instances starting at once make one key between them. Throws
  // std::runtime_error when the file holds no P-256 key.
  static void ensure(Database& db, const std::filesystem::path& key_file, const Clock& clock);
  // Adds a fresh key, which signs from the next token on, on every instance. Answers its kid.
  static std::string rotate(Database& db, const Clock& clock);
  // Removes the keys that only signed tokens expired by `now`: those older than a key
  // that has signed for longer than `token_ttl`.
  static void forget_retired(WriteTransaction& tx, TimePoint now, std::chrono::seconds token_ttl);

  // The newest key, as the database has it now.
  std::shared_ptr<const SigningKey> signer(Transaction& tx);
  // The published key named `kid`; nothing when the database no longer has it.
  std::shared_ptr<const SigningKey> find(Transaction& tx, const std::string& kid);
  // Whether the database still publishes `kid`.
  static bool published(Transaction& tx, const std::string& kid);
  // Every published key's public half, oldest first.
  nlohmann::json jwks();

 private:
  // Parses a row's key once; later calls answer the parsed copy.
  std::shared_ptr<const SigningKey> parsed(const std::string& kid, const std::string& pem);

  Database& db_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const SigningKey>> parsed_;
};

}  // namespace lunaro::identity
