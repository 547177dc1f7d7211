#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace lunaro {

// Reads an ISO 8601 date and time with an explicit offset ("Z", "+02:00", "+0200", "+02"):
// YYYY-MM-DDTHH:MM[:SS[.fraction]]. A time without an offset is refused, since the
// service cannot know the writer's zone. Years 1970 to 9999 only; digits past
// milliseconds are truncated. Answers nothing for anything else, out-of-range fields included.
std::optional<TimePoint> parse_iso_time(std::string_view text);

// 2025-03-08T15:05:00.000Z
std::string format_iso_time(TimePoint t);
// The same text, added to the end of `out`.
void append_iso_time(std::string& out, TimePoint t);
// The same text at `out`, without a terminating NUL; answers its end.
// REQUIRES: room for kIsoTimeMaxLength bytes at `out`.
inline constexpr size_t kIsoTimeMaxLength = 40;
char* write_iso_time(char* out, TimePoint t);

// Sat, 08 Mar 2025 15:05:00 GMT: the HTTP Date header's form (IMF-fixdate, RFC 9110).
std::string format_http_date(TimePoint t);

}  // namespace lunaro
