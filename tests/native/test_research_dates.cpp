/*
 * Checks conversions between date texts, calendar dates and signed 64-bit nanosecond counts from
 * 1970-01-01 00:00:00. Parsers return an empty optional for malformed text or impossible dates,
 * while minute_text goes from a count back to text. No time zone enters into it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "native/research_dates.h"

using namespace orbisk;

namespace {

constexpr std::int64_t kSecond = 1000000000LL;

}  // namespace

TEST(ResearchDates, CompactDatesReadTheirFirstEightDigits) {
  struct Case {
    const char* text;
    bool valid;
    int y, m, d;
  };
  const Case cases[] = {
      {"20210104", true, 2021, 1, 4},
      {"20210104 09:30:00", true, 2021, 1, 4},   // the first eight characters
      {"20200229", true, 2020, 2, 29},
      {"19000228", true, 1900, 2, 28},
      {"20000229", true, 2000, 2, 29},
      {"19000229", false, 0, 0, 0},              // 1900 is no leap year
      {"20210229", false, 0, 0, 0},
      {"20211301", false, 0, 0, 0},
      {"20210100", false, 0, 0, 0},
      {"00000101", false, 0, 0, 0},
      {"2021-01-04", false, 0, 0, 0},
      {"2021010", false, 0, 0, 0},
      {"2021O104", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto got = compact_date(c.text);
    // Stops the test on a mismatch, so that the optional is not dereferenced below while empty.
    ASSERT_EQ(got.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(got->year, c.y) << c.text;
      EXPECT_EQ(got->month, c.m) << c.text;
      EXPECT_EQ(got->day, c.d) << c.text;
    }
  }
}

TEST(ResearchDates, WindowBoundsAreNaiveNanoseconds) {
  EXPECT_EQ(day_time_nanos("1970-01-01 00:00:00"), std::optional<std::int64_t>(0));
  // 2021-01-04 is day 18631, or 1609718400 seconds; 09:30 adds 34200.
  EXPECT_EQ(day_time_nanos("2021-01-04 09:30:00"), std::optional<std::int64_t>(1609752600LL * kSecond));
  EXPECT_EQ(day_time_nanos("2020-02-29 23:59:59"), std::optional<std::int64_t>(1583020799LL * kSecond));
  EXPECT_EQ(day_time_nanos("1969-12-31 23:59:59"), std::optional<std::int64_t>(-kSecond));
  EXPECT_EQ(day_time_nanos("1678-01-01 00:00:00"), std::optional<std::int64_t>(-9214560000LL * kSecond));
  // Sixty-four bits of nanoseconds reach from September 1677 to April 2262. Both refused moments
  // lie in years covered only in part, next to the accepted start of 1678.
  EXPECT_FALSE(day_time_nanos("1677-12-31 23:59:59").has_value());   // outside what nanoseconds hold
  EXPECT_FALSE(day_time_nanos("2262-01-01 00:00:00").has_value());
  EXPECT_FALSE(day_time_nanos("2021-02-29 00:00:00").has_value());
  EXPECT_FALSE(day_time_nanos("2021-01-04 24:00:00").has_value());
  EXPECT_FALSE(day_time_nanos("2021-01-04 09:60:00").has_value());
  EXPECT_FALSE(day_time_nanos("2021-01-04T09:30:00").has_value());
  EXPECT_FALSE(day_time_nanos("2021-01-04 09:30").has_value());
}

TEST(ResearchDates, MinuteTextsDropTheSeconds) {
  EXPECT_EQ(minute_text(1609752600LL * kSecond + 59 * kSecond), "20210104 09:30:00");
  EXPECT_EQ(minute_text(0), "19700101 00:00:00");
  // One second before the epoch belongs to the minute 23:59 of the day before, so the division
  // must round down; rounding towards zero would give 1970-01-01 00:00.
  EXPECT_EQ(minute_text(-kSecond), "19691231 23:59:00");
  // The first and last counts 64 bits hold.
  EXPECT_EQ(minute_text(std::numeric_limits<std::int64_t>::min()), "16770921 00:12:00");
  // The largest count is about 9223372036.85 seconds, which falls at 23:47:16 and loses its 16
  // seconds.
  EXPECT_EQ(minute_text(std::numeric_limits<std::int64_t>::max()), "22620411 23:47:00");
  EXPECT_EQ(minute_text(9214645636LL * kSecond), "22611231 23:47:00");
}

TEST(ResearchDates, CalendarFromChronoAgreesWithTheWeekAndMonth) {
  // A stride of 997 days samples 1605 dates over some 2190 years on either side of 1970, so
  // negative day numbers and years before zero take the round trip too.
  for (std::int64_t day = -800000; day <= 800000; day += 997) {
    EXPECT_EQ(days_from_civil(civil_from_days(day)), day);
  }
  EXPECT_EQ(iso_weekday({2021, 1, 4}), 1);
  EXPECT_EQ(iso_weekday({2021, 1, 10}), 7);
  EXPECT_EQ(last_day_of(2020, 2), 29);
  // 2100 divides by 100 but not by 400, so it has no leap day.
  EXPECT_EQ(last_day_of(2100, 2), 28);
  EXPECT_EQ(last_day_of(2021, 4), 30);
  EXPECT_EQ(last_day_of(2021, 12), 31);
  EXPECT_FALSE(is_valid_date(2021, 0, 1));
  EXPECT_FALSE(is_valid_date(2021, 6, 31));
}
