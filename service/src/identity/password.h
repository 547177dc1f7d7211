#pragma once
// Password hashing with Argon2id. The stored form is the standard encoded text
// ($argon2id$v=19$m=...,t=...,p=...$salt$hash), so the parameters travel with
// each hash and can be raised later without breaking old ones.

#include <string>
#include <string_view>

namespace lunaro::identity {

// Hashes `password` with a fresh random salt. Throws std::runtime_error when
// libargon2 fails (out of memory).
std::string hash_password(std::string_view password);

// True when `password` matches `encoded`. A malformed `encoded` is a mismatch.
bool verify_password(std::string_view password, const std::string& encoded);

// Spends about the time of one verification, for answers about unknown users,
// so response time does not reveal which usernames exist.
void burn_password_check(std::string_view password);

}  // namespace lunaro::identity
