#pragma once

namespace lunaro {

// Mixed into an exception whose cause passes by itself (a database that cannot be
// reached for now): the answer is 503 with Retry-After rather than 500.
class TryAgainLater {
 public:
  virtual ~TryAgainLater() = default;
};

}  // namespace lunaro
