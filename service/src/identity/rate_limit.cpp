#include "identity/rate_limit.h"

namespace lunaro::identity {

namespace {
// Past this many keys, windows that have ended are dropped on the next request.
constexpr std::size_t kPruneAbove = 10000;
}  // namespace

bool RateLimit::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  TimePoint now = clock_.now();
  if (windows_.size() > kPruneAbove) std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= window_; });
  Window& w = windows_[key];
  if (now - w.start >= window_) w = {now, 0};
  if (w.count >= limit_) return false;
  ++w.count;
  return true;
}

}  // namespace lunaro::identity
