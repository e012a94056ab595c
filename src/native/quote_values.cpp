/*
 * Converts quote times between their decimal, eight-digit and packed binary forms, and reads plain
 * floating-point texts. The functions ending in _seconds split a value into calendar fields and
 * pass them to civil_seconds, which does the range checks for all three forms. The functions for
 * parts, fields and digits do not check the calendar and keep the pieces as written, so a caller
 * can still show an odd value. Input that a strict reading does not cover gives an empty optional.
 */
#include "native/quote_values.h"

#include <bit>
#include <charconv>

#include "native/civil_time.h"
#include "native/research_dates.h"
#include "native/text.h"

namespace orbisk {
namespace {

// The fields of the packed code with their widths, most significant first.
constexpr int kPackedWidths[5] = {8, 4, 5, 5, 6};
// The sum of the widths in kPackedWidths; the two must change together.
constexpr int kPackedDigits = 28;

// Digits only, leading zeros allowed, at most 18 significant digits.
std::optional<std::uint64_t> digits_value(std::string_view s) {
  // Zeros are stripped only up to the last character, which keeps "0" and
  // leaves any non-digit for decimal_digits to refuse.
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  std::optional<std::int64_t> v = decimal_digits(s);
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// Seconds since the epoch of a valid naive minute in years 1900..2199.
std::optional<std::int64_t> civil_seconds(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h,
                                          std::int64_t mi) {
  // The month is checked here because days_in_month is called with it just below.
  if (y < 1900 || y > 2199 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59) {
    return std::nullopt;
  }
  if (d > days_in_month(y, static_cast<int>(mo))) return std::nullopt;
  // For 1970-01-02 01:30 this is 1 * 86400 + 3600 + 30 * 60 = 91800.
  return days_from_civil(y, static_cast<int>(mo), static_cast<int>(d)) * 86400 + h * 3600 + mi * 60;
}

// int(text, 2) for the texts a code's digits give: binary digits, with or
// without a "0b" prefix; anything else is declined.
std::optional<std::int64_t> binary_value(std::string_view s) {
  // A bare "0b" keeps its prefix and is then declined at the 'b'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) s.remove_prefix(2);
  // At most 62 digits keep the shifts below within a positive 64-bit value.
  if (s.empty() || s.size() > 62) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c != '0' && c != '1') return std::nullopt;
    v = v << 1 | (c - '0');
  }
  return v;
}

// int(text) for plain decimal texts ([+-]digits) whose value stays well inside 64
// bits; anything else (blanks, underscores, other digits) is declined.
std::optional<std::int64_t> decimal_value(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::optional<std::uint64_t> v = digits_value(s);
  if (!v) return std::nullopt;
  auto value = static_cast<std::int64_t>(*v);
  return negative ? -value : value;
}

// Writes a value in binary, padded to the width but never cut to it. With width 5, 5 gives "00101"
// and -3 gives "-0011"; with width 8, 300 gives the nine digits "100101100".
void append_field_digits(std::string& out, std::int64_t value, int width) {
  // Negating as unsigned also works for the lowest 64-bit value, whose positive counterpart does
  // not fit the signed type.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits;
  // The body runs at least once, so zero gives the digit "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (magnitude & 1)));
    magnitude >>= 1;
  } while (magnitude);
  // Python's format: the sign counts towards the width, the zeros follow it.
  int room = width - (value < 0 ? 1 : 0);
  if (value < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < room) out.append(static_cast<std::size_t>(room) - digits.size(), '0');
  out += digits;
}

std::array<std::int64_t, 5> packed_fields_of(const QuoteMinute& t) {
  return {t.year - kPackedYearBase, t.month, t.day, t.hour, t.minute};
}

}  // namespace

std::string packed_time_text(const QuoteMinute& t) {
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
         std::to_string(t.hour) + ":" + std::to_string(t.minute);
}

std::string packed_minute_digits(const QuoteMinute& t) {
  std::string out = "0000";
  std::array<std::int64_t, 5> fields = packed_fields_of(t);
  for (int i = 0; i < 5; ++i) append_field_digits(out, fields[i], kPackedWidths[i]);
  return out;
}

