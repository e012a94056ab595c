// The text and number readers the others share, against the C library and the
// plain rules they claim: decimal digits (std::from_chars), parts split at a
// separator, characters counted from the end of UTF-8, UTF-8 written (iconv),
// GB2312 decoded (iconv), compact dates and window bounds (timegm), minute
// texts (gmtime_r), frequency texts, and numbers compared and rounded as the
// interpreter does it (exactly; nearbyint).
#include <iconv.h>

#include <cfenv>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "native/frequency.h"
#include "native/number.h"
#include "native/research_dates.h"
#include "native/text.h"

using namespace orbisk;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The code points' first bytes.
std::vector<std::size_t> char_starts(std::string_view utf8) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < utf8.size(); ++i)
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// `in` converted by the C library; false where it refuses a byte or ends early.
bool iconv_convert(const char* to, const char* from, std::string_view in, std::string& out) {
  struct Opened {  // opening a converter is slow: each is kept for the process
    std::map<std::pair<std::string, std::string>, iconv_t> cds;
    ~Opened() {
      for (auto& [names, cd] : cds)
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
  };
  static Opened opened;
  iconv_t& cd = opened.cds[{to, from}];
  if (!cd) cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string src(in);
  out.assign(4 * in.size() + 16, '\0');
  char* ip = src.data();
  char* op = out.data();
  std::size_t il = src.size(), ol = out.size();
  const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) && il == 0;
  out.resize(out.size() - ol);
  return ok;
}

