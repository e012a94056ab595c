/*
 * Checks two predicates that tell whether a weekday, hour and minute fall in stock or futures
 * trading hours. One table of edge minutes is run for the five workdays, and the same rows must
 * give false on other day numbers. The predicates also accept fields of a recording type, which
 * lets the last test check the exact sequence of comparisons as well as the answers the other
 * tests cover.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/trading_hours.h"

using orbisk::in_futures_hours;
using orbisk::in_stock_hours;
using Moment = orbisk::WeekMinute<int>;

namespace {

// Weekdays count from Monday as 0, so 0 to 4 are workdays.
constexpr int kWednesday = 2, kSaturday = 5, kSunday = 6;

struct HoursCase {
  int hour, minute;
  bool stock, futures;
};

// Each minute at an edge of a window, on a weekday.
const std::vector<HoursCase> kEdges = {
    {0, 0, false, false},   {2, 0, false, false},   {8, 59, false, false}, {9, 0, false, true},
    {9, 29, false, true},   {9, 30, true, true},    {9, 59, true, true},   {10, 0, true, true},
    {10, 59, true, true},   {11, 0, true, true},    {11, 30, true, true},  {11, 31, false, false},
    {12, 59, false, false}, {13, 0, true, true},    {14, 59, true, true},  {15, 0, true, true},
    {15, 30, true, true},   {15, 31, false, false}, {20, 59, false, false}, {21, 0, false, true},
    {23, 59, false, true},
};

// A field that records each comparison made of it.
struct Recorded {
  char name;
  int value;
  // One log is shared by the three fields of a moment, which keeps the order of comparisons across
  // fields. The string must outlive them.
  std::string* log;
  // The comma operator logs first and then yields the real result, so the predicate takes its
  // normal branches.
  bool operator>=(int n) const { return note(">=", n), value >= n; }
  bool operator<(int n) const { return note("<", n), value < n; }
  bool operator==(int n) const { return note("==", n), value == n; }
  void note(const char* op, int n) const { *log += name + std::string(op) + std::to_string(n) + " "; }
};

}  // namespace

TEST(TradingHours, WindowEdgesOnEveryWorkday) {
  for (int day = 0; day < 5; ++day) {
    for (const HoursCase& c : kEdges) {
      Moment m{day, c.hour, c.minute};
      EXPECT_EQ(in_stock_hours(m), c.stock) << day << " " << c.hour << ":" << c.minute;
      EXPECT_EQ(in_futures_hours(m), c.futures) << day << " " << c.hour << ":" << c.minute;
    }
  }
}

TEST(TradingHours, NeverOnTheWeekendOrOutsideTheWeek) {
  // -1 and 7 test both bounds of the weekday check, not just the weekend.
  for (int day : {kSaturday, kSunday, -1, 7}) {
    for (const HoursCase& c : kEdges) {
      EXPECT_FALSE(in_stock_hours(Moment{day, c.hour, c.minute})) << day;
      EXPECT_FALSE(in_futures_hours(Moment{day, c.hour, c.minute})) << day;
    }
  }
}

TEST(TradingHours, OutOfRangeFieldsAreOutside) {
  for (Moment m : {Moment{kWednesday, 24, 0}, Moment{kWednesday, -1, 0}, Moment{kWednesday, 11, -1},
                   Moment{kWednesday, 15, 99}}) {
    EXPECT_FALSE(in_stock_hours(m));
    EXPECT_FALSE(in_futures_hours(m));
  }
  // The futures test takes the whole hour from 9 on, whatever the minute says.
  EXPECT_FALSE(in_stock_hours(Moment{kWednesday, 9, 60}));
  EXPECT_TRUE(in_futures_hours(Moment{kWednesday, 9, 60}));
}

// Each comparison is made only when the step before needs it: a caller whose
// comparisons can fail sees the same failures as from the plain chain of tests.
TEST(TradingHours, ComparesOnlyWhatItNeeds) {
  // For stock at 9:45, h>=10 fails, so h<11 is skipped; h>=13 fails, so h<15 is skipped; 11 and 15
  // do not match, so the minute is first read once h==9 holds.
  struct Case {
    int weekday, hour, minute;
    bool futures;
    const char* log;
  } cases[] = {
      {kSunday, 10, 0, false, "w>=0 w<5 "},
      {kWednesday, 10, 0, false, "w>=0 w<5 h>=10 h<11 "},
      {kWednesday, 11, 15, false, "w>=0 w<5 h>=10 h<11 h>=13 h==11 m>=0 m<31 "},
      {kWednesday, 9, 45, false, "w>=0 w<5 h>=10 h>=13 h==11 h==15 h==9 m>=30 m<60 "},
      {kWednesday, 22, 0, true, "w>=0 w<5 h>=9 h<11 h>=13 h<15 h>=21 h<24 "},
      {kWednesday, 12, 0, true, "w>=0 w<5 h>=9 h<11 h>=13 h>=21 h==11 h==15 "},
  };
  for (const Case& c : cases) {
    std::string log;
    orbisk::WeekMinute<Recorded> m{{'w', c.weekday, &log}, {'h', c.hour, &log}, {'m', c.minute, &log}};
    // The answer is dropped because only the log is compared here.
    if (c.futures) in_futures_hours(m);
    else in_stock_hours(m);
    EXPECT_EQ(log, c.log) << c.weekday << " " << c.hour << ":" << c.minute;
  }
}
