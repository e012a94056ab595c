/*
 * Implements arithmetic, comparison and rounding for a value that is either an int64 or a double.
 * Each operator tests the kinds of its operands first: two ints take a checked integer path, and a
 * float on either side moves the arithmetic to double. Comparisons across kinds go through
 * compare_exact instead, because converting a large int64 to double could round it. Integer
 * results out of range throw rather than wrap.
 */
#include "native/number.h"

#include <cmath>

namespace orbisk {
namespace {

[[noreturn]] void int_overflow() { throw std::overflow_error("integer result out of range"); }

// -1, 0 or 1 as `i` is below, at or above `d` (not NaN), by their exact values
// as the interpreter compares an int with a float: no rounding of either.
int compare_exact(std::int64_t i, double d) {
  if (d >= 9223372036854775808.0) return -1;  // 2^63 and above: past every int64
  // -2^63 itself passes, since int64 can hold it. Both range checks must come before the cast
  // below, which is undefined for values outside int64.
  if (d < -9223372036854775808.0) return 1;
  const double whole = std::trunc(d);
  const auto w = static_cast<std::int64_t>(whole);
  if (i != w) return i < w ? -1 : 1;
  const double fraction = d - whole;  // exact
  // The whole parts are equal here, so the fraction decides: 3 against 3.5 leaves 0.5 and gives
  // -1, -3 against -3.5 leaves -0.5 and gives 1.
  return fraction > 0 ? -1 : fraction < 0 ? 1 : 0;
}

}  // namespace

bool Number::is_nan() const { return !is_int_ && std::isnan(f_); }

bool Number::is_finite() const { return is_int_ || std::isfinite(f_); }

Number operator+(Number a, Number b) {
  if (a.is_int() && b.is_int()) {
    std::int64_t r;
    if (__builtin_add_overflow(a.int_value(), b.int_value(), &r)) int_overflow();
    return Number::of_int(r);
  }
  return Number::of_float(a.as_double() + b.as_double());
}

Number operator-(Number a, Number b) {
  if (a.is_int() && b.is_int()) {
    std::int64_t r;
    if (__builtin_sub_overflow(a.int_value(), b.int_value(), &r)) int_overflow();
    return Number::of_int(r);
  }
  return Number::of_float(a.as_double() - b.as_double());
}

Number operator*(Number a, Number b) {
  if (a.is_int() && b.is_int()) {
    std::int64_t r;
    if (__builtin_mul_overflow(a.int_value(), b.int_value(), &r)) int_overflow();
    return Number::of_int(r);
  }
  return Number::of_float(a.as_double() * b.as_double());
}

Number operator/(Number a, Number b) {
  // Compares by value, so -0.0 counts as zero as well.
  if (b.is_int() ? b.int_value() == 0 : b.as_double() == 0.0) {
    throw DivisionByZero(!(a.is_int() && b.is_int()));
  }
  return Number::of_float(a.as_double() / b.as_double());
}

Number abs(Number a) {
  if (a.is_int()) {
    // The magnitude of INT64_MIN is 2^63, one more than int64 can hold, so negating it would
    // overflow.
    if (a.int_value() == INT64_MIN) int_overflow();
    return Number::of_int(a.int_value() < 0 ? -a.int_value() : a.int_value());
  }
  return Number::of_float(std::fabs(a.as_double()));
}

bool operator==(Number a, Number b) {
  if (a.is_int() && b.is_int()) return a.int_value() == b.int_value();
  if (!a.is_int() && !b.is_int()) return a.as_double() == b.as_double();
  const Number& i = a.is_int() ? a : b;
  const Number& f = a.is_int() ? b : a;
  // NaN has to be ruled out first: it would slip past both range checks in compare_exact and reach
  // the cast.
  return !f.is_nan() && compare_exact(i.int_value(), f.as_double()) == 0;
}

bool operator>(Number a, Number b) {
  if (a.is_int() && b.is_int()) return a.int_value() > b.int_value();
  if (!a.is_int() && !b.is_int()) return a.as_double() > b.as_double();
  if (a.is_int()) return !b.is_nan() && compare_exact(a.int_value(), b.as_double()) > 0;
  // The int is the right operand here, so the test is mirrored: a > b holds when b compares below
  // a.
  return !a.is_nan() && compare_exact(b.int_value(), a.as_double()) < 0;
}

Number round_half_even(Number a) {
  if (a.is_int()) return a;
  double v = a.as_double();
  if (std::isnan(v)) throw NotANumber();
  if (std::isinf(v)) throw std::overflow_error("cannot convert float infinity to integer");
  // Ties to even, whatever the process's rounding mode.
  double r = std::round(v);
  // std::round sends ties away from zero, so 12.5 became 13. Halving first gives round(6.25) = 6,
  // doubled to 12.
  if (std::fabs(v - std::trunc(v)) == 0.5) r = 2.0 * std::round(v / 2.0);
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) {
    int_overflow();
  }
  return Number::of_int(static_cast<std::int64_t>(r));
}

}  // namespace orbisk
