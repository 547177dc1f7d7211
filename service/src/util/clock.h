#pragma once

#include <atomic>
#include <chrono>

namespace lunaro {

// Instants are milliseconds since the Unix epoch, UTC; the service never uses local time.
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

// Where the service reads "now" (stamped sleep and wake times, token expiry).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
};

// A clock that only moves when told to; safe to set from a test while the server runs.
class TestClock final : public Clock {
 public:
  explicit TestClock(TimePoint start) : now_(start.time_since_epoch().count()) {}
  TimePoint now() const override { return TimePoint(std::chrono::milliseconds(now_.load())); }
  void set(TimePoint t) { now_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::milliseconds d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<long long> now_;
};

}  // namespace lunaro
