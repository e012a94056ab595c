/*
 * Checks the conversion between nanoseconds since 1970 and calendar fields in both directions, and
 * the local wall clock. The conversion tests use fixed instants and round trips. The clock test
 * changes the process's TZ variable, brackets each reading between two real-time readings, and
 * then puts the variable back.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "native/civil_time.h"

using orbisk::CivilTime;
using orbisk::civil_from_ns;
using orbisk::ns_from_civil;

TEST(CivilTime, KnownInstants) {
  // 2021-01-04 09:31:00, as pandas counts it.
  CivilTime t = civil_from_ns(1609752660000000000LL);
  EXPECT_EQ(t.year, 2021);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 4);
  EXPECT_EQ(t.hour, 9);
  EXPECT_EQ(t.minute, 31);
  EXPECT_EQ(t.second, 0);
  EXPECT_EQ(*ns_from_civil(t), 1609752660000000000LL);
  CivilTime leap{2024, 2, 29, 23, 59, 59, 999999};
  EXPECT_EQ(*ns_from_civil(leap), 1709251199999999000LL);
}

TEST(CivilTime, DropsBelowTheMicrosecondTowardsThePast) {
  CivilTime t = civil_from_ns(-1500);  // 1969-12-31 23:59:59.999998500
  // Minus 1.5 microseconds rounds down to -2, which is 999998 in the second before. Cutting
  // towards zero would give 999999.
  EXPECT_EQ(t.year, 1969);
  EXPECT_EQ(t.second, 59);
  EXPECT_EQ(t.microsecond, 999998);
  EXPECT_EQ(civil_from_ns(1609752660123456789LL).microsecond, 123456);
}

TEST(CivilTime, RoundTripsAcrossCenturies) {
  for (std::int64_t days = -100000; days <= 100000; days += 997) {
    // The added 12.345678 seconds are whole microseconds, so the round trip loses nothing.
    std::int64_t ns = days * 86400LL * 1000000000LL + 12345678000LL;
    EXPECT_EQ(*ns_from_civil(civil_from_ns(ns)), ns);
  }
}

TEST(CivilTime, OutOfRange) {
  // A signed 64-bit count of nanoseconds reaches only about 292 years from 1970, so both dates
  // give an empty optional.
  EXPECT_FALSE(ns_from_civil(CivilTime{9999, 12, 31, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(ns_from_civil(CivilTime{1, 1, 1, 0, 0, 0, 0}).has_value());
}

// Zones written as POSIX rules, so no zone database is needed.
TEST(CivilTime, LocalWallClockIsTheRealTimeShiftedByTheZone) {
  struct Zone {
    const char* tz;
    std::int64_t east_seconds;
  } zones[] = {{"UTC0", 0}, {"<+08>-8", 8 * 3600}, {"<-0530>5:30", -(5 * 3600 + 30 * 60)}};
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv.
  const std::string kept = saved ? saved : "";
  auto real_ns = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
  };
  for (const Zone& z : zones) {
    setenv("TZ", z.tz, 1);
    // tzset makes the C library take up the new TZ value.
    tzset();
    const std::int64_t shift = z.east_seconds * 1000000000LL;
    // The wall time is cut to the microsecond, so this bound must be cut as well, or a reading
    // within the same microsecond could fall below it.
    const std::int64_t before = real_ns() / 1000 * 1000;
    const std::int64_t wall = orbisk::local_wall_ns();
    const std::int64_t after = real_ns();
    EXPECT_EQ(wall % 1000, 0) << z.tz;  // to the microsecond
    EXPECT_LE(before + shift, wall) << z.tz;
    EXPECT_LE(wall, after + shift) << z.tz;
  }
  // TZ belongs to the whole process, so later tests would otherwise run in the last zone set here.
  if (saved) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