// Joins the fields by shifting, first field highest. With a year 124 above the base, 15 March
// 09:30 gives 124 << 20 | 3 << 16 | 15 << 11 | 9 << 6 | 30 = 130251358. A negative field has no
// code.
std::optional<std::uint64_t> packed_minute_code(const QuoteMinute& t) {
  std::array<std::int64_t, 5> fields = packed_fields_of(t);
  std::uint64_t code = 0;
  for (int i = 0; i < 5; ++i) {
    if (fields[i] < 0) return std::nullopt;
    auto value = static_cast<std::uint64_t>(fields[i]);
    // A value too large for its field takes the bits it needs and pushes the earlier fields up,
    // just as packed_minute_digits lets its digits run longer.
    int bits = std::max(kPackedWidths[i], static_cast<int>(std::bit_width(value)));
    // The result must fit 64 bits, and a shift by 64 or more would be undefined.
    if (bits >= 64 || std::bit_width(code) + bits > 64) return std::nullopt;
    code = code << bits | value;
  }
  return code;
}

QuoteMinute packed_code_minute(std::uint64_t code) {
  // A code of more than 28 bits is read from its top digit, so its lowest bits are ignored: at 30
  // bits the last two play no part. The fields are not range-checked, and a month can come out as
  // 0 or 15.
  const int length = std::max(kPackedDigits, static_cast<int>(std::bit_width(code)));
  std::int64_t fields[5];
  int end = 0;
  for (int i = 0; i < 5; ++i) {
    end += kPackedWidths[i];
    fields[i] = static_cast<std::int64_t>(code >> (length - end) & ((std::uint64_t(1) << kPackedWidths[i]) - 1));
  }
  return {fields[0] + kPackedYearBase, fields[1], fields[2], fields[3], fields[4]};
}

std::array<CodeField, 5> packed_code_fields(std::string_view digits) {
  std::string padded;
  // Zeros go in front, so short texts line up at the minute: "101" gives the minute field
  // "000101", which is 5. Digits after the 28th are not read.
  if (digits.size() < kPackedDigits) padded.assign(kPackedDigits - digits.size(), '0');
  padded.append(digits);
  std::array<CodeField, 5> out;
  std::size_t begin = 0;
  for (int i = 0; i < 5; ++i) {
    std::string_view text = std::string_view(padded).substr(begin, static_cast<std::size_t>(kPackedWidths[i]));
    out[i] = {binary_value(text), std::string(text)};
    begin += static_cast<std::size_t>(kPackedWidths[i]);
  }
  return out;
}

DecimalTimeParts decimal_time_parts(std::string_view utf8) {
  // The text is cut from its end because the year part varies in length: "12403150930" gives
  // "124", "0315" and "0930".
  const std::size_t at8 = offset_from_end(utf8, 8), at4 = offset_from_end(utf8, 4);
  DecimalTimeParts parts;
  std::string_view year = utf8.substr(0, at8);
  std::optional<std::int64_t> value = decimal_value(year);
  // The value stays empty when the year part is no plain integer, while its text is kept in either
  // case.
  if (value) parts.year.value = *value + kDecimalYearBase;
  parts.year.text = std::string(year);
  parts.mmdd = utf8.substr(at8, at4 - at8);
  parts.hhmm = utf8.substr(at4);
  return parts;
}

std::string decimal_time_text(std::int64_t year, std::string_view mmdd, std::string_view hhmm) {
  std::string out = std::to_string(year);
  out += mmdd;
  out += ' ';
  out += hhmm;
  return out;
}

std::optional<std::int64_t> ymd8_seconds(std::string_view text) {
  // compact_date reads the first eight characters of a longer text.
  if (text.size() != 8) return std::nullopt;
  std::optional<CivilDate> date = compact_date(text);
  if (!date) return std::nullopt;
  return civil_seconds(date->year, date->month, date->day, 0, 0);
}

