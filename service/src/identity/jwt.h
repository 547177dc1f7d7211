#pragma once
// ES256 (ECDSA P-256 with SHA-256) signed JSON Web Tokens: the identity
// provider's signing key, issuing ID and access tokens, and checking them.

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lunaro::identity {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

class SigningKey {
 public:
  // A fresh P-256 key pair.
  static SigningKey generate();
  // Reads the PEM private key at `path`, or generates one and writes it there
  // with mode 0600 when the file does not exist. Throws std::runtime_error
  // when the file exists but holds no P-256 key, or cannot be written.
  static SigningKey load_or_create(const std::filesystem::path& path);
  // The key in PEM text (PKCS #8); nullopt when it holds no P-256 private key.
  static std::optional<SigningKey> from_pem(std::string_view pem);
  // The private key as PEM text, for the database that every instance reads it from.
  std::string private_pem() const;

  // The compact serialisation header.payload.signature of `claims`.
  std::string sign(const nlohmann::json& claims) const;
  // The public half as a JSON Web Key (kty EC, crv P-256, x, y, kid, use, alg).
  nlohmann::json public_jwk() const;
  // RFC 7638 thumbprint; names the key in the `kid` header.
  const std::string& kid() const { return kid_; }

  EVP_PKEY* pkey() const { return key_.get(); }

 private:
  explicit SigningKey(PkeyPtr key);
  PkeyPtr key_;
  std::string kid_;
};

// The `kid` its header names, unchecked: which key to try. Empty when it names none.
std::string jwt_key_id(std::string_view token);

// What a token must show to be accepted.
struct TokenExpectations {
  std::string issuer;
  std::string audience;
  std::chrono::system_clock::time_point now;
};

// The token's claims when its header names ES256 (and, if present, this key's
// kid), its signature verifies with `key`, `iss` equals the issuer, `aud` is or
// contains the audience, and `exp` lies after `now`; nullopt otherwise.
std::optional<nlohmann::json> verify_jwt(std::string_view token, const SigningKey& key,
                                         const TokenExpectations& expect);

}  // namespace lunaro::identity
