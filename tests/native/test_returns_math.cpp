/*
 * Pins down the numeric helpers behind return statistics: sums and deviations, step series,
 * drawdown, volatility, beta, downside risk, top shares, annualising, compounding and rounding.
 * Step series made from values feed several of the later measures, as in the beta and downside
 * tests. Degenerate input has a fixed answer for each function, be it NaN, zero, false or an
 * exception. Some checks allow a tolerance, while others demand equal bits, because there the
 * order of the floating-point operations is part of the contract.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "native/returns_math.h"

namespace g = orbisk::gauge;
using g::Vec;

TEST(ReturnsMath, PairwiseSumIsExactOnIntegersAndMeanOfNothingIsNaN) {
  // The sizes lie on both sides of 8 and 128. Sums of whole numbers this small (3128751 for n =
  // 2501) are exact in a double whatever the order of addition, so equality is a fair demand.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 128u, 129u, 1000u, 2501u}) {
    Vec v(n);
    std::iota(v.begin(), v.end(), 1.0);
    EXPECT_EQ(g::np_sum(v.data(), n), n * (n + 1) / 2.0) << n;
  }
  EXPECT_TRUE(std::isnan(g::np_mean({})));
  EXPECT_TRUE(std::isnan(g::np_std({})));
  // Excess returns 0.01, -0.01, 0.03: mean 0.01, population deviation sqrt(0.0008 / 3).
  EXPECT_NEAR(g::np_mean({0.01, -0.01, 0.03}), 0.01, 1e-17);
  EXPECT_NEAR(g::np_std({0.01, -0.01, 0.03}), std::sqrt(0.0008 / 3), 1e-16);
  // The deviation divides by n, not n - 1, so a single value gives 0 rather than 0 / 0.
  EXPECT_EQ(g::np_std({0.25}), 0.0);
}

TEST(ReturnsMath, StepSeries) {
  Vec r = g::step_ratios({100, 110, 99});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_DOUBLE_EQ(r[0], 0.1);
  EXPECT_DOUBLE_EQ(r[1], -0.1);
  EXPECT_EQ(g::step_changes({100, 110, 99}), (Vec{10, -11}));
  EXPECT_TRUE(g::step_ratios({5}).empty());
  // Changes merely subtract, so a zero in the series is harmless; ratios divide by the previous
  // value, and the step from 0 to 50 throws.
  EXPECT_EQ(g::step_changes({100, 0, 50}), (Vec{-100, 50}));
  EXPECT_THROW(g::step_ratios({100, 0, 50}), orbisk::DivisionByZero);
}

TEST(ReturnsMath, PairingByPosition) {
  EXPECT_EQ(g::subtract_paired({0.5, 0.25}, {0.25, 0.5}), (Vec{0.25, -0.25}));
  // A side with one element is stretched over the other: 1.0 is paired with 0.25, 0.5 and 0.75 in
  // turn. Lengths 3 and 2 cannot be paired, as neither is 1.
  EXPECT_EQ(g::subtract_paired({1.0}, {0.25, 0.5, 0.75}), (Vec{0.75, 0.5, 0.25}));
  EXPECT_EQ(g::subtract_paired({0.5, 1.0}, {0.5}), (Vec{0.0, 0.5}));
  EXPECT_TRUE(g::subtract_paired({}, {0.5}).empty());
  EXPECT_THROW(g::subtract_paired({1, 2, 3}, {1, 2}), g::ShapeMismatch);
}

TEST(ReturnsMath, ReturnsDrawdownAndRange) {
  EXPECT_DOUBLE_EQ(g::total_return(100, 110), 0.1);
  EXPECT_THROW(g::total_return(0, 5), orbisk::DivisionByZero);
  // The fall from the running peak of 120 to 90 is 30 / 120. range_ratio on the same values
  // divides the span by the minimum instead, giving 30 / 90.
  EXPECT_DOUBLE_EQ(g::max_drawdown({100, 120, 90, 110}), 0.25);
  EXPECT_EQ(g::max_drawdown({1, 2, 3}), 0.0);
  EXPECT_THROW(g::max_drawdown({}), std::out_of_range);
  EXPECT_THROW(g::max_drawdown({0, 1}), orbisk::DivisionByZero);
  EXPECT_DOUBLE_EQ(g::range_ratio({100, 120, 90, 110}), 30.0 / 90.0);
  // Unlike max_drawdown, a zero divisor does not throw here: 5 / 0 is infinite and 0 / 0 is NaN.
  EXPECT_EQ(g::range_ratio({0, 5}), INFINITY);
  EXPECT_TRUE(std::isnan(g::range_ratio({0, 0})));
}

TEST(ReturnsMath, Volatility) {
  // Ratios 0.1 and -0.1: sqrt(0.02) * sqrt(250) = sqrt(5).
  EXPECT_NEAR(g::annual_volatility({0.1, -0.1}), std::sqrt(5.0), 1e-14);
  // Sample deviation, dividing by n - 1: the squared deviations add up to 0.00046667, half of that
  // times 250 is 0.0583333, and its root is 0.24152. A single ratio would leave n - 1 at zero, and
  // the answer is 0.0 by rule.
  EXPECT_NEAR(g::annual_volatility({0.01, -0.01, 0.02}), 0.2415229457698, 1e-12);
  EXPECT_EQ(g::annual_volatility({0.3}), 0.0);
  EXPECT_EQ(g::annual_volatility({}), 0.0);
}

TEST(ReturnsMath, BetaOfTheFivePointExample) {
  Vec market{0.01, -0.005, 0.02, -0.01};
  Vec strategy = g::step_ratios({100, 102, 101, 104, 103});
  EXPECT_NEAR(g::beta(market, strategy), 1.4517259244, 1e-10);
  // With two points beta is the slope between them: (0.029703 - 0.02) / (0.02 - 0.01) = 0.9703.
  EXPECT_NEAR(g::beta({0.01, 0.02}, {strategy[0], strategy[2]}), 0.9702970297, 1e-10);
  EXPECT_NEAR(g::beta({-0.005, -0.01}, {strategy[1], strategy[3]}), -0.0377073906, 1e-10);
  EXPECT_TRUE(std::isnan(g::beta({0.01}, {0.02})));
  // A market that never moves has no variance to divide by, hence NaN; a flat strategy against a
  // moving market gives a plain 0.
  EXPECT_TRUE(std::isnan(g::beta({0.0, 0.0}, {0.0, 0.1})));
  EXPECT_EQ(g::beta({0.01, 0.02}, {0.0, 0.0}), 0.0);
  // With the means and the market's squared deviations known, the same to the bit.
  double mm = g::np_mean(market), mp = g::np_mean(strategy);
  double with = g::beta_with(market, strategy, mm, mp, g::squared_deviations(market, mm));
  double plain = g::beta(market, strategy);
  EXPECT_EQ(std::memcmp(&with, &plain, sizeof with), 0);
  EXPECT_TRUE(std::isnan(g::beta_with({0.01}, {0.02}, 0.01, 0.02, 0.0)));
}

TEST(ReturnsMath, DownsideRisk) {
  // Values 100, 99, 100.98 against 0.0 and 0.01: only the first step is short.
  Vec r = g::step_ratios({100, 99, 100.98});
  // The shortfall of -0.01 counts squared and the surplus of 0.01 counts as zero, yet both steps
  // stay in the divisor of 2.
  EXPECT_NEAR(g::downside_risk(r, {0.0, 0.01}), std::sqrt(250 * 0.0001 / 2), 1e-12);
  EXPECT_EQ(g::downside_risk({0.1}, {0.0}), 0.0);
  EXPECT_THROW(g::downside_risk({}, {}), orbisk::DivisionByZero);
}

TEST(ReturnsMath, SidesOfTheDailySteps) {
  Vec r{0.1, -0.1, 0.0, 0.1};  // the flat day counts as a loss
  EXPECT_EQ(g::count_above_zero(r), 2u);
  EXPECT_EQ(g::count_at_or_below_zero(r), 2u);
  EXPECT_DOUBLE_EQ(g::mean_above_zero(r), 0.1);
  EXPECT_DOUBLE_EQ(g::mean_at_or_below_zero(r), -0.05);
  EXPECT_TRUE(std::isnan(g::mean_above_zero({-1.0})));
  // NaN compares false both ways, so it falls on neither side.
  EXPECT_EQ(g::count_above_zero({NAN}) + g::count_at_or_below_zero({NAN}), 0u);
  EXPECT_DOUBLE_EQ(g::sum_above_zero({10, -11, 0, 9.9}), 19.9);
  EXPECT_DOUBLE_EQ(g::sum_at_or_below_zero({10, -11, 0, 9.9}), -11.0);
}

TEST(ReturnsMath, TopShare) {
  bool has = false;
  // Three gains at 5% take int(0.15) + 1 = 1 entry, so the largest, 0.04, is set against their sum
  // of 0.08.
  EXPECT_DOUBLE_EQ(g::top_share({0.04, 0.02, 0.02, -0.01}, true, 0.05, has), 0.04 * 100.0 / 0.08);
  EXPECT_TRUE(has);
  EXPECT_DOUBLE_EQ(g::top_share({0.04, 0.02, 0.02, -0.01}, false, -0.05, has), 100.0);
  // The losing side includes the flat day: -0.02 out of -0.03 in total.
  EXPECT_NEAR(g::top_share({-0.02, 0.0, -0.01, 0.01}, false, -0.05, has), 66.6667, 1e-4);
  // int(3 * 1.5) + 1 would be 5 entries, so the count is capped at the three there are.
  EXPECT_DOUBLE_EQ(g::top_share({0.04, 0.02, 0.02}, true, 1.5, has), 100.0);
  // 20 gains at 5% take int(20 * 0.05) + 1 = 2 entries.
  Vec twenty(20, 0.01);
  twenty[0] = 0.05;
  EXPECT_NEAR(g::top_share(twenty, true, 0.05, has), 6.0 * 100.0 / 24.0, 1e-12);
  g::top_share({-0.01, 0.0}, true, 0.05, has);
  EXPECT_FALSE(has);
  // The side has entries, but they sum to zero, so no share exists and has turns false.
  g::top_share({0.0, 0.0, 0.01}, false, -0.05, has);
  EXPECT_FALSE(has);
  EXPECT_THROW(g::top_share({0.01}, true, INFINITY, has), std::overflow_error);
  EXPECT_THROW(g::top_share({0.01}, true, NAN, has), orbisk::NotANumber);
}

TEST(ReturnsMath, Annualise) {
  // (1 + total) ** (250 / days) - 1: 21 % over two years is 10 % a year, 10 % over
  // half a year 21 % a year.
  struct Case {
    double total, days, want;
  } cases[] = {{0.21, 500, 0.1}, {0.1, 125, 0.21}, {0.1, 250, 0.1}, {-0.19, 500, -0.1}};
  for (const Case& c : cases) {
    double got = 0.0;
    ASSERT_TRUE(g::annual_power(1.0 + c.total, c.days, got)) << c.total;
    EXPECT_NEAR(got, c.want, 1e-15) << c.total;
  }
  // Where the interpreter's power is complex or fails, or overflows, no double answers.
  double got = 0.0;
  EXPECT_FALSE(g::annual_power(-0.5, 3, got));
  EXPECT_FALSE(g::annual_power(0.0, 250, got));
  EXPECT_FALSE(g::annual_power(NAN, 250, got));
  // The exponent is 250 / 0.01 = 25000, far beyond what a double can hold for this base.
  EXPECT_FALSE(g::annual_power(1e10, 0.01, got));
}

TEST(ReturnsMath, CompoundingAndBitEquality) {
  Vec steps{0.1, -0.5, 0.25};
  // The expected values repeat the multiplications from left to right, so that exact comparison
  // holds; rounded literals such as 55 and 68.75 need not match.
  EXPECT_EQ(g::compound(100.0, steps.data(), 3), (Vec{100.0 * 1.1, 100.0 * 1.1 * 0.5, 100.0 * 1.1 * 0.5 * 1.25}));
  EXPECT_EQ(g::compound(100.0, steps.data(), 1), (Vec{100.0 * 1.1}));
  EXPECT_TRUE(g::compound(100.0, steps.data(), 0).empty());
  // Each value is the one before times one plus the step, in that order.
  Vec many(300);
  for (std::size_t k = 0; k < many.size(); ++k) many[k] = 0.001 * static_cast<double>(k % 7) - 0.003;
  Vec got = g::compound(1e6, many.data(), many.size());
  double v = 1e6;
  for (std::size_t k = 0; k < many.size(); ++k) {
    v = v * (1.0 + many[k]);
    ASSERT_EQ(got[k], v) << k;
  }
  // Bitwise comparison reverses == in two cases: a NaN equals its own copy, and 0.0 differs from
  // -0.0.
  EXPECT_TRUE(g::same_bits(Vec{0.1, NAN}, Vec{0.1, NAN}));
  EXPECT_FALSE(g::same_bits(Vec{0.0}, Vec{-0.0}));
  EXPECT_FALSE(g::same_bits(Vec{0.1}, Vec{0.1, 0.2}));
  EXPECT_TRUE(g::same_bits(Vec{}, Vec{}));
}

TEST(ReturnsMath, RoundingToFourPlaces) {
  // 0.03125 is an exact tie in binary and goes to the even digit, 0.0312. Others, such as 0.00025,
  // only look like ties: the stored double lies slightly to one side and is rounded by its exact
  // value. Scaling by 10000 first could turn them into false ties.
  struct Case {
    double x, want;
  } cases[] = {{0.123456, 0.1235}, {0.03125, 0.0312}, {7.0, 7.0}, {0.55555, 0.5555},
               {0.00015, 0.0001}, {0.00025, 0.0003}, {1.00005, 1.0001}, {-1.23456, -1.2346}};
  for (const Case& c : cases) {
    double got;
    ASSERT_TRUE(g::round_to_4_places(c.x, got)) << c.x;
    EXPECT_EQ(got, c.want) << c.x;
  }
  double got;
  ASSERT_TRUE(g::round_to_4_places(-0.00004, got));
  EXPECT_EQ(got, 0.0);
  // The equality above cannot tell -0.0 from 0.0, so the sign kept from the negative input is
  // checked apart.
  EXPECT_TRUE(std::signbit(got));
  EXPECT_FALSE(g::round_to_4_places(NAN, got));
  EXPECT_FALSE(g::round_to_4_places(5e11, got));
}

// Long gain sides: the share equals the one a comparison sort gives, with repeated
// values, subnormals and an infinite gain among them.
TEST(ReturnsMath, TopShareOfLongSidesMatchesAComparisonSort) {
  // A fixed seed gives the same series on each run.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> daily(0.0004, 0.012);
  for (std::size_t n : {63u, 64u, 200u, 2500u}) {
    for (int variant = 0; variant < 3; ++variant) {
      Vec r(n);
      for (double& x : r) x = daily(rng);
      if (variant >= 1) {
        for (std::size_t i = 0; i < n; i += 5) r[i] = 0.0125;   // ties
        // Positive subnormals still count as gains, though adding them to ordinary values changes
        // nothing. Indices 1 to 3 are not multiples of 5, so the ties above leave them free.
        r[1] = 4.9e-324;
        r[2] = 2.2e-308;
      }
      if (variant == 2) r[3] = INFINITY;
      Vec gains;
      for (double x : r) {
        if (x > 0.0) gains.push_back(x);
      }
      std::sort(gains.begin(), gains.end(), std::greater<double>());
      double total = 0.0;
      for (double x : gains) total += x;
      // An index, not a count: the loop below includes it, which gives int(n * 0.05) + 1 entries.
      // At least one gain is needed, or size() - 1 would wrap round.
      std::size_t last = std::min<std::size_t>(static_cast<std::size_t>(gains.size() * 0.05), gains.size() - 1);
      double top = 0.0;
      for (std::size_t i = 0; i <= last; ++i) top += gains[i];
      bool has = false;
      double got = g::top_share(r, true, 0.05, has);
      ASSERT_TRUE(has);
      // Multiplying before dividing matters, since the result is compared exactly. With an
      // infinite gain both sums are infinite and the quotient is NaN, which the branch below
      // handles.
      double expected = top * 100.0 / total;
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << n << " " << variant;
      } else {
        EXPECT_EQ(got, expected) << n << " " << variant;
      }
    }
  }
}
