// Performance and risk formulas over daily asset curves, on plain double vectors.
// Sums and deviations follow NumPy's own reductions (pairwise summation), so a
// value equals what NumPy gives for the same numbers; a year has 250 trading days.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "native/number.h"

namespace orbisk {
namespace gauge {

// An allocator whose resize leaves new entries unset: the series here are always
// written in full right after they are sized, and clearing them first would be a
// pass of its own.
template <typename T>
struct Unset : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <typename U>
  struct rebind {
    using other = Unset<U>;
  };
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A series of doubles; Vec(n) and resize(n) leave the new entries unset.
using Vec = std::vector<double, Unset<double>>;
// Positions in a series; the same.
using Positions = std::vector<std::size_t, Unset<std::size_t>>;

// The square root of 250, the annualising factor of daily deviations.
constexpr double kSqrt250 = 15.811388300841896;
constexpr double kYearDays = 250.0;

// Two lengths that cannot be paired position by position, with NumPy's text.
class ShapeMismatch : public std::invalid_argument {
 public:
  ShapeMismatch(std::size_t a, std::size_t b);
};

// NumPy's sum of a float64 array (pairwise, in blocks of eight).
double np_sum(const double* a, std::size_t n);

// NumPy's mean: NaN for no values.
double np_mean(const Vec& v);
// NumPy's population deviation (ddof 0): NaN for no values.
double np_std(const Vec& v);
// The same with the mean already known (`mean` must be np_mean(v)).
double np_std_about(const Vec& v, double mean);

// (v[k] - v[k-1]) / v[k-1] for k >= 1; a zero previous value throws DivisionByZero.
Vec step_ratios(const Vec& v);
// The steps of the sub-curve of `v` at `at` (positions in order):
// (v[at[i]] - v[at[i-1]]) / v[at[i-1]] for i >= 1, into `out`; false, with `out`
// unspecified, when a previous value is 0.
bool steps_at(const Vec& v, const Positions& at, Vec& out);
// v[k] - v[k-1] for k >= 1.
Vec step_changes(const Vec& v);
// a - b position by position; a one-entry side pairs with every entry of the other.
Vec subtract_paired(const Vec& a, const Vec& b);

// (last - first) / first; throws DivisionByZero for a zero first value.
double total_return(double first, double last);
// Largest 1 - v / running peak; empty throws std::out_of_range, a zero peak DivisionByZero.
double max_drawdown(const Vec& v);
// (max - min) / min in IEEE arithmetic; empty throws std::length_error.
double range_ratio(const Vec& v);
// Sample deviation (divisor m - 1) around NumPy's mean, times the square root of
// 250; 0.0 for fewer than two values.
double annual_volatility(const Vec& r);
// The same with the mean already known (`mean` must be np_mean(r)).
double annual_volatility_about(const Vec& r, double mean);
// cov(m, p) / var(m), both with divisor n - 1; IEEE division (NaN for n < 2).
double beta(const Vec& m, const Vec& p);
// The same with the means of both known (np_mean of each, equal lengths) and the
// sum of m's squared deviations (squared_deviations(m, mm)).
double beta_with(const Vec& m, const Vec& p, double mm, double mp, double m_squares);
// The sum of (v - mean)^2 in NumPy's order.
double squared_deviations(const Vec& v, double mean);
// sqrt(250 * sum over r < b of (r - b)^2 / steps); no steps throws DivisionByZero.
double downside_risk(const Vec& r, const Vec& b);

// Counts of entries above 0 and at or below 0 (NaN in neither).
std::size_t count_above_zero(const Vec& v);
std::size_t count_at_or_below_zero(const Vec& v);
void count_sides(const Vec& v, std::size_t& above, std::size_t& at_or_below);
// The entries above 0 (`above`) or at or below 0, in order, into `out`.
void select_side(const Vec& v, bool above, Vec& out);
// Means of the entries above 0 / at or below 0 (NaN when none).
double mean_above_zero(const Vec& v);
double mean_at_or_below_zero(const Vec& v);
// Sums of the entries above 0 / at or below 0, in order.
double sum_above_zero(const Vec& v);
double sum_at_or_below_zero(const Vec& v);
void sum_sides(const Vec& v, double& above, double& at_or_below);

// Share in percent of the total of one side of `r` that its most extreme entries
// make up: gains (above 0, largest first) when `gains`, else losses (at or below 0,
// most negative first); int(n * |share|) + 1 entries, at most n.  `has_value` is
// false when the side is empty or sums to 0.  An infinite n * |share| throws
// std::overflow_error, a NaN one NotANumber, as int() of them does.
double top_share(const Vec& r, bool gains, double share, bool& has_value);
// The same for the side already selected (select_side), which it sorts.
double side_share(Vec& side, bool gains, double share, bool& has_value);

// x rounded to four decimals exactly as its "%.4f" text read back gives it (ties
// to even, -0.0 for a negative that rounds to zero); false for NaN, infinities and
// magnitudes of 4e11 and more, which callers format instead.
bool round_to_4_places(double x, double& out);

// base ** (250 / days) - 1 into `out`, the annual return of a growth factor
// `base` over `days` trading days, where a double power gives the interpreter's
// answer: false for a base at or below zero (or NaN), whose power the interpreter
// makes complex or refuses, and for a power that overflows.
bool annual_power(double base, double days, double& out);

// The values of an account that starts at `start` and then grows by each of the
// `n` steps in turn: start * (1 + steps[0]), that * (1 + steps[1]), ...
Vec compound(double start, const double* steps, std::size_t n);

// Equal series, bit for bit (any arithmetic on them gives the same).
bool same_bits(const Vec& a, const Vec& b);

}  // namespace gauge
}  // namespace orbisk
