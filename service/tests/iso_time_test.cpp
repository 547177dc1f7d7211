#include <gtest/gtest.h>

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
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(format_iso_time(*t), c.utc) << c.text;
  }
}

TEST(IsoTime, RefusesWhatIsNotAnInstant) {
  for (const char* text : {"", "2025-03-08", "2025-03-08T15:05:00", "2025-03-08 15:05:00Z", "2025-3-8T15:05:00Z",
                           "2025-02-29T12:00:00Z", "2025-04-31T12:00:00Z", "2025-13-01T12:00:00Z",
                           "2025-03-08T24:00:00Z", "2025-03-08T15:60:00Z", "2025-03-08T15:05:60Z",
                           "2025-03-08T15:05:00.Z", "2025-03-08T15:05:00.1234567890Z", "2025-03-08T15:05:00+24:00",
                           "2025-03-08T15:05:00+08:", "2025-03-08T15:05:00Z ", "1969-12-31T23:59:59Z",
                           "+2025-03-08T15:05:00Z"}) {
    EXPECT_FALSE(parse_iso_time(text)) << text;
  }
}

}  // namespace
}  // namespace lunaro
