/*
 * Turns an end date into week, month or year windows, finds which rows of an ascending time column
 * lie in a window, and folds a column's rows into one value. Both cut_windows and BackwardCut give
 * half-open row ranges, the form fold_column takes. BackwardCut alone keeps state: each call
 * lowers the position where the next search starts, so its windows must come newest first. The
 * rest works on times alone: printing them, moving stamps onto closing minutes and finding the
 * newest minute on a step.
 */
#include "native/candles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace orbisk {

namespace {

constexpr std::int64_t kFirstDay = -719162;  // 0001-01-01

CalendarWindow window_of(std::int64_t first, std::int64_t last) {
  if (first < kFirstDay || last < kFirstDay) throw std::out_of_range("date value out of range");
  return CalendarWindow{civil_from_days(first), civil_from_days(last), last - first};
}

// Year and month `back` months before (year, month).
void months_back(int year, int month, long long back, long long& out_year, int& out_month) {
  // Months are counted as one run from year 0, so borrowing across years is plain subtraction: 3
  // back from 2024-02 is 24289 - 3 = 24286, which gives year 2023, remainder 10, month 11.
  const long long total = static_cast<long long>(year) * 12 + (month - 1) - back;
  out_year = floor_div(total, 12);
  out_month = static_cast<int>(total - out_year * 12) + 1;
}

}  // namespace

std::vector<CalendarWindow> calendar_windows(CalendarPeriod period, const CivilDate& end, long long n) {
  std::vector<CalendarWindow> out;
  const std::int64_t d = days_from_civil(end);
  if (n >= 2) {
    // A window before the year 1 fails whatever n asks; keep the list bounded by it.
    if (n - 1 > 12LL * 10000 * 31) throw std::out_of_range("date value out of range");
    out.reserve(static_cast<std::size_t>(n));
  }
  // k is how many whole periods lie between the window and the one holding the end, so counting
  // down yields oldest first.
  for (long long k = n - 2; k >= 0; --k) {
    switch (period) {
      case CalendarPeriod::kWeek: {
        // ISO weekdays run from 1 to 7, so d minus the weekday is the Sunday before this week: for
        // a Wednesday end and k = 0, d - 3, with its Monday at d - 9.
        const std::int64_t last = d - (iso_weekday(end) + 7 * k);
        out.push_back(window_of(last - 6, last));
        break;
      }
      case CalendarPeriod::kMonth: {
        long long y;
        int m;
        months_back(end.year, end.month, k + 1, y, m);
        if (y < 1) throw std::out_of_range("year is out of range");
        const int yi = static_cast<int>(y);
        out.push_back(window_of(days_from_civil({yi, m, 1}), days_from_civil({yi, m, last_day_of(yi, m)})));
        break;
      }
      case CalendarPeriod::kYear: {
        const long long y = static_cast<long long>(end.year) - k - 1;
        if (y < 1) throw std::out_of_range("year is out of range");
        const int yi = static_cast<int>(y);
        out.push_back(window_of(days_from_civil({yi, 1, 1}), days_from_civil({yi, 12, 31})));
        break;
      }
    }
  }
  std::int64_t first = d;
  switch (period) {
    case CalendarPeriod::kWeek: first = d - (iso_weekday(end) - 1); break;
    case CalendarPeriod::kMonth: first = days_from_civil({end.year, end.month, 1}); break;
    case CalendarPeriod::kYear: first = days_from_civil({end.year, 1, 1}); break;
  }
  // The current period stops at the end date, so its span is 0 when the end is the period's first
  // day.
  out.push_back(window_of(first, d));
  return out;
}

std::string format_day_time(const CivilDate& d, int hour, int minute, int second) {
  // The digit writer below handles only 0 to 99 per pair; wider or negative values go through
  // snprintf.
  const bool plain = d.year >= 0 && d.year <= 9999 && d.month >= 0 && d.month <= 99 && d.day >= 0 && d.day <= 99 &&
                     hour >= 0 && hour <= 99 && minute >= 0 && minute <= 99 && second >= 0 && second <= 99;
  if (!plain) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, hour, minute, second);
    return buf;
  }
  // Digits written directly: windows are formatted by the thousand.
  char out[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', ' ', '0', '0', ':', '0', '0', ':', '0', '0'};
  auto two = [&](int at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, d.year / 100);
  two(2, d.year % 100);
  two(5, d.month);
  two(8, d.day);
  two(11, hour);
  two(14, minute);
  two(17, second);
  return std::string(out, sizeof out);
}

FoldRule fold_rule(const std::string& f) {
  if (f == "open") return FoldRule::kFirst;
  if (f == "close" || f == "settle" || f == "open_interest") return FoldRule::kLast;
  if (f == "volume" || f == "turnover") return FoldRule::kSum;
  if (f == "high") return FoldRule::kMax;
  if (f == "low") return FoldRule::kMin;
  return FoldRule::kNone;
}

