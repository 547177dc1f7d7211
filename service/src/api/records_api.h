#pragma once

#include <memory>

#include "http/router.h"

#include "api/history_cache.h"
#include "api/idempotency.h"
#include "identity/principal.h"
#include "storage/database.h"
#include "util/clock.h"

namespace lunaro {

// Adds the records API under /api: /me, /sleep, /sleep/{id}, /sleep/{id}/sleep,
// /sleep/{id}/wake, /sleep/{id}/wakes and /sleep/device-sessions. Every route asks
// `authenticate` first and acts only on that user's rows. `clock` stamps the sleep and
// wake actions and bounds how far ahead a time may lie. Every write bumps the user's
// generation in `history`, which keys the kept list and its ETag. An unsafe request may
// carry an Idempotency-Key (`keys`); a repeat answered from it writes nothing and bumps nothing.
// REQUIRES: db, authenticate and clock outlive the server; the server's payload limit
// is at least http::kMaxUploadBody.
void mount_records_api(http::Router& server, Database& db, const Authenticate& authenticate,
                       const Clock& clock, std::shared_ptr<HistoryCache> history,
                       std::shared_ptr<IdempotencyKeys> keys);

}  // namespace lunaro
