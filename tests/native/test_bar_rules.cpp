/*
 * Checks three small rules for bars: the status of a bar against its price limits, the short names
 * of frequencies, and the minute of the opening bar. The status test uses a fake bar that logs a
 * letter per getter call, so it pins both the answer and the sequence of reads behind it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "native/bar_rules.h"

using orbisk::BarStatus;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A bar that answers from fixed values and records the order of its reads.
struct Bar {
  bool st = false;
  double close_ = 10.0, high = 11.0, low = 9.0;
  std::string reads;
  bool is_st() {
    reads += "s";
    return st;
  }
  double close() {
    reads += "c";
    return close_;
  }
  double high_limit() {
    reads += "h";
    return high;
  }
  double low_limit() {
    reads += "l";
    return low;
  }
};

struct StatusCase {
  bool st;
  double close, high, low;
  BarStatus status;
  const char* reads;
};

}  // namespace

TEST(BarRules, StatusDecidesInOrderAndReadsOnlyWhatItNeeds) {
  const std::vector<StatusCase> cases = {
      {true, 11.0, 11.0, 9.0, BarStatus::kError, "s"},  // special treatment wins over the limit
      {false, 11.0, kNaN, 9.0, BarStatus::kError, "sh"},
      {false, 11.0, 11.0, 11.0, BarStatus::kLimitUp, "shch"},  // up before down
      {false, 11.5, 11.0, 9.0, BarStatus::kLimitUp, "shch"},
      {false, 9.0, 11.0, 9.0, BarStatus::kLimitDown, "shchcl"},
      {false, kNaN, 11.0, 9.0, BarStatus::kNormal, "shchcl"},  // NaN compares false
      {false, 9.0, 11.0, kNaN, BarStatus::kNormal, "shchcl"},
      {false, 10.0, 11.0, 9.0, BarStatus::kNormal, "shchcl"},
  };
  for (const StatusCase& c : cases) {
    // A new bar for each case starts with an empty log, so reads do not carry over.
    Bar bar{c.st, c.close, c.high, c.low, ""};
    EXPECT_EQ(orbisk::bar_status(bar), c.status) << c.close << " " << c.high << " " << c.low;
    // In "shchcl" the first h is the check for a missing limit, "ch" compares close with the upper
    // limit and "cl" with the lower one. An early answer cuts the text short.
    EXPECT_EQ(bar.reads, c.reads);
  }
}

TEST(BarRules, FrequencyAliasesAreExactTexts) {
  EXPECT_EQ(orbisk::unalias_frequency("day"), "1d");
  EXPECT_EQ(orbisk::unalias_frequency("minute"), "1m");
  // Case, a plural or a trailing space is enough to miss an alias, and such text comes back
  // unchanged.
  for (const char* kept : {"1d", "1m", "5m", "Day", "days", "minute ", ""}) {
    EXPECT_EQ(orbisk::unalias_frequency(kept), kept);
  }
}

TEST(BarRules, OpeningBarIsOneMinutePastTheNextHalfHourMark) {
  // minute of the board time -> minute of the bar, counted from the board time's hour
  const std::vector<std::pair<int, int>> cases = {
      {30, 31}, {31, 61}, {45, 61}, {0, 1}, {29, 31}, {59, 61}, {1, 31}, {15, 31},
  };
  for (auto [minute, bar_minute] : cases) {
    // Minute 30 is itself a mark, so the bar is 31, a shift of 1. Minute 31 has its next mark at
    // 60, so the bar is 61, a shift of 30.
    EXPECT_EQ(minute + orbisk::opening_bar_shift_minutes(minute), bar_minute) << minute;
  }
}
