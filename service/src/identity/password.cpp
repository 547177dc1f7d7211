/*
 * Makes Argon2id hashes of passwords and checks passwords against them. The constants below shape
 * new hashes only: a check takes its costs from the encoded text it is given.
 */
#include "identity/password.h"

#include <argon2.h>

#include <stdexcept>

#include "identity/crypto.h"

namespace lunaro::identity {

namespace {
// OWASP's baseline for Argon2id: 19 MiB, two passes, one lane.
constexpr uint32_t kMemoryKiB = 19 * 1024;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kLanes = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;
}  // namespace

std::string hash_password(std::string_view password) {
  std::string salt = random_bytes(kSaltLen);
  std::size_t len = argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltLen, kHashLen, Argon2_id);
  std::string encoded(len, '\0');
  int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(),
                                 salt.data(), salt.size(), kHashLen, encoded.data(), len);
  if (rc != ARGON2_OK) throw std::runtime_error(std::string("argon2: ") + argon2_error_message(rc));
  // The length from argon2_encodedlen includes the terminating NUL, so the text is cut at the
  // first zero byte to keep it out of the stored string.
  encoded.resize(encoded.find('\0') == std::string::npos ? encoded.size() : encoded.find('\0'));
  return encoded;
}

bool verify_password(std::string_view password, const std::string& encoded) {
  // Empty text or another Argon2 variant is refused before any hashing is done.
  if (encoded.rfind("$argon2id$", 0) != 0) return false;
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

void burn_password_check(std::string_view password) {
  // Built once, on the first call, which therefore pays for a hash and a check.
  static const std::string dummy = hash_password("lunaro-unknown-user");
  (void)verify_password(password, dummy);
}

}  // namespace lunaro::identity
