#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "native/gauge_formulas.h"

namespace g = orbisk::gauge;

// Textbook cases: a portfolio returning 15 % with a beta of 1.2, a market
// returning 12 % and a risk-free rate of 3 % (Jensen's alpha 1.2 %, Treynor's
// ratio 10 %); a volatility of 20 % (Sharpe's ratio 0.6); a 30 % return over a
// 15 % drawdown (Calmar's ratio 2).
TEST(GaugeFormulas, RatiosOverRisk) {
  EXPECT_NEAR(g::alpha(0.15, 0.12, 1.2, 0.03), 0.012, 1e-15);
  EXPECT_NEAR(g::treynor(0.15, 0.03, 1.2), 0.1, 1e-15);
  EXPECT_NEAR(g::excess_per_risk(0.15, 0.03, 0.2), 0.6, 1e-15);
  EXPECT_NEAR(g::calmar(0.3, 0.15), 2.0, 1e-15);
  // A beta of zero or no risk: IEEE division, the caller decides.
  EXPECT_TRUE(std::isinf(g::treynor(0.15, 0.03, 0.0)));
  EXPECT_TRUE(std::isnan(g::alpha(0.15, std::nan(""), 1.2, 0.03)));
}

// The same formulas in another arithmetic (here complex numbers, as the
// interpreter's numbers for a complex annual return): equal on real values, and
// a complex input carried through.
TEST(GaugeFormulas, AnyArithmetic) {
  using C = std::complex<double>;
  EXPECT_EQ(g::alpha(C(0.15), C(0.12), C(1.2), C(0.03)).real(), g::alpha(0.15, 0.12, 1.2, 0.03));
  EXPECT_EQ(g::treynor(C(0.15), C(0.03), C(1.2)).real(), g::treynor(0.15, 0.03, 1.2));
  EXPECT_EQ(g::excess_per_risk(C(0.15), C(0.03), C(0.2)).real(), g::excess_per_risk(0.15, 0.03, 0.2));
  C annual(-1.5, 0.5);
  C calmar = g::calmar(annual, C(0.5));
  EXPECT_DOUBLE_EQ(calmar.real(), -3.0);
  EXPECT_DOUBLE_EQ(calmar.imag(), 1.0);
}

// Kelly's criterion f = p - q / b: a 60 % chance at even odds stakes 20 %, a 40 %
// chance at two to one 10 %; an even chance at even odds nothing.
TEST(GaugeFormulas, Kelly) {
  EXPECT_NEAR(g::kelly(0.6, 1.0), 0.2, 1e-15);
  EXPECT_NEAR(g::kelly(0.4, 2.0), 0.1, 1e-15);
  EXPECT_EQ(g::kelly(0.5, 1.0), 0.0);
  EXPECT_LT(g::kelly(0.3, 1.0), 0.0);
}

TEST(GaugeFormulas, WinsAndPayoffs) {
  EXPECT_DOUBLE_EQ(g::win_rate(3, 4), 3 / 4.001);
  EXPECT_EQ(g::win_rate(0, 0), 0.0);
  EXPECT_EQ(g::share_of(3, 4), 0.75);
  EXPECT_DOUBLE_EQ(g::win_loss_ratio(30.0, -10.0), 30.0 / 10.001);
  EXPECT_DOUBLE_EQ(g::win_loss_ratio(30.0, 0.0), 30000.0);
  EXPECT_DOUBLE_EQ(g::average_win_loss_ratio(0.02, -0.01), 0.02 / 0.010001);
  EXPECT_DOUBLE_EQ(g::average_win_loss_ratio(0.02, 0.0), 20000.0);
}

// Daily excess returns of mean 0.04 % and deviation 1 %: a tracking error of
// 1 % * sqrt(250) and an information ratio of sqrt(250) * 0.04.
TEST(GaugeFormulas, TrackingErrorAndInformationRatio) {
  EXPECT_NEAR(g::tracking_error(0.01), 0.01 * std::sqrt(250.0), 1e-16);
  EXPECT_NEAR(g::information_ratio(0.0004, 0.01), std::sqrt(250.0) * 0.04, 1e-15);
  EXPECT_TRUE(std::isnan(g::information_ratio(0.0, 0.0)));
  EXPECT_TRUE(std::isinf(g::information_ratio(0.001, 0.0)));
}
