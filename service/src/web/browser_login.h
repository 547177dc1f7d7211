#pragma once
// Browser mode's sign-in: the /auth/login page, the session cookie it sets,
// the XSRF-TOKEN cookie the interface echoes in X-XSRF-TOKEN, and /auth/logout.

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "identity/login_throttle.h"
#include "storage/database.h"
#include "util/clock.h"

namespace lunaro::web {

inline constexpr char kSessionCookie[] = "lunaro_session";
inline constexpr char kXsrfCookie[] = "XSRF-TOKEN";
inline constexpr char kXsrfHeader[] = "X-XSRF-TOKEN";
inline constexpr auto kSessionLifetime = std::chrono::days(14);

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
  };
  // The unexpired session with this id.
  std::optional<Session> find(std::string_view session_id);
  void remove(std::string_view session_id);

 private:
  Database& db_;
  const Clock& clock_;
};

// GET and POST /auth/login, GET and POST /auth/logout.
void mount_browser_login(httplib::Server& server, Database& db, BrowserSessions& sessions,
                         identity::LoginThrottle& throttle);

}  // namespace lunaro::web
