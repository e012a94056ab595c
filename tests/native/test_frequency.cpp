/*
 * Runs a table of strings through parse_frequency, which takes the last character as the letter,
 * even when it spans several bytes, and the text before it as the count. The count keeps its
 * spelling; a step exists only if it is all ASCII digits and fits a long long.
 */
#include <gtest/gtest.h>

#include <string>

#include "native/frequency.h"

using namespace orbisk;

TEST(Frequency, LetterCountAndStep) {
  struct Case {
    std::string text, letter, count;
    bool has_step;
    long long step;
    char type;
  };
  const Case cases[] = {
      {"1d", "d", "1", true, 1, 'd'},
      {"5m", "m", "5", true, 5, 'm'},
      {"120m", "m", "120", true, 120, 'm'},
      {"0005m", "m", "0005", true, 5, 'm'},
      {"0m", "m", "0", true, 0, 'm'},
      {"tick", "k", "tic", false, 0, 'k'},
      {"1w", "w", "1", true, 1, 0},
      {"m", "m", "", false, 0, 'm'},
      {"", "", "", false, 0, 0},
      {" 5m", "m", " 5", false, 0, 'm'},
      {"+5m", "m", "+5", false, 0, 'm'},
      {"5M", "M", "5", true, 5, 0},
      {"999999999999999999m", "m", "999999999999999999", true, 999999999999999999LL, 'm'},
      {"9999999999999999999m", "m", "9999999999999999999", false, 0, 'm'},
      {"5\xe5\x88\x86", "\xe5\x88\x86", "5", true, 5, 0},          // a letter of three bytes
      {"\xd9\xa5m", "m", "\xd9\xa5", false, 0, 'm'},               // a digit outside ASCII
  };
  for (const Case& c : cases) {
    const Frequency f = parse_frequency(c.text);
    EXPECT_EQ(f.letter, c.letter) << c.text;
    EXPECT_EQ(f.count, c.count) << c.text;
    EXPECT_EQ(f.step.has_value(), c.has_step) << c.text;
    // A failed EXPECT does not stop the test, so the step is checked again before it is
    // dereferenced.
    if (c.has_step && f.step) {
      EXPECT_EQ(*f.step, c.step) << c.text;
    }
    EXPECT_EQ(f.date_type(), c.type) << c.text;
  }
}
