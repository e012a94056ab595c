#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "native/factor_block.h"

namespace f = orbisk::factor;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows x cols held row by row (the strides of a C-ordered array).
f::Block row_major(const std::vector<double>& v, std::size_t rows, std::size_t cols) {
  f::Block b;
  b.data = reinterpret_cast<const char*>(v.data());
  b.rows = rows;
  b.cols = cols;
  b.row_stride = static_cast<std::ptrdiff_t>(cols * sizeof(double));
  b.col_stride = sizeof(double);
  return b;
}
}  // namespace

TEST(FactorBlock, ClipTestsBothBoundsOnTheInputAndKeepsNaN) {
  // Columns: bounds [2, 4]; a NaN bound; equal bounds 3 (zero spread).
  std::vector<double> v{1, 1, 1, 2, 2, 3, 3, kNaN, kNaN, 5, 9, 4};
  double lo[] = {2, kNaN, 3}, hi[] = {4, 4, 3};
  std::vector<double> out(12);
  f::clip(row_major(v, 4, 3), lo, hi, out.data());
  EXPECT_EQ(out[0], 2);  // below -> lo
  EXPECT_EQ(out[1], 2);  // at lo -> lo
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(out[3], 4);  // above -> hi
  // NaN lower bound: only the upper bound clips.
  EXPECT_EQ(out[4], 1);
  EXPECT_EQ(out[5], 2);
  EXPECT_TRUE(std::isnan(out[6]));
  EXPECT_EQ(out[7], 4);
  // Zero spread: every present value becomes the bound.
  EXPECT_EQ(out[8], 3);
  EXPECT_EQ(out[9], 3);
  EXPECT_TRUE(std::isnan(out[10]));
  EXPECT_EQ(out[11], 3);
}

TEST(FactorBlock, ScaleDividesAsIEEEAndDeviationIsAbsolute) {
  std::vector<double> v{1, 0, 3, 0, kNaN, 5};
  double sub[] = {2, 0}, div[] = {2, 0};
  std::vector<double> out(6);
  f::scale(row_major(v, 3, 2), sub, div, out.data());
  EXPECT_EQ(out[0], -0.5);
  EXPECT_EQ(out[1], 0.5);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_TRUE(std::isnan(out[3]));  // 0 / 0
  EXPECT_TRUE(std::isnan(out[4]));
  EXPECT_TRUE(std::isinf(out[5]) && out[5] > 0);
  double centre[] = {2, 1};
  f::abs_deviation(row_major(v, 3, 2), centre, out.data());
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(out[5], 4);
}

TEST(FactorBlock, BoundsFromSpreadsAndQuartiles) {
  double centre[] = {10}, spread[] = {1}, lo[1], hi[1];
  f::spread_bounds(centre, spread, 5.2, 1, lo, hi);
  EXPECT_EQ(lo[0], 10 - 5.2);
  EXPECT_EQ(hi[0], 10 + 5.2);
  // Quartiles 2 and 7 around a median 3: fences 2 - 1.5 * 1 and 7 + 1.5 * 4.
  double q1[] = {2}, med[] = {3}, q3[] = {7};
  f::quartile_fences(q1, med, q3, 1, lo, hi);
  EXPECT_EQ(lo[0], 0.5);
  EXPECT_EQ(hi[0], 13);
}
