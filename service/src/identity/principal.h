#pragma once
// Who a request acts for, as identity establishes it.

#include <cstdint>
#include <functional>
#include <string>

#include "http/router.h"

namespace lunaro {

// The signed-in user a request acts for.
struct Principal {
  int64_t user_id;
  std::string username;
  std::string display_name;
};

// Decides who sent a request (bearer ID token or browser session cookie). Throws an
// http::Refusal when no one did: 401 for missing or bad credentials, 403 for a missing
// or wrong XSRF header on a cookie-authenticated unsafe request.
using Authenticate = std::function<Principal(const http::Request&)>;

}  // namespace lunaro
