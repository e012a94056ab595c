/*
 * Exercises the JSON reader for GBK bytes through the events it sends to a builder. read() runs
 * the reader on a text with a tiny pair table and a Trace builder, which joins the events into one
 * string, and a refused text becomes "FAIL". Most tests then compare that string with the expected
 * trace.
 */
#include <gtest/gtest.h>

#include <string>

#include "native/gbk_json.h"

using orbisk::GbkPairs;

namespace {

// Writes what the reader gives as a compact trace: strings as UTF-32 code points.
struct Trace {
  std::string out;
  static std::string text(const std::u32string& s) {
    std::string t;
    // Code points from 0x80 up appear in decimal between angle brackets, so 0x4E2D reads <20013>.
    for (char32_t c : s) t += c < 0x80 ? std::string(1, char(c)) : "<" + std::to_string(unsigned(c)) + ">";
    return t;
  }
  bool null() { return add("null"); }
  bool boolean(bool b) { return add(b ? "true" : "false"); }
  bool integer(std::string_view d) { return add("i:" + std::string(d)); }
  bool real(std::string_view d) { return add("r:" + std::string(d)); }
  bool nan() { return add("nan"); }
  bool infinity(bool negative) { return add(negative ? "-inf" : "inf"); }
  bool string(const std::u32string& s) { return add("s:" + text(s)); }
  bool begin_array() { return add("["); }
  bool end_array() { return add("]"); }
  bool begin_object() { return add("{"); }
  bool key(const std::u32string& s) { return add("k:" + text(s)); }
  bool end_object() { return add("}"); }
  // Returning true tells the reader to go on; false from a builder method stops it.
  bool add(const std::string& e) {
    out += out.empty() ? e : " " + e;
    return true;
  }
};

GbkPairs table() {
  // Indexed by lead byte times 256 plus trail byte. Entries left at 0 are unmapped, which is why
  // the pair 0x81 0x30 is refused below.
  GbkPairs t(65536, 0);
  t[0xD6D0] = 0x4E2D;  // 中
  t[0xCEC4] = 0x6587;  // 文
  t[0x955C] = 0x661E;  // a pair whose trail byte is the backslash
  return t;
}

// The trace of `text`, or "FAIL" when the reader gives up.
std::string read(const std::string& text) {
  static const GbkPairs gbk = table();
  Trace t;
  bool ok = orbisk::read_gbk_json(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), gbk, t);
  return ok ? t.out : "FAIL";
}

}  // namespace

TEST(GbkJson, ValuesAndNesting) {
  EXPECT_EQ(read(" {\"a\": [1, -2.5, true, false, null], \"b\" : {}}\r\n"),
            "{ k:a [ i:1 r:-2.5 true false null ] k:b { } }");
  EXPECT_EQ(read("[]"), "[ ]");
  EXPECT_EQ(read("[NaN, Infinity, -Infinity]"), "[ nan inf -inf ]");
  EXPECT_EQ(read("\"x\""), "s:x");
}

TEST(GbkJson, NumbersFollowTheJsonModulesGrammar) {
  // Numbers reach the builder as their source text, so "-0" keeps its sign and "1.5e-3" its
  // exponent form.
  struct Case {
    const char* text;
    const char* trace;
  } cases[] = {
      {"0", "i:0"},        {"-0", "i:-0"},         {"10", "i:10"},         {"1.5e-3", "r:1.5e-3"},
      {"2E+10", "r:2E+10"}, {"3e5", "r:3e5"},      {"1.", "FAIL"},         {"1e", "FAIL"},
      {"1e+", "FAIL"},     {"01", "FAIL"},         {"-", "FAIL"},          {".5", "FAIL"},
      {"+1", "FAIL"},      {"-Infinit", "FAIL"},   {"1 2", "FAIL"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.trace) << c.text;
}

TEST(GbkJson, StringsEscapesAndGbkPairs) {
  EXPECT_EQ(read("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""), "s:\"\\/\b\f\n\r\t");
  EXPECT_EQ(read("\"\\u4e2D\""), "s:<20013>");
  // An escaped surrogate pair is one character; a lone one stays itself.
  EXPECT_EQ(read("\"\\ud83d\\ude00\""), "s:<128512>");
  // 0x0041 is no low surrogate, so 0xD83D stands alone as 55357 and the A is still read as its own
  // character.
  EXPECT_EQ(read("\"\\ud83d\\u0041\""), "s:<55357>A");
  EXPECT_EQ(read("\"\\ude00\""), "s:<56832>");
  EXPECT_EQ(read("\"\xd6\xd0\xce\xc4\""), "s:<20013><25991>");
  // The trail byte 0x5C belongs to its pair, it starts no escape.
  EXPECT_EQ(read("\"\x95\\\""), "s:<26142>");
  struct Bad {
    const char* text;
  } bad[] = {{"\"\\x\""}, {"\"\\u12\""}, {"\"abc"}, {"\"a\tb\""}, {"\"\x81\x30\""}, {"\"\xd6\""}, {"\xd6\xd0"},
             {"\"\\ud83d\\uzzzz\""}};
  for (const auto& b : bad) EXPECT_EQ(read(b.text), "FAIL") << b.text;
}

TEST(GbkJson, MalformedContainersAndDepth) {
  for (const char* text : {"[1,]", "{\"a\":1,}", "{a:1}", "{\"a\" 1}", "[1 2]", "[", "{", "", " ", "nul", "[1]x"}) {
    EXPECT_EQ(read(text), "FAIL") << text;
  }
  // Nesting of exactly kMaxJsonDepth is accepted, and one more bracket around it is refused.
  std::string deep(orbisk::kMaxJsonDepth, '[');
  deep += std::string(orbisk::kMaxJsonDepth, ']');
  EXPECT_NE(read(deep), "FAIL");
  EXPECT_EQ(read("[" + deep + "]"), "FAIL");
}

TEST(GbkJson, BuilderCanGiveUp) {
  // integer() here hides the one in Trace rather than overriding it, as nothing is virtual. The
  // reader must therefore be given the object as a Refuse; through a Trace reference the refusal
  // would not be reached.
  struct Refuse : Trace {
    bool integer(std::string_view) { return false; }
  } refuse;
  static const GbkPairs gbk = table();
  std::string text = "[\"a\", 1]";
  EXPECT_FALSE(orbisk::read_gbk_json(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), gbk, refuse));
}
