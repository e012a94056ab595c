#include <gtest/gtest.h>

#include <string>

#include "native/payload_codec.h"

using orbisk::mac_text;
using orbisk::pkcs5_kept_length;
using orbisk::pkcs5_pad;

TEST(Pkcs5Pad, PadsOneToEightBytesOfTheirCount) {
  EXPECT_EQ(pkcs5_pad("", 8), std::string(8, '\x08'));
  EXPECT_EQ(pkcs5_pad("abcdefg", 8), "abcdefg\x01");
  EXPECT_EQ(pkcs5_pad("abc", 8), std::string("abc") + std::string(5, '\x05'));
  EXPECT_EQ(pkcs5_pad("abcdefgh", 8), std::string("abcdefgh") + std::string(8, '\x08'));
  for (std::size_t n = 0; n < 40; ++n) {
    std::string padded = pkcs5_pad(std::string(n, 'x'), 8);
    EXPECT_EQ(padded.size() % 8, 0u);
    EXPECT_EQ(pkcs5_kept_length(padded), n);
  }
}

TEST(Pkcs5Kept, TrustsTheLastByteOnly) {
  EXPECT_EQ(pkcs5_kept_length(std::string("abcdefz\x02", 8)), 6u);   // pad bytes not compared
  EXPECT_EQ(pkcs5_kept_length(std::string("abcdefg\x00", 8)), 0u);
  EXPECT_EQ(pkcs5_kept_length(std::string("abcdefg\x09", 8)), 0u);
  EXPECT_EQ(pkcs5_kept_length(std::string("abcdefg\xff", 8)), 0u);
  EXPECT_EQ(pkcs5_kept_length(std::string("abcdefg\x08", 8)), 0u);
  EXPECT_EQ(pkcs5_kept_length(std::string("\x01", 1)), 0u);
}

TEST(MacText, SixBytesMostSignificantFirst) {
  EXPECT_EQ(mac_text(0x0123456789ABull), "01:23:45:67:89:ab");
  EXPECT_EQ(mac_text(1), "00:00:00:00:00:01");
  EXPECT_EQ(mac_text(0xFFFFFFFFFFFFull), "ff:ff:ff:ff:ff:ff");
  EXPECT_EQ(mac_text(0xAB0000000000001ull), "00:00:00:00:00:01");   // bits above 48 are not read
  EXPECT_EQ(mac_text(0x0A0B0C0D0E0Full).size(), 17u);
}
