// Folding of stored bar rows into bars of several rows, group by group, counted
// back from the newest row, with the rounding of NumPy's own reductions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orbisk {

enum class BarRule { kLast = 0, kFirst = 1, kSum = 2, kMax = 3, kMin = 4 };

// Groups of `step` rows counted back from the last of `rows` rows (the first group
// may be shorter): how many there are.
std::size_t bar_groups(std::size_t rows, std::size_t step);

// NumPy's pairwise sum of `n` values `at(0)` .. `at(n - 1)`.
template <typename At>
double pairwise_sum(const At& at, std::ptrdiff_t first, std::ptrdiff_t n) {
  if (n < 8) {
    double res = 0.;
    for (std::ptrdiff_t i = 0; i < n; ++i) res += at(first + i);
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = at(first + j);
    std::ptrdiff_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += at(first + i + j);
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += at(first + i);
    return res;
  }
  std::ptrdiff_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(at, first, n2) + pairwise_sum(at, first + n2, n - n2);
}

// Folds columns of `rows` rows (`row_stride` bytes from one row to the next) into
// bar_groups(rows, step) values each, group by group so each group's rows are read
// from memory once: column c starts at `columns[c]` and folds by `rules[c]` into
// `out[c]`: first, last, sum, maximum or minimum.  Sums add as numpy.add.reduceat
// does; when any group's sum of a column is not finite, that column's sums are
// taken again with missing values as 0 and infinities as the largest finite
// values.  Maximum and minimum skip missing values (NaN when all are missing).
void fold_bar_columns(const char* const* columns, const BarRule* rules, std::size_t count,
                      std::ptrdiff_t row_stride, std::size_t rows, std::size_t step, double* const* out);

}  // namespace orbisk