std::optional<std::int64_t> ymd8_seconds(std::uint64_t value) {
  if (value < 10000000ULL || value > 99999999ULL) return std::nullopt;  // not eight digits
  auto n = static_cast<std::int64_t>(value);
  // 20240315 splits into 2024, 3 and 15, and the time is midnight.
  return civil_seconds(n / 10000, n / 100 % 100, n % 100, 0, 0);
}

std::optional<std::int64_t> decimal_time_seconds(std::uint64_t value) {
  if (value < 100000000ULL) return std::nullopt;  // no year digits
  auto year = static_cast<std::int64_t>(value / 100000000ULL) + kDecimalYearBase;
  // For 12403150930 these are 315 and 930, which split into month 3, day 15 and 09:30; the leading
  // 124 is counted from the year base.
  auto mmdd = static_cast<std::int64_t>(value / 10000 % 10000), hhmm = static_cast<std::int64_t>(value % 10000);
  return civil_seconds(year, mmdd / 100, mmdd % 100, hhmm / 100, hhmm % 100);
}

std::optional<std::int64_t> decimal_time_seconds(std::string_view text) {
  std::optional<std::uint64_t> v = digits_value(text);
  if (!v) return std::nullopt;
  return decimal_time_seconds(*v);
}

std::optional<std::int64_t> packed_time_seconds(std::uint64_t code) {
  // packed_code_minute would read a longer code from its top and return a plausible but different
  // minute.
  if (code >= (std::uint64_t(1) << kPackedDigits)) return std::nullopt;
  QuoteMinute t = packed_code_minute(code);
  return civil_seconds(t.year, t.month, t.day, t.hour, t.minute);
}

// Reads a number in one pass, gathering its digits as an integer and its point and exponent as a
// power of ten. "12.50" becomes 1250 with scale -2, so 12.5. Numbers outside the exact range go to
// from_chars, which rounds correctly but costs more.
std::optional<double> plain_float(std::string_view s) {
  std::size_t i = 0, n = s.size();
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::size_t int_digits = 0, frac_digits = 0, significant = 0;
  std::uint64_t mantissa = 0;
  auto digit = [&](char c) {
    if (significant < 19) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      // Leading zeros leave the mantissa at 0 and are not counted. Nineteen digits stay below
      // 10^19, which fits 64 bits.
      if (mantissa) ++significant;
    } else {
      significant = 20;  // too many digits for the exact path
    }
  };
  while (i < n && s[i] >= '0' && s[i] <= '9') digit(s[i++]), ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') digit(s[i++]), ++frac_digits;
  }
  // "5." and ".5" pass, while ".", "-", "nan" and an empty text are declined.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long exponent = 0;
  bool exponent_ok = true;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      // Stops the exponent from overflowing; a longer one is left to from_chars.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
      else exponent_ok = false;
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;
  // A mantissa and a power of ten both exact in a double give the correctly
  // rounded value in one multiplication or division.
  constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const long scale = exponent - static_cast<long>(frac_digits);
  // 2^53 bounds the integers a double holds without gaps, and 10^22 is the largest power of ten it
  // holds exactly. "1e22" is computed here, "1e23" is not.
  if (significant <= 19 && mantissa <= (std::uint64_t(1) << 53) && exponent_ok && scale >= -22 && scale <= 22) {
    double v = static_cast<double>(mantissa);
    v = scale < 0 ? v / kPowers[-scale] : v * kPowers[scale];
    // Negating the double instead of the integer keeps the sign of "-0".
    return negative ? -v : v;
  }
  const char* first = s.data();
  // from_chars takes a leading '-' but not a '+'. At least one digit was seen, so the text is not
  // empty here.
  if (*first == '+') ++first;
  double out = 0.0;
  auto res = std::from_chars(first, s.data() + n, out);
  // A value out of range, such as "1e999", is declined too, and quote_xml_columns then leaves it
  // pending.
  if (res.ec != std::errc() || res.ptr != s.data() + n) return std::nullopt;
  return out;
}

}  // namespace orbisk
