/*
 * Applies per-column arithmetic to a strided block and writes a dense column-major result. clip,
 * scale and abs_deviation pass a small function to each_column, which does the walking;
 * spread_bounds and quartile_fences compute lo and hi arrays in the form clip takes.
 */
#include "native/factor_block.h"

#include <cmath>

namespace orbisk {
namespace factor {

namespace {
template <typename F>
void each_column(const Block& in, double* out, F&& f) {
  for (std::size_t c = 0; c < in.cols; ++c) {
    const char* col = in.data + c * in.col_stride;
    double* dst = out + c * in.rows;
    // Adjacent values are read through a plain double pointer; any other stride is stepped in
    // bytes.
    if (in.row_stride == static_cast<std::ptrdiff_t>(sizeof(double))) {
      const double* src = reinterpret_cast<const double*>(col);
      for (std::size_t r = 0; r < in.rows; ++r) dst[r] = f(c, src[r]);
    } else {
      for (std::size_t r = 0; r < in.rows; ++r) dst[r] = f(c, *reinterpret_cast<const double*>(col + r * in.row_stride));
    }
  }
}
}  // namespace

void clip(const Block& in, const double* lo, const double* hi, double* out) {
  each_column(in, out, [lo, hi](std::size_t c, double x) {
    // Where the bounds cross, hi wins: x = 5 with lo = 6 and hi = 4 gives 4.
    double y = x <= lo[c] ? lo[c] : x;
    return x >= hi[c] ? hi[c] : y;
  });
}

void scale(const Block& in, const double* sub, const double* div, double* out) {
  each_column(in, out, [sub, div](std::size_t c, double x) { return (x - sub[c]) / div[c]; });
}

void abs_deviation(const Block& in, const double* centre, double* out) {
  each_column(in, out, [centre](std::size_t c, double x) { return std::fabs(x - centre[c]); });
}

void spread_bounds(const double* centre, const double* spread, double factor, std::size_t cols, double* lo,
                   double* hi) {
  for (std::size_t c = 0; c < cols; ++c) {
    double width = factor * spread[c];
    lo[c] = centre[c] - width;
    hi[c] = centre[c] + width;
  }
}

void quartile_fences(const double* q1, const double* median, const double* q3, std::size_t cols, double* lo,
                     double* hi) {
  for (std::size_t c = 0; c < cols; ++c) {
    // Each side uses its own half-spread: quartiles 2, 3, 5 give fences 0.5 and 8.
    lo[c] = q1[c] - 1.5 * (median[c] - q1[c]);
    hi[c] = q3[c] + 1.5 * (q3[c] - median[c]);
  }
}

}  // namespace factor
}  // namespace orbisk
