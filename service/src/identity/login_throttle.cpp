#include "identity/login_throttle.h"

#include <algorithm>
#include <cctype>

namespace lunaro::identity {

namespace {
std::string fold(const std::string& username) {
  std::string out = username;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
// Entries without a failure for this long are forgotten.
constexpr auto kForgetAfter = std::chrono::hours(24);
constexpr std::size_t kMaxEntries = 10000;
}  // namespace

bool LoginThrottle::open(const std::map<std::string, Entry>& table, const std::string& key, TimePoint now) const {
  auto it = table.find(key);
  return it == table.end() || now >= it->second.locked_until;
}

bool LoginThrottle::allowed(const std::string& username, const std::string& address) {
  std::lock_guard lock(mutex_);
  TimePoint now = clock_.now();
  return open(users_, fold(username), now) && open(addresses_, address, now);
}

void LoginThrottle::fail(std::map<std::string, Entry>& table, const std::string& key, const Policy& policy,
                         TimePoint now) {
  Entry& e = table[key];
  e.failures += 1;
  e.last_failure = now;
  int over = e.failures - policy.free_failures;
  if (over <= 0) return;
  auto lock = policy.first_lock;
  for (int i = 1; i < over && lock < policy.max_lock; ++i) lock *= 2;
  e.locked_until = now + std::min(lock, policy.max_lock);
}

void LoginThrottle::record_failure(const std::string& username, const std::string& address) {
  std::lock_guard lock(mutex_);
  TimePoint now = clock_.now();
  prune(now);
  fail(users_, fold(username), kUserPolicy, now);
  fail(addresses_, address, kAddressPolicy, now);
}

void LoginThrottle::record_success(const std::string& username, const std::string& address) {
  std::lock_guard lock(mutex_);
  (void)address;  // an address's count stays: one known password must not reset it
  users_.erase(fold(username));
}

void LoginThrottle::prune(TimePoint now) {
  for (auto* table : {&users_, &addresses_}) {
    // Guesses at made-up names must not grow the table without end: past the
    // cap, only running locks are kept.
    bool crowded = table->size() > kMaxEntries;
    std::erase_if(*table, [&](const auto& kv) {
      bool stale = crowded || now - kv.second.last_failure > kForgetAfter;
      return stale && now >= kv.second.locked_until;
    });
  }
}

}  // namespace lunaro::identity
