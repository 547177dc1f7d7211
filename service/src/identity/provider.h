#pragma once
// The OpenID Connect identity provider that stands in for the operator's
// Authentik application: device authorization (RFC 8628), the device and
// refresh grants, signed ES256 ID tokens, and checking those tokens.

#include "http/router.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "identity/jwt.h"
#include "identity/principal.h"
#include "identity/rate_limit.h"
#include "identity/signing_keys.h"
#include "storage/database.h"
#include "util/clock.h"

namespace lunaro::identity {

inline constexpr char kApplicationPath[] = "/application/o/lunaro-cli/";
inline constexpr char kDeviceGrantType[] = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr int kPollIntervalSeconds = 5;
inline constexpr int kDeviceCodeLifetimeSeconds = 600;
inline constexpr auto kRefreshTokenLifetime = std::chrono::days(30);
// A line of rotated refresh tokens ends this long after its sign-in, however often used.
inline constexpr auto kRefreshFamilyLifetime = std::chrono::days(90);
// Device authorizations one client address may start per window; more answer 429.
inline constexpr int kDeviceRequestsPerAddress = 20;
inline constexpr auto kDeviceRequestWindow = std::chrono::minutes(10);
// An expired device code still answers expired_token this long, then it is deleted.
inline constexpr auto kExpiredDeviceCodeKept = std::chrono::minutes(10);

struct ProviderConfig {
  std::string origin;     // https://localhost:9443, no trailing slash
  std::string client_id;  // the one public client
  std::chrono::seconds id_token_ttl{3600};

  std::string issuer() const { return origin + kApplicationPath; }
};

// An answer of the device or token endpoint: a JSON body and its status.
struct OAuthAnswer {
  int status;
  nlohmann::json body;
};

// Short codes people type: eight letters from an alphabet without vowels or
// look-alikes, shown as ABCD-EFGH.
std::string generate_user_code();
// Upper-cases and drops separators and spaces, so "bcdf ghjk" finds BCDF-GHJK.
std::string normalize_user_code(std::string_view typed);

enum class Decision { kApprove, kDeny };
enum class DecisionResult { kDone, kUnknownCode };

class IdentityProvider {
 public:
  // REQUIRES: every argument outlives the provider.
  IdentityProvider(Database& db, SigningKeys& keys, const Clock& clock, ProviderConfig config);

  const ProviderConfig& config() const { return config_; }
  nlohmann::json discovery_document() const;
  nlohmann::json jwks();

  // `address` is the client's, for the per-address limit.
  OAuthAnswer device_authorization(const std::string& client_id, const std::string& scope,
                                   const std::string& address);
  OAuthAnswer device_grant(const std::string& client_id, const std::string& device_code);
  OAuthAnswer refresh_grant(const std::string& client_id, const std::string& refresh_token);
  // RFC 7009. A refresh token ends its whole family. Access and ID tokens are
  // stateless JWTs: they answer 200 and stay valid until they expire, as does
  // any token we do not know.
  OAuthAnswer revoke(const std::string& client_id, const std::string& token);

  // The person behind the verification page approves or denies a pending,
  // unexpired code.
  DecisionResult decide(const std::string& user_code, int64_t user_id, Decision decision);

  // The user an ID token (or access token) names, when it is signed by one of our
  // published keys, issued by us, for our client, unexpired, and the user still
  // exists. Key and user are looked up every time: a key retired or a user deleted
  // through any instance stops the token at once.
  std::optional<Principal> verify_bearer(std::string_view token);

  // Deletes device codes, refresh tokens and token families that can no longer be
  // used: consumed or long expired codes, expired tokens, revoked or ended families;
  // ended rate-limit windows, and signing keys whose tokens have all expired.
  void purge_expired();

  // Discovery, JWKS, device, token, revocation and userinfo endpoints. The verification
  // page at /device is pages/device_page.h.
  void mount(http::Router& server);

 private:
  OAuthAnswer issue_tokens(int64_t user_id, int64_t family_id, const std::string& scope, WriteTransaction& tx);
  int64_t now_ms() const;
  // The refusal of a grant or revocation that is not from our client or brings no
  // code or token; nothing when it may go on.
  std::optional<OAuthAnswer> refuse_client(const std::string& client_id, const std::string& credential) const;

  Database& db_;
  SigningKeys& keys_;
  const Clock& clock_;
  ProviderConfig config_;
  RateLimit device_requests_;

  // Tokens whose signature and claims have been checked, by their exact text, with the
  // user they name, the key that signed them and when they expire. A signature costs as
  // much CPU as sending a short answer, and a client sends the same token with every
  // request.
  struct Checked {
    int64_t user_id;
    std::string kid;
    double exp;  // the token's own claim, seconds since the epoch
  };
  static constexpr size_t kCheckedTokens = 256;
  std::mutex checked_mutex_;
  std::unordered_map<std::string, Checked> checked_;
};

}  // namespace lunaro::identity
