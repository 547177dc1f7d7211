#include "server/authenticate.h"

#include "identity/crypto.h"
#include "identity/users.h"
#include "pages/page.h"

namespace lunaro::server {

namespace {
bool safe_method(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }
}  // namespace

Authenticate make_authenticate(identity::IdentityProvider& provider, pages::BrowserSessions& sessions, Database& db) {
  return [&provider, &sessions, &db](const http::Request& req) -> AuthResult {
    if (req.has_header("Authorization")) {
      // A request that names a token stands or falls by it; no fallback to cookies.
      std::string value = req.get_header_value("Authorization");
      if (value.rfind("Bearer ", 0) != 0) return AuthFailure{401, "invalid token"};
      auto who = provider.verify_bearer(std::string_view(value).substr(7));
      if (!who) return AuthFailure{401, "invalid token"};
      return *who;
    }
    std::string session_id = pages::cookie_value(req, pages::kSessionCookie);
    if (session_id.empty()) return AuthFailure{401, "sign-in required"};
    auto session = sessions.find(session_id);
    if (!session) return AuthFailure{401, "session expired"};
    if (!safe_method(req.method)) {
      std::string header = req.get_header_value(pages::kXsrfHeader);
      if (header.empty() || !identity::constant_time_equal(identity::sha256_hex(header), session->xsrf_hash)) {
        return AuthFailure{403, "missing or wrong XSRF token"};
      }
    }
    auto who = identity::find_user(db, session->user_id);
    if (!who) return AuthFailure{401, "session expired"};
    return *who;
  };
}

}  // namespace lunaro::server
