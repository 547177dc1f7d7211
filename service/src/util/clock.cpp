/*
 * Reads the system clock, cut to TimePoint's whole milliseconds.
 */
#include "util/clock.h"

namespace lunaro {

TimePoint SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace lunaro
