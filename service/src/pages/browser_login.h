#pragma once
// Browser mode's sign-in: the /auth/login page, the session cookie it sets,
// the XSRF-TOKEN cookie the interface echoes in X-XSRF-TOKEN, and /auth/logout.

#include "http/router.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "identity/login_throttle.h"
#include "storage/database.h"
#include "util/clock.h"

namespace lunaro::pages {

// __Host-: the browser keeps it only when set Secure, for Path=/ and without a Domain,
// so no sibling host can plant or overwrite it.
inline constexpr char kSessionCookie[] = "__Host-lunaro_session";
inline constexpr char kXsrfCookie[] = "XSRF-TOKEN";
inline constexpr char kXsrfHeader[] = "X-XSRF-TOKEN";
inline constexpr auto kSessionLifetime = std::chrono::days(14);
// A session unused this long ends before its lifetime is up.
inline constexpr auto kSessionIdleTimeout = std::chrono::hours(12);
// How stale a session's last use may be before a request writes it down again: one
// write a minute at most, rather than one per request.
inline constexpr auto kSessionSeenGranularity = std::chrono::minutes(1);

// Sessions live in the database under the hashes of their id and XSRF token.
class BrowserSessions {
 public:
  BrowserSessions(Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  struct Created {
    std::string session_id;
    std::string xsrf_token;
  };
  Created create(int64_t user_id);

  struct Session {
    int64_t user_id;
    std::string xsrf_hash;

    // The request's X-XSRF-TOKEN is this session's.
    bool xsrf_matches(const http::Request& req) const;
  };
  // The session with this id, unless its lifetime is over or it was unused for
  // kSessionIdleTimeout; finding it counts as a use.
  std::optional<Session> find(std::string_view session_id);
  void remove(std::string_view session_id);
  // Deletes the sessions find() would no longer answer.
  void purge_expired();

 private:
  Database& db_;
  const Clock& clock_;
};

// GET and POST /auth/login, POST /auth/logout (with the XSRF header).
void mount_browser_login(http::Router& server, Database& db, BrowserSessions& sessions,
                         identity::LoginThrottle& throttle);

}  // namespace lunaro::pages
