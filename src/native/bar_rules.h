// The decisions a bar and the price board make over prices and times, apart
// from where the values come from: a bar's limit status, the frequency aliases
// of the bar statistics, and the minute bar whose close stands for the opening
// bar.
#pragma once

#include <cmath>
#include <string_view>

namespace orbisk {

enum class BarStatus { kError, kLimitUp, kLimitDown, kNormal };

// The limit status of a bar whose values `bar` reads on demand (each read may
// ask a data source, so none is read before it is needed, and a value used
// twice is read twice): is_st(); high_limit() for the NaN test; close() and
// high_limit(); close() and low_limit().  A comparison with NaN is false.
template <typename Bar>
BarStatus bar_status(Bar& bar) {
  if (bar.is_st() || std::isnan(bar.high_limit())) return BarStatus::kError;
  if (bar.close() >= bar.high_limit()) return BarStatus::kLimitUp;
  if (bar.close() <= bar.low_limit()) return BarStatus::kLimitDown;
  return BarStatus::kNormal;
}

// "day" stands for "1d" and "minute" for "1m" (exact text); any other frequency
// is itself.
std::string_view unalias_frequency(std::string_view frequency);

// Minutes from a time `minute` past the hour to the minute bar whose close stands
// for the opening bar: up to the next hh:00 or hh:30 mark, staying on a mark the
// time stands on, and one minute beyond (09:30 -> 09:31, 09:31 -> 10:01).
int opening_bar_shift_minutes(int minute);

}  // namespace orbisk
