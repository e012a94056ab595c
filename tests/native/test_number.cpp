#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native/number.h"

using orbisk::Number;

namespace {
Number I(std::int64_t v) { return Number::of_int(v); }
Number F(double v) { return Number::of_float(v); }
}  // namespace

TEST(Number, IntStaysIntUntilAFloatOrADivision) {
  Number sum = I(100) + I(50);
  EXPECT_TRUE(sum.is_int());
  EXPECT_EQ(sum.int_value(), 150);
  EXPECT_EQ((I(7) - I(10)).int_value(), -3);
  EXPECT_EQ((I(6) * I(7)).int_value(), 42);
  EXPECT_FALSE((I(1) + F(0.5)).is_int());
  // Division leaves the integers even when it comes out whole: 6 / 3 is the float 2.0.
  Number q = I(6) / I(3);
  EXPECT_FALSE(q.is_int());
  EXPECT_DOUBLE_EQ(q.as_double(), 2.0);
  EXPECT_DOUBLE_EQ((I(804 + 450 + 3) / I(150)).as_double(), 1257.0 / 150);
}

TEST(Number, ComparesAcrossKinds) {
  EXPECT_TRUE(I(1) == F(1.0));
  EXPECT_TRUE(F(0.0) == I(0));
  EXPECT_TRUE(F(0.5) > I(0));
  EXPECT_FALSE(I(0) > I(0));
  Number nan = F(std::nan(""));
  EXPECT_FALSE(nan == nan);
  EXPECT_TRUE(nan.is_nan());
  EXPECT_FALSE(F(INFINITY).is_finite());
  EXPECT_TRUE(I(3).is_finite());
}

TEST(Number, ComparesIntsWithFloatsByTheirExactValues) {
  // As the interpreter: 2**53 + 1 == 2.0**53 is False, though the int rounds to it.
  const std::int64_t p53 = std::int64_t{1} << 53;
  // Converting the int to double would round 2^53 + 1 down to 2^53 and wrongly report equality.
  EXPECT_FALSE(I(p53 + 1) == F(9007199254740992.0));
  EXPECT_FALSE(F(9007199254740992.0) == I(p53 + 1));
  EXPECT_TRUE(I(p53) == F(9007199254740992.0));
  EXPECT_TRUE(I(p53 + 1) > F(9007199254740992.0));
  EXPECT_TRUE(F(9007199254740994.0) > I(p53 + 1));
  // 2.0**63 is past every int64; -2.0**63 is the least one.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max(), min = std::numeric_limits<std::int64_t>::min();
  EXPECT_FALSE(I(max) == F(9223372036854775808.0));
  EXPECT_TRUE(F(9223372036854775808.0) > I(max));
  EXPECT_TRUE(I(min) == F(-9223372036854775808.0));
  EXPECT_FALSE(F(-9223372036854775808.0) > I(min));
  EXPECT_TRUE(I(-3) > F(-3.5));
  EXPECT_TRUE(F(-2.5) > I(-3));
  EXPECT_TRUE(F(INFINITY) > I(max) && I(min) > F(-INFINITY));
  const Number nan = F(std::nan(""));
  // NaN is unordered, so equality and greater-than are false with it on either side.
  EXPECT_FALSE(I(0) == nan || nan == I(0) || I(0) > nan || nan > I(0));
}

TEST(Number, DivisionByZeroOfEitherKindThrows) {
  EXPECT_THROW(I(1) / I(0), orbisk::DivisionByZero);
  EXPECT_THROW(F(1.5) / F(0.0), orbisk::DivisionByZero);
  // The zero divisor decides before NaN can spread, and negative zero counts as zero.
  EXPECT_THROW(F(std::nan("")) / F(-0.0), orbisk::DivisionByZero);
}

TEST(Number, IntegerOverflowThrows) {
  Number big = I(std::numeric_limits<std::int64_t>::max());
  EXPECT_THROW(big + I(1), std::overflow_error);
  EXPECT_THROW(big * I(2), std::overflow_error);
  // The least int64 has magnitude 2^63, one more than the greatest int64 can hold.
  EXPECT_THROW(abs(I(std::numeric_limits<std::int64_t>::min())), std::overflow_error);
}

TEST(Number, RoundsHalfToEvenLikePythonRound) {
  const double cases[][2] = {{12.5, 12}, {37.5, 38}, {0.5, 0}, {1.5, 2}, {-2.5, -2},
                             {-3.5, -4}, {2.4999, 2}, {2.5001, 3}, {-0.4, 0}};
  for (const auto& c : cases) {
    Number r = orbisk::round_half_even(F(c[0]));
    EXPECT_TRUE(r.is_int());
    // Ties go to the even neighbour: 12.5 gives 12 while 37.5 gives 38.
    EXPECT_EQ(r.int_value(), static_cast<std::int64_t>(c[1])) << c[0];
  }
  EXPECT_EQ(orbisk::round_half_even(I(7)).int_value(), 7);
  EXPECT_THROW(orbisk::round_half_even(F(std::nan(""))), orbisk::NotANumber);
  EXPECT_THROW(orbisk::round_half_even(F(INFINITY)), std::overflow_error);
  // 1e30 is finite, but its rounded value does not fit an int64.
  EXPECT_THROW(orbisk::round_half_even(F(1e30)), std::overflow_error);
}

TEST(Number, AbsKeepsKind) {
  EXPECT_EQ(abs(I(-4)).int_value(), 4);
  EXPECT_DOUBLE_EQ(abs(F(-0.25)).as_double(), 0.25);
}
