/*
 * Signs JSON claims as ES256 tokens with a P-256 key and checks such tokens against a key and the
 * caller's expectations. A key is generated, parsed from PEM or loaded from a file, and its id is
 * derived from its public point when the object is built. Signing puts that id in the header, the
 * public JWK carries the same one, and verification compares it. OpenSSL handles signatures as DER
 * while tokens carry raw r and s, so both directions pass through a conversion.
 */
#include "identity/jwt.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "identity/crypto.h"

namespace lunaro::identity {

namespace {

// These deleters let the OpenSSL objects below live in unique_ptr, so the many early returns and
// throws release them.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Bytes in a P-256 coordinate, and also in each of r and s; a raw signature is therefore 64 bytes,
// or 86 base64url characters.
constexpr int kCoordLen = 32;

// The key type is checked before the curve is asked for, and the curve is accepted under either of
// its two common names.
bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    return false;
  }
  return std::string_view(name, len) == "prime256v1" || std::string_view(name, len) == "P-256";
}

// Gives a public coordinate as exactly 32 big-endian bytes, padded with zeros on the left. Without
// the padding, a value with a leading zero byte would come out shorter and change both the JWK and
// the key id.
std::string coordinate(EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) throw std::runtime_error("EC key has no public point");
  BnPtr bn(raw);
  std::string out(kCoordLen, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), kCoordLen) != kCoordLen) {
    throw std::runtime_error("EC coordinate too large");
  }
  return out;
}

// JWS wants r||s; OpenSSL speaks DER.
std::optional<std::string> der_to_raw(const unsigned char* der, size_t len) {
  const unsigned char* p = der;
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, long(len)));
  if (!sig) return std::nullopt;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s stay owned by `sig`, so they must not be freed here or used after it.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(2 * kCoordLen, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  // DER integers vary in length; each half must fill its 32 bytes so that a reader can split the
  // result in the middle.
  if (BN_bn2binpad(r, buf, kCoordLen) != kCoordLen || BN_bn2binpad(s, buf + kCoordLen, kCoordLen) != kCoordLen) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> raw_to_der(std::string_view raw) {
  if (raw.size() != 2 * kCoordLen) return std::nullopt;
  auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  BnPtr r(BN_bin2bn(p, kCoordLen, nullptr));
  BnPtr s(BN_bin2bn(p + kCoordLen, kCoordLen, nullptr));
  SigPtr sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes over both numbers only when it succeeds. Releasing them earlier would
  // leak them on failure; not releasing them afterwards would free them twice.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  r.release();
  s.release();
  // The first call only measures. The second moves `out` past what it wrote, which is why it gets
  // a separate pointer.
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return std::nullopt;
  std::string der(size_t(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != len) return std::nullopt;
  return der;
}

// Decodes one dot-separated part of a token. Anything but a JSON object is refused, so callers can
// look up members directly.
std::optional<nlohmann::json> parse_segment(std::string_view segment) {
  auto text = base64url_decode(segment);
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

}  // namespace

// The key id is a hash over exactly these four members. Adding, dropping or reformatting one would
// change the id of every existing key, and tokens naming the old id would no longer verify.
SigningKey::SigningKey(PkeyPtr key) : key_(std::move(key)) {
  nlohmann::json thumb = {{"crv", "P-256"},
                          {"kty", "EC"},
                          {"x", base64url_encode(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X))},
                          {"y", base64url_encode(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y))}};
  // nlohmann's object keeps keys sorted, which is the member order RFC 7638 asks for.
  kid_ = base64url_encode(sha256(thumb.dump()));
}

SigningKey SigningKey::generate() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("cannot generate a P-256 key");
  return SigningKey(std::move(key));
}

// The curve is checked before construction because the constructor and the JWK state P-256
// outright and rely on 32-byte coordinates.
std::optional<SigningKey> SigningKey::from_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || !is_p256(key.get())) return std::nullopt;
  return SigningKey(std::move(key));
}

// Writes the key as unencrypted PEM, so the result is itself secret. The text is copied out
// because `data` points into the BIO, which is freed on return.
std::string SigningKey::private_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot encode the signing key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(len));
}

