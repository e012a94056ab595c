#include <gtest/gtest.h>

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
  EXPECT_EQ(t.year, 1969);
  EXPECT_EQ(t.second, 59);
  EXPECT_EQ(t.microsecond, 999998);
  EXPECT_EQ(civil_from_ns(1609752660123456789LL).microsecond, 123456);
}

TEST(CivilTime, RoundTripsAcrossCenturies) {
  for (std::int64_t days = -100000; days <= 100000; days += 997) {
    std::int64_t ns = days * 86400LL * 1000000000LL + 12345678000LL;
    EXPECT_EQ(*ns_from_civil(civil_from_ns(ns)), ns);
  }
}

TEST(CivilTime, OutOfRange) {
  EXPECT_FALSE(ns_from_civil(CivilTime{9999, 12, 31, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(ns_from_civil(CivilTime{1, 1, 1, 0, 0, 0, 0}).has_value());
}
