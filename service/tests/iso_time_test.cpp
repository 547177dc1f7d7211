/*
 * Checks the conversion between text and instants from three sides. Accepted texts are parsed and
 * written back in UTC, refused texts must parse to nothing, and written instants must equal what
 * the standard calendar and snprintf make of them. That last comparison covers picked edge dates
 * first and then pseudo-random instants. The HTTP date cases start from parsed text as well, so a
 * parser fault shows up there too.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "util/iso_time.h"

namespace lunaro {
namespace {

TEST(IsoTime, ReadsInstantsWithAnyOffset) {
  struct Case {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2025-03-08T15:05:00.000Z", "2025-03-08T15:05:00.000Z"},
      {"2025-03-08T23:05:00+08:00", "2025-03-08T15:05:00.000Z"},
      {"2025-03-08T23:05+0800", "2025-03-08T15:05:00.000Z"},
      {"2025-03-08T10:05:00-05", "2025-03-08T15:05:00.000Z"},
      {"2025-03-08t15:05:00z", "2025-03-08T15:05:00.000Z"},
      {"2025-03-08T15:05:00.1Z", "2025-03-08T15:05:00.100Z"},
      {"2025-03-08T15:05:00.123456789Z", "2025-03-08T15:05:00.123Z"},  // truncated, never rounded up
      {"2025-03-09T00:30:00+01:00", "2025-03-08T23:30:00.000Z"},        // a day back across midnight
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00.000Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_iso_time(c.text);
    // ASSERT and not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(format_iso_time(*t), c.utc) << c.text;
  }
}

TEST(IsoTime, RefusesWhatIsNotAnInstant) {
  // Many of these are one step away from an accepted text: ten fraction digits where nine are
  // read, minute 60, or an offset of a full 24 hours. A text without an offset is refused because
  // it does not fix an instant.
  for (const char* text : {"", "2025-03-08", "2025-03-08T15:05:00", "2025-03-08 15:05:00Z", "2025-3-8T15:05:00Z",
                           "2025-02-29T12:00:00Z", "2025-04-31T12:00:00Z", "2025-13-01T12:00:00Z",
                           "2025-03-08T24:00:00Z", "2025-03-08T15:60:00Z", "2025-03-08T15:05:60Z",
                           "2025-03-08T15:05:00.Z", "2025-03-08T15:05:00.1234567890Z", "2025-03-08T15:05:00+24:00",
                           "2025-03-08T15:05:00+08:", "2025-03-08T15:05:00Z ", "1969-12-31T23:59:59Z",
                           "+2025-03-08T15:05:00Z"}) {
    EXPECT_FALSE(parse_iso_time(text)) << text;
  }
}

// The formatter the service used before, through the standard calendar and printf.
std::string printf_format(TimePoint t) {
  using namespace std::chrono;
  // floor rounds towards the past, which matters before 1970: -1 ms becomes day -1 with 86,399,999
  // ms left over. Rounding towards zero would give day 0 and a negative time of day.
  auto days = floor<std::chrono::days>(t);
  year_month_day date{days};
  hh_mm_ss<milliseconds> tod{t - days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
  return buf;
}

TEST(IsoTime, FormatsLikeTheCalendarAtEdgeDates) {
  using namespace std::chrono;
  // Without the second argument the instant is midnight UTC of the given day.
  auto ms = [](sys_days d, milliseconds extra = {}) { return TimePoint(d) + extra; };
  const TimePoint edges[] = {
      TimePoint{},                                          // the epoch
      TimePoint(milliseconds(-1)),                          // the last moment before it
      ms(sys_days(1969y / December / 31), hours(12)),
      ms(sys_days(2000y / February / 29), milliseconds(86'399'999)),
      ms(sys_days(2000y / March / 1)),
      ms(sys_days(1900y / February / 28)),
      ms(sys_days(1900y / March / 1)),                      // 1900 is no leap year
      ms(sys_days(2100y / March / 1)),
      ms(sys_days(2024y / December / 31), milliseconds(1)),
      ms(sys_days(2025y / January / 1)),
      ms(sys_days(9999y / December / 31), milliseconds(86'399'999)),
      ms(sys_days(year(10000) / January / 1)),              // five digits
      ms(sys_days(year(0) / March / 1)),
      ms(sys_days(year(0) / January / 1), milliseconds(5)),
      ms(sys_days(year(-1) / December / 31)),               // printf's "-001"
      ms(sys_days(year(-1234) / June / 15)),
      ms(sys_days(year(-32000) / June / 15)),
      ms(sys_days(year(32000) / June / 15)),
  };
  for (TimePoint t : edges) EXPECT_EQ(format_iso_time(t), printf_format(t)) << t.time_since_epoch().count();

  // The fixed seed draws the same instants on each run with the same library, so a failure can be
  // repeated.
  std::mt19937_64 random(20250308);
  // The upper bound is 9999-12-31T23:59:59.999, so years of five digits are tested by the edge
  // list only.
  std::uniform_int_distribution<int64_t> any(-62'000'000'000'000, 253'402'300'799'999);  // years -0 to 9999
  for (int i = 0; i < 100'000; ++i) {
    TimePoint t(milliseconds(any(random)));
    // Stops at the first mismatch, which could otherwise repeat up to 100,000 times; the printed
    // count of milliseconds is enough to rebuild the case.
    ASSERT_EQ(format_iso_time(t), printf_format(t)) << t.time_since_epoch().count();
  }
}

TEST(IsoTime, TheDateHeaderForm) {
  struct Case {
    const char* iso;
    const char* date;
  } cases[] = {
      {"1970-01-01T00:00:00Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"2024-02-29T23:59:59.999Z", "Thu, 29 Feb 2024 23:59:59 GMT"},  // seconds are cut, not rounded
      {"2025-12-31T16:05:09+08:00", "Wed, 31 Dec 2025 08:05:09 GMT"},
  };
  // The parsed value is dereferenced unchecked, so a text added above must be one the parser
  // accepts. The offset is taken off first: 16:05:09+08:00 becomes 08:05:09 GMT.
  for (const auto& c : cases) EXPECT_EQ(format_http_date(*parse_iso_time(c.iso)), c.date) << c.iso;
}

}  // namespace
}  // namespace lunaro
