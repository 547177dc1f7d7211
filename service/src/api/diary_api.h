#pragma once

#include <memory>

#include "http/router.h"

#include "api/history_cache.h"
#include "api/idempotency.h"
#include "identity/principal.h"
#include "storage/database.h"

namespace lunaro {

// Adds the diary's own routes under /api: the user's medications (/medications,
// /medications/{id}) and their taper plan (/taper-plan). Every route asks
// `authenticate` first and acts only on that user's rows; another user's id is a 404.
// The unsafe ones take Idempotency-Key (`keys`, shared with the records API).
// REQUIRES: db and authenticate outlive the server.
void mount_diary_api(http::Router& server, Database& db, const Authenticate& authenticate,
                     std::shared_ptr<HistoryCache> history, std::shared_ptr<IdempotencyKeys> keys);

}  // namespace lunaro
