#pragma once

// The user's time zone, for the clock times and calendar dates of trends and exports.
// Either an IANA name (daylight-saving changes followed) or a fixed UTC offset.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lunaro::stats {

using Millis = int64_t;

class Zone {
 public:
  // "Asia/Shanghai", "Europe/Berlin", "UTC", "Z", "+08:00", "-0530", "+08". Answers
  // nothing for an unknown name or an offset beyond ±18 hours.
  static std::optional<Zone> parse(std::string_view text);
  static Zone utc();

  // Minutes east of UTC at the instant t.
  int offset_minutes(Millis t) const;
  // Days since 1970-01-01 of the local calendar date at t.
  int64_t local_day(Millis t) const;
  // Minutes after local midnight at t, 0 to 1439.
  int clock_minutes(Millis t) const;
  // 2025-03-08T23:05:00+08:00: the local time with its offset, seconds kept, millis
  // only when not zero, so the text reads back to the same instant.
  std::string format(Millis t) const;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  struct Iana;
  std::shared_ptr<const Iana> tz_;  // null for a fixed offset
  int fixed_minutes_ = 0;
};

// YYYY-MM-DD as days since 1970-01-01, and back.
std::optional<int64_t> parse_day(std::string_view text);
std::string format_day(int64_t day);

}  // namespace lunaro::stats
