#pragma once

#include <httplib.h>

#include "api/auth.h"
#include "storage/database.h"
#include "util/clock.h"

namespace lunaro {

// Adds /api/sleep/stats, /api/sleep/export and /api/sleep/import. Every route asks
// `authenticate` first and reads or writes only that user's rows.
// REQUIRES: mounted before the records API, whose /api/sleep/{id} would take these
// paths; db, authenticate and clock outlive the server.
void mount_trends_api(httplib::Server& server, Database& db, const Authenticate& authenticate, const Clock& clock);

}  // namespace lunaro
