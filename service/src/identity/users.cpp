/*
 * Creates users, checks their passwords and looks them up by id. Password hashing and checking run
 * outside the transactions, which stay short. The find_user() that takes a transaction lets a
 * caller combine the lookup with its other reads; the one that takes a database opens its own.
 */
#include "identity/users.h"

#include "identity/password.h"

namespace lunaro::identity {

bool valid_username(std::string_view username) {
  if (username.empty() || username.size() > 64) return false;
  for (char c : username) {
    // Spelled-out ranges do not depend on the locale, and they refuse every byte of a non-ASCII
    // UTF-8 character.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

AddUserResult add_user(Database& db, const std::string& username, const std::string& display_name,
                       const std::string& password, const Clock& clock) {
  if (!valid_username(username)) return AddUserResult::kBadUsername;
  if (password.empty()) return AddUserResult::kEmptyPassword;
  // Hashed before the write transaction opens, so the slow work does not hold up other writers;
  // the price is that a name already taken is hashed too.
  std::string hash = hash_password(password);
  WriteTransaction tx(db);
  Statement exists(tx, "SELECT 1 FROM users WHERE username = ?");
  if (exists.bind(1, username).step()) return AddUserResult::kTaken;
  Statement insert(tx, "INSERT INTO users (username, display_name, password_hash, created_at) VALUES (?, ?, ?, ?)");
  insert.bind(1, username)
      .bind(2, display_name)
      .bind(3, hash)
      .bind(4, int64_t(clock.now().time_since_epoch().count()))
      .run();
  tx.commit();
  return AddUserResult::kAdded;
}

std::optional<Principal> check_password(Database& db, const std::string& username, const std::string& password) {
  std::optional<Principal> user;
  std::string hash;
  {
    ReadTransaction tx(db);
    Statement q(tx, "SELECT id, username, display_name, password_hash FROM users WHERE username = ?");
    if (q.bind(1, username).step()) {
      user = Principal{q.int64(0), q.text(1), q.text(2)};
      hash = q.text(3);
    }
  }
  // The hash is checked outside the transaction: it is slow and needs no lock.
  if (!user) {
    // An unknown name still pays for a password check, since a quicker refusal would tell the
    // caller which usernames exist.
    burn_password_check(password);
    return std::nullopt;
  }
  if (!verify_password(password, hash)) return std::nullopt;
  return user;
}

std::optional<Principal> find_user(Database& db, int64_t user_id) {
  ReadTransaction tx(db);
  return find_user(tx, user_id);
}

std::optional<Principal> find_user(Transaction& tx, int64_t user_id) {
  Statement q(tx, "SELECT id, username, display_name FROM users WHERE id = ?");
  if (!q.bind(1, user_id).step()) return std::nullopt;
  return Principal{q.int64(0), q.text(1), q.text(2)};
}

}  // namespace lunaro::identity
