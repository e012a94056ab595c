// The composite scores of the measure engine: a weighted sum of other measures,
// one table of terms per score.  The inputs are asked for in the order their
// terms name them, each once; the terms are added in table order.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace orbisk {
namespace gauge {

// The measures a score weighs.
enum class ScoreInput { kSharpeRatio, kYield, kBenchYield, kVolatility, kMaxDrawdown, kAnnualYield, kNone };
constexpr std::size_t kScoreInputs = static_cast<std::size_t>(ScoreInput::kNone);

// weight * (value - less), or weight * value when `less` is kNone.
struct ScoreTerm {
  ScoreInput value;
  ScoreInput less;
  double weight;
};

struct Score {
  std::string_view key;  // the memo key of the score
  std::span<const ScoreTerm> terms;
};

// Stock strategies: Sharpe ratio, excess return over the benchmark, volatility
// and maximum drawdown.  Futures strategies: Sharpe ratio, annual return and
// maximum drawdown.  The risks are added as they are, not subtracted.
extern const Score kStockScore;
extern const Score kFuturesScore;

// The inputs of `score` in the order it asks for them, each once.
std::vector<ScoreInput> score_inputs(const Score& score);

// The score from the value of each input (`value(input)`), in any arithmetic
// that has +, - and * by a double (plain doubles, or the interpreter's numbers).
template <typename T, typename Value>
T weigh(const Score& score, Value&& value) {
  auto part = [&value](const ScoreTerm& term) -> T {
    if (term.less == ScoreInput::kNone) return value(term.value) * term.weight;
    return (value(term.value) - value(term.less)) * term.weight;
  };
  T total = part(score.terms[0]);
  for (std::size_t i = 1; i < score.terms.size(); ++i) total = total + part(score.terms[i]);
  return total;
}

}  // namespace gauge
}  // namespace orbisk
