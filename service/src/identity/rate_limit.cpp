/*
 * Counts requests in fixed windows, with one rate_windows row per limit name and key. take()
 * starts, extends or refuses a window in a single upsert, and forget_ended() deletes rows by the
 * same cut-off, so a row it removes would have restarted at 1 anyway.
 */
#include "identity/rate_limit.h"

namespace lunaro::identity {

bool RateLimit::take(WriteTransaction& tx, const std::string& key) const {
  int64_t now = clock_.now().time_since_epoch().count();
  int64_t ended = now - window_.count();  // a window that started by then is over
  // One statement, so two instances taking at once count both.
  Statement q(tx,
              "INSERT INTO rate_windows (name, subject, window_start, requests) VALUES (?, ?, ?, 1)"
              " ON CONFLICT (name, subject) DO UPDATE SET"
              " requests = CASE WHEN rate_windows.window_start <= ? THEN 1 ELSE rate_windows.requests + 1 END,"
              " window_start = CASE WHEN rate_windows.window_start <= ? THEN excluded.window_start"
              " ELSE rate_windows.window_start END"
              " WHERE rate_windows.window_start <= ? OR rate_windows.requests < ? RETURNING requests");
  q.bind(1, name_).bind(2, key).bind(3, now).bind(4, ended).bind(5, ended).bind(6, ended).bind(7, limit_);
  // With a limit of 20, the 20th request finds 19 and is stored as 20. The next finds 20, the
  // WHERE skips the update, RETURNING yields no row and step() is false.
  bool taken = q.step();
  q.run();
  return taken;
}

void RateLimit::forget_ended(WriteTransaction& tx) const {
  Statement(tx, "DELETE FROM rate_windows WHERE name = ? AND window_start <= ?")
      .bind(1, name_)
      .bind(2, clock_.now().time_since_epoch().count() - window_.count())
      .run();
}

}  // namespace lunaro::identity
