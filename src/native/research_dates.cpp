#include "native/research_dates.h"

#include <cstdio>

#include "native/civil_time.h"

namespace orbisk {

namespace {

// The value of `count` decimal digits at `p`; -1 when one is not a digit.
int digits(const char* p, int count) {
  int v = 0;
  for (int i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

constexpr std::int64_t kNanosPerSecond = 1000000000LL;
constexpr std::int64_t kNanosPerDay = 86400LL * kNanosPerSecond;

}  // namespace

std::optional<CivilDate> compact_date(std::string_view text) {
  if (text.size() < 8) return std::nullopt;
  const int y = digits(text.data(), 4), m = digits(text.data() + 4, 2), d = digits(text.data() + 6, 2);
  if (y < 1 || !is_valid_date(y, m, d)) return std::nullopt;
  return CivilDate{y, m, d};
}

std::optional<std::int64_t> day_time_nanos(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int y = digits(s.data(), 4), mo = digits(s.data() + 5, 2), d = digits(s.data() + 8, 2);
  const int h = digits(s.data() + 11, 2), mi = digits(s.data() + 14, 2), se = digits(s.data() + 17, 2);
  if (y < 1678 || y > 2261 || !is_valid_date(y, mo, d) || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 ||
      se > 59) {
    return std::nullopt;
  }
  return days_from_civil(CivilDate{y, mo, d}) * kNanosPerDay + ((h * 60LL + mi) * 60 + se) * kNanosPerSecond;
}

std::string minute_text(std::int64_t ns) {
  const std::int64_t day = floor_div(ns, kNanosPerDay);
  const CivilDate c = civil_from_days(day);
  // The remainder, not ns less the day's start: that start lies before the
  // earliest count for the first day a count holds.
  std::int64_t in_day = ns % kNanosPerDay;
  if (in_day < 0) in_day += kNanosPerDay;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d %02d:%02d:00", c.year, c.month, c.day,
                static_cast<int>(in_day / (3600 * kNanosPerSecond)),
                static_cast<int>(in_day / (60 * kNanosPerSecond) % 60));
  return buf;
}

}  // namespace orbisk