// A readable file must hold a usable key or this throws; it is not replaced, since a new key would
// invalidate tokens signed with the old one. A file that exists but cannot be opened for reading
// also ends in an error, because O_EXCL refuses to create over it.
SigningKey SigningKey::load_or_create(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream pem;
    pem << in.rdbuf();
    auto key = from_pem(pem.str());
    if (!key) throw std::runtime_error("signing key " + path.string() + " holds no P-256 private key");
    return std::move(*key);
  }

  SigningKey fresh = generate();
  std::string pem = fresh.private_pem();
  // O_EXCL: never follow a planted file or link; 0600 from the first byte on.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  // A short write counts as failure. The close stands on the left of && so that it runs even after
  // a failed write, and its own error counts too.
  bool ok = ::write(fd, pem.data(), pem.size()) == ssize_t(pem.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    // A partial file left behind would make the next load throw instead of creating a key.
    std::filesystem::remove(path);
    throw std::runtime_error("cannot write " + path.string());
  }
  return fresh;
}

std::string SigningKey::sign(const nlohmann::json& claims) const {
  nlohmann::json header = {{"alg", "ES256"}, {"typ", "JWT"}, {"kid", kid_}};
  std::string input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // With no output buffer, EVP_DigestSign reports the largest size the signature may take. The
  // second call sets `len` to the real DER length, often smaller, so the conversion is given `len`
  // and not der.size().
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    throw std::runtime_error("cannot sign token");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    throw std::runtime_error("cannot sign token");
  }
  auto raw = der_to_raw(reinterpret_cast<const unsigned char*>(der.data()), len);
  if (!raw) throw std::runtime_error("cannot encode token signature");
  return input + "." + base64url_encode(*raw);
}

nlohmann::json SigningKey::public_jwk() const {
  return {{"kty", "EC"},
          {"crv", "P-256"},
          {"x", base64url_encode(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X))},
          {"y", base64url_encode(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y))},
          {"kid", kid_},
          {"use", "sig"},
          {"alg", "ES256"}};
}

// Reads the key id before anything is verified, so it serves only to choose a key for verify_jwt.
// Answers an empty string when the header cannot be parsed or has no textual kid.
std::string jwt_key_id(std::string_view token) {
  auto header = parse_segment(token.substr(0, token.find('.')));
  if (!header || !header->contains("kid") || !(*header)["kid"].is_string()) return {};
  return (*header)["kid"].get<std::string>();
}

// Checks run in order: shape, header, signature, then claims. The payload is parsed only once the
// signature over it holds.
std::optional<nlohmann::json> verify_jwt(std::string_view token, const SigningKey& key,
                                         const TokenExpectations& expect) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  // Exactly two dots are required: "a.b.c" goes on, "a.b" and "a.b.c.d" do not.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto header = parse_segment(token.substr(0, first));
  // Only our own algorithm: a token naming "none" or an HMAC must not get a say.
  if (!header || header->value("alg", "") != "ES256") return std::nullopt;
  // A kid is optional, but one that is present must match this key.
  if (header->contains("kid") && header->value("kid", "") != key.kid()) return std::nullopt;

  auto raw_sig = base64url_decode(token.substr(second + 1));
  if (!raw_sig) return std::nullopt;
  auto der = raw_to_der(*raw_sig);
  if (!der) return std::nullopt;
  // The signature covers the encoded text as received, up to the second dot. Re-encoding the
  // parsed JSON could reorder members or change spacing and break the check.
  std::string_view input = token.substr(0, second);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.pkey()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return std::nullopt;
  }

  auto claims = parse_segment(token.substr(first + 1, second - first - 1));
  if (!claims) return std::nullopt;
  const auto& c = *claims;
  // Each claim is tested with contains first, since operator[] on a const json object requires the
  // key to exist.
  if (!c.contains("iss") || !c["iss"].is_string() || c["iss"].get<std::string>() != expect.issuer) {
    return std::nullopt;
  }
  // The audience may be one string or an array in which a single match is enough: ["a","b"] passes
  // for "b". A missing one fails.
  bool audience_ok = false;
  if (c.contains("aud") && c["aud"].is_string()) {
    audience_ok = c["aud"].get<std::string>() == expect.audience;
  } else if (c.contains("aud") && c["aud"].is_array()) {
    for (const auto& a : c["aud"]) audience_ok = audience_ok || (a.is_string() && a.get<std::string>() == expect.audience);
  }
  if (!audience_ok) return std::nullopt;
  if (!c.contains("exp") || !c["exp"].is_number()) return std::nullopt;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(expect.now.time_since_epoch()).count();
  // A token is already expired in the second it names, with no leeway: exp 1000 fails when now is
  // 1000, exp 1001 still passes. Comparing as double also admits fractional times.
  if (c["exp"].get<double>() <= double(now)) return std::nullopt;
  return claims;
}

}  // namespace lunaro::identity
