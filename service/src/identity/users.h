#pragma once
// The people who may sign in: creating them and checking their passwords.

#include <optional>
#include <string>
#include <string_view>

#include "identity/principal.h"
#include "storage/database.h"
#include "util/clock.h"

namespace lunaro::identity {

// Usernames are 1 to 64 of A-Z a-z 0-9 . _ - (they appear in tokens and logs).
bool valid_username(std::string_view username);

enum class AddUserResult { kAdded, kBadUsername, kEmptyPassword, kTaken };

// Stores a new user with an Argon2id hash of `password`.
AddUserResult add_user(Database& db, const std::string& username, const std::string& display_name,
                       const std::string& password, const Clock& clock);

// The user when `password` is theirs; nullopt for a wrong password or an
// unknown name, which take about the same time.
std::optional<Principal> check_password(Database& db, const std::string& username, const std::string& password);

std::optional<Principal> find_user(Database& db, int64_t user_id);
std::optional<Principal> find_user(Transaction& tx, int64_t user_id);

}  // namespace lunaro::identity
