// A Responder that keeps what a command answered, for tests that drive handlers directly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "shell/plugin.h"

namespace lunaro::shell::testing {

class RecordingResponder : public Responder {
 public:
  void resolve(nlohmann::json value) override { set([&] { json_ = std::move(value); }); }
  void resolve_bytes(std::vector<unsigned char> bytes) override { set([&] { bytes_ = std::move(bytes); }); }
  void reject(std::string message) override { set([&] { error_ = std::move(message); }); }

  bool answered() const { return answers_ > 0; }
  // Blocks until an answer arrives from whichever thread gives it; false if none came at all
  // (the bound only keeps a broken handler from hanging the test run).
  bool wait() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return answers_ > 0; });
  }
  int answers() const { return answers_; }
  std::optional<nlohmann::json> json() const { std::lock_guard l(m_); return json_; }
  std::optional<std::vector<unsigned char>> bytes() const { std::lock_guard l(m_); return bytes_; }
  std::optional<std::string> error() const { std::lock_guard l(m_); return error_; }

 private:
  template <class F>
  void set(F f) {
    std::lock_guard l(m_);
    if (answers_++ == 0) f();
    cv_.notify_all();
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::atomic<int> answers_{0};
  std::optional<nlohmann::json> json_;
  std::optional<std::vector<unsigned char>> bytes_;
  std::optional<std::string> error_;
};

}  // namespace lunaro::shell::testing
