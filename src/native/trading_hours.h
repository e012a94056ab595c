// Whether a moment lies in the trading hours of stocks or of futures, told from
// its weekday (Monday 0), hour and minute alone: no calendar, no holidays, no
// time zone.  Monday to Friday only, on every step.
//
// The values are of any type that compares with an int (`>=`, `<`, `==`), so a
// caller can test values it cannot convert without changing what the tests
// answer; each comparison is made only when the step before it needs it.
#pragma once

namespace orbisk {

template <typename T>
struct WeekMinute {
  T weekday, hour, minute;
};

namespace trading_hours_detail {
template <typename T>
bool in_range(const T& v, int lo, int hi) {
  return v >= lo && v < hi;
}
template <typename T>
bool is(const T& v, int n) {
  return v == n;
}
}  // namespace trading_hours_detail

// 09:30-11:30 and 13:00-15:30, each minute inclusive.
template <typename T>
bool in_stock_hours(const WeekMinute<T>& m) {
  using namespace trading_hours_detail;
  if (!in_range(m.weekday, 0, 5)) return false;
  if (in_range(m.hour, 10, 11) || in_range(m.hour, 13, 15)) return true;
  if (is(m.hour, 11) && in_range(m.minute, 0, 31)) return true;
  if (is(m.hour, 15) && in_range(m.minute, 0, 31)) return true;
  return is(m.hour, 9) && in_range(m.minute, 30, 60);
}

// 09:00-11:30, 13:00-15:30 and 21:00-23:59, each minute inclusive.
template <typename T>
bool in_futures_hours(const WeekMinute<T>& m) {
  using namespace trading_hours_detail;
  if (!in_range(m.weekday, 0, 5)) return false;
  if (in_range(m.hour, 9, 11) || in_range(m.hour, 13, 15) || in_range(m.hour, 21, 24)) return true;
  if (is(m.hour, 11) && in_range(m.minute, 0, 31)) return true;
  return is(m.hour, 15) && in_range(m.minute, 0, 31);
}

}  // namespace orbisk
