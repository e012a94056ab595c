/*
 * Tests the conversions of single quote values: packed minute codes, decimal times, eight-digit
 * dates and plain floats. Each conversion has to agree with what the Python interpreter would
 * compute, or decline by returning no value so that the interpreter can read the text itself.
 * Tables with known results cover the edges. Comparisons between text and number routes, and
 * against strtod, cover wider ranges.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "native/quote_values.h"

using orbisk::CodeField;
using orbisk::QuoteMinute;

namespace {

// Python's bin(v)[2:] of a non-negative value.
std::string binary(std::uint64_t v) {
  // Digits are taken from the low end and put in front. The loop body runs before the test, so 0
  // gives "0" and not an empty text.
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  } while (v);
  return out;
}

}  // namespace

// Expected codes and digit texts as "0000" + "{:08b}{:04b}{:05b}{:05b}{:06b}" and
// int(text, 2) give them.
TEST(PackedMinute, EncodesLikeTheBinaryFormat) {
  // The digits are four zeros, then year less 1900, month, day, hour and minute in 8, 4, 5, 5 and
  // 6 places. For the first case 119, 8, 21, 14 and 30 give (119 << 20) + (8 << 16) + (21 << 11) +
  // (14 << 6) + 30 = 125348766.
  struct Case {
    QuoteMinute t;
    const char* digits;
    std::optional<std::uint64_t> code;
  } cases[] = {
      {{2019, 8, 21, 14, 30}, "00000111011110001010101110011110", 125348766},
      {{2019, 8, 21, 9, 30}, "00000111011110001010101001011110", 125348446},
      {{1900, 1, 1, 0, 0}, "00000000000000010000100000000000", 67584},
      {{2155, 12, 31, 23, 59}, "00001111111111001111110111111011", 268238331},
      // Past 2155 the year takes a ninth digit and the code passes 2^28.
      {{2156, 1, 1, 0, 0}, "000010000000000010000100000000000", 268503040},
      {{2262, 4, 11, 23, 47}, "000010110101001000101110111101111", 379870703},
      // Before 1900 the sign stands inside the year's width: no number.
      {{1899, 12, 31, 23, 59}, "0000-000000111001111110111111011", std::nullopt},
      {{1677, 9, 22, 0, 0}, "0000-1101111110011011000000000000", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orbisk::packed_minute_digits(c.t), c.digits);
    EXPECT_EQ(orbisk::packed_minute_code(c.t), c.code) << c.digits;
    // A minus sign inside the digits leaves no number to compare, so those rows stop at the
    // digits.
    if (c.code) {
      EXPECT_EQ(std::stoull(c.digits, nullptr, 2), *c.code);
    }
  }
}

TEST(PackedMinute, DecodesCodesOfAnySize) {
  struct Case {
    std::uint64_t code;
    QuoteMinute t;
  } cases[] = {
      {125348766, {2019, 8, 21, 14, 30}},
      {125348446, {2019, 8, 21, 9, 30}},
      {0, {1900, 0, 0, 0, 0}},
      // Longer than 28 digits: the fields are cut from the left, the rest unread.
      {(std::uint64_t(1) << 28) + 125348766, {1900 + 187, 12, 10, 23, 15}},
      {(std::uint64_t(1) << 40) + 12345, {1900 + 128, 0, 0, 0, 1}},
      {UINT64_MAX >> 1, {1900 + 255, 15, 31, 31, 63}},
  };
  for (const Case& c : cases) {
    // Decoding checks no calendar: code 0 yields month 0 and day 0. For 2^28 + 125348766, which
    // has 29 digits, the first eight are 10111011, so the year offset is 187.
    EXPECT_EQ(orbisk::packed_code_minute(c.code), c.t) << c.code;
    EXPECT_EQ(orbisk::packed_time_text(c.t), std::to_string(c.t.year) + "-" + std::to_string(c.t.month) + "-" +
                                                 std::to_string(c.t.day) + " " + std::to_string(c.t.hour) + ":" +
                                                 std::to_string(c.t.minute));
  }
  // Month, day and hour are written without leading zeros.
  EXPECT_EQ(orbisk::packed_time_text({2019, 8, 21, 9, 30}), "2019-8-21 9:30");
}

TEST(PackedMinute, FieldsOfDigitsAgreeWithFieldsOfTheNumber) {
  std::vector<std::uint64_t> codes = {0, 1, 67584, 125348766, 268238331, (1u << 28) - 1, 1u << 28, 0xFFFFFFFFu};
  // Setting bits 28, 33 and so on up to 63 gives codes of 29 to 64 digits, where cutting from the
  // left matters.
  for (int shift = 28; shift < 64; shift += 5) codes.push_back((std::uint64_t(1) << shift) | 0x5A5A5A5);
  for (std::uint64_t code : codes) {
    std::array<CodeField, 5> fields = orbisk::packed_code_fields(binary(code));
    QuoteMinute t = orbisk::packed_code_minute(code);
    // The decoded minute has the year base added while the digit field does not, so it is taken
    // off before comparing.
    std::int64_t expected[5] = {t.year - orbisk::kPackedYearBase, t.month, t.day, t.hour, t.minute};
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(fields[i].value) << code;
      EXPECT_EQ(*fields[i].value, expected[i]) << code << " field " << i;
    }
  }
}

// bin() of a negative code writes "-0b...": after its first two characters the
// text starts with "b", and int(text, 2) refuses the field that holds it.
TEST(PackedMinute, FieldsOfNegativeCodesLeaveTheirTextToTheInterpreter) {
  std::array<CodeField, 5> f = orbisk::packed_code_fields("b101");
  // The text is filled with zeros on the left to 28 places, so b101 lands in the six-place minute
  // field and the four fields before it read as 0.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f[i].value, 0);
  EXPECT_FALSE(f[4].value);
  EXPECT_EQ(f[4].text, "00b101");

  f = orbisk::packed_code_fields("b1000000000000000000000000000");
  // Here the b falls among the eight places of the year, and the fields after it still read on
  // their own.
  EXPECT_FALSE(f[0].value);
  EXPECT_EQ(f[0].text, "b1000000");
  EXPECT_EQ(f[4].value, 0);

  // A "0b" prefix is one that int(text, 2) reads.
  f = orbisk::packed_code_fields("0b10000000000000000000000000");
  EXPECT_EQ(f[0].text, "0b100000");
  // 0b100000 is binary 32. With one more zero in front, as in the next case, the prefix is no
  // longer at the start and the field has no value.
  EXPECT_EQ(f[0].value, 32);
  f = orbisk::packed_code_fields("00b1000000000000000000000000");
  EXPECT_EQ(f[0].text, "00b10000");
  EXPECT_FALSE(f[0].value);
}

TEST(DecimalTime, CutsTheTextByCharactersFromItsEnd) {
  // The last eight characters split into month-day and hour-minute, and what stands before them is
  // the year less 1990: 29 gives 2019, 9 gives 1999 and -29 gives 1961. Counting is by characters,
  // so a three-byte one takes a single place.
  struct Case {
    const char* text;
    std::optional<std::int64_t> year;
    const char *year_text, *mmdd, *hhmm;
  } cases[] = {
      {"2908211430", 2019, "29", "0821", "1430"},
      {"908211430", 1999, "9", "0821", "1430"},
      {"-2908211430", 1961, "-29", "0821", "1430"},
      {"+2908211430", 2019, "+29", "0821", "1430"},
      {"0002908211430", 2019, "00029", "0821", "1430"},
      {"12345678", std::nullopt, "", "1234", "5678"},  // no year: int("") fails
      {"-12345678", std::nullopt, "-", "1234", "5678"},
      {"", std::nullopt, "", "", ""},
      {"\xE4\xB8\xAD\xE6\x96\x87" "08211430", std::nullopt, "\xE4\xB8\xAD\xE6\x96\x87", "0821", "1430"},
      {"29082114\xE4\xB8\xAD", 1992, "2", "9082", "114\xE4\xB8\xAD"},
      {" 2908211430", std::nullopt, " 29", "0821", "1430"},  // int() strips blanks: its own reading
      {"2_908211430", std::nullopt, "2_9", "0821", "1430"},
      {"1000000000000000000008211430", std::nullopt, "10000000000000000000", "0821", "1430"},
  };
  for (const Case& c : cases) {
    orbisk::DecimalTimeParts p = orbisk::decimal_time_parts(c.text);
    // A year that cannot be read plainly, or is too large for an int64, has no value, but its text
    // is still handed over.
    EXPECT_EQ(p.year.value, c.year) << c.text;
    EXPECT_EQ(p.year.text, c.year_text) << c.text;
    EXPECT_EQ(p.mmdd, c.mmdd) << c.text;
    EXPECT_EQ(p.hhmm, c.hhmm) << c.text;
  }
  EXPECT_EQ(orbisk::decimal_time_text(2019, "0821", "1430"), "20190821 1430");
}

TEST(TypedTimes, SecondsOfEachFormAndWhatTheyDecline) {
  // The first constant is midnight UTC in epoch seconds, the second the 52200 seconds up to 14:30.
  constexpr std::int64_t k20190821 = 1566345600, k1430 = 14 * 3600 + 30 * 60;
  EXPECT_EQ(orbisk::ymd8_seconds("20190821"), k20190821);
  // The first day of 1900 is accepted and lies before the epoch, hence negative; the day before it
  // is declined.
  EXPECT_EQ(orbisk::ymd8_seconds("19000101"), -2208988800);
  // 2000 was a leap year and 1900 was not, so 29 February passes here and is declined for 1900
  // below.
  EXPECT_EQ(orbisk::ymd8_seconds("20000229"), 951782400);
  for (const char* bad : {"20190230", "19000229", "18991231", "22000101", "2019082", "201908210", "2019-821",
                          "+2019082", "", "20191301", "20190800"}) {
    EXPECT_FALSE(orbisk::ymd8_seconds(bad)) << bad;
  }
  EXPECT_EQ(orbisk::decimal_time_seconds(std::uint64_t(2908211430)), k20190821 + k1430);
  EXPECT_EQ(orbisk::decimal_time_seconds("2908211430"), k20190821 + k1430);
  EXPECT_EQ(orbisk::decimal_time_seconds("002908211430"), k20190821 + k1430);
  for (const char* bad : {"12345678", "2908211460", "2908212430", "2913211430", "29082114a0", "-2908211430", ""}) {
    // These include minute 60, hour 24 and month 13. A signed text is declined as well, though
    // decimal_time_parts does read its year.
    EXPECT_FALSE(orbisk::decimal_time_seconds(bad)) << bad;
  }
  EXPECT_EQ(orbisk::packed_time_seconds(125348766), k20190821 + k1430);
  EXPECT_FALSE(orbisk::packed_time_seconds(0));                         // month 0
  EXPECT_FALSE(orbisk::packed_time_seconds(std::uint64_t(1) << 28));    // past the 28 digits
  // Minute 60 fits the six bits of its field, so the clock range needs its own check.
  EXPECT_FALSE(orbisk::packed_time_seconds(125348766 - 30 + 60));       // minute 60
}

// A bar's date as a number reads as its decimal text does.
TEST(TypedTimes, Ymd8NumberReadsAsItsText) {
  EXPECT_EQ(orbisk::ymd8_seconds(std::uint64_t(20190821)), 1566345600);
  for (std::uint64_t v : {20190821ULL, 19000101ULL, 21991231ULL, 20000229ULL, 20190230ULL, 19000229ULL, 18991231ULL,
                          22000101ULL, 20191301ULL, 20190800ULL, 10000000ULL, 99999999ULL, 9999999ULL, 0ULL,
                          100000000ULL, 201908210ULL}) {
    // Two empty results compare equal, so number and text must agree in declining too, as with
    // seven or nine digits.
    EXPECT_EQ(orbisk::ymd8_seconds(v), orbisk::ymd8_seconds(std::to_string(v))) << v;
  }
}

TEST(PlainFloat, ReadsPlainDecimalsAndDeclinesTheRest) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {{"1.5", 1.5},   {"-2", -2.0},     {"+3.25", 3.25}, {"1e3", 1000.0},
               {"1E-2", 0.01}, {".5", 0.5},      {"5.", 5.0},     {"0.1", 0.1},
               {"-0", -0.0},   {"3551.20", 3551.2}, {"1e308", 1e308}};
  for (const Case& c : cases) {
    std::optional<double> v = orbisk::plain_float(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
    // Negative zero equals zero under ==, so its sign needs a separate look.
    EXPECT_EQ(std::signbit(*v), std::signbit(c.value)) << c.text;
  }
  // float() reads these too, its own way: they are left to it.
  for (const char* other : {"", "+", ".", "1e", "e5", "nan", "inf", " 1", "1 ", "1_0", "0x10", "1e400", "--1", "1.2.3",
                            "\xD9\xA1"}) {
    // Declining is no verdict on the text: float() accepts 1_0 or nan but rejects --1, and that
    // decision stays with it.
    EXPECT_FALSE(orbisk::plain_float(other)) << other;
  }
}

// Against the C library's correctly rounded reading, bit for bit, over short and
// long mantissas, fractions and exponents.
TEST(PlainFloat, EveryValueIsTheCorrectlyRoundedOne) {
  // The fixed seed repeats the same 200000 texts on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    if (rng() % 2) text += "-+"[rng() % 2];
    // Up to 21 digits on each side of the point go well past the 2^53 that a double holds exactly,
    // which is where rounding can go wrong.
    int int_digits = static_cast<int>(rng() % 22), frac_digits = static_cast<int>(rng() % 22);
    for (int d = 0; d < int_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    // A fraction needs its point; without one, half the texts still end in a bare point such as
    // "5.".
    if (frac_digits || rng() % 2) text += '.';
    for (int d = 0; d < frac_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    // With no digits on either side the text would not be a number, so one is added.
    if (int_digits + frac_digits == 0) text += '7';
    // Exponents from -30 to 30 keep the values far from overflow, so none may be declined.
    if (rng() % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    std::optional<double> v = orbisk::plain_float(text);
    ASSERT_TRUE(v) << text;
    double expected = std::strtod(text.c_str(), nullptr);
    // Comparing the bytes catches a difference in the last bit and also tells -0.0 from 0.0.
    ASSERT_EQ(std::memcmp(&*v, &expected, sizeof expected), 0) << text << " " << *v << " " << expected;
  }
}
