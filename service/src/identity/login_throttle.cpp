#include "identity/login_throttle.h"

#include <algorithm>
#include <cctype>
#include <utility>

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

bool LoginThrottle::open(const std::map<std::string, Entry>& table, const std::string& key, TimePoint now) {
  auto it = table.find(key);
  return it == table.end() || now >= it->second.locked_until;
}

void LoginThrottle::fail(Entry& e, const Policy& policy, TimePoint now) {
  e.failures += 1;
  e.last_failure = now;
  int over = e.failures - policy.failures_to_lock;
  if (over < 0) return;
  auto lock = policy.first_lock;
  for (int i = 0; i < over && lock < policy.max_lock; ++i) lock *= 2;
  e.locked_until = now + std::min(lock, policy.max_lock);
}

LoginThrottle::Guess LoginThrottle::reserve(const std::string& username, const std::string& address) {
  std::lock_guard lock(mutex_);
  TimePoint now = clock_.now();
  Guess guess;
  std::string user = fold(username);
  if (!open(users_, user, now) || !open(addresses_, address, now)) return guess;
  prune(now);
  fail(users_[user], kUserPolicy, now);
  Entry& a = addresses_[address];
  guess.address_failures_before_ = a.failures;
  guess.address_lock_before_ = a.locked_until;
  fail(a, kAddressPolicy, now);
  guess.address_failures_ = a.failures;
  guess.throttle_ = this;
  guess.user_ = std::move(user);
  guess.address_ = address;
  return guess;
}

void LoginThrottle::hand_back(Guess& guess) {
  std::lock_guard lock(mutex_);
  users_.erase(guess.user_);
  auto it = addresses_.find(guess.address_);
  if (it == addresses_.end()) return;
  Entry& a = it->second;
  if (a.failures == guess.address_failures_) {
    // No other guess came in between: as if this one had never been counted.
    a.failures = guess.address_failures_before_;
    a.locked_until = guess.address_lock_before_;
  } else if (a.failures > 0) {
    a.failures -= 1;  // others are under way; their locks stand
  }
}

LoginThrottle::Guess& LoginThrottle::Guess::operator=(Guess&& other) noexcept {
  throttle_ = std::exchange(other.throttle_, nullptr);
  user_ = std::move(other.user_);
  address_ = std::move(other.address_);
  address_failures_ = other.address_failures_;
  address_lock_before_ = other.address_lock_before_;
  address_failures_before_ = other.address_failures_before_;
  return *this;
}

void LoginThrottle::Guess::succeeded() {
  if (!throttle_) return;
  throttle_->hand_back(*this);
  throttle_ = nullptr;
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
