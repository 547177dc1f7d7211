#pragma once
// Small cryptographic helpers over OpenSSL used by the identity provider and
// browser sessions: randomness, hashing of stored secrets, base64url.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lunaro::identity {

// Base64url without padding (RFC 4648 §5), as JWTs and tokens use it.
std::string base64url_encode(std::string_view bytes);
// Answers nullopt for any character outside the alphabet or an impossible length.
std::optional<std::string> base64url_decode(std::string_view text);

// `n` bytes from the operating system's CSPRNG. Throws on failure: running on
// without randomness would hand out guessable secrets.
std::string random_bytes(std::size_t n);
// A fresh secret of 32 random bytes as base64url text (256 bits).
std::string random_token();

// SHA-256 of `data` as raw bytes, and as lower-case hex. Secrets are stored as
// their hex digest so a copy of the database holds no usable token.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// Comparison whose time does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace lunaro::identity
