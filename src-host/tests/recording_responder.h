// A Responder that keeps what a command answered, for tests that drive handlers directly.
#pragma once

#include <atomic>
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
  int answers() const { return answers_; }
  std::optional<nlohmann::json> json() const { std::lock_guard l(m_); return json_; }
  std::optional<std::vector<unsigned char>> bytes() const { std::lock_guard l(m_); return bytes_; }
  std::optional<std::string> error() const { std::lock_guard l(m_); return error_; }

 private:
  template <class F>
  void set(F f) {
    std::lock_guard l(m_);
    if (answers_++ == 0) f();
  }
  mutable std::mutex m_;
  std::atomic<int> answers_{0};
  std::optional<nlohmann::json> json_;
  std::optional<std::vector<unsigned char>> bytes_;
  std::optional<std::string> error_;
};

}  // namespace lunaro::shell::testing
