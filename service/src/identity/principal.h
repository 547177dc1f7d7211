#pragma once
// Who a request acts for, as identity establishes it: the signed-in user, or why no
// one is.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "http/router.h"

namespace lunaro {

// The signed-in user a request acts for.
struct Principal {
  int64_t user_id;
  std::string username;
  std::string display_name;
};

// Why a request is refused: 401 for missing or bad credentials, 403 for a missing or
// wrong XSRF header on a cookie-authenticated unsafe request.
struct AuthFailure {
  int status;
  std::string error;
};

using AuthResult = std::variant<Principal, AuthFailure>;

// Decides who sent a request (bearer ID token or browser session cookie).
using Authenticate = std::function<AuthResult(const http::Request&)>;

}  // namespace lunaro
