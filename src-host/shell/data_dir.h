// The user's folders that hold the web view's storage (the sign-in tokens) and the cookie jar.
#pragma once

#include <string>

#include "shell/result.h"

namespace lunaro::shell {

// `base`/`name`, created with its parents and set to mode 0700 even when it already existed,
// so that an older, wider mode does not leave the files inside readable by other users.
Result<std::string> private_dir(const std::string& base, const std::string& name);

// Makes every file and folder this process creates from now on owner-only (umask 077). The
// web engine's helper processes inherit it, so the web view's storage files are owner-only too.
void create_owner_only();

}  // namespace lunaro::shell
