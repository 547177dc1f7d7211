#pragma once
// Slows down password guessing on the login and verification pages: after a few
// failures a username or a client address is locked for a window that doubles
// with every further failure. Counted in the database, so every instance on it
// counts the same guesses.

#include <string>

#include "storage/database.h"
#include "util/clock.h"

namespace lunaro::identity {

class LoginThrottle {
 public:
  struct Policy {
    int failures_to_lock;                  // the failure that starts the first lock
    std::chrono::milliseconds first_lock;  // doubles with each failure after that
    std::chrono::milliseconds max_lock;
  };
  // A username gets few guesses; an address may serve several people.
  static constexpr Policy kUserPolicy{5, std::chrono::seconds(30), std::chrono::minutes(15)};
  static constexpr Policy kAddressPolicy{20, std::chrono::seconds(30), std::chrono::minutes(15)};
  // Counts without a failure for this long start again from nothing.
  static constexpr auto kForgetAfter = std::chrono::hours(24);

  // REQUIRES: db and clock outlive the throttle.
  LoginThrottle(Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  // One password check, counted as a failure from the moment it is reserved, so that
  // checks running at the same time, on any instance, cannot get past the lock
  // together. Move-only.
  class Guess {
   public:
    Guess() = default;
    Guess(Guess&& other) noexcept { *this = std::move(other); }
    Guess& operator=(Guess&& other) noexcept;
    // False when the name or the address is locked: check nothing, answer 429.
    explicit operator bool() const { return throttle_ != nullptr; }
    // The password was right: the name's count is cleared and the address's guess
    // handed back. Without this call the guess stays a failure.
    void succeeded();

   private:
    friend class LoginThrottle;
    LoginThrottle* throttle_ = nullptr;
    std::string user_;
    std::string address_;
    int address_failures_ = 0;             // the address's count with this guess
    bool address_alone_ = false;           // no other guess of the address came in with it
    int64_t address_lock_before_ = 0;      // its lock before this guess
    int address_failures_before_ = 0;
  };

  // REQUIRES: the throttle outlives the answer.
  Guess reserve(const std::string& username, const std::string& address);

  // Removes the counts that no longer lock anything and would start again anyway.
  void forget_stale();

 private:
  void hand_back(Guess& guess);

  Database& db_;
  const Clock& clock_;
};

}  // namespace lunaro::identity
