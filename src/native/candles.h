// Calendar windows (weeks, months, years up to an end date) and the folding of
// bars into candles, over plain column arrays.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "native/civil_time.h"
#include "native/research_dates.h"

namespace orbisk {

struct CalendarWindow {
  CivilDate first;
  CivilDate last;
  std::int64_t span;  // whole days from first to last
};

enum class CalendarPeriod { kWeek, kMonth, kYear };

// `n` - 1 whole periods before the one holding `end`, then that period from its
// first day to `end`; oldest first; one window when `n` < 2.  Throws
// std::out_of_range when a window would begin before the year 1.
std::vector<CalendarWindow> calendar_windows(CalendarPeriod period, const CivilDate& end, long long n);

// "YYYY-MM-DD HH:MM:SS" of a day at a time of day.
std::string format_day_time(const CivilDate& d, int hour, int minute, int second);

// How a column folds into its candle.
enum class FoldRule { kNone, kFirst, kLast, kSum, kMax, kMin };

// open first; close, settle, open_interest last; volume, turnover summed; high the
// maximum; low the minimum; anything else has no rule.
FoldRule fold_rule(const std::string& field);

// Folds rows [begin, end) of `values` (end > begin) by `rule`: sums and extremes
// skip NaN; a sum of nothing is 0, an extreme of nothing NaN.
double fold_column(const double* values, std::size_t begin, std::size_t end, FoldRule rule);

// Row ranges [begin, end) of ascending `times` that lie within each closed
// interval [lo[k], hi[k]], found by bisection.
void cut_windows(const std::int64_t* times, std::size_t n, const std::vector<std::int64_t>& lo,
                 const std::vector<std::int64_t>& hi, std::vector<std::size_t>& begin,
                 std::vector<std::size_t>& end);

// The rows of ascending `times` in closed windows visited newest first, none
// overlapping the one before: each window's rows are sought back from where the
// newer window's rows began, in steps that double, so a walk over many short
// windows costs a few steps per window instead of a bisection of all rows.
class BackwardCut {
 public:
  BackwardCut(const std::int64_t* times, std::size_t n) : times_(times), end_(n) {}
  // Rows [first, second) whose time t has lo <= t <= hi.
  std::pair<std::size_t, std::size_t> rows(std::int64_t lo, std::int64_t hi);

 private:
  const std::int64_t* times_;
  std::size_t end_;  // rows from here on belong to newer windows
};

// Candle stamps moved onto their closing minute: a stamp whose minute ends in 4 or
// 9 (not the newest) moves one minute on (14:59 to 15:00, 11:29 to 11:30); a newest
// 14:59 moves to 15:00 unless the query ends in hour 14 or at a minute 59.  With
// `one_minute`, stamps stay and a newest 14:59 (same test) gains a 15:00 after it.
// Stamps are naive nanoseconds.
std::vector<std::int64_t> closing_stamps(const std::vector<std::int64_t>& stamps, int end_hour, int end_minute,
                                         bool one_minute);

// Position, newest first, of the newest minute that closes a candle of `step`
// minutes among `minutes` (naive nanoseconds, any order): minute-of-hour 0 for a
// step of 60, else divisible by `step`; the last position when none does; a scan
// of 60 minutes ending at 59 counts as 0.
std::size_t boundary_position(std::vector<std::int64_t> minutes, int step);

constexpr std::int64_t kNanosPerMinute = 60LL * 1000000000LL;
constexpr std::int64_t kNanosPerDay = 24LL * 60LL * kNanosPerMinute;

inline int minute_of_hour(std::int64_t ns) {
  return static_cast<int>((ns - floor_div(ns, kNanosPerDay) * kNanosPerDay) / kNanosPerMinute % 60);
}
inline int hour_of_day(std::int64_t ns) {
  return static_cast<int>((ns - floor_div(ns, kNanosPerDay) * kNanosPerDay) / (60 * kNanosPerMinute));
}

}  // namespace orbisk
