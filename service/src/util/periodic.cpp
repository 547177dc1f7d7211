/*
 * Runs a task repeatedly on its own thread; a flag under the mutex, with a condition variable,
 * ends the wait between runs.
 */
#include "util/periodic.h"

#include <cstdio>
#include <exception>

namespace lunaro {

Periodic::Periodic(std::chrono::milliseconds interval, std::function<void()> task)
    : interval_(interval), task_(std::move(task)), thread_([this] { loop(); }) {}

Periodic::~Periodic() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Periodic::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    try {
      task_();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lunaro-service: periodic task failed: %s\n", e.what());
    }
    lock.lock();
    // The predicate is tested before sleeping, so a stop requested during the task is not missed.
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

}  // namespace lunaro
