// The measures that combine other measures' values.  The ratios over a risk
// work in any arithmetic with + - * / (plain doubles, or the interpreter's
// numbers where a value such as the annual return of a curve that ends below
// zero is complex), so each is written once for both.
#pragma once

#include <cmath>
#include <cstddef>

#include "native/returns_math.h"

namespace orbisk {
namespace gauge {

// Jensen's alpha: the realised return less what the market line gives for the beta.
template <typename T>
T alpha(const T& realized, const T& market, const T& beta, const T& rf) {
  return realized - (rf + (market - rf) * beta);
}

// Treynor ratio: the return over the risk-free rate per unit of beta.
template <typename T>
T treynor(const T& realized, const T& rf, const T& beta) {
  return (realized - rf) * T(1.0) / beta;
}

// The return over the risk-free rate per unit of a risk: Sharpe's ratio with the
// volatility, Sortino's with the downside risk.
template <typename T>
T excess_per_risk(const T& annual, const T& rf, const T& risk) {
  return (annual - rf) / risk;
}

// Calmar ratio: the annual return per unit of the deepest drawdown.
template <typename T>
T calmar(const T& annual, const T& drawdown) {
  return annual / drawdown;
}

// The share of winning days, the count nudged so that no day gives no division.
inline double win_rate(double wins, std::size_t days) { return wins / (static_cast<double>(days) + 0.001); }

// The share of `count` among `of`.
inline double share_of(std::size_t count, std::size_t of) {
  return static_cast<double>(count) / static_cast<double>(of);
}

// Total gains over total losses (at or below zero), nudged against no losses.
inline double win_loss_ratio(double gains, double losses) { return gains / (std::fabs(losses) + 0.001); }

// Mean gain over mean loss, nudged against no losses.
inline double average_win_loss_ratio(double mean_gain, double mean_loss) {
  return mean_gain / (std::fabs(mean_loss) + 0.000001);
}

// Kelly's fraction: the win probability less the loss probability over the payoff
// ratio (b != 0).
inline double kelly(double p, double b) { return p - (1.0 - p) / b; }

// Tracking error from the population deviation of the daily excess returns.
inline double tracking_error(double excess_std) { return excess_std * kSqrt250; }

// Information ratio from the mean and population deviation of the daily excess
// returns: the annual mean over the tracking error.
inline double information_ratio(double excess_mean, double excess_std) {
  double annual_mean = excess_mean * 250;
  return annual_mean * 1.0 / tracking_error(excess_std);
}

}  // namespace gauge
}  // namespace orbisk
