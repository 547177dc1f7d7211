#pragma once
// The verification page of the device sign-in (RFC 8628), at /device on the identity
// provider's origin: the person types the code the program shows, their username and
// password, and approves or denies the sign-in.

#include "http/router.h"
#include "identity/login_throttle.h"
#include "identity/provider.h"
#include "storage/database.h"

namespace lunaro::pages {

// GET and POST /device. Password guesses count against `throttle`, shared with the
// browser login.
// REQUIRES: every argument outlives the server.
void mount_device_page(http::Router& server, identity::IdentityProvider& provider, Database& db,
                       identity::LoginThrottle& throttle);

}  // namespace lunaro::pages
