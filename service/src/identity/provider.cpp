/*
 * Runs the device login of RFC 8628 and the refreshing of its tokens for one public client. A
 * device asks for a pair of codes, the signed-in user settles the short one through decide, and
 * the device polls until device_grant consumes the approved row and opens a refresh family. Both
 * grants end in issue_tokens, which writes into the caller's transaction and leaves the commit to
 * the caller. The database keeps device codes and refresh tokens only as SHA-256 hashes.
 * verify_bearer leads back from a signed token to its user, through a cache that threads share
 * under a mutex.
 */
#include "identity/provider.h"

#include <algorithm>
#include <sstream>

#include "identity/crypto.h"
#include "identity/users.h"

namespace lunaro::identity {

namespace {

// RFC 8628 §6.1: no vowels (no words), nothing that reads like a digit.
constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";
// Must stay even: the code is generated, and typed input regrouped, as two equal halves around a
// dash.
constexpr std::size_t kUserCodeLength = 8;
constexpr std::string_view kKnownScopes[] = {"openid", "profile", "email", "offline_access"};

OAuthAnswer oauth_error(int status, std::string_view code) { return {status, {{"error", code}}}; }

// Keeps the scopes we know, in the order asked; an empty request means openid.
std::string filter_scope(const std::string& requested) {
  std::istringstream in(requested);
  std::string word, out;
  while (in >> word) {
    bool known = std::find(std::begin(kKnownScopes), std::end(kKnownScopes), word) != std::end(kKnownScopes);
    // The added spaces make this a whole-word search. With out at "openid email", a second "email"
    // is found as " email " and dropped.
    if (known && (" " + out + " ").find(" " + word + " ") == std::string::npos) out += (out.empty() ? "" : " ") + word;
  }
  return out.empty() ? "openid" : out;
}

int64_t millis_of(std::chrono::milliseconds d) { return d.count(); }

// Runs inside the caller's transaction and does not commit. Consumed codes go at once, since
// device_grant answers invalid_grant with or without the row; the others stay a while past their
// expiry, so that a late poll still hears expired_token.
void purge_expired_rows(WriteTransaction& tx, int64_t now) {
  Statement(tx, "DELETE FROM device_authorizations WHERE state = 'consumed' OR expires_at <= ?")
      .bind(1, now - millis_of(kExpiredDeviceCodeKept))
      .run();
  // Tokens go before families, so a family that loses its last token here is removed in the same
  // pass by the NOT EXISTS test below.
  Statement(tx, "DELETE FROM refresh_tokens WHERE expires_at <= ?").bind(1, now).run();
  // A family's tokens go with it (ON DELETE CASCADE); a revoked family's tokens are
  // refused either way, and one without tokens left has nothing to refresh.
  Statement(tx,
            "DELETE FROM refresh_families WHERE revoked_at IS NOT NULL OR created_at <= ? OR NOT EXISTS "
            "(SELECT 1 FROM refresh_tokens t WHERE t.family_id = refresh_families.id)")
      .bind(1, now - millis_of(kRefreshFamilyLifetime))
      .run();
}

// The tables hold milliseconds, but iat and exp in a JWT are seconds; the part below a second is
// cut off, so 1999 ms becomes 1.
int64_t seconds_of(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// OAuth wants answers that carry tokens kept out of caches; the headers are set on errors as well.
void send_oauth(http::Response& res, const OAuthAnswer& answer) {
  res.status = answer.status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Pragma", "no-cache");
  res.set_content(answer.body.dump(), "application/json");
}

// An absent parameter and an empty one look the same to the callers, so their check for an empty
// credential covers both.
std::string param(const http::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}
}  // namespace

std::string generate_user_code() {
  std::string raw = random_bytes(kUserCodeLength);
  std::string code;
  for (std::size_t i = 0; i < kUserCodeLength; ++i) {
    if (i == kUserCodeLength / 2) code += '-';
    // 256 % 20 == 16: the bias toward the first letters is below 1 %, and
    // the code only has to survive ten minutes behind a password.
    code += kUserCodeAlphabet[uint8_t(raw[i]) % kUserCodeAlphabet.size()];
  }
  return code;
}

// Brings typed input to the stored form: "wdjb mjht" and "WDJBMJHT" both become "WDJB-MJHT". Input
// of any other length comes back without a dash and so matches no stored code.
std::string normalize_user_code(std::string_view typed) {
  std::string letters;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    letters += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  if (letters.size() != kUserCodeLength) return letters;
  return letters.substr(0, kUserCodeLength / 2) + "-" + letters.substr(kUserCodeLength / 2);
}

IdentityProvider::IdentityProvider(Database& db, SigningKeys& keys, const Clock& clock, ProviderConfig config)
    : db_(db),
      keys_(keys),
      clock_(clock),
      config_(std::move(config)),
      device_requests_("device_authorization", clock, kDeviceRequestsPerAddress, kDeviceRequestWindow) {}

// Takes the clock's raw tick count as milliseconds, the unit of the time columns and of millis_of.
int64_t IdentityProvider::now_ms() const { return clock_.now().time_since_epoch().count(); }

// Nullopt means go on. The client is checked first, so a wrong client_id gets 401 even when the
// credential is missing too. There is no client secret to check, which is why discovery lists the
// authentication method "none".
std::optional<OAuthAnswer> IdentityProvider::refuse_client(const std::string& client_id,
                                                           const std::string& credential) const {
  if (client_id != config_.client_id) return oauth_error(401, "invalid_client");
  if (credential.empty()) return oauth_error(400, "invalid_request");
  return std::nullopt;
}

// The paths here are written out a second time in mount, so a change must be made in both. The
// issuer has to end in a slash, because "jwks/" is appended to it directly.
nlohmann::json IdentityProvider::discovery_document() const {
  const std::string& o = config_.origin;
  return {
      {"issuer", config_.issuer()},
      {"authorization_endpoint", o + "/application/o/authorize/"},
      {"device_authorization_endpoint", o + "/application/o/device/"},
      {"token_endpoint", o + "/application/o/token/"},
      {"revocation_endpoint", o + "/application/o/revoke/"},
      {"userinfo_endpoint", o + "/application/o/userinfo/"},
      {"jwks_uri", config_.issuer() + "jwks/"},
      {"response_types_supported", {"code"}},
      {"grant_types_supported", {kDeviceGrantType, "refresh_token"}},
      {"subject_types_supported", {"public"}},
      {"id_token_signing_alg_values_supported", {"ES256"}},
      {"scopes_supported", kKnownScopes},
      {"token_endpoint_auth_methods_supported", {"none"}},
      {"revocation_endpoint_auth_methods_supported", {"none"}},
      {"claims_supported", {"iss", "sub", "aud", "exp", "iat", "name", "preferred_username"}},
  };
}

nlohmann::json IdentityProvider::jwks() { return keys_.jwks(); }

// Starts a device login. The plain device code exists only in this answer, as the row holds its
// hash; the user code is stored readable, because decide looks it up by value.
OAuthAnswer IdentityProvider::device_authorization(const std::string& client_id, const std::string& scope,
                                                   const std::string& address) {
  if (client_id != config_.client_id) return oauth_error(401, "invalid_client");
  std::string device_code = random_token();
  int64_t now = now_ms();
  WriteTransaction tx(db_);
  // Each request writes a row and fills the code space a little: not for free.
  if (!device_requests_.take(tx, address)) return oauth_error(429, "slow_down");
  purge_expired_rows(tx, now);
  std::string user_code;
  // Tries up to 21 codes, attempts 0 to 20. Expired rows that have not been purged still occupy
  // their code. The search and the insert share one transaction.
  for (int attempt = 0;; ++attempt) {
    user_code = generate_user_code();
    Statement taken(tx, "SELECT 1 FROM device_authorizations WHERE user_code = ?");
    if (!taken.bind(1, user_code).step()) break;
    if (attempt == 20) return oauth_error(503, "temporarily_unavailable");
  }
  Statement(tx,
            "INSERT INTO device_authorizations (device_code_hash, user_code, client_id, scope, created_at, "
            "expires_at, state) VALUES (?, ?, ?, ?, ?, ?, 'pending')")
      .bind(1, sha256_hex(device_code))
      .bind(2, user_code)
      .bind(3, client_id)
      .bind(4, filter_scope(scope))
      .bind(5, now)
      .bind(6, now + int64_t(kDeviceCodeLifetimeSeconds) * 1000)
      .run();
  tx.commit();
  std::string verification_uri = config_.origin + "/device";
  return {200,
          {{"device_code", device_code},
           {"user_code", user_code},
           {"verification_uri", verification_uri},
           {"verification_uri_complete", verification_uri + "?code=" + user_code},
           {"expires_in", kDeviceCodeLifetimeSeconds},
           {"interval", kPollIntervalSeconds}}};
}

// One poll by the device. The row moves from pending to approved or denied in decide, and from
// approved to consumed here; every other outcome is an OAuth error that tells the device whether
// to go on polling.
OAuthAnswer IdentityProvider::device_grant(const std::string& client_id, const std::string& device_code) {
  if (auto refused = refuse_client(client_id, device_code)) return *refused;
  int64_t now = now_ms();
  WriteTransaction tx(db_);
  Statement q(tx,
              "SELECT id, client_id, scope, expires_at, last_poll_at, state, user_id FROM device_authorizations "
              "WHERE device_code_hash = ?");
  // A code that belongs to another client gets the same answer as one that does not exist.
  if (!q.bind(1, sha256_hex(device_code)).step() || q.text(1) != client_id) return oauth_error(400, "invalid_grant");
  int64_t id = q.int64(0);
  std::string scope = q.text(2);
  int64_t expires_at = q.int64(3);
  std::optional<int64_t> last_poll = q.opt_int64(4);
  std::string state = q.text(5);
  std::optional<int64_t> user_id = q.opt_int64(6);

  if (state == "consumed") return oauth_error(400, "invalid_grant");
  // Expiry is tested before the decision, so an approved code that is not collected in time yields
  // expired_token and no tokens.
  if (now >= expires_at) return oauth_error(400, "expired_token");
  if (state == "denied") return oauth_error(400, "access_denied");
  // Consuming the code, opening the family and storing the first refresh token are committed
  // together. The code therefore pays out once, and if issue_tokens fails it stays approved.
  if (state == "approved" && user_id) {
    Statement(tx, "UPDATE device_authorizations SET state = 'consumed' WHERE id = ?").bind(1, id).run();
    Statement(tx, "INSERT INTO refresh_families (user_id, client_id, scope, created_at) VALUES (?, ?, ?, ?)")
        .bind(1, *user_id)
        .bind(2, client_id)
        .bind(3, scope)
        .bind(4, now)
        .run();
    OAuthAnswer answer = issue_tokens(*user_id, tx.last_insert_id(), scope, tx);
    if (answer.status == 200) tx.commit();
    return answer;
  }
  // Still pending. The interval is not raised after slow_down: the interface
  // keeps its interval, and a client that honours it is never slowed again.
  bool too_fast = last_poll && now - *last_poll < int64_t(kPollIntervalSeconds) * 1000;
  // The time is stored even for a poll that came too fast, so the wait is measured from the latest
  // poll, not from the last well-timed one.
  Statement(tx, "UPDATE device_authorizations SET last_poll_at = ? WHERE id = ?").bind(1, now).bind(2, id).run();
  tx.commit();
  return oauth_error(400, too_fast ? "slow_down" : "authorization_pending");
}

// Trades a refresh token for a new set in the same family. Each token works once: it is marked
// used rather than deleted, because only a row that is still there lets a second use be
// recognised.
OAuthAnswer IdentityProvider::refresh_grant(const std::string& client_id, const std::string& refresh_token) {
  if (auto refused = refuse_client(client_id, refresh_token)) return *refused;
  int64_t now = now_ms();
  WriteTransaction tx(db_);
  Statement q(tx,
              "SELECT t.id, t.family_id, t.expires_at, t.used_at, f.user_id, f.client_id, f.scope, f.revoked_at, "
              "f.created_at "
              "FROM refresh_tokens t JOIN refresh_families f ON f.id = t.family_id WHERE t.token_hash = ?");
  if (!q.bind(1, sha256_hex(refresh_token)).step()) return oauth_error(400, "invalid_grant");
  int64_t token_id = q.int64(0);
  int64_t family_id = q.int64(1);
  int64_t expires_at = q.int64(2);
  bool used = !q.is_null(3);
  int64_t user_id = q.int64(4);
  std::string family_client = q.text(5);
  std::string scope = q.text(6);
  bool revoked = !q.is_null(7);
  int64_t family_ends = q.int64(8) + millis_of(kRefreshFamilyLifetime);
  // Comes before the reuse test, so a token presented under the wrong client does not end the
  // family.
  if (family_client != client_id || revoked) return oauth_error(400, "invalid_grant");
  if (used) {
    // A rotated-out token came back: someone holds a copy. End the whole line
    // of tokens so neither copy works any more.
    Statement(tx, "UPDATE refresh_families SET revoked_at = ? WHERE id = ?").bind(1, now).bind(2, family_id).run();
    // The answer is an error, yet this must be committed: leaving without it would roll the
    // revocation back.
    tx.commit();
    return oauth_error(400, "invalid_grant");
  }
  // Tested after reuse on purpose: a used token that has since expired still ends its family for
  // as long as its row exists.
  if (now >= expires_at || now >= family_ends) return oauth_error(400, "invalid_grant");
  Statement(tx, "UPDATE refresh_tokens SET used_at = ? WHERE id = ?").bind(1, now).bind(2, token_id).run();
  OAuthAnswer answer = issue_tokens(user_id, family_id, scope, tx);
  // Without the commit the used mark is rolled back too, so a failed issue does not cost the
  // client its token.
  if (answer.status == 200) tx.commit();
  return answer;
}

// Ends the whole family of the token, not just the token itself. An unknown token, another
// client's or one already revoked changes no row and still gets 200, as RFC 7009 asks; a first
// revocation time is never overwritten.
OAuthAnswer IdentityProvider::revoke(const std::string& client_id, const std::string& token) {
  if (auto refused = refuse_client(client_id, token)) return *refused;
  WriteTransaction tx(db_);
  Statement(tx,
            "UPDATE refresh_families SET revoked_at = ? WHERE revoked_at IS NULL AND client_id = ? AND id = "
            "(SELECT family_id FROM refresh_tokens WHERE token_hash = ?)")
      .bind(1, now_ms())
      .bind(2, client_id)
      .bind(3, sha256_hex(token))
      .run();
  tx.commit();
  return {200, nlohmann::json::object()};
}

// REQUIRES: the family row already exists in tx. Nothing is committed here; on any status but 200
// the caller must drop the transaction, which undoes its own changes as well.
OAuthAnswer IdentityProvider::issue_tokens(int64_t user_id, int64_t family_id, const std::string& scope,
                                           WriteTransaction& tx) {
  Statement u(tx, "SELECT username, display_name FROM users WHERE id = ?");
  // The user may have been removed since the approval or the last refresh.
  if (!u.bind(1, user_id).step()) return oauth_error(400, "invalid_grant");
  TimePoint now = clock_.now();
  int64_t iat = seconds_of(now);
  nlohmann::json claims = {{"iss", config_.issuer()},
                           {"aud", config_.client_id},
                           {"sub", std::to_string(user_id)},
                           {"iat", iat},
                           {"exp", iat + config_.id_token_ttl.count()},
                           {"name", u.text(1).empty() ? u.text(0) : u.text(1)},
                           {"preferred_username", u.text(0)}};
  auto key = keys_.signer(tx);
  std::string id_token = key->sign(claims);
  // The ID token is already signed at this point, so scope and jti appear only in the access
  // token. The random jti keeps two access tokens issued in the same second apart.
  claims["scope"] = scope;
  claims["jti"] = random_token();
  std::string access_token = key->sign(claims);

  std::string refresh_token = random_token();
  int64_t now_ms = now.time_since_epoch().count();
  // The start of the family caps the new expiry. If tokens lasted 30 days and families 90, a
  // refresh on day 80 would give a token ending on day 90, not day 110.
  Statement family(tx, "SELECT created_at FROM refresh_families WHERE id = ?");
  if (!family.bind(1, family_id).step()) return oauth_error(400, "invalid_grant");
  // No token outlives its family.
  int64_t refresh_expires = std::min(now_ms + millis_of(kRefreshTokenLifetime),
                                     family.int64(0) + millis_of(kRefreshFamilyLifetime));
  Statement(tx, "INSERT INTO refresh_tokens (family_id, token_hash, created_at, expires_at) VALUES (?, ?, ?, ?)")
      .bind(1, family_id)
      .bind(2, sha256_hex(refresh_token))
      .bind(3, now_ms)
      .bind(4, refresh_expires)
      .run();
  return {200,
          {{"access_token", access_token},
           {"token_type", "Bearer"},
           {"expires_in", config_.id_token_ttl.count()},
           {"id_token", id_token},
           {"refresh_token", refresh_token},
           {"scope", scope}}};
}

// Settles a pending code in one conditional UPDATE, so of two decisions on the same code only the
// first takes effect. A mistyped, expired or already settled code changes no row, and all three
// are reported as kUnknownCode.
DecisionResult IdentityProvider::decide(const std::string& user_code, int64_t user_id, Decision decision) {
  WriteTransaction tx(db_);
  Statement q(tx,
              "UPDATE device_authorizations SET state = ?, user_id = ? "
              "WHERE user_code = ? AND state = 'pending' AND expires_at > ?");
  q.bind(1, decision == Decision::kApprove ? "approved" : "denied")
      .bind(2, user_id)
      .bind(3, normalize_user_code(user_code))
      .bind(4, now_ms())
      .run();
  if (tx.changes() != 1) return DecisionResult::kUnknownCode;
  tx.commit();
  return DecisionResult::kDone;
}

void IdentityProvider::purge_expired() {
  WriteTransaction tx(db_);
  purge_expired_rows(tx, now_ms());
  device_requests_.forget_ended(tx);
  SigningKeys::forget_retired(tx, clock_.now(), config_.id_token_ttl);
  tx.commit();
}

// Accepts ID and access tokens alike, since both carry the claims checked here. A cached token
// skips the signature check, but its key and its user are still looked up on every call.
std::optional<Principal> IdentityProvider::verify_bearer(std::string_view token) {
  const double now = double(std::chrono::floor<std::chrono::seconds>(clock_.now()).time_since_epoch().count());
  std::optional<Checked> checked;
  {
    // The entry is copied out under the lock, because another thread may clear the map once it is
    // released; the lock is not held during the database work.
    std::lock_guard lock(checked_mutex_);
    auto it = checked_.find(std::string(token));
    if (it != checked_.end() && now < it->second.exp) checked = it->second;
    else if (it != checked_.end()) checked_.erase(it);
  }
  ReadTransaction tx(db_);
  if (checked) {
    // A cached entry is no way past key retirement: once its kid is no longer published, the token
    // is refused before its exp.
    if (!SigningKeys::published(tx, checked->kid)) return std::nullopt;
  } else {
    std::string kid = jwt_key_id(token);
    // A token that names no kid is tried against the current signing key only.
    auto key = kid.empty() ? keys_.signer(tx) : keys_.find(tx, kid);
    if (!key) return std::nullopt;
    auto claims = verify_jwt(token, *key, {config_.issuer(), config_.client_id, clock_.now()});
    // On a non-const object, operator[] adds a null for a missing key, so a token without sub ends
    // here as not a string.
    if (!claims || !(*claims)["sub"].is_string()) return std::nullopt;
    const std::string sub = (*claims)["sub"].get<std::string>();
    // Eighteen digits make at most 999999999999999999, which fits in int64_t, so the stoll below
    // cannot overflow; with digits only, it cannot fail to parse either.
    if (sub.empty() || sub.size() > 18 || !std::all_of(sub.begin(), sub.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    checked = Checked{std::stoll(sub), key->kid(), (*claims)["exp"].get<double>()};
    std::lock_guard lock(checked_mutex_);
    // A full cache is emptied whole instead of tracking which entry is oldest. The cost is one
    // signature check for each token that is still in use.
    if (checked_.size() >= kCheckedTokens) checked_.clear();
    checked_.emplace(std::string(token), *checked);
  }
  return find_user(tx, checked->user_id);
}

// The handlers capture this, so the provider must outlive the router's use of them.
void IdentityProvider::mount(http::Router& server) {
  const std::string app = kApplicationPath;
  server.Get(app + ".well-known/openid-configuration", [this](const http::Request&, http::Response& res) {
    res.set_content(discovery_document().dump(), "application/json");
  });
  server.Get(app + "jwks/", [this](const http::Request&, http::Response& res) {
    res.set_content(jwks().dump(), "application/json");
  });
  server.Post("/application/o/device/", http::Endpoint{[this](const http::Request& req, http::Response& res) {
    send_oauth(res, device_authorization(param(req, "client_id"), param(req, "scope"), req.remote_addr));
  }, {}, http::kMaxFormBody});
  server.Post("/application/o/token/", http::Endpoint{[this](const http::Request& req, http::Response& res) {
    std::string grant = param(req, "grant_type");
    if (grant == kDeviceGrantType) {
      send_oauth(res, device_grant(param(req, "client_id"), param(req, "device_code")));
    } else if (grant == "refresh_token") {
      send_oauth(res, refresh_grant(param(req, "client_id"), param(req, "refresh_token")));
    } else {
      // A missing grant_type is a malformed request; one that is present but unknown gets its own
      // error code.
      send_oauth(res, oauth_error(400, grant.empty() ? "invalid_request" : "unsupported_grant_type"));
    }
  }, {}, http::kMaxFormBody});
  // The hint (`token_type_hint`) is not needed: only refresh tokens are looked up.
  server.Post("/application/o/revoke/", http::Endpoint{[this](const http::Request& req, http::Response& res) {
    send_oauth(res, revoke(param(req, "client_id"), param(req, "token")));
  }, {}, http::kMaxFormBody});
  server.Get("/application/o/userinfo/", [this](const http::Request& req, http::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    std::optional<Principal> who;
    // "Bearer " has seven characters, hence the substr. The view points into auth, which lives
    // until the handler returns.
    if (auth.rfind("Bearer ", 0) == 0) who = verify_bearer(std::string_view(auth).substr(7));
    if (!who) {
      res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      send_oauth(res, oauth_error(401, "invalid_token"));
      return;
    }
    // The name falls back to the username exactly as in issue_tokens, so userinfo and the ID token
    // follow the same rule.
    send_oauth(res, {200,
                     {{"sub", std::to_string(who->user_id)},
                      {"name", who->display_name.empty() ? who->username : who->display_name},
                      {"preferred_username", who->username}}});
  });
}

}  // namespace lunaro::identity
