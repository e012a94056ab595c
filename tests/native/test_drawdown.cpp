/*
 * Runs dd::analyse over small curves with known positions, then checks argmax, whose treatment of
 * ties and NaN explains several of them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "native/drawdown.h"

namespace dd = orbisk::drawdown;

namespace {
struct Case {
  const char* name;
  std::vector<double> xs;
  std::size_t dd_start, dd_end, ddd_start, ddd_end;
};

// If the largest quotient of running high to value is at row 0, the drawdown ends at the last row
// instead: "rising" gives 2 to 3. The longest run goes on until a strictly higher value, so
// regaining the old high does not end it.
const Case kCases[] = {
    {"rising", {1, 2, 3, 4}, 2, 3, 0, 0},
    {"flat", {5, 5, 5}, 0, 2, 0, 2},
    {"one row", {7}, 0, 0, 0, 0},
    {"falls and never recovers", {10, 9, 8, 9}, 0, 2, 0, 3},
    {"high reached twice before the trough", {1, 3, 2, 3, 1.5, 2}, 1, 4, 1, 5},
    {"equal troughs: the earlier wins", {4, 2, 4, 2, 4}, 0, 1, 0, 4},
    {"equal runs: the earlier wins", {2, 1, 3, 2, 4}, 0, 1, 0, 1},
    {"drawdown open at the end", {1, 2, 1, 1, 1}, 1, 2, 1, 4},
    {"a zero row is the deepest", {3, 2, 0, 1}, 0, 2, 0, 3},
    {"zero first: 0 / 0 comes first", {0, 1, 0.5}, 1, 2, 1, 2},
    {"negative values: no quotient above the first", {-1, -2, -0.5, -3}, 2, 3, 0, 1},
};
}  // namespace

TEST(Drawdown, PositionsOfTheDeepestAndLongest) {
  for (const Case& c : kCases) {
    dd::Marks m = dd::analyse(c.xs.data(), c.xs.size());
    EXPECT_EQ(m.dd_start, c.dd_start) << c.name;
    EXPECT_EQ(m.dd_end, c.dd_end) << c.name;
    EXPECT_EQ(m.ddd_start, c.ddd_start) << c.name;
    EXPECT_EQ(m.ddd_end, c.ddd_end) << c.name;
  }
}

TEST(Drawdown, ArgmaxTakesTheFirstMaximumOrTheFirstNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> ties{1, 3, 3, 2};
  EXPECT_EQ(dd::argmax(ties.data(), ties.size()), 1u);
  // A plain greater-than scan would pass over the NaN and answer 3, the position of 5.
  std::vector<double> with_nan{1, 3, nan, 5, nan};
  EXPECT_EQ(dd::argmax(with_nan.data(), with_nan.size()), 2u);
}

TEST(Drawdown, EmptyCurveIsRefused) { EXPECT_THROW(dd::analyse(nullptr, 0), std::invalid_argument); }