double fold_column(const double* v, std::size_t begin, std::size_t end, FoldRule rule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  switch (rule) {
    // First and last return the stored value even when it is NaN, and read a row without a test,
    // so the range must not be empty.
    case FoldRule::kFirst: return v[begin];
    case FoldRule::kLast: return v[end - 1];
    case FoldRule::kSum: {
      double s = 0.0;
      for (std::size_t i = begin; i < end; ++i)
        if (!std::isnan(v[i])) s += v[i];
      return s;
    }
    case FoldRule::kMax: {
      // Starting from NaN lets the first present value in through isnan(m), and leaves NaN when
      // there is none.
      double m = nan;
      for (std::size_t i = begin; i < end; ++i)
        if (!std::isnan(v[i]) && (std::isnan(m) || v[i] > m)) m = v[i];
      return m;
    }
    case FoldRule::kMin: {
      double m = nan;
      for (std::size_t i = begin; i < end; ++i)
        if (!std::isnan(v[i]) && (std::isnan(m) || v[i] < m)) m = v[i];
      return m;
    }
    case FoldRule::kNone: break;
  }
  return nan;
}

namespace {

// The first of times[0, end) at which `passes` holds, for a test that holds from
// some position to `end`: probed back from `end` in doubling steps, then bisected.
template <typename Test>
std::size_t first_back(const std::int64_t* times, std::size_t end, Test passes) {
  // Positions from hi to end are known to pass. With end 100 and the answer 90, probes at 99, 97
  // and 93 pass and 85 fails, leaving 86 to 92 to bisect.
  std::size_t hi = end, step = 1;
  while (hi > 0) {
    const std::size_t probe = hi > step ? hi - step : 0;
    if (!passes(times[probe])) {
      return static_cast<std::size_t>(std::partition_point(times + probe + 1, times + hi, [&](std::int64_t t) {
                                        return !passes(t);
                                      }) - times);
    }
    hi = probe;
    step *= 2;
  }
  return 0;
}

}  // namespace

std::pair<std::size_t, std::size_t> BackwardCut::rows(std::int64_t lo, std::int64_t hi) {
  const std::size_t last = first_back(times_, end_, [&](std::int64_t t) { return t > hi; });
  const std::size_t first = first_back(times_, last, [&](std::int64_t t) { return t >= lo; });
  // The next search starts here, so this window's rows are not offered again; an empty window
  // still gives up the rows newer than it.
  end_ = first;
  return {first, last};
}

void cut_windows(const std::int64_t* times, std::size_t n, const std::vector<std::int64_t>& lo,
                 const std::vector<std::int64_t>& hi, std::vector<std::size_t>& begin,
                 std::vector<std::size_t>& end) {
  begin.resize(lo.size());
  end.resize(lo.size());
  for (std::size_t k = 0; k < lo.size(); ++k) {
    begin[k] = static_cast<std::size_t>(std::lower_bound(times, times + n, lo[k]) - times);
    end[k] = static_cast<std::size_t>(std::upper_bound(times, times + n, hi[k]) - times);
    // Happens only when lo exceeds hi with rows between them; clamped so that end - begin cannot
    // wrap.
    if (end[k] < begin[k]) end[k] = begin[k];
  }
}

std::vector<std::int64_t> closing_stamps(const std::vector<std::int64_t>& stamps, int end_hour, int end_minute,
                                         bool one_minute) {
  std::vector<std::int64_t> out;
  out.reserve(stamps.size() + 1);
  const bool end_allows = end_hour != 14 && end_minute != 59;
  const std::size_t last = stamps.empty() ? 0 : stamps.size() - 1;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const std::int64_t v = stamps[i];
    const int hour = hour_of_day(v);
    const int minute = minute_of_hour(v);
    const std::int64_t midnight = floor_div(v, kNanosPerDay) * kNanosPerDay;
    const bool at_1459 = hour == 14 && minute == 59;
    // Built from midnight, so seconds in the stamp are dropped: 14:59:30 becomes 15:00:00, while
    // the plain one-minute move turns 10:04:30 into 10:05:30.
    const std::int64_t at_1500 = midnight + 15 * 60 * kNanosPerMinute;
    if (one_minute) {
      out.push_back(v);
      if (i == last && at_1459 && end_allows) out.push_back(at_1500);
    } else if ((minute % 10 == 4 || minute % 10 == 9) && i != last) {
      if (at_1459)
        out.push_back(at_1500);
      else if (hour == 11 && minute == 29)
        out.push_back(midnight + (11 * 60 + 30) * kNanosPerMinute);
      else
        out.push_back(v + kNanosPerMinute);
    } else if (i == last && at_1459 && end_allows) {
      out.push_back(at_1500);
    } else {
      out.push_back(v);
    }
  }
  return out;
}

std::size_t boundary_position(std::vector<std::int64_t> minutes, int step) {
  if (minutes.empty()) return 0;
  std::sort(minutes.begin(), minutes.end(), [](std::int64_t a, std::int64_t b) { return a > b; });
  std::size_t i = 0;
  for (; i < minutes.size(); ++i) {
    const int m = minute_of_hour(minutes[i]);
    // A step of 0 matches nothing, which avoids a modulo by zero. For minutes 10:07 down to 10:00
    // and step 15 the scan stops at position 7.
    if (step == 60 ? m == 0 : (step != 0 && m % step == 0)) break;
  }
  if (i == minutes.size()) i = minutes.size() - 1;
  // Sixty consecutive minutes from 10:59 back to 10:00 reach minute 0 at position 59; the newest
  // is taken instead.
  if (step == 60 && i == 59) i = 0;
  return i;
}

}  // namespace orbisk
