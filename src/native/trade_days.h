// Questions over a trading calendar given as day texts ("%Y%m%d": fixed width, so
// sorting the texts sorts the days).  Each takes its own copy of the calendar.
#pragma once

#include <string>
#include <vector>

namespace orbisk {

// The latest calendar day strictly before `day`; when none lies before it, the
// first calendar day.  Throws std::out_of_range for an empty calendar.
std::string last_trade_day(std::vector<std::string> days, const std::string& day);

// Every calendar day from `start` to `end`, both included, ascending; empty when
// `start` lies after `end`.
std::vector<std::string> trade_days_between(std::vector<std::string> days, const std::string& start,
                                            const std::string& end);

// `count` calendar days beginning with `start` (or the first day after it when it is
// no calendar day); for a negative `count`, -`count` days ending with `start` (or the
// last day before it).  Ascending; shorter at the calendar's ends; empty for 0.
std::vector<std::string> trade_days_counted(std::vector<std::string> days, const std::string& start,
                                            long long count);

}  // namespace orbisk
