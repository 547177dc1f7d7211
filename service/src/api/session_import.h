#pragma once

// Watch sessions read from another program's export (Apple Health, Fitbit, Sleep as
// Android, Plees Tracker) by the page, stored like an upload but many at once: all of a
// file in one transaction, and a dry run that answers the same counts without keeping
// anything, for the preview.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/database.h"
#include "storage/records.h"

namespace lunaro::session_import {

// Ten years of nights from two writers, with room: one request carries a whole file.
inline constexpr size_t kMaxSessions = 20'000;
inline constexpr size_t kMaxBody = 32 * 1024 * 1024;

// What the sessions add. received = already + linked + outside.
struct Counts {
  int64_t received = 0;
  int64_t already = 0;  // add nothing: stored before unchanged, a copy of a sleep stored before, a repeat
  int64_t linked = 0;   // new or changed, and attached to a night
  int64_t outside = 0;  // new or changed, in no night's window: kept, counted, no night made
};

// Stores the sessions keyed by (user, external_id) as an upload does and re-links them;
// the caller commits, or lets the transaction roll back for a dry run. A session counts as
// already here when another writer's session stored before records the same sleep (the
// copy rule of the night arithmetic), so a sleep uploaded from Health Connect counts once.
Counts store(WriteTransaction& tx, int64_t user, std::vector<records::StoredSession>& sessions);

}  // namespace lunaro::session_import
