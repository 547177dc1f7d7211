#pragma once
// Slows down password guessing on the login and verification pages: after a few
// failures a username or a client address is locked for a window that doubles
// with every further failure. Kept in memory; a restart forgets it.

#include <map>
#include <mutex>
#include <string>

#include "util/clock.h"

namespace lunaro::identity {

class LoginThrottle {
 public:
  struct Policy {
    int free_failures;                     // failures before the first lock
    std::chrono::milliseconds first_lock;  // doubles with each failure after that
    std::chrono::milliseconds max_lock;
  };
  // A username gets few guesses; an address may serve several people.
  static constexpr Policy kUserPolicy{5, std::chrono::seconds(30), std::chrono::minutes(15)};
  static constexpr Policy kAddressPolicy{20, std::chrono::seconds(30), std::chrono::minutes(15)};

  explicit LoginThrottle(const Clock& clock) : clock_(clock) {}

  // True when an attempt for this username from this address may be checked now.
  bool allowed(const std::string& username, const std::string& address);
  void record_failure(const std::string& username, const std::string& address);
  // A correct password clears the username's count.
  void record_success(const std::string& username, const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    TimePoint locked_until{};
    TimePoint last_failure{};
  };
  bool open(const std::map<std::string, Entry>& table, const std::string& key, TimePoint now) const;
  void fail(std::map<std::string, Entry>& table, const std::string& key, const Policy& policy, TimePoint now);
  void prune(TimePoint now);

  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, Entry> users_;
  std::map<std::string, Entry> addresses_;
};

}  // namespace lunaro::identity
