/*
 * Fixes the behaviour of small text helpers: splitting, UTF-8 output, GB2312 decoding, light JSON
 * scans, line splitting, digit parsing and counting back from the end. They work on bytes, so many
 * cases target boundaries such as escaped quotes, lone lead bytes and multi-byte characters.
 * Several expectations follow Python's behaviour, including its quirks with empty parts and line
 * ends.
 */
#include <gtest/gtest.h>

#include "native/text.h"

using orbisk::split_all;
using Parts = std::vector<std::string>;

TEST(SplitAll, KeepsEveryPartLikePythonSplit) {
  EXPECT_EQ(split_all("data.path", '.'), (Parts{"data", "path"}));
  EXPECT_EQ(split_all("data", '.'), (Parts{"data"}));
  // Each separator adds a part, so n separators give n + 1 parts, empty ones included; even an
  // empty text yields one empty part.
  EXPECT_EQ(split_all("a..b", '.'), (Parts{"a", "", "b"}));
  EXPECT_EQ(split_all(".a.", '.'), (Parts{"", "a", ""}));
  EXPECT_EQ(split_all("", '.'), (Parts{""}));
}

using orbisk::append_utf8;
using orbisk::gb2312_to_utf8;
using orbisk::json_object_count;

TEST(AppendUtf8, EncodesEachLength) {
  std::string out;
  // The four code points need one, two, three and four bytes in turn. They share one string, so
  // each call must keep what is already there.
  for (char32_t cp : {U'A', U'\u00b7', U'\u4e2d', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC2\xB7\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

// Expected texts as the interpreter's gb2312 codec decodes the same bytes.
TEST(Gb2312, DecodesLikeTheCodec) {
  struct Case {
    const char* gb;
    const char* utf8;
  } cases[] = {
      {"", ""},
      {"plain <Value>1.5</Value>", "plain <Value>1.5</Value>"},
      {"\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},              // 中文
      {"\xA1\xA1", "\xE3\x80\x80"},                                  // ideographic space
      {"\xA1\xA4", "\xE3\x83\xBB"},                                  // U+30FB
      {"\xA1\xAA", "\xE2\x80\x95"},                                  // U+2015
      {"\xA3\xA1", "\xEF\xBC\x81"},                                  // fullwidth !
      {"\xF7\xFE", "\xE9\xBD\x84"},                                  // the last character, U+9F44
      {"a\xB0\xA1z", "a\xE5\x95\x8Az"},                              // 啊 between ASCII
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(gb2312_to_utf8(c.gb, &out)) << c.gb;
    EXPECT_EQ(out, c.utf8);
  }
}

TEST(Gb2312, RefusesWhatTheCodecRefuses) {
  // Explicit lengths pass the bytes exactly. The cases cover a lead byte with nothing after it,
  // lead or trail bytes outside 0xA1 to 0xFE, and finally two pairs inside that range to which no
  // character is assigned.
  for (std::string_view bad : {std::string_view("\xB0", 1), std::string_view("ab\xB0", 3),
                               std::string_view("\xB0\x41", 2), std::string_view("\x80\xA1", 2),
                               std::string_view("\xFF\xA1", 2), std::string_view("\xA1\xA0", 2),
                               std::string_view("\xA1\xFF", 2), std::string_view("\xAA\xA1", 2),
                               std::string_view("\xA8\xBF", 2)}) {
    std::string out;
    EXPECT_FALSE(gb2312_to_utf8(bad, &out)) << testing::PrintToString(std::string(bad));
  }
}

TEST(Gb2312, AssignsTheCodecsCharacterCount) {
  // GB2312 assigns 7445 characters; every one decodes to a single code point.
  int assigned = 0;
  // The 94 by 94 grid holds 8836 pairs, so 1391 of them must be refused.
  for (int lead = 0xA1; lead <= 0xFE; ++lead) {
    for (int trail = 0xA1; trail <= 0xFE; ++trail) {
      char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      std::string out;
      if (gb2312_to_utf8(std::string_view(pair, 2), &out)) {
        ++assigned;
        EXPECT_GE(out.size(), 2u);
      }
    }
  }
  EXPECT_EQ(assigned, 7445);
}

TEST(JsonObjectCount, CountsObjectsOutsideStrings) {
  EXPECT_EQ(json_object_count("", 10), 0u);
  EXPECT_EQ(json_object_count("[1, 2]", 10), 0u);
  EXPECT_EQ(json_object_count(R"({"a": [{"1": 2}, {"1": 3}]})", 10), 3u);
  // Braces inside strings do not count, and the escaped quote does not end its string, so the
  // outer object is the only one.
  EXPECT_EQ(json_object_count(R"({"a": "{{{", "b": "\"{"})", 10), 1u);
  // The doubled backslash is itself an escape, so the quote after it does close the key.
  EXPECT_EQ(json_object_count(R"({"a\\": "{"})", 10), 1u);
  // The result is then one more than the bound, not the total: 4 for eight braces and a bound of
  // 3.
  EXPECT_EQ(json_object_count("{{{{{{{{", 3), 4u);  // stops once past the bound
}

TEST(TextLines, EndAsATextModeReadEndsThem) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(orbisk::text_lines(""), V{});
  EXPECT_EQ(orbisk::text_lines("a\nb"), (V{"a\n", "b"}));
  EXPECT_EQ(orbisk::text_lines("a\r\nb\rc\n\n"), (V{"a\r\n", "b\r", "c\n", "\n"}));
  // A carriage return directly before a line feed belongs to it, so the first one ends an empty
  // line alone and the second forms a pair.
  EXPECT_EQ(orbisk::text_lines("\r\r\n"), (V{"\r", "\r\n"}));
}

TEST(JsonLineIsClosed, OneValueAsFarAsItsStructureGoes) {
  // Just brackets, strings and top-level commas are weighed, so an empty text and "{} {}" pass
  // although neither is one JSON value.
  for (std::string_view closed : {R"({"dt": "2020-01-02", "a": [1, {"b": ","}]})" "\n", "1", "\"a,]\"", "",
                                  R"({"k\"": "}"})", "[1, 2]\r\n", "{} {}"}) {
    EXPECT_TRUE(orbisk::json_line_is_closed(closed)) << closed;
  }
  // A comma outside brackets refuses the text, and so does closing what was never opened: "][" has
  // equal numbers of each but dips below zero first.
  for (std::string_view open : {"1, 2", R"({"dt": 1}, {"dt": 2})", R"({"x": [0)", "1]}", "][", "\"open",
                                R"("ends in \")", "{"}) {
    EXPECT_FALSE(orbisk::json_line_is_closed(open)) << open;
  }
}

TEST(DecimalDigits, ReadsUpTo18DigitsAndNothingElse) {
  using orbisk::decimal_digits;
  EXPECT_EQ(decimal_digits("0"), 0);
  EXPECT_EQ(decimal_digits("0042"), 42);
  // Any 18 digits stay below the signed 64-bit limit of about 9.22e18, so no overflow check is
  // needed up to there. Length decides, not value: nineteen characters are refused even when most
  // are leading zeros.
  EXPECT_EQ(decimal_digits("999999999999999999"), 999999999999999999);
  for (std::string_view refused : {"", "1000000000000000000", "0000000000000000001", "+5", "-5", " 5", "5 ",
                                   "1_000", "1.0", "\xD9\xA5"}) {  // the last: an Arabic-Indic five
    EXPECT_EQ(decimal_digits(refused), std::nullopt) << refused;
  }
}

TEST(OffsetFromEnd, CountsCodePointsNotBytes) {
  using orbisk::offset_from_end;
  // back counts characters and offset is the byte where the last back characters start. In "ab"
  // plus a four-byte character, two back begins at b, offset 1. When the text runs out first, or
  // holds no starting byte, the answer is 0.
  struct Case {
    std::string_view text;
    std::size_t back, offset;
  } cases[] = {
      {"", 1, 0},
      {"5m", 1, 1},
      {"5m", 2, 0},
      {"5m", 3, 0},                    // shorter than asked
      {"1\xE5\x88\x86", 1, 1},         // 1分: the letter is three bytes
      {"ab\xF0\x9F\x98\x80", 2, 1},    // a four-byte character last
      {"\x80\x80", 1, 0},              // continuation bytes only
      {"20240102", 4, 4},
      {"120240102", 8, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offset_from_end(c.text, c.back), c.offset)
        << testing::PrintToString(std::string(c.text)) << " " << c.back;
  }
}
