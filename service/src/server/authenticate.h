#pragma once
// Who sent an API request: a bearer ID token from the desktop host, or the
// browser session cookie together with the XSRF header on unsafe methods.

#include "identity/principal.h"
#include "identity/provider.h"
#include "pages/browser_login.h"

namespace lunaro::server {

// REQUIRES: provider, sessions and db outlive the answer.
Authenticate make_authenticate(identity::IdentityProvider& provider, pages::BrowserSessions& sessions, Database& db);

}  // namespace lunaro::server
