#pragma once
// Each user's list answer as made at a generation of their history (plain and gzip),
// kept while the database's generation still matches: a change made through any
// instance gives the history a new generation (records::touch_history), so the next
// request here sees it. The list's ETag names the generation, so an unchanged history
// answers 304 on every instance.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/message.h"

namespace lunaro {

class HistoryCache {
 public:
  // Weak: the plain and the gzip answer are the same history.
  static std::string etag(int64_t user, int64_t generation) {
    return "W/\"" + std::to_string(user) + "-" + std::to_string(generation) + "\"";
  }

  std::shared_ptr<const http::EncodedBody> find(int64_t user, int64_t generation) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(user);
    return it != kept_.end() && it->second.generation == generation ? it->second.body : nullptr;
  }
  // `generation` is the one read in the transaction that read the rows.
  void keep(int64_t user, int64_t generation, std::shared_ptr<const http::EncodedBody> body) {
    std::lock_guard lock(mutex_);
    // A few long histories are a few megabytes; beyond that many users, start over.
    if (kept_.size() >= kMaxKept && !kept_.count(user)) kept_.clear();
    kept_[user] = {generation, std::move(body)};
  }
  // After a write of this user's: what is kept is old either way.
  void forget(int64_t user) {
    std::lock_guard lock(mutex_);
    kept_.erase(user);
  }

 private:
  static constexpr size_t kMaxKept = 64;
  struct Kept {
    int64_t generation;
    std::shared_ptr<const http::EncodedBody> body;
  };
  std::mutex mutex_;
  std::map<int64_t, Kept> kept_;
};

}  // namespace lunaro
