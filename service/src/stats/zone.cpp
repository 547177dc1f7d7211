/*
 * Turns the text of a time zone into a fixed offset or an ICU zone, then derives local dates and
 * clock times from UTC milliseconds. Every such conversion starts at offset_minutes(): the offset
 * is added to the instant, and floor division by the length of a day splits the sum into a date
 * and a time of day. parse_day() and format_day() convert plain calendar dates and involve no
 * zone.
 */
#include "stats/zone.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

namespace lunaro::stats {

// Defined here so that the header needs no ICU types. Copies of a Zone share one of these through
// the shared_ptr.
struct Zone::Iana {
  std::unique_ptr<icu::TimeZone> tz;
};

namespace {

constexpr Millis kMinuteMs = 60'000;
constexpr int kMaxOffsetMinutes = 18 * 60;
constexpr Millis kDayMs = 86'400'000;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "+08:00", "-0530", "+08": minutes east of UTC.
std::optional<int> parse_offset(std::string_view s) {
  // At least three characters, so both substr calls below stay in range. "-0530" gives h "05" and
  // m "30", hence -330.
  if (s.size() < 3 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  int sign = s[0] == '-' ? -1 : 1;
  std::string_view h = s.substr(1, 2), rest = s.substr(3), m = "00";
  if (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
  if (!rest.empty()) m = rest;
  if (!all_digits(h) || m.size() != 2 || !all_digits(m)) return std::nullopt;
  int hours = (h[0] - '0') * 10 + (h[1] - '0'), minutes = (m[0] - '0') * 10 + (m[1] - '0');
  // 18:00 is 1080 minutes and passes; 18:01 does not.
  if (minutes > 59 || hours * 60 + minutes > kMaxOffsetMinutes) return std::nullopt;
  return sign * (hours * 60 + minutes);
}

// C++ division truncates toward zero, which would put instants just before 1970 on day 0. For -1
// and a day, the quotient 0 is lowered to -1.
Millis floor_div(Millis a, Millis b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<Zone> Zone::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  Zone z;
  z.name_ = std::string(text);
  // Leaves tz_ null and the offset 0, so ICU is not asked. name() still gives the text as written.
  if (text == "Z" || text == "UTC") return z;
  if (text[0] == '+' || text[0] == '-') {
    auto m = parse_offset(text);
    if (!m) return std::nullopt;
    z.fixed_minutes_ = *m;
    return z;
  }
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
              c == '_' || c == '-' || c == '+';
    if (!ok) return std::nullopt;
  }
  auto iana = std::make_shared<Iana>();
  iana->tz.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(std::string(text))));
  if (!iana->tz) return std::nullopt;
  // An unknown name, and the name "Etc/Unknown" itself, give ICU's unknown zone, which
  // behaves as UTC; ICU also reads custom names ("GMT+23:59") up to ±24 hours.
  icu::UnicodeString id;
  iana->tz->getID(id);
  // The raw offset excludes daylight saving and is in milliseconds, hence the limit of 64,800,000.
  if (id == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID) || std::abs(iana->tz->getRawOffset()) > kMaxOffsetMinutes * kMinuteMs)
    return std::nullopt;
  z.tz_ = std::move(iana);
  return z;
}

// The dereference holds because parse() matches "UTC" before any step that can fail.
Zone Zone::utc() { return *parse("UTC"); }

int Zone::offset_minutes(Millis t) const {
  if (!tz_) return fixed_minutes_;
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  // `false` says that t is UTC, not local wall time. Both parts come back in milliseconds:
  // 3,600,000 raw and 3,600,000 dst make 120 minutes.
  tz_->tz->getOffset(static_cast<UDate>(t), false, raw, dst, status);
  // A failure inside ICU counts as UTC.
  if (U_FAILURE(status)) return 0;
  return static_cast<int>((raw + dst) / kMinuteMs);
}

// At +08:00, 57,600,000 (16:00 UTC on day 0) becomes 86,400,000, which is day 1.
int64_t Zone::local_day(Millis t) const { return floor_div(t + offset_minutes(t) * kMinuteMs, kDayMs); }

int Zone::clock_minutes(Millis t) const {
  Millis local = t + offset_minutes(t) * kMinuteMs;
  // The inner floor_div keeps the remainder from 0 up to a day, also before 1970; the outer one
  // drops the seconds.
  return static_cast<int>(floor_div(local - floor_div(local, kDayMs) * kDayMs, kMinuteMs));
}

std::string Zone::format(Millis t) const {
  using namespace std::chrono;
  // Taken once, so the printed clock time and the offset after it agree.
  int off = offset_minutes(t);
  Millis local = t + off * kMinuteMs;
  sys_days day{std::chrono::days{floor_div(local, kDayMs)}};
  year_month_day date{day};
  Millis in_day = local - floor_div(local, kDayMs) * kDayMs;
  int h = static_cast<int>(in_day / 3'600'000), mi = static_cast<int>(in_day / kMinuteMs % 60),
      s = static_cast<int>(in_day / 1000 % 60), ms = static_cast<int>(in_day % 1000);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), h, mi, s);
  if (ms != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%03d", ms);
  // The sign is printed apart from the digits: -30 / 60 is 0, so "-00:30" would otherwise lose its
  // minus.
  int a = off < 0 ? -off : off;
  std::snprintf(buf + n, sizeof buf - n, "%c%02d:%02d", off < 0 ? '-' : '+', a / 60, a % 60);
  return buf;
}

std::optional<int64_t> parse_day(std::string_view s) {
  using namespace std::chrono;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // With digits only, std::stoi below can neither throw nor read a sign.
  if (!all_digits(s.substr(0, 4)) || !all_digits(s.substr(5, 2)) || !all_digits(s.substr(8, 2))) return std::nullopt;
  int y = std::stoi(std::string(s.substr(0, 4)));
  unsigned m = std::stoi(std::string(s.substr(5, 2))), d = std::stoi(std::string(s.substr(8, 2)));
  year_month_day date{year{y}, month{m}, day{d}};
  // ok() refuses dates that the calendar lacks, such as 2025-02-30.
  if (y < 1970 || !date.ok()) return std::nullopt;
  return sys_days{date}.time_since_epoch().count();
}

std::string format_day(int64_t day) {
  using namespace std::chrono;
  year_month_day date{sys_days{std::chrono::days{day}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return buf;
}

}  // namespace lunaro::stats
