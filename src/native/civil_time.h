// Wall-clock times as counts of nanoseconds since 1970-01-01 00:00:00 (no time
// zone), in the proleptic Gregorian calendar, and back.
#pragma once

#include <cstdint>
#include <optional>

namespace orbisk {

struct CivilTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
};

// Floor division, for counts before the epoch.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days in `month` (1..12) of `year`, proleptic Gregorian.
constexpr int days_in_month(std::int64_t year, int month) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// The time `ns` nanoseconds after the epoch, to the microsecond; what lies below
// a microsecond is dropped (towards the past).
constexpr CivilTime civil_from_ns(std::int64_t ns) {
  constexpr std::int64_t kUsPerDay = 86400LL * 1000000LL;
  const std::int64_t us = floor_div(ns, 1000);
  const std::int64_t days = floor_div(us, kUsPerDay);
  const std::int64_t in_day = us - days * kUsPerDay;
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
  t.hour = static_cast<int>(in_day / 3600000000LL);
  t.minute = static_cast<int>(in_day / 60000000LL % 60);
  t.second = static_cast<int>(in_day / 1000000LL % 60);
  t.microsecond = static_cast<int>(in_day % 1000000LL);
  return t;
}

// Nanoseconds since the epoch of a wall-clock time; nothing when the count does
// not fit 64 bits (outside about 1677-09-21 .. 2262-04-11).
inline std::optional<std::int64_t> ns_from_civil(const CivilTime& t) {
  const std::int64_t days = days_from_civil(t.year, t.month, t.day);
  const std::int64_t us_of_day =
      ((t.hour * 60LL + t.minute) * 60LL + t.second) * 1000000LL + t.microsecond;
  std::int64_t us = 0, ns = 0;
  if (__builtin_mul_overflow(days, 86400LL * 1000000LL, &us) ||
      __builtin_add_overflow(us, us_of_day, &us) || __builtin_mul_overflow(us, 1000LL, &ns)) {
    return std::nullopt;
  }
  return ns;
}

// The local wall-clock time now as naive nanoseconds, as Timestamp.now() reads
// it: the C library's local time, to the microsecond.
std::int64_t local_wall_ns();

}  // namespace orbisk
