/*
 * Checks how a column of doubles is folded into bars, each bar standing for `step` neighbouring
 * rows. The tests share one helper that sizes the output, passes a single column to
 * fold_bar_columns and returns what was written. Results are compared with plain equality, so the
 * order of floating-point additions counts as part of the behaviour.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "native/bar_fold.h"

using namespace orbisk;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One column of `values`, folded by `rule` in groups of `step`.
std::vector<double> fold(const std::vector<double>& values, std::size_t step, BarRule rule) {
  // The output must have its full size first, since fold_bar_columns writes through a bare
  // pointer.
  std::vector<double> out(bar_groups(values.size(), step));
  const char* column = reinterpret_cast<const char*>(values.data());
  double* outs[] = {out.data()};
  fold_bar_columns(&column, &rule, 1, sizeof(double), values.size(), step, outs);
  return out;
}

TEST(BarFold, GroupsCountBackFromTheNewestRow) {
  EXPECT_EQ(bar_groups(0, 5), 0u);
  EXPECT_EQ(bar_groups(10, 5), 2u);
  EXPECT_EQ(bar_groups(11, 5), 3u);
  const std::vector<double> v = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(fold(v, 3, BarRule::kFirst), (std::vector<double>{1, 2, 5}));
  // Seven rows in threes leave the short group at the old end, [1] [2 3 4] [5 6 7], which gives
  // the sums 1, 9 and 18.
  EXPECT_EQ(fold(v, 3, BarRule::kLast), (std::vector<double>{1, 4, 7}));
  EXPECT_EQ(fold(v, 3, BarRule::kSum), (std::vector<double>{1, 9, 18}));
  EXPECT_EQ(fold(v, 1, BarRule::kMax), v);
}

TEST(BarFold, ExtremesSkipMissingValues) {
  const std::vector<double> v = {kNaN, 3, kNaN, -1, 8, kNaN, kNaN, kNaN, kNaN, 2, 9, 1, 7, 5};
  const auto hi = fold(v, 4, BarRule::kMax);  // groups: [NaN 3] [NaN -1 8 NaN] [NaN NaN NaN 2] [9 1 7 5]
  const auto lo = fold(v, 4, BarRule::kMin);
  ASSERT_EQ(hi.size(), 4u);
  EXPECT_EQ(hi[0], 3);
  EXPECT_EQ(hi[1], 8);
  EXPECT_EQ(hi[2], 2);
  EXPECT_EQ(hi[3], 9);
  EXPECT_EQ(lo[1], -1);
  EXPECT_EQ(lo[3], 1);
  EXPECT_TRUE(std::isnan(fold({kNaN, kNaN, kNaN}, 3, BarRule::kMax)[0]));
}

TEST(BarFold, SumsAddInPairwiseOrder) {
  // Eight or more values after the first: eight running sums, joined in pairs.
  std::vector<double> v;
  for (int i = 0; i < 20; ++i) v.push_back(1.0 / (i + 3));
  const double* a = v.data() + 1;
  double r[8];
  // Nineteen values follow the first: sixteen go into the eight sums, two each, and the last three
  // are added singly after the join.
  for (int j = 0; j < 8; ++j) r[j] = a[j] + a[j + 8];
  double rest = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
  rest += a[16];
  rest += a[17];
  rest += a[18];
  EXPECT_EQ(fold(v, 20, BarRule::kSum)[0], v[0] + rest);
  // Fewer: one running sum from zero.
  const std::vector<double> w = {0.1, 0.2, 0.3, 0.4};
  EXPECT_EQ(fold(w, 4, BarRule::kSum)[0], 0.1 + (((0.0 + 0.2) + 0.3) + 0.4));
}

TEST(BarFold, SumsWithMissingOrInfiniteValuesTakeThemAsZeroOrTheLargest) {
  const double big = std::numeric_limits<double>::max();
  const auto s = fold({1, kNaN, 2, 3, std::numeric_limits<double>::infinity(), 4}, 3, BarRule::kSum);
  EXPECT_EQ(s[0], 3);
  // The group is [3, infinity, 4], and its first value stays outside the running sum.
  EXPECT_EQ(s[1], 3 + (0.0 + big + 4));
  const auto all_missing = fold({kNaN, kNaN}, 2, BarRule::kSum);
  EXPECT_EQ(all_missing[0], 0.0);
}

}  // namespace
