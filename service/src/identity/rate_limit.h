#pragma once
// Counts requests per key (a client address) in fixed windows; past the limit, the
// key is refused until its window ends. Kept in memory; a restart forgets it.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "util/clock.h"

namespace lunaro::identity {

class RateLimit {
 public:
  // REQUIRES: clock outlives the limit.
  RateLimit(const Clock& clock, int limit, std::chrono::milliseconds window)
      : clock_(clock), limit_(limit), window_(window) {}

  // True, and counted, when one more request of `key` is within the limit.
  bool take(const std::string& key);

 private:
  struct Window {
    TimePoint start{};
    int count = 0;
  };
  const Clock& clock_;
  const int limit_;
  const std::chrono::milliseconds window_;
  std::mutex mutex_;
  std::map<std::string, Window> windows_;
};

}  // namespace lunaro::identity
