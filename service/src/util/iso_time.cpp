/*
 * Turns ISO 8601 text into millisecond instants, and instants back into ISO text or an HTTP date.
 * The parser moves one position through the text with two small helpers, gives up at the first
 * mismatch, and checks the date and time of day only once the whole shape has been read. The ISO
 * formatters share one writer that does its own calendar arithmetic, while the HTTP date relies on
 * std::chrono.
 */
#include "util/iso_time.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace lunaro {
namespace {

// Reads exactly n digits at pos and advances; false when any is missing.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Neither pos nor out changes unless all n digits were read.
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<TimePoint> parse_iso_time(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  int y, mo, d, h, mi, sec = 0, millis = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, d))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi)) return std::nullopt;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digits(s, pos, 2, sec)) return std::nullopt;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      size_t start = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Only the first three digits count, but the rest are still consumed: .1239 gives 123.
        if (pos - start < 3) millis = millis * 10 + (s[pos] - '0');
        ++pos;
      }
      size_t n = pos - start;
      if (n == 0 || n > 9) return std::nullopt;
      // Short fractions are scaled up to milliseconds: .5 was read as 5 and becomes 500.
      for (size_t i = n; i < 3; ++i) millis *= 10;
    }
  }
  int offset_minutes = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om = 0;
    if (!digits(s, pos, 2, oh)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!digits(s, pos, 2, om)) return std::nullopt;
    } else if (pos < s.size()) {
      // Without a colon, whatever is left must start with two minute digits, so +02 and +0200 pass
      // but +02Z does not.
      if (!digits(s, pos, 2, om)) return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The year is tested as written, before the offset applies, so 1970-01-01T00:00+02:00 passes and
  // gives an instant two hours before the epoch. A leap second written as 60 is refused.
  if (y < 1970 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  // Local time minus its offset is UTC: 15:05+02:00 becomes 13:05Z.
  auto t = sys_days{date} + hours{h} + minutes{mi} + seconds{sec} + milliseconds{millis} -
           minutes{offset_minutes};
  return time_point_cast<milliseconds>(t);
}

char* write_iso_time(char* out, TimePoint t) {
  constexpr int64_t kDay = 86'400'000;
  int64_t ms = t.time_since_epoch().count();
  int64_t days = ms / kDay, rest = ms % kDay;
  // Division truncates toward zero, so -1 ms leaves rest at -1; borrowing a day makes it
  // 23:59:59.999 on 1969-12-31.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  // Days since 1970-01-01 to a proleptic Gregorian date, by 400-year eras of 146097
  // days counted from 0000-03-01, so the leap day falls at the end of its year.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Day 0 traced through: z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10 (months count
  // from March as 0), hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2);

  char* p = out;
  auto two = [&p](int64_t v) {
    *p++ = char('0' + v / 10);
    *p++ = char('0' + v % 10);
  };
  if (year >= 0 && year <= 9999) {
    two(year / 100);
    two(year % 100);
  } else {
    // Past four digits, or before year 0: as printf's %04d writes it.
    char digits[24];
    uint64_t magnitude = year < 0 ? uint64_t(0) - uint64_t(year) : uint64_t(year);
    char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    if (year < 0) *p++ = '-';
    // The sign takes one of the four places: year -5 gives -005.
    for (ptrdiff_t pad = (year < 0 ? 3 : 4) - (end - digits); pad > 0; --pad) *p++ = '0';
    for (char* d = digits; d < end; ++d) *p++ = *d;
  }
  *p++ = '-';
  two(month);
  *p++ = '-';
  two(day);
  *p++ = 'T';
  two(rest / 3'600'000);
  *p++ = ':';
  two(rest / 60'000 % 60);
  *p++ = ':';
  two(rest / 1000 % 60);
  *p++ = '.';
  int64_t millis = rest % 1000;
  *p++ = char('0' + millis / 100);
  two(millis % 100);
  *p++ = 'Z';
  return p;
}

void append_iso_time(std::string& out, TimePoint t) {
  char buf[kIsoTimeMaxLength];
  out.append(buf, write_iso_time(buf, t));
}

std::string format_http_date(TimePoint t) {
  using namespace std::chrono;
  // Sunday comes first because c_encoding() counts from it as 0.
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounding down keeps the time of day from going negative for instants before the epoch.
  auto day = floor<days>(t);
  year_month_day date{day};
  hh_mm_ss time{floor<seconds>(t - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kWeekdays[weekday{day}.c_encoding()],
                unsigned(date.day()), kMonths[unsigned(date.month()) - 1], int(date.year()),
                int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count()));
  return text;
}

std::string format_iso_time(TimePoint t) {
  std::string out;
  out.reserve(24);
  append_iso_time(out, t);
  return out;
}

}  // namespace lunaro
