#pragma once
// Counts requests per key (a client address) in fixed windows; past the limit, the
// key is refused until its window ends. Counted in the database, so the limit holds
// across every instance on it.

#include <chrono>
#include <string>

#include "storage/database.h"
#include "util/clock.h"

namespace lunaro::identity {

class RateLimit {
 public:
  // `name` tells this limit's windows from other limits' in the table.
  // REQUIRES: clock outlives the limit.
  RateLimit(std::string name, const Clock& clock, int limit, std::chrono::milliseconds window)
      : name_(std::move(name)), clock_(clock), limit_(limit), window_(window) {}

  // True, and counted in `tx`, when one more request of `key` is within the limit.
  bool take(WriteTransaction& tx, const std::string& key) const;

  // Removes the windows that have ended.
  void forget_ended(WriteTransaction& tx) const;

 private:
  const std::string name_;
  const Clock& clock_;
  const int limit_;
  const std::chrono::milliseconds window_;
};

}  // namespace lunaro::identity
