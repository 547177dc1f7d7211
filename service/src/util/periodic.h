#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace lunaro {

// Runs a task at once and then every `interval` on a thread of its own, until it is
// destroyed. An exception from the task is written to standard error; the next run
// comes as planned.
class Periodic {
 public:
  Periodic(std::chrono::milliseconds interval, std::function<void()> task);
  // Waits for a run under way, never for the interval.
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

 private:
  void loop();

  std::chrono::milliseconds interval_;
  std::function<void()> task_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything else is set
};

}  // namespace lunaro
