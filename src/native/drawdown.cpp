#include "native/drawdown.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace orbisk {
namespace drawdown {

std::size_t argmax(const double* v, std::size_t n) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(v[i])) return i;
    if (v[i] > v[best]) best = i;
  }
  return best;
}

Marks analyse(const double* xs, std::size_t n) {
  if (n == 0) throw std::invalid_argument("attempt to get argmax of an empty sequence");
  std::vector<double> high(n);
  high[0] = xs[0];
  for (std::size_t i = 1; i < n; ++i) high[i] = xs[i] > high[i - 1] ? xs[i] : high[i - 1];

  Marks m;
  // Deepest: argmax of high / xs, a NaN quotient (0 / 0) counting as the largest.
  std::size_t end = 0;
  double best = high[0] / xs[0];
  if (!std::isnan(best)) {
    for (std::size_t i = 1; i < n; ++i) {
      double q = high[i] / xs[i];
      if (std::isnan(q)) {
        end = i;
        break;
      }
      if (q > best) {
        best = q;
        end = i;
      }
    }
  }
  if (end == 0) end = n - 1;
  m.dd_end = end;
  m.dd_start = end > 0 ? argmax(xs, end) : 0;

  // Longest: the running maximum never falls, so each of its values is one run.
  std::size_t run_start = 0, best_start = 0, best_len = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i == n || !(high[i] == high[run_start])) {
      std::size_t len = i - run_start;
      if (len > best_len) {
        best_len = len;
        best_start = run_start;
      }
      run_start = i;
    }
  }
  m.ddd_start = best_start;
  m.ddd_end = best_start + best_len - 1;
  return m;
}

}  // namespace drawdown
}  // namespace orbisk