// Seconds of a proleptic Gregorian date and time by timegm; none where it is no
// day of the calendar (timegm moves it to another).
std::optional<std::int64_t> civil(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const std::time_t t = ::timegm(&tm);
  if (tm.tm_mday != d || tm.tm_mon != mo - 1 || tm.tm_year != y - 1900) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

int two(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

void digits_and_parts(std::string_view text, char sep) {
  const std::optional<std::int64_t> ours = decimal_digits(text);
  std::int64_t theirs = 0;
  const bool plain = all_digits(text) && text.size() <= 18;
  if (plain) std::from_chars(text.data(), text.data() + text.size(), theirs);
  FUZZ_CHECK(ours.has_value() == plain);
  if (plain) FUZZ_CHECK(*ours == theirs);

  const std::vector<std::string> parts = split_all(text, sep);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    FUZZ_CHECK(parts[i].find(sep) == std::string::npos);
    joined += (i ? std::string(1, sep) : "") + parts[i];
  }
  FUZZ_CHECK(joined == text);
}

void utf8_counts(std::string_view text, std::size_t back, char32_t cp) {
  const std::vector<std::size_t> starts = char_starts(text);
  const std::size_t want = back == 0 ? text.size() : starts.size() < back ? 0 : starts[starts.size() - back];
  FUZZ_CHECK(offset_from_end(text, back) == want);
  if (!text.empty()) {
    const Frequency f = parse_frequency(text);
    FUZZ_CHECK(f.letter == text.substr(starts.empty() ? 0 : starts.back()));
    FUZZ_CHECK(f.count.size() + f.letter.size() == text.size());
    FUZZ_CHECK(f.step == decimal_digits(f.count));
  }
  if (cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
    std::string ours, theirs;
    append_utf8(ours, cp);
    const char32_t units[1] = {cp};
    FUZZ_CHECK(iconv_convert("UTF-8", "UTF-32LE", std::string_view(reinterpret_cast<const char*>(units), 4), theirs));
    FUZZ_CHECK(ours == theirs);
  }
}

void gb2312(std::string_view in) {
  std::string ours, theirs;
  const bool ok = gb2312_to_utf8(in, &ours);
  FUZZ_CHECK(ok == iconv_convert("UTF-8", "GB2312", in, theirs));
  if (ok) FUZZ_CHECK(ours == theirs);
}

void dates(std::string_view text) {
  const std::optional<CivilDate> date = compact_date(text);
  const bool eight = text.size() >= 8 && all_digits(text.substr(0, 8));
  const int y = eight ? two(text, 0) * 100 + two(text, 2) : 0;
  const std::optional<std::int64_t> day = eight && y >= 1 ? civil(y, two(text, 4), two(text, 6), 0, 0, 0) : std::nullopt;
  FUZZ_CHECK(date.has_value() == day.has_value());
  if (date) FUZZ_CHECK(date->year == y && date->month == two(text, 4) && date->day == two(text, 6));

  const std::optional<std::int64_t> bound = day_time_nanos(text);
  std::optional<std::int64_t> want;
  if (text.size() == 19 && all_digits(text.substr(0, 4)) && text[4] == '-' && all_digits(text.substr(5, 2)) &&
      text[7] == '-' && all_digits(text.substr(8, 2)) && text[10] == ' ' && all_digits(text.substr(11, 2)) &&
      text[13] == ':' && all_digits(text.substr(14, 2)) && text[16] == ':' && all_digits(text.substr(17, 2))) {
    const int year = two(text, 0) * 100 + two(text, 2), h = two(text, 11), mi = two(text, 14), s = two(text, 17);
    if (year >= 1678 && year <= 2261 && h <= 23 && mi <= 59 && s <= 59) {
      if (auto secs = civil(year, two(text, 5), two(text, 8), h, mi, s)) want = *secs * 1000000000LL;
    }
  }
  FUZZ_CHECK(bound == want);
}

void minute_of(std::int64_t ns) {
  const std::int64_t secs = ns / 1000000000 - (ns % 1000000000 < 0);
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  FUZZ_CHECK(::gmtime_r(&t, &tm) != nullptr);
  char want[40];
  std::strftime(want, sizeof want, "%Y%m%d %H:%M:00", &tm);
  FUZZ_CHECK(minute_text(ns) == want);
}

// An int and a double compared by their values, as the interpreter compares
// them: a long double holds both exactly.
int exact_order(std::int64_t i, double d) {
  const long double a = static_cast<long double>(i), b = d;
  return a < b ? -1 : a > b ? 1 : 0;
}

void numbers(std::int64_t i, std::int64_t j, double d) {
  const Number a = Number::of_int(i), b = Number::of_int(j), f = Number::of_float(d);
  FUZZ_CHECK((a == b) == (i == j) && (a > b) == (i > j));
  if (!std::isnan(d)) {
    FUZZ_CHECK((a == f) == (exact_order(i, d) == 0) && (f == a) == (exact_order(i, d) == 0));
    FUZZ_CHECK((a > f) == (exact_order(i, d) > 0) && (f > a) == (exact_order(i, d) < 0));
  } else {
    FUZZ_CHECK(!(a == f) && !(f == a) && !(a > f) && !(f > a) && !(f == f));
  }
  // int op int stays whole and exact, or is refused.
  __int128 exact[3] = {static_cast<__int128>(i) + j, static_cast<__int128>(i) - j, static_cast<__int128>(i) * j};
  for (int op = 0; op < 3; ++op) {
    const bool fits = exact[op] >= INT64_MIN && exact[op] <= INT64_MAX;
    try {
      const Number r = op == 0 ? a + b : op == 1 ? a - b : a * b;
      FUZZ_CHECK(fits && r.is_int() && r.int_value() == static_cast<std::int64_t>(exact[op]));
    } catch (const std::overflow_error&) {
      FUZZ_CHECK(!fits);
    }
  }
  // Rounding half to even: nearbyint in the default mode; NaN, infinities and
  // values past 64 bits refused.
  try {
    const Number r = round_half_even(f);
    const double want = std::nearbyint(d);
    FUZZ_CHECK(r.is_int() && static_cast<long double>(r.int_value()) == want);
  } catch (const NotANumber&) {
    FUZZ_CHECK(std::isnan(d));
  } catch (const std::overflow_error&) {
    FUZZ_CHECK(std::isinf(d) || std::fabs(std::nearbyint(d)) >= 9223372036854775808.0);
  }
  FUZZ_CHECK(round_half_even(a).int_value() == i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const char sep = static_cast<char>(in.byte());
  const std::size_t back = in.range(0, 12);
  const char32_t cp = static_cast<char32_t>(in.range(0, 0x110000));
  const auto i = static_cast<std::int64_t>(in.bits(8));
  auto j = static_cast<std::int64_t>(in.bits(8));
  std::uint64_t raw = in.bits(8);
  double d;
  std::memcpy(&d, &raw, 8);
  // Small and near-integral values too, where equality and rounding are decided.
  switch (in.range(0, 3)) {
    case 1: d = static_cast<double>(i) + static_cast<double>(static_cast<std::int8_t>(j)) / 4; break;
    case 2: d = static_cast<double>(static_cast<std::int32_t>(j)) / 2; j = static_cast<std::int32_t>(j); break;
    default: break;
  }
  const std::int64_t ns = static_cast<std::int64_t>(in.bits(8));
  const std::vector<unsigned char> bytes = fuzz::exact(in.rest());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  digits_and_parts(text, sep);
  utf8_counts(text, back, cp);
  gb2312(text);
  dates(text);
  minute_of(ns);
  numbers(i, j, d);
  return 0;
}
