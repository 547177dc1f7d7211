/*
 * Builds the callback that turns a request into a Principal or throws a Refusal. An Authorization
 * header decides alone; otherwise the session cookie must lead to a live session, unsafe methods
 * must pass the XSRF check, and the session's user must still be found in the database.
 */
#include "server/authenticate.h"

#include "http/refusal.h"
#include "identity/users.h"
#include "pages/page.h"

namespace lunaro::server {

namespace {
bool safe_method(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }
}  // namespace

Authenticate make_authenticate(identity::IdentityProvider& provider, pages::BrowserSessions& sessions, Database& db) {
  return [&provider, &sessions, &db](const http::Request& req) -> Principal {
    if (req.has_header("Authorization")) {
      // A request that names a token stands or falls by it; no fallback to cookies.
      std::string value = req.get_header_value("Authorization");
      // The scheme must be exactly "Bearer " with that capitalisation; the 7 below is its length.
      if (value.rfind("Bearer ", 0) != 0) throw http::Refusal(http::Wording::invalid_token);
      auto who = provider.verify_bearer(std::string_view(value).substr(7));
      if (!who) throw http::Refusal(http::Wording::invalid_token);
      return *who;
    }
    std::string session_id = pages::cookie_value(req, pages::kSessionCookie);
    if (session_id.empty()) throw http::Refusal(http::Wording::sign_in_required);
    auto session = sessions.find(session_id);
    if (!session) throw http::Refusal(http::Wording::session_expired);
    if (!safe_method(req.method) && !session->xsrf_matches(req)) throw http::Refusal(http::Wording::wrong_xsrf);
    auto who = identity::find_user(db, session->user_id);
    // A session can outlive its user's row, which is answered like an expired session.
    if (!who) throw http::Refusal(http::Wording::session_expired);
    return *who;
  };
}

}  // namespace lunaro::server
