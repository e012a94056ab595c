/*
 * Pins down three lookups over an ascending list of YYYYMMDD strings: the trade day before a date,
 * the days in a closed range, and a signed count of days from a date. The tests share one four-day
 * calendar with a gap on 9 and 10 January, so expected results can be read off it directly. Dates
 * passed in need not trade: 20000101 and 20300101 lie before and after the whole list.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "native/trade_days.h"

using orbisk::last_trade_day;
using orbisk::trade_days_between;
using orbisk::trade_days_counted;
using Days = std::vector<std::string>;

namespace {
// Friday, then the Monday and Tuesday after a weekend.
const Days kCalendar = {"20210107", "20210108", "20210111", "20210112"};
}  // namespace

TEST(LastTradeDay, StepsOverGapsAndStopsAtTheFirstDay) {
  EXPECT_EQ(last_trade_day(kCalendar, "20210111"), "20210108");
  EXPECT_EQ(last_trade_day(kCalendar, "20210110"), "20210108");
  EXPECT_EQ(last_trade_day(kCalendar, "20300101"), "20210112");
  // Nothing is earlier than the first day, so the answer is clamped to it.
  EXPECT_EQ(last_trade_day(kCalendar, "20210107"), "20210107");
  EXPECT_EQ(last_trade_day(kCalendar, "20000101"), "20210107");
  // An empty calendar has no first day to clamp to, hence the exception.
  EXPECT_THROW(last_trade_day({}, "20210107"), std::out_of_range);
}

TEST(TradeDaysBetween, IncludesBothEndsWhenTheyTrade) {
  EXPECT_EQ(trade_days_between(kCalendar, "20210108", "20210111"), (Days{"20210108", "20210111"}));
  EXPECT_EQ(trade_days_between(kCalendar, "20210109", "20210110"), Days{});
  EXPECT_EQ(trade_days_between(kCalendar, "20210109", "20210109"), Days{});
  EXPECT_EQ(trade_days_between(kCalendar, "20210111", "20210111"), Days{"20210111"});
  // A reversed range is empty, neither swapped nor an error.
  EXPECT_EQ(trade_days_between(kCalendar, "20210112", "20210107"), Days{});
  EXPECT_EQ(trade_days_between(kCalendar, "20000101", "20300101"), kCalendar);
}

TEST(TradeDaysCounted, CountsFromTheStartInBothDirections) {
  EXPECT_EQ(trade_days_counted(kCalendar, "20210108", 2), (Days{"20210108", "20210111"}));
  EXPECT_EQ(trade_days_counted(kCalendar, "20210109", 1), Days{"20210111"});
  // A negative count walks back but the result stays ascending, and a start that trades counts as
  // one of the two.
  EXPECT_EQ(trade_days_counted(kCalendar, "20210111", -2), (Days{"20210108", "20210111"}));
  EXPECT_EQ(trade_days_counted(kCalendar, "20210110", -1), Days{"20210108"});
  EXPECT_EQ(trade_days_counted(kCalendar, "20210108", 0), Days{});
  EXPECT_EQ(trade_days_counted(kCalendar, "20300101", 3), Days{});
  EXPECT_EQ(trade_days_counted(kCalendar, "20300101", -2), (Days{"20210111", "20210112"}));
  EXPECT_EQ(trade_days_counted(kCalendar, "20000101", -2), Days{});
  EXPECT_EQ(trade_days_counted(kCalendar, "20210108", -5), (Days{"20210107", "20210108"}));
  EXPECT_EQ(trade_days_counted(kCalendar, "20210111", 100), (Days{"20210111", "20210112"}));
  // The extreme counts stand for counts beyond the range: no overflow at either end.
  const long long kMax = std::numeric_limits<long long>::max();
  EXPECT_EQ(trade_days_counted(kCalendar, "20210111", kMax), (Days{"20210111", "20210112"}));
  // This is the smallest long long; negating it to get a length would overflow.
  EXPECT_EQ(trade_days_counted(kCalendar, "20210108", -kMax - 1), (Days{"20210107", "20210108"}));
  EXPECT_EQ(trade_days_counted(kCalendar, "20300101", -kMax - 1), kCalendar);
}
