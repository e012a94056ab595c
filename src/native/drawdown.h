// The deepest and the longest drawdown of an asset curve, as row positions, with
// the positions NumPy's running maximum, argmax and unique give for the same
// values (zero and negative values included).
#pragma once

#include <cstddef>

namespace orbisk {
namespace drawdown {

struct Marks {
  std::size_t dd_start = 0;   // the high before the deepest trough
  std::size_t dd_end = 0;     // the deepest trough (the last row when there is none)
  std::size_t ddd_start = 0;  // first row of the longest run under one high
  std::size_t ddd_end = 0;    // its last row
};

// Position of the largest value, the first on ties; the first NaN when there is
// one (NumPy's argmax).  n >= 1.
std::size_t argmax(const double* v, std::size_t n);

// Deepest drawdown: the largest quotient running maximum / value (true
// division); a trough at row 0 means none, and the last row stands for it.  The
// high is the largest value before the trough.  Longest drawdown: the longest run
// of rows over which the running maximum keeps one value (equal by ==), the
// earliest on ties.  std::invalid_argument for an empty curve (as NumPy refuses an
// argmax of nothing); `xs` holds no NaN (the caller checks).
Marks analyse(const double* xs, std::size_t n);

}  // namespace drawdown
}  // namespace orbisk
