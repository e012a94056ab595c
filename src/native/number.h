// A number that is either an integer or a float and combines like the
// interpreter's int and float: int op int stays int, anything with a float is a
// float, true division always gives a float.  Position fields start as the
// integer 0 and only become floats when a fractional operand or a division
// makes them so; keeping that distinction in C++ keeps counts printing as counts.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace orbisk {

// A division whose divisor is zero, with the interpreter's text: "division by
// zero" for two integers, "float division by zero" when a float is involved.
class DivisionByZero : public std::domain_error {
 public:
  explicit DivisionByZero(bool of_floats = false)
      : std::domain_error(of_floats ? "float division by zero" : "division by zero") {}
};

// A float that has no integer value (NaN) when one is asked for.
class NotANumber : public std::domain_error {
 public:
  NotANumber() : std::domain_error("cannot convert float NaN to integer") {}
};

class Number {
 public:
  constexpr Number() = default;
  static constexpr Number of_int(std::int64_t v) { return Number(true, v, 0.0); }
  static constexpr Number of_float(double v) { return Number(false, 0, v); }

  bool is_int() const { return is_int_; }
  std::int64_t int_value() const { return i_; }  // only when is_int()
  double as_double() const { return is_int_ ? static_cast<double>(i_) : f_; }
  bool is_nan() const;
  bool is_finite() const;  // false for NaN and either infinity

 private:
  constexpr Number(bool is_int, std::int64_t i, double f) : is_int_(is_int), i_(i), f_(f) {}
  bool is_int_ = true;
  std::int64_t i_ = 0;
  double f_ = 0.0;
};

// Integer results that leave the 64-bit range throw std::overflow_error.
Number operator+(Number a, Number b);
Number operator-(Number a, Number b);
Number operator*(Number a, Number b);
// True division: always a float; a zero divisor throws DivisionByZero.
Number operator/(Number a, Number b);
Number abs(Number a);
// Equality and order by value across kinds (1 == 1.0), exactly as the
// interpreter compares them (2**53 + 1 != 2.0**53); NaN is unequal to all.
bool operator==(Number a, Number b);
inline bool operator!=(Number a, Number b) { return !(a == b); }
bool operator>(Number a, Number b);
// The nearest integer, a tie going to the even one (12.5 -> 12, 37.5 -> 38).
// NaN throws NotANumber; an infinity or a value out of range std::overflow_error.
Number round_half_even(Number a);

}  // namespace orbisk
