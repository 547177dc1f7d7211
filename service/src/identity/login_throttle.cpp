#include "identity/login_throttle.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace lunaro::identity {

namespace {

std::string fold(const std::string& username) {
  std::string out = username;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

int64_t millis(std::chrono::milliseconds d) { return d.count(); }

// Counts one more failure of (scope, subject) unless it is locked: the conditional
// upsert holds the row for the rest of the transaction, so two instances counting at
// once are put in a row. Answers the count with this failure, or nullopt when locked.
std::optional<int> count_failure(WriteTransaction& tx, const char* scope, const std::string& subject,
                                 const LoginThrottle::Policy& policy, int64_t now) {
  Statement up(tx,
               "INSERT INTO login_failures (scope, subject, failures, locked_until, last_failure)"
               " VALUES (?, ?, 1, 0, ?) ON CONFLICT (scope, subject) DO UPDATE SET"
               " failures = CASE WHEN login_failures.last_failure <= ? THEN 1"
               " ELSE login_failures.failures + 1 END,"
               " last_failure = excluded.last_failure"
               " WHERE login_failures.locked_until <= excluded.last_failure RETURNING failures");
  up.bind(1, scope).bind(2, subject).bind(3, now).bind(4, now - millis(LoginThrottle::kForgetAfter));
  if (!up.step()) return std::nullopt;
  int failures = static_cast<int>(up.int64(0));
  up.run();
  int over = failures - policy.failures_to_lock;
  if (over >= 0) {
    auto lock = policy.first_lock;
    for (int i = 0; i < over && lock < policy.max_lock; ++i) lock *= 2;
    Statement(tx, "UPDATE login_failures SET locked_until = ? WHERE scope = ? AND subject = ?")
        .bind(1, now + millis(std::min(lock, policy.max_lock)))
        .bind(2, scope)
        .bind(3, subject)
        .run();
  }
  return failures;
}

}  // namespace

LoginThrottle::Guess LoginThrottle::reserve(const std::string& username, const std::string& address) {
  int64_t now = clock_.now().time_since_epoch().count();
  Guess guess;
  std::string user = fold(username);
  // Always the name's row before the address's, so two transactions never wait on each other.
  WriteTransaction tx(db_);
  if (!count_failure(tx, "user", user, kUserPolicy, now)) return guess;
  {
    Statement before(tx,
                     "SELECT failures, locked_until, last_failure FROM login_failures"
                     " WHERE scope = 'address' AND subject = ?");
    if (before.bind(1, address).step() && before.int64(2) > now - millis(kForgetAfter)) {
      guess.address_failures_before_ = static_cast<int>(before.int64(0));
      guess.address_lock_before_ = before.int64(1);
    }
  }
  auto failures = count_failure(tx, "address", address, kAddressPolicy, now);
  if (!failures) return guess;  // rolled back: the name's failure is not counted either
  tx.commit();
  guess.address_failures_ = *failures;
  guess.address_alone_ = *failures == guess.address_failures_before_ + 1;
  guess.throttle_ = this;
  guess.user_ = std::move(user);
  guess.address_ = address;
  return guess;
}

void LoginThrottle::hand_back(Guess& guess) {
  WriteTransaction tx(db_);
  Statement(tx, "DELETE FROM login_failures WHERE scope = 'user' AND subject = ?").bind(1, guess.user_).run();
  if (guess.address_alone_) {
    // No other guess came in since: as if this one had never been counted.
    Statement(tx,
              "UPDATE login_failures SET failures = ?, locked_until = ?"
              " WHERE scope = 'address' AND subject = ? AND failures = ?")
        .bind(1, guess.address_failures_before_)
        .bind(2, guess.address_lock_before_)
        .bind(3, guess.address_)
        .bind(4, guess.address_failures_)
        .run();
  }
  if (!guess.address_alone_ || tx.changes() == 0) {
    // Others are under way; their locks stand.
    Statement(tx,
              "UPDATE login_failures SET failures = failures - 1"
              " WHERE scope = 'address' AND subject = ? AND failures > 0")
        .bind(1, guess.address_)
        .run();
  }
  tx.commit();
}

void LoginThrottle::forget_stale() {
  int64_t now = clock_.now().time_since_epoch().count();
  WriteTransaction tx(db_);
  Statement(tx, "DELETE FROM login_failures WHERE last_failure <= ? AND locked_until <= ?")
      .bind(1, now - millis(kForgetAfter))
      .bind(2, now)
      .run();
  tx.commit();
}

LoginThrottle::Guess& LoginThrottle::Guess::operator=(Guess&& other) noexcept {
  throttle_ = std::exchange(other.throttle_, nullptr);
  user_ = std::move(other.user_);
  address_ = std::move(other.address_);
  address_failures_ = other.address_failures_;
  address_alone_ = other.address_alone_;
  address_lock_before_ = other.address_lock_before_;
  address_failures_before_ = other.address_failures_before_;
  return *this;
}

void LoginThrottle::Guess::succeeded() {
  if (!throttle_) return;
  throttle_->hand_back(*this);
  throttle_ = nullptr;
}

}  // namespace lunaro::identity
