/*
 * Answers each question by putting a missing boundary day into its own copy of the calendar,
 * sorting, and finding that day's position. The flag from add_if_absent then shifts the bounds so
 * that the inserted day never appears in the result.
 */
#include "native/trade_days.h"

#include <algorithm>
#include <stdexcept>

namespace orbisk {
namespace {

using Days = std::vector<std::string>;

// Adds `day` when absent; tells whether it was added.
bool add_if_absent(Days& days, const std::string& day) {
  if (std::find(days.begin(), days.end(), day) != days.end()) return false;
  days.push_back(day);
  return true;
}

long long position(const Days& days, const std::string& day) {
  return std::find(days.begin(), days.end(), day) - days.begin();
}

// days[from:to] with the bounds clamped into the list, as a slice would.
Days slice(const Days& days, long long from, long long to) {
  long long n = static_cast<long long>(days.size());
  from = std::clamp(from, 0LL, n);
  to = std::clamp(to, 0LL, n);
  if (from >= to) return {};
  return Days(days.begin() + from, days.begin() + to);
}

}  // namespace

std::string last_trade_day(Days days, const std::string& day) {
  bool added = add_if_absent(days, day);
  std::sort(days.begin(), days.end());
  long long at = position(days, day);
  if (at > 0) return days[at - 1];
  // Nothing before it: the calendar's first day, which follows `day` when it was added.
  std::size_t first = added ? 1 : 0;
  if (first >= days.size()) throw std::out_of_range("the trading calendar is empty");
  return days[first];
}

Days trade_days_between(Days days, const std::string& start, const std::string& end) {
  long long start_off = add_if_absent(days, start) ? 1 : 0;
  // The slice end is exclusive: one past `end` when it is a calendar day, at its position when it
  // was inserted. For 01, 03, 05 from 02 to 05 the sorted list is 01, 02, 03, 05 and the slice [2,
  // 4) gives 03, 05.
  long long end_off = add_if_absent(days, end) ? 0 : 1;
  std::sort(days.begin(), days.end());
  return slice(days, position(days, start) + start_off, position(days, end) + end_off);
}

Days trade_days_counted(Days days, const std::string& start, long long count) {
  // For a negative count the position is an exclusive end, so 1 takes `start` in; an inserted
  // `start` cancels that.
  long long offset = count < 0 ? 1 : 0;
  if (add_if_absent(days, start)) {
    if (count < 0) offset -= 1;
    if (count > 0) offset += 1;
  }
  std::sort(days.begin(), days.end());
  long long at = position(days, start) + offset;
  long long n = static_cast<long long>(days.size());
  // The count is compared with the room left before it is added, so a huge one cannot overflow.
  if (count < 0) return slice(days, count < -at ? 0 : at + count, at);
  return slice(days, at, count > n - at ? n : at + count);
}

}  // namespace orbisk
