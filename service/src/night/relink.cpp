/*
 * Recomputes the stored links between sessions and nights for a span of time. Callers gather a
 * Reach from what they change; relink then loads that span's sessions and nights, runs
 * link_sessions over them and stores the result against the links already held.
 */
#include "night/relink.h"

#include <algorithm>

#include "storage/records.h"
#include "storage/schema.h"

namespace lunaro::night {

void Reach::add(Millis a, Millis b) {
  if (b <= a) return;
  from = std::min(from, a);
  to = std::max(to, b);
}

Reach night_reach(Transaction& tx, int64_t user, const records::Record& r) {
  // With medication at 22:00 and a wake at 06:00, the first span still runs the full 16 hours, to
  // 14:00; only a later wake extends it.
  Reach reach;
  // The night's own window, and the window of the night before it, which an open night
  // ends at this one's medication.
  reach.add(r.medication_at, std::max(r.wake_at.value_or(r.medication_at), r.medication_at + kOpenNightWindow));
  if (auto before = records::previous_medication(tx, user, r.medication_at)) reach.add(*before, r.medication_at);
  return reach;
}

void relink(WriteTransaction& tx, int64_t user, Reach reach) {
  // A Reach nothing was added to has from above to, so it ends here.
  if (reach.to <= reach.from) return;
  auto scope = records::link_scope(tx, user, reach.from, reach.to, kOpenNightWindow);
  if (scope.sessions.empty()) return;
  records::store_links(tx, link_sessions(scope.nights, scope.sessions), scope.current);
}

void relink_all(WriteTransaction& tx, int64_t user) {
  relink(tx, user, {std::numeric_limits<Millis>::min(), std::numeric_limits<Millis>::max()});
}

void relink_everyone(WriteTransaction& tx) {
  for (int64_t user : records::users_with_sessions(tx)) relink_all(tx, user);
}

void migrate(Database& db) { lunaro::migrate(db, relink_everyone); }

}  // namespace lunaro::night
