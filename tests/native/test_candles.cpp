/*
 * Checks the pieces that build candles: splitting the calendar into weeks, months or years,
 * finding the rows of each time window, folding those rows by column rule, and stamping minute
 * bars. Calendar results are compared as rendered text, and intraday times as nanosecond counts
 * built by a small helper. The search that walks windows backward is compared with plain bisection
 * over the same times.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "native/candles.h"

using namespace orbisk;

namespace {

struct Expected {
  std::string first, last;
  // Days from first to last, so a window of a single day has span 0.
  long long span;
};

// A window covers whole days with both ends included, so the first day is written at midnight and
// the last at its final second.
std::vector<Expected> render(const std::vector<CalendarWindow>& ws) {
  std::vector<Expected> out;
  for (const auto& w : ws)
    out.push_back({format_day_time(w.first, 0, 0, 0), format_day_time(w.last, 23, 59, 59), w.span});
  return out;
}

void expect_windows(const std::vector<CalendarWindow>& got, const std::vector<Expected>& want) {
  auto r = render(got);
  // The sizes must agree before the loop, which indexes both vectors by the same i.
  ASSERT_EQ(r.size(), want.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].first, want[i].first) << i;
    EXPECT_EQ(r[i].last, want[i].last) << i;
    EXPECT_EQ(r[i].span, want[i].span) << i;
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
std::int64_t at(int y, int m, int d, int hh, int mm) {
  // The result is plain wall-clock time with no zone applied, in the same count of days that
  // days_from_civil uses.
  return days_from_civil({y, m, d}) * kNanosPerDay + (hh * 60 + mm) * kNanosPerMinute;
}

}  // namespace

TEST(CalendarWindows, WorkedExamples) {
  // Weeks start on Monday, and the newest window stops at the given day instead of the end of its
  // period. 2018-01-03 is a Wednesday, so the last window runs Monday to Wednesday with span 2,
  // while the earlier ones are whole weeks with span 6.
  expect_windows(calendar_windows(CalendarPeriod::kWeek, {2018, 1, 3}, 3),
                 {{"2017-12-18 00:00:00", "2017-12-24 23:59:59", 6},
                  {"2017-12-25 00:00:00", "2017-12-31 23:59:59", 6},
                  {"2018-01-01 00:00:00", "2018-01-03 23:59:59", 2}});
  expect_windows(calendar_windows(CalendarPeriod::kMonth, {2018, 1, 15}, 3),
                 {{"2017-11-01 00:00:00", "2017-11-30 23:59:59", 29},
                  {"2017-12-01 00:00:00", "2017-12-31 23:59:59", 30},
                  {"2018-01-01 00:00:00", "2018-01-15 23:59:59", 14}});
  expect_windows(calendar_windows(CalendarPeriod::kMonth, {2016, 3, 15}, 2),
                 {{"2016-02-01 00:00:00", "2016-02-29 23:59:59", 28},
                  {"2016-03-01 00:00:00", "2016-03-15 23:59:59", 14}});
  expect_windows(calendar_windows(CalendarPeriod::kYear, {2018, 1, 15}, 2),
                 {{"2017-01-01 00:00:00", "2017-12-31 23:59:59", 364},
                  {"2018-01-01 00:00:00", "2018-01-15 23:59:59", 14}});
  expect_windows(calendar_windows(CalendarPeriod::kWeek, {2019, 1, 2}, 2),
                 {{"2018-12-24 00:00:00", "2018-12-30 23:59:59", 6},
                  {"2018-12-31 00:00:00", "2019-01-02 23:59:59", 2}});
}

TEST(CalendarWindows, OneWindowForSmallCounts) {
  // A count of zero or less still gives the current window. The Sunday closes a full week, hence
  // span 6.
  for (long long n : {1LL, 0LL, -5LL}) {
    auto ws = calendar_windows(CalendarPeriod::kWeek, {2021, 1, 10}, n);  // a Sunday
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0].span, 6);
  }
  EXPECT_EQ(calendar_windows(CalendarPeriod::kWeek, {2021, 1, 11}, 1)[0].span, 0);  // a Monday
  EXPECT_EQ(calendar_windows(CalendarPeriod::kMonth, {2021, 3, 1}, 1)[0].span, 0);
  EXPECT_EQ(calendar_windows(CalendarPeriod::kYear, {2020, 12, 31}, 1)[0].span, 365);
  EXPECT_EQ(calendar_windows(CalendarPeriod::kYear, {2021, 12, 31}, 1)[0].span, 364);
}

TEST(CalendarWindows, GregorianFebruary) {
  // Century years are leap years only when 400 divides them, so 2000 has a 29 February and 2100
  // does not. Two windows back from March put February at index 0.
  for (auto [year, last] : std::vector<std::pair<int, int>>{{2000, 29}, {2016, 29}, {2017, 28}, {2100, 28}}) {
    auto ws = calendar_windows(CalendarPeriod::kMonth, {year, 3, 10}, 2);
    EXPECT_EQ(ws[0].last.day, last) << year;
    EXPECT_EQ(ws[0].span, last - 1) << year;
  }
}

TEST(CalendarWindows, WindowsAreContiguous) {
  for (auto period : {CalendarPeriod::kWeek, CalendarPeriod::kMonth, CalendarPeriod::kYear}) {
    // Starting on a leap day makes the steps back reach months and years that have no 29th.
    auto ws = calendar_windows(period, {2020, 2, 29}, 40);
    ASSERT_EQ(ws.size(), 40u);
    for (std::size_t i = 1; i < ws.size(); ++i)
      EXPECT_EQ(days_from_civil(ws[i].first), days_from_civil(ws[i - 1].last) + 1);
    EXPECT_EQ(days_from_civil(ws.back().last), days_from_civil({2020, 2, 29}));
  }
}

TEST(CalendarWindows, BeforeYearOneFails) {
  // 0001-01-01 is a Monday, so the week of 3 January is the first one that fits and a second
  // window would start before year one.
  EXPECT_THROW(calendar_windows(CalendarPeriod::kWeek, {1, 1, 3}, 2), std::out_of_range);
  EXPECT_THROW(calendar_windows(CalendarPeriod::kMonth, {1, 1, 3}, 2), std::out_of_range);
  EXPECT_THROW(calendar_windows(CalendarPeriod::kYear, {1, 5, 3}, 2), std::out_of_range);
  // A huge count ends in the same exception, and 2^40 needs the 64-bit literal.
  EXPECT_THROW(calendar_windows(CalendarPeriod::kYear, {2020, 5, 3}, 1LL << 40), std::out_of_range);
}

TEST(CivilDays, RoundTripAndWeekday) {
  // The range reaches about 2190 years to either side of day zero, so negative day numbers are
  // covered too.
  for (std::int64_t d = -800000; d < 800000; d += 37) {
    EXPECT_EQ(days_from_civil(civil_from_days(d)), d);
  }
  EXPECT_EQ(iso_weekday({2018, 1, 3}), 3);
  EXPECT_EQ(iso_weekday({2021, 1, 10}), 7);
  EXPECT_EQ(iso_weekday({1970, 1, 1}), 4);
  EXPECT_EQ(iso_weekday({1, 1, 1}), 1);
}

TEST(FoldColumn, RulesAndMissingValues) {
  const double v[] = {kNaN, 2.0, kNaN, 5.0, 1.0, kNaN};
  // The first and last rules take the row at the edge even when it is NaN. They do not look for
  // the nearest present value.
  EXPECT_TRUE(std::isnan(fold_column(v, 0, 6, fold_rule("open"))));
  EXPECT_TRUE(std::isnan(fold_column(v, 0, 6, fold_rule("close"))));
  // The end row is excluded: rows 1 to 4 are folded, and the last of them holds 1.0.
  EXPECT_EQ(fold_column(v, 1, 5, fold_rule("settle")), 1.0);
  // Missing values are skipped, so the sum is 2 + 5 + 1 = 8.
  EXPECT_EQ(fold_column(v, 0, 6, fold_rule("volume")), 8.0);
  EXPECT_EQ(fold_column(v, 0, 6, fold_rule("turnover")), 8.0);
  EXPECT_EQ(fold_column(v, 0, 6, fold_rule("high")), 5.0);
  EXPECT_EQ(fold_column(v, 0, 6, fold_rule("low")), 1.0);
  const double none[] = {kNaN, kNaN};
  // With no value present a sum is 0, while the extremes have nothing to report and stay NaN.
  EXPECT_EQ(fold_column(none, 0, 2, FoldRule::kSum), 0.0);
  EXPECT_TRUE(std::isnan(fold_column(none, 0, 2, FoldRule::kMax)));
  EXPECT_TRUE(std::isnan(fold_column(none, 0, 2, FoldRule::kMin)));
  EXPECT_EQ(fold_rule("open_interest"), FoldRule::kLast);
  // A column name without a rule, or one in another case, maps to kNone instead of failing.
  EXPECT_EQ(fold_rule("prev_settle"), FoldRule::kNone);
  EXPECT_EQ(fold_rule("Open"), FoldRule::kNone);
}

TEST(CutWindows, ClosedBoundsByBisection) {
  const std::int64_t t[] = {10, 20, 30, 40, 50};
  std::vector<std::size_t> b, e;
  // The bounds include both ends, but the rows come back half-open: 20 to 40 gives rows 1 up to,
  // not including, 4. The other windows lie before the times, in a gap, after them, or have their
  // ends reversed. For these only an empty range is required, not a particular position.
  cut_windows(t, 5, {20, 0, 41, 60, 35}, {40, 5, 49, 70, 30}, b, e);
  EXPECT_EQ(b[0], 1u);
  EXPECT_EQ(e[0], 4u);
  EXPECT_EQ(e[1] - b[1], 0u);
  EXPECT_EQ(e[2] - b[2], 0u);
  EXPECT_EQ(e[3] - b[3], 0u);
  EXPECT_EQ(e[4] - b[4], 0u);
}

TEST(ClosingStamps, MovesOntoClosingMinute) {
  auto got = closing_stamps({at(2021, 1, 4, 10, 4), at(2021, 1, 4, 10, 9), at(2021, 1, 4, 10, 14)}, 10, 20, false);
  // 10:04 and 10:09 move one minute on, but 10:14, the newest, stays.
  EXPECT_EQ(got, (std::vector<std::int64_t>{at(2021, 1, 4, 10, 5), at(2021, 1, 4, 10, 10), at(2021, 1, 4, 10, 14)}));
  got = closing_stamps({at(2021, 1, 4, 11, 29), at(2021, 1, 4, 14, 59), at(2021, 1, 4, 15, 0)}, 15, 0, false);
  // Here 14:59 is not the newest stamp, so it moves to 15:00 and two equal stamps result.
  EXPECT_EQ(got, (std::vector<std::int64_t>{at(2021, 1, 4, 11, 30), at(2021, 1, 4, 15, 0), at(2021, 1, 4, 15, 0)}));
  // A newest 14:59 moves only when the query ends outside hour 14 and off minute 59.
  for (auto [h, m, moved] : std::vector<std::tuple<int, int, bool>>{
           {15, 0, true}, {14, 59, false}, {14, 30, false}, {10, 59, false}}) {
    got = closing_stamps({at(2021, 1, 4, 14, 59)}, h, m, false);
    EXPECT_EQ(got[0], moved ? at(2021, 1, 4, 15, 0) : at(2021, 1, 4, 14, 59)) << h << ":" << m;
  }
  // With the flag set, 14:59 keeps its place and 15:00 is added after it, so the result is one
  // longer than the input.
  got = closing_stamps({at(2021, 1, 4, 14, 58), at(2021, 1, 4, 14, 59)}, 15, 0, true);
  EXPECT_EQ(got, (std::vector<std::int64_t>{at(2021, 1, 4, 14, 58), at(2021, 1, 4, 14, 59), at(2021, 1, 4, 15, 0)}));
  EXPECT_TRUE(closing_stamps({}, 15, 0, false).empty());
}

TEST(BoundaryPosition, NewestClosingMinute) {
  std::vector<std::int64_t> five;
  for (int m = 33; m <= 37; ++m) five.push_back(at(2021, 1, 4, 10, m));
  // Positions count from the newest time: 10:37 is 0, 10:36 is 1 and 10:35 is 2.
  EXPECT_EQ(boundary_position(five, 5), 2u);  // 10:35
  five.pop_back();
  five.pop_back();
  five.push_back(at(2021, 1, 4, 10, 31));
  EXPECT_EQ(boundary_position(five, 5), 0u);  // 10:35 newest, any order
  std::vector<std::int64_t> hour;
  for (int m = 1; m <= 60; ++m) hour.push_back(at(2021, 1, 4, 10, 0) + m * kNanosPerMinute);  // 10:01..11:00
  EXPECT_EQ(boundary_position(hour, 60), 0u);
  hour.pop_back();
  hour.insert(hour.begin(), at(2021, 1, 4, 10, 0));  // 10:00..10:59: the oldest is the boundary
  EXPECT_EQ(boundary_position(hour, 60), 0u);
  hour.erase(hour.begin());  // 59 minutes, none closing
  // With no closing minute the answer is the last position, 58 for 59 times.
  EXPECT_EQ(boundary_position(hour, 60), 58u);
}

TEST(FormatDayTime, AsPrintfWrites) {
  struct Case {
    CivilDate d;
    int h, m, s;
    const char* text;
  };
  // The year is padded to four characters with the sign counted among them, so -1 becomes "-001",
  // and a five-digit year simply runs wider.
  const Case cases[] = {
      {{2020, 12, 31}, 23, 59, 59, "2020-12-31 23:59:59"},
      {{1, 1, 1}, 0, 0, 0, "0001-01-01 00:00:00"},
      {{9999, 9, 9}, 9, 9, 9, "9999-09-09 09:09:09"},
      {{10000, 1, 2}, 3, 4, 5, "10000-01-02 03:04:05"},
      {{-1, 1, 2}, 3, 4, 5, "-001-01-02 03:04:05"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_day_time(c.d, c.h, c.m, c.s), c.text);
}

TEST(BackwardCut, SameRowsAsBisectionOfAll) {
  std::vector<std::int64_t> times;
  std::uint32_t x = 7;
  std::int64_t t = 1000;
  for (int i = 0; i < 3000; ++i) {
    // A fixed generator gives the same times on each run, and unsigned overflow wraps by
    // definition.
    x = x * 1664525u + 1013904223u;
    // Six of the sixteen values of the top four bits are multiples of 3 and add nothing. The other
    // steps are 0 to 39, so the times never decrease, as bisection needs.
    t += (x >> 28) % 3 == 0 ? 0 : (x >> 24) % 40;  // repeated times too
    times.push_back(t);
  }
  for (std::int64_t width : {1, 7, 50, 400, 5000}) {
    // One cut serves a whole pass from newest to oldest, and the next width starts with a new one.
    BackwardCut cut(times.data(), times.size());
    // The first window ends past the newest time and the narrow widths go on below the oldest, so
    // empty windows occur at both ends. Each step skips two time values between windows, so some
    // rows may belong to none.
    for (std::int64_t hi = t + 30; hi > 900; hi -= width + 3) {
      const std::int64_t lo = hi - width;
      const auto got = cut.rows(lo, hi);
      const std::size_t b = std::lower_bound(times.begin(), times.end(), lo) - times.begin();
      const std::size_t e = std::upper_bound(times.begin(), times.end(), hi) - times.begin();
      ASSERT_EQ(got.first, b) << width << " " << hi;
      ASSERT_EQ(got.second, e) << width << " " << hi;
    }
  }
}
