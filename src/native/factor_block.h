// Column-wise clipping and scaling of a block of factor values (rows x columns
// of doubles, read through any strides), written column by column into a new
// block.  The per-column bounds, centres and divisors come from the caller.
#pragma once

#include <cstddef>

namespace orbisk {
namespace factor {

// A read-only view of rows x cols doubles; strides are in bytes.
struct Block {
  const char* data = nullptr;
  std::size_t rows = 0, cols = 0;
  std::ptrdiff_t row_stride = 0, col_stride = 0;
  double at(std::size_t r, std::size_t c) const {
    return *reinterpret_cast<const double*>(data + r * row_stride + c * col_stride);
  }
};

// out[c * rows + r] = the value clipped to [lo[c], hi[c]]: at or below lo -> lo,
// then at or above hi -> hi, both tests on the input value.  A missing value or
// a missing bound fails its test, so the value stays.
void clip(const Block& in, const double* lo, const double* hi, double* out);

// out[c * rows + r] = (x - sub[c]) / div[c], IEEE division (a zero divisor
// gives NaN or an infinity, never a fault).
void scale(const Block& in, const double* sub, const double* div, double* out);

// out[c * rows + r] = |x - centre[c]|.
void abs_deviation(const Block& in, const double* centre, double* out);

// Bounds centre -/+ factor * spread, per column (the product taken first).
void spread_bounds(const double* centre, const double* spread, double factor, std::size_t cols, double* lo,
                   double* hi);

// Quartile fences: q1 - 1.5 * (median - q1) and q3 + 1.5 * (q3 - median).
void quartile_fences(const double* q1, const double* median, const double* q3, std::size_t cols, double* lo,
                     double* hi);

}  // namespace factor
}  // namespace orbisk
