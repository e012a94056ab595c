// The values of the quote services' replies apart from the interpreter: the two
// time codes (the packed minute code and the decimal time form) and the typed
// readers of value texts.  Each reader answers only when it is sure of the
// result the interpreter's own reading gives; otherwise it declines and the
// caller takes that reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbisk {

// Years of the two time codes are offsets from these.
inline constexpr std::int64_t kPackedYearBase = 1900;
inline constexpr std::int64_t kDecimalYearBase = 1990;

// A minute as the codes carry it, field by field; nothing here checks that the
// fields make a date.
struct QuoteMinute {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
  bool operator==(const QuoteMinute&) const = default;
};

// "Y-M-D H:M" with each field in plain decimal, the text the packed code's
// minute is read back from.
std::string packed_time_text(const QuoteMinute& t);

// --- The packed minute code -------------------------------------------------
// Binary digits: "0000", then the year less 1900 in 8 digits, the month in 4, the
// day in 5, the hour in 5 and the minute in 6, each zero-padded to its width and
// longer when it needs more.  A negative field is written with its sign inside
// the width ("-0000001"), which leaves digits that read as no number.

std::string packed_minute_digits(const QuoteMinute& t);
// The number the digits read as: none when they hold a sign or pass 64 bits.
std::optional<std::uint64_t> packed_minute_code(const QuoteMinute& t);

// Back from a code: its binary digits (bin() of it after the first two
// characters, so "b101" for -5) padded with zeros on the left to 28 and cut at 8,
// 12, 17, 22 and 28; digits past the 28th are not read.  The year comes back with
// its base added.
QuoteMinute packed_code_minute(std::uint64_t code);

// A field cut from a code's text: its value, or the text itself when the typed
// reading declines it (the interpreter's int() then reads it or refuses it).
struct CodeField {
  std::optional<std::int64_t> value;
  std::string text;
};

// The five fields of a code given as its digits (year, month, day, hour, minute;
// the year without its base), each read as int(text, 2) would.
std::array<CodeField, 5> packed_code_fields(std::string_view digits);

// --- The decimal time form ----------------------------------------------------
// The text of a number whose last eight characters are MMDD and HHMM and whose
// leading part is the year less 1990; the text is cut by characters (UTF-8 code
// points) from its end.
struct DecimalTimeParts {
  CodeField year;  // the leading part; its value with the base added
  std::string_view mmdd, hhmm;
};
DecimalTimeParts decimal_time_parts(std::string_view utf8);
// "{year}{mmdd} {hhmm}", the text the minute is read back from.
std::string decimal_time_text(std::int64_t year, std::string_view mmdd, std::string_view hhmm);

// --- Typed readers of value texts ---------------------------------------------
// Seconds since the epoch (naive) of the minute each form names, when the text is
// in the form and the minute is a valid one of the years 1900..2199; none
// otherwise (the interpreter's reading decides those).

// YYYYMMDD, at midnight.
std::optional<std::int64_t> ymd8_seconds(std::string_view text);
std::optional<std::int64_t> ymd8_seconds(std::uint64_t value);
// The decimal time form, digits only.
std::optional<std::int64_t> decimal_time_seconds(std::string_view text);
std::optional<std::int64_t> decimal_time_seconds(std::uint64_t value);
// A packed code below 2^28.
std::optional<std::int64_t> packed_time_seconds(std::uint64_t code);

// A plain decimal number ([+-]digits[.digits][e[+-]digits]) as float() reads it;
// none for any other spelling.
std::optional<double> plain_float(std::string_view text);

}  // namespace orbisk
