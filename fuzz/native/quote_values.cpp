// The typed readers of the quote services' value texts and time codes, against
// the C library: numbers read with strtod/strtoll/strtoull, binary digit texts
// cut as Python slices bin(code), and minutes counted with timegm.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <ctime>
#include <string>

#include "fuzz_support.h"
#include "native/quote_values.h"

using namespace orbisk;

namespace {

bool only(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// Seconds of a valid minute of 1900..2199 by the C library, none for any other.
std::optional<std::int64_t> timegm_seconds(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h,
                                           std::int64_t mi) {
  if (y < 1900 || y > 2199 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(mo - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(h);
  tm.tm_min = static_cast<int>(mi);
  const std::time_t t = ::timegm(&tm);
  if (tm.tm_mday != d || tm.tm_mon != mo - 1) return std::nullopt;  // normalised: no such day
  return static_cast<std::int64_t>(t);
}

// float() of a plain decimal: what strtod reads of the whole text.
void plain_number(const std::string& text) {
  const std::optional<double> ours = plain_float(text);
  errno = 0;
  char* end = nullptr;
  const double theirs = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  const bool whole = !text.empty() && end == text.c_str() + text.size();
  if (ours) {
    FUZZ_CHECK(whole && std::memcmp(&*ours, &theirs, sizeof theirs) == 0);
  }
  // A plain spelling (digits, one point, an exponent) that strtod reads in range is never declined.
  const bool plain = !text.empty() && only(text, "0123456789+-.eE") && text.find_first_of("0123456789") < text.size() &&
                     (std::isdigit(static_cast<unsigned char>(text.back())) || text.back() == '.');
  if (plain && whole && errno != ERANGE) FUZZ_CHECK(ours.has_value());
}

// int(text, 2) of the fields cut from a code's digits.
void code_fields(std::string_view digits) {
  const std::array<CodeField, 5> ours = packed_code_fields(digits);
  std::string padded(digits.size() < 28 ? 28 - digits.size() : 0, '0');
  padded += digits;
  static constexpr std::size_t kCut[6] = {0, 8, 12, 17, 22, 28};
  for (int i = 0; i < 5; ++i) {
    const std::string text = padded.substr(kCut[i], kCut[i + 1] - kCut[i]);
    FUZZ_CHECK(ours[i].text == text);
    if (!ours[i].value) continue;
    std::string_view bits = text;
    if (bits.size() > 2 && bits[0] == '0' && (bits[1] == 'b' || bits[1] == 'B')) bits.remove_prefix(2);
    FUZZ_CHECK(!bits.empty() && only(bits, "01"));
    FUZZ_CHECK(*ours[i].value == static_cast<std::int64_t>(std::strtoull(std::string(bits).c_str(), nullptr, 2)));
  }
}

// The packed code: its digits read back in base 2, the minute cut from bin(code).
void packed(const QuoteMinute& t, std::uint64_t code) {
  const std::string digits = packed_minute_digits(t);
  const std::optional<std::uint64_t> ours = packed_minute_code(t);
  if (ours) {
    FUZZ_CHECK(digits.size() <= 64 && only(digits, "01"));
    FUZZ_CHECK(std::strtoull(digits.c_str(), nullptr, 2) == *ours);
  } else {
    FUZZ_CHECK(digits.find('-') != std::string::npos || digits.size() > 64);
  }
  std::string bits;
  for (std::uint64_t v = code; v; v >>= 1) bits.insert(bits.begin(), static_cast<char>('0' + (v & 1)));
  if (bits.size() < 28) bits.insert(0, 28 - bits.size(), '0');
  const QuoteMinute m = packed_code_minute(code);
  auto field = [&](std::size_t from, std::size_t n) {
    return static_cast<std::int64_t>(std::strtoull(bits.substr(from, n).c_str(), nullptr, 2));
  };
  FUZZ_CHECK(m.year == field(0, 8) + 1900 && m.month == field(8, 4) && m.day == field(12, 5) &&
             m.hour == field(17, 5) && m.minute == field(22, 6));
  const std::optional<std::int64_t> secs = packed_time_seconds(code);
  FUZZ_CHECK(secs == (code < (1u << 28) ? timegm_seconds(m.year, m.month, m.day, m.hour, m.minute) : std::nullopt));
}

// The decimal time form and YYYYMMDD, from digits and from their value.
void decimal_forms(const std::string& text) {
  const bool digits = !text.empty() && only(text, "0123456789");
  std::size_t significant = text.size();
  for (char c : text) {
    if (c != '0') break;
    --significant;
  }
  const std::optional<std::int64_t> ours = decimal_time_seconds(text);
  if (digits && significant <= 18) {
    const std::uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
    FUZZ_CHECK(ours == decimal_time_seconds(v));
    const std::optional<std::int64_t> want =
        v < 100000000ull ? std::nullopt
                         : timegm_seconds(static_cast<std::int64_t>(v / 100000000ull) + 1990, v / 1000000 % 100,
                                          v / 10000 % 100, v / 100 % 100, v % 100);
    FUZZ_CHECK(ours == want);
  } else {
    FUZZ_CHECK(!ours);
  }
  const std::optional<std::int64_t> ymd = ymd8_seconds(text);
  if (text.size() == 8 && digits) {
    const std::uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
    FUZZ_CHECK(ymd == (v >= 10000000 ? ymd8_seconds(v) : std::nullopt));
    FUZZ_CHECK(ymd == timegm_seconds(v / 10000, v / 100 % 100, v % 100, 0, 0) || v < 10000000);
  } else {
    FUZZ_CHECK(!ymd);
  }
}

// The decimal form cut by characters from the end: the year is what precedes
// the last eight, read as int() reads plain decimals.
void decimal_parts(std::string_view utf8) {
  std::vector<std::size_t> starts;  // of each code point
  for (std::size_t i = 0; i < utf8.size(); ++i)
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) starts.push_back(i);
  auto from_end = [&](std::size_t back) { return starts.size() < back ? 0 : starts[starts.size() - back]; };
  const std::size_t at8 = from_end(8), at4 = from_end(4);
  const DecimalTimeParts parts = decimal_time_parts(utf8);
  FUZZ_CHECK(parts.year.text == utf8.substr(0, at8) && parts.mmdd == utf8.substr(at8, at4 - at8) &&
             parts.hhmm == utf8.substr(at4));
  if (parts.year.value) {
    const std::string year = parts.year.text;
    FUZZ_CHECK(!year.empty() && only(year, "0123456789+-") && year.find_first_of("+-", 1) == std::string::npos);
    FUZZ_CHECK(*parts.year.value == std::strtoll(year.c_str(), nullptr, 10) + 1990);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  QuoteMinute t;
  t.year = static_cast<std::int64_t>(in.bits(8) % 4000) - 500;
  t.month = static_cast<std::int64_t>(in.range(0, 40)) - 4;
  t.day = static_cast<std::int64_t>(in.range(0, 70)) - 4;
  t.hour = static_cast<std::int64_t>(in.range(0, 70)) - 4;
  t.minute = static_cast<std::int64_t>(in.range(0, 140)) - 4;
  const std::uint64_t code = in.flag() ? in.bits(8) : in.bits(4) & ((1u << 28) - 1);
  packed(t, code);
  const std::string number(in.take(in.range(0, 40)));
  plain_number(number);
  const std::string digits(in.take(in.range(0, 40)));
  code_fields(digits);
  decimal_forms(digits);
  decimal_parts(in.rest());
  return 0;
}
