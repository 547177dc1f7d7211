#pragma once
// Each user's history generation, bumped after every write of theirs, and their list
// answer as made at a generation, kept (plain and gzip) until the next bump. The list's
// ETag names the generation, so an unchanged history answers 304.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "http/message.h"

namespace lunaro {

class HistoryCache {
 public:
  HistoryCache() : boot_(std::random_device{}() | (uint64_t(std::random_device{}()) << 32)) {}

  // Read before reading the rows: a write landing in between bumps it afterwards, so an
  // answer is never kept under a generation newer than its rows.
  uint64_t generation(int64_t user) {
    std::lock_guard lock(mutex_);
    return generations_[user];
  }
  // After a write of this user has committed.
  void bump(int64_t user) {
    std::lock_guard lock(mutex_);
    ++generations_[user];
    kept_.erase(user);
  }

  // Weak: the plain and the gzip answer are the same history. The start-up nonce keeps
  // a restarted service from repeating an old tag.
  std::string etag(int64_t user, uint64_t generation) const {
    return "W/\"" + std::to_string(boot_) + "-" + std::to_string(user) + "-" + std::to_string(generation) + "\"";
  }

  std::shared_ptr<const http::EncodedBody> find(int64_t user, uint64_t generation) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(user);
    return it != kept_.end() && it->second.generation == generation ? it->second.body : nullptr;
  }
  void keep(int64_t user, uint64_t generation, std::shared_ptr<const http::EncodedBody> body) {
    std::lock_guard lock(mutex_);
    if (generations_[user] != generation) return;
    // A few long histories are a few megabytes; beyond that many users, start over.
    if (kept_.size() >= kMaxKept) kept_.clear();
    kept_[user] = {generation, std::move(body)};
  }

 private:
  static constexpr size_t kMaxKept = 64;
  struct Kept {
    uint64_t generation;
    std::shared_ptr<const http::EncodedBody> body;
  };
  const uint64_t boot_;
  std::mutex mutex_;
  std::map<int64_t, uint64_t> generations_;
  std::map<int64_t, Kept> kept_;
};

}  // namespace lunaro
