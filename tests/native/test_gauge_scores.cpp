/*
 * Checks the stock and futures scores, which are weighted sums described as data. g::weigh asks a
 * callable for each input by its enum value, multiplies by the term's weight and adds the terms in
 * order; the small Inputs struct plays that callable.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "native/gauge_scores.h"

namespace g = orbisk::gauge;
using In = g::ScoreInput;

namespace {
// Values start at zero, so an input a test does not set adds nothing. Tests fill it through [],
// and weigh reads it through the const call operator.
struct Inputs {
  std::array<double, g::kScoreInputs> value{};
  double& operator[](In i) { return value[static_cast<std::size_t>(i)]; }
  double operator()(In i) const { return value[static_cast<std::size_t>(i)]; }
};
}  // namespace

TEST(GaugeScores, KeysAndTheOrderInputsAreAskedFor) {
  EXPECT_EQ(g::kStockScore.key, "stock_score");
  EXPECT_EQ(g::kFuturesScore.key, "futures_score");
  // Five inputs feed four terms, because kYield and kBenchYield enter as one difference.
  EXPECT_EQ(g::score_inputs(g::kStockScore),
            (std::vector<In>{In::kSharpeRatio, In::kYield, In::kBenchYield, In::kVolatility, In::kMaxDrawdown}));
  EXPECT_EQ(g::score_inputs(g::kFuturesScore),
            (std::vector<In>{In::kSharpeRatio, In::kAnnualYield, In::kMaxDrawdown}));
}

TEST(GaugeScores, WeightsSumToOne) {
  for (const g::Score* s : {&g::kStockScore, &g::kFuturesScore}) {
    double total = 0.0;
    for (const g::ScoreTerm& t : s->terms) total += t.weight;
    EXPECT_NEAR(total, 1.0, 1e-15) << s->key;
  }
}

// The worked examples: Sharpe 1.5, returns 0.2 and 0.1, volatility 0.25 and
// drawdown 0.1 score 0.5425 for stocks; Sharpe 1.5, annual return 0.3 and
// drawdown 0.1 score 0.74 for futures.
TEST(GaugeScores, WorkedExamplesAddEveryTermInOrder) {
  Inputs in;
  in[In::kSharpeRatio] = 1.5;
  in[In::kYield] = 0.2;
  in[In::kBenchYield] = 0.1;
  in[In::kVolatility] = 0.25;
  in[In::kMaxDrawdown] = 0.1;
  in[In::kAnnualYield] = 0.3;
  double stock = g::weigh<double>(g::kStockScore, in);
  // Exact equality holds only if weigh adds in this order, since floating-point sums depend on it:
  // 0.45 + 0.03 + 0.0375 + 0.025.
  EXPECT_EQ(stock, 1.5 * 0.3 + (0.2 - 0.1) * 0.3 + 0.25 * 0.15 + 0.1 * 0.25);
  EXPECT_NEAR(stock, 0.5425, 1e-15);
  double futures = g::weigh<double>(g::kFuturesScore, in);
  EXPECT_EQ(futures, 1.5 * 0.4 + 0.3 * 0.4 + 0.1 * 0.2);
  EXPECT_NEAR(futures, 0.74, 1e-15);
}

TEST(GaugeScores, RisksRaiseTheScoreAndNothingIsGuarded) {
  Inputs in;
  in[In::kSharpeRatio] = 1.0;
  double base = g::weigh<double>(g::kStockScore, in);
  // Adds 0.2 * 0.25 = 0.05 to a base of 0.3.
  in[In::kMaxDrawdown] = 0.2;
  EXPECT_GT(g::weigh<double>(g::kStockScore, in), base);
  in[In::kVolatility] = 0.3;
  EXPECT_GT(g::weigh<double>(g::kStockScore, in), base);
  in[In::kSharpeRatio] = NAN;
  EXPECT_TRUE(std::isnan(g::weigh<double>(g::kFuturesScore, in)));
  in[In::kSharpeRatio] = INFINITY;
  EXPECT_EQ(g::weigh<double>(g::kFuturesScore, in), INFINITY);
}
