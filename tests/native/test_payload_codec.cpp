/*
 * Tests the byte-level helpers around encoded payloads: block padding, the text form of a MAC
 * address, and the readers that learn a size or header length from the head of snappy, LZ4 and
 * gzip data. The size readers answer nullopt when the head is cut short or malformed, while the
 * gzip reader reports a status. Inputs are built byte by byte, with explicit lengths where a NUL
 * would end a literal early.
 */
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
  // Lengths 0 to 39 meet each remainder modulo 8 five times, and the kept length must undo the
  // padding.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string padded = pkcs5_pad(std::string(n, 'x'), 8);
    EXPECT_EQ(padded.size() % 8, 0u);
    EXPECT_EQ(pkcs5_kept_length(padded), n);
  }
}

TEST(Pkcs5Kept, TrustsTheLastByteOnly) {
  EXPECT_EQ(pkcs5_kept_length(std::string("abcdefz\x02", 8)), 6u);   // pad bytes not compared
  // A count of 0, or one above 8, is no valid padding and keeps nothing.
  EXPECT_EQ(pkcs5_kept_length(std::string("abcdefg\x00", 8)), 0u);
  EXPECT_EQ(pkcs5_kept_length(std::string("abcdefg\x09", 8)), 0u);
  EXPECT_EQ(pkcs5_kept_length(std::string("abcdefg\xff", 8)), 0u);
  // A count of 8 in an eight-byte text is valid, and also leaves 0.
  EXPECT_EQ(pkcs5_kept_length(std::string("abcdefg\x08", 8)), 0u);
  EXPECT_EQ(pkcs5_kept_length(std::string("\x01", 1)), 0u);
}

TEST(MacText, SixBytesMostSignificantFirst) {
  EXPECT_EQ(mac_text(0x0123456789ABull), "01:23:45:67:89:ab");
  EXPECT_EQ(mac_text(1), "00:00:00:00:00:01");
  EXPECT_EQ(mac_text(0xFFFFFFFFFFFFull), "ff:ff:ff:ff:ff:ff");
  EXPECT_EQ(mac_text(0xAB0000000000001ull), "00:00:00:00:00:01");   // bits above 48 are not read
  // Six two-digit pairs and five colons make 17 characters, as leading zeros stay.
  EXPECT_EQ(mac_text(0x0A0B0C0D0E0Full).size(), 17u);
}

using orbisk::GzipHeader;
using orbisk::lz4_declared_content_size;
using orbisk::read_gzip_header;
using orbisk::snappy_declared_length;

TEST(SnappyDeclaredLength, ReadsTheVarintHead) {
  EXPECT_EQ(snappy_declared_length(std::string("\x00", 1)), 0u);
  EXPECT_EQ(snappy_declared_length("\x05hello"), 5u);
  // Low seven bits come first: 0x7e + (1 << 7) is 254.
  EXPECT_EQ(snappy_declared_length("\xfe\x01"), 254u);
  EXPECT_EQ(snappy_declared_length("\xff\xff\xff\xff\x0f"), 0xFFFFFFFFu);    // 4 GiB less one, five bytes
  EXPECT_EQ(snappy_declared_length("\x80\x80\x80\x80\x04"), 1ull << 30);
  EXPECT_EQ(snappy_declared_length(""), std::nullopt);
  EXPECT_EQ(snappy_declared_length("\x80\x80"), std::nullopt);               // ends inside the varint
  // The fifth byte may supply four bits; 0x1f sets a fifth one, which is bit 32.
  EXPECT_EQ(snappy_declared_length("\xff\xff\xff\xff\x1f"), std::nullopt);   // 2^32 and above
  EXPECT_EQ(snappy_declared_length("\x80\x80\x80\x80\x80\x01"), std::nullopt);  // a sixth byte
}

TEST(Lz4DeclaredContentSize, ReadsTheFrameDescriptor) {
  // lz4.frame.compress(b"hello" * 100): FLG 0x68 (version 01, independent
  // blocks, content size), BD 0x40, size 500 little-endian, header checksum.
  const std::string frame("\x04\x22\x4d\x18\x68\x40\xf4\x01\x00\x00\x00\x00\x00\x00\x4d", 15);
  // The size fills bytes 6 to 13: 0xf4 + (0x01 << 8) is 500.
  EXPECT_EQ(lz4_declared_content_size(frame), 500u);
  std::string huge = frame;
  huge[6] = huge[7] = 0;
  // Byte 11 is the sixth size byte, so its unit is 2^40.
  huge[11] = 1;                                      // 2^40
  EXPECT_EQ(lz4_declared_content_size(huge), 1ull << 40);
  std::string unsized = frame;
  unsized[4] = 0x60;                                 // no content size
  EXPECT_EQ(lz4_declared_content_size(unsized), std::nullopt);
  std::string version2 = frame;
  // The top two bits of the flag byte hold the version, here binary 10.
  version2[4] = static_cast<char>(0xA8);
  EXPECT_EQ(lz4_declared_content_size(version2), std::nullopt);
  // Thirteen bytes hold seven of the eight size bytes.
  EXPECT_EQ(lz4_declared_content_size(frame.substr(0, 13)), std::nullopt);
  EXPECT_EQ(lz4_declared_content_size("not an lz4 frame"), std::nullopt);
  EXPECT_EQ(lz4_declared_content_size(std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8)), std::nullopt);  // skippable
}

TEST(GzipHeaderRead, FollowsTheFlags) {
  const std::string plain("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
  EXPECT_EQ(read_gzip_header(plain + "rest").status, GzipHeader::kComplete);
  EXPECT_EQ(read_gzip_header(plain + "rest").size, 10u);
  std::string named = plain;
  named[3] = 0x08 | 0x10 | 0x02;                      // name, comment, header CRC
  // Nine bytes of name, ten of comment and two of CRC follow the fixed ten, giving 31; the data
  // after them is not counted.
  named += std::string("file.txt\0a comment\0\xab\xcd", 21);
  EXPECT_EQ(read_gzip_header(named + "x").size, 31u);
  std::string extra = plain;
  extra[3] = 0x04;
  // A little-endian length of 3 precedes the extra bytes: 10 + 2 + 3 is 15.
  extra += std::string("\x03\x00xyz", 5);
  EXPECT_EQ(read_gzip_header(extra).size, 15u);
  EXPECT_EQ(read_gzip_header(extra.substr(0, 13)).status, GzipHeader::kTruncated);
  std::string crc_cut = plain;
  crc_cut[3] = 0x02;
  // One of two CRC bytes is a truncation, whereas an unterminated name below still counts as
  // complete.
  EXPECT_EQ(read_gzip_header(crc_cut + "\xab").status, GzipHeader::kTruncated);
  std::string name_to_end = plain;
  name_to_end[3] = 0x08;
  EXPECT_EQ(read_gzip_header(name_to_end + "no end").size, 16u);   // the name runs to the end
  EXPECT_EQ(read_gzip_header("").status, GzipHeader::kEnd);
  EXPECT_EQ(read_gzip_header("\x1f").status, GzipHeader::kNotGzip);
  EXPECT_EQ(read_gzip_header("not gzip at all").status, GzipHeader::kNotGzip);
  EXPECT_EQ(read_gzip_header(plain.substr(0, 9)).status, GzipHeader::kTruncated);
  std::string stored = plain;
  stored[2] = 0x07;
  EXPECT_EQ(read_gzip_header(stored).status, GzipHeader::kUnknownMethod);
}
