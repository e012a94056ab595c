#include "native/bar_fold.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace orbisk {

std::size_t bar_groups(std::size_t rows, std::size_t step) {
  if (rows == 0 || step == 0) return 0;
  return rows / step + (rows % step ? 1 : 0);
}

namespace {

struct Column {
  const char* base;
  std::ptrdiff_t stride;
  double operator()(std::ptrdiff_t i) const { return *reinterpret_cast<const double*>(base + i * stride); }
};

struct Cleaned {
  Column col;
  double operator()(std::ptrdiff_t i) const {
    const double v = col(i);
    if (std::isnan(v)) return 0.0;
    if (std::isinf(v)) return v > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
    return v;
  }
};

// The largest / smallest value as numpy.fmax / fmin fold it, missing values
// skipped (NaN when all are missing): from the first present value on, a compare
// that a missing value never wins.
template <typename At, typename Pick>
double extreme(const At& at, std::size_t b, std::size_t e, Pick pick) {
  std::size_t i = b;
  while (i < e && std::isnan(at(static_cast<std::ptrdiff_t>(i)))) ++i;
  if (i == e) return at(static_cast<std::ptrdiff_t>(b));
  // Four running extremes side by side (the extreme is the same whatever the
  // order), so no compare waits on the one before.
  const double first = at(static_cast<std::ptrdiff_t>(i));
  double v0 = first, v1 = first, v2 = first, v3 = first;
  for (++i; i + 4 <= e; i += 4) {
    v0 = pick(v0, at(static_cast<std::ptrdiff_t>(i)));
    v1 = pick(v1, at(static_cast<std::ptrdiff_t>(i + 1)));
    v2 = pick(v2, at(static_cast<std::ptrdiff_t>(i + 2)));
    v3 = pick(v3, at(static_cast<std::ptrdiff_t>(i + 3)));
  }
  for (; i < e; ++i) v0 = pick(v0, at(static_cast<std::ptrdiff_t>(i)));
  return pick(pick(v0, v1), pick(v2, v3));
}

template <typename At>
double group_sum(const At& at, std::size_t begin, std::size_t end) {
  // The first value, then the pairwise sum of the rest added to it.
  double v = at(static_cast<std::ptrdiff_t>(begin));
  v += pairwise_sum(at, static_cast<std::ptrdiff_t>(begin + 1), static_cast<std::ptrdiff_t>(end - begin - 1));
  return v;
}

}  // namespace

void fold_bar_columns(const char* const* columns, const BarRule* rules, std::size_t count,
                      std::ptrdiff_t row_stride, std::size_t rows, std::size_t step, double* const* out) {
  if (rows == 0 || step == 0) return;
  const std::size_t head = rows % step;
  std::vector<char> finite(count, 1);
  // Groups go in chunks small enough to stay in cache while every column of the
  // chunk is folded, each column by one loop of its own rule.
  std::vector<std::size_t> begin, end;
  const std::size_t chunk = std::max<std::size_t>(1, 512 / step);
  std::size_t g = 0;
  std::size_t b = 0;
  while (b < rows) {
    begin.clear();
    end.clear();
    for (std::size_t k = 0; k < chunk && b < rows; ++k) {
      const std::size_t e = (b == 0 && head) ? head : b + step;
      begin.push_back(b);
      end.push_back(e);
      b = e;
    }
    for (std::size_t c = 0; c < count; ++c) {
      const Column at{columns[c], row_stride};
      double* o = out[c] + g;
      const std::size_t m = begin.size();
      switch (rules[c]) {
        case BarRule::kFirst:
          for (std::size_t k = 0; k < m; ++k) o[k] = at(static_cast<std::ptrdiff_t>(begin[k]));
          break;
        case BarRule::kLast:
          for (std::size_t k = 0; k < m; ++k) o[k] = at(static_cast<std::ptrdiff_t>(end[k] - 1));
          break;
        case BarRule::kMax:
          for (std::size_t k = 0; k < m; ++k)
            o[k] = extreme(at, begin[k], end[k], [](double v, double x) { return x > v ? x : v; });
          break;
        case BarRule::kMin:
          for (std::size_t k = 0; k < m; ++k)
            o[k] = extreme(at, begin[k], end[k], [](double v, double x) { return x < v ? x : v; });
          break;
        case BarRule::kSum: {
          bool ok = true;
          for (std::size_t k = 0; k < m; ++k) {
            o[k] = group_sum(at, begin[k], end[k]);
            ok = ok && std::isfinite(o[k]);
          }
          if (!ok) finite[c] = 0;
          break;
        }
      }
    }
    g += begin.size();
  }
  for (std::size_t c = 0; c < count; ++c) {
    if (finite[c]) continue;
    const Cleaned at{Column{columns[c], row_stride}};
    std::size_t k = 0;
    if (head) out[c][k++] = group_sum(at, 0, head);
    for (std::size_t b = head; b < rows; b += step) out[c][k++] = group_sum(at, b, b + step);
  }
}

}  // namespace orbisk
