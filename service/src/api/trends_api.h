#pragma once

#include <memory>

#include "http/router.h"

#include "api/history_cache.h"
#include "api/idempotency.h"
#include "identity/principal.h"
#include "storage/database.h"
#include "util/clock.h"

namespace lunaro {

// Adds /api/sleep/stats, /api/sleep/export and /api/sleep/import. Every route asks
// `authenticate` first and reads or writes only that user's rows; an import bumps the
// user's generation in `history`, shared with the records API, so its kept list goes.
// The import may carry an Idempotency-Key (`keys`, shared with the records API).
// REQUIRES: mounted before the records API, whose /api/sleep/{id} would take these
// paths; db, authenticate and clock outlive the server; the server's payload limit is
// at least http::kMaxUploadBody.
void mount_trends_api(http::Router& server, Database& db, const Authenticate& authenticate, const Clock& clock,
                      std::shared_ptr<HistoryCache> history, std::shared_ptr<IdempotencyKeys> keys);

}  // namespace lunaro
