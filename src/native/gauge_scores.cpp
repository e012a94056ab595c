/*
 * Defines two composite scores as fixed tables of weighted terms, and lists the inputs a table
 * needs. The Score objects only view the tables, which therefore need static storage.
 */
#include "native/gauge_scores.h"

#include <algorithm>

namespace orbisk {
namespace gauge {
namespace {

// The weights add up to 1.
constexpr ScoreTerm kStockTerms[] = {
    {ScoreInput::kSharpeRatio, ScoreInput::kNone, 0.3},
    {ScoreInput::kYield, ScoreInput::kBenchYield, 0.3},
    {ScoreInput::kVolatility, ScoreInput::kNone, 0.15},
    {ScoreInput::kMaxDrawdown, ScoreInput::kNone, 0.25},
};

constexpr ScoreTerm kFuturesTerms[] = {
    {ScoreInput::kSharpeRatio, ScoreInput::kNone, 0.4},
    {ScoreInput::kAnnualYield, ScoreInput::kNone, 0.4},
    {ScoreInput::kMaxDrawdown, ScoreInput::kNone, 0.2},
};

}  // namespace

const Score kStockScore{"stock_score", kStockTerms};
const Score kFuturesScore{"futures_score", kFuturesTerms};

std::vector<ScoreInput> score_inputs(const Score& score) {
  std::vector<ScoreInput> order;
  auto add = [&order](ScoreInput input) {
    // Skips the kNone placeholder and repeats; the stock table's eight slots yield five inputs,
    // with kBenchYield right after kYield.
    if (input != ScoreInput::kNone && std::find(order.begin(), order.end(), input) == order.end()) {
      order.push_back(input);
    }
  };
  for (const ScoreTerm& term : score.terms) {
    add(term.value);
    add(term.less);
  }
  return order;
}

}  // namespace gauge
}  // namespace orbisk
