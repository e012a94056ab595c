#include <gtest/gtest.h>

#include <string>

#include "native/msgpack_cost.h"

using orbisk::msgpack_decoded_cost;

namespace {

constexpr std::uint64_t kNoLimit = ~0ull;

std::uint64_t cost(const std::string& data, std::uint64_t max_length = 1 << 20, std::uint64_t limit = kNoLimit) {
  return msgpack_decoded_cost(data, max_length, 1024, limit);
}

std::string array32(std::uint32_t n) {
  std::string out("\xdd");
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift & 0xFF));
  return out;
}

}  // namespace

TEST(MsgpackCost, SharedScalarsCostNothing) {
  // None, False, True, 0, 127, -1, -5
  for (char one : {'\xc0', '\xc2', '\xc3', '\x00', '\x7f', '\xff', '\xfb'}) {
    EXPECT_EQ(cost(std::string(1, one)), 0u) << int(one);
  }
  EXPECT_EQ(cost("\xcc\xff"), 0u);                         // 255
  EXPECT_EQ(cost(std::string("\xcd\x01\x00", 3)), 0u);     // 256
  EXPECT_EQ(cost(std::string("\xd0\xfb", 2)), 0u);          // -5
  EXPECT_EQ(cost(std::string("\xd3\xff\xff\xff\xff\xff\xff\xff\xfb", 9)), 0u);
  EXPECT_EQ(cost(std::string("\xa0\xa1x\xc4\x00\xc4\x01y", 8)), 0u);  // "", "x", b"", b"y": one object
  EXPECT_EQ(cost("\xa2\xc3\xa9"), 0u);                    // "\u00e9": one Latin-1 character
}

TEST(MsgpackCost, IntsOutsideTheSharedRangeAreObjects) {
  // -6 .. -32 as one byte (fixint), -6 .. -128 as int8: each a new int.
  for (const char* one : {"\xfa", "\xe0", "\xd0\xfa", "\xd0\x80"}) EXPECT_EQ(cost(one), 28u) << one;
  EXPECT_EQ(cost(std::string("\xcd\x01\x01", 3)), 28u);   // 257
  EXPECT_EQ(cost(std::string("\xce\x40\x00\x00\x00", 5)), 32u);  // 2^30: two digits
  EXPECT_EQ(cost(std::string("\xcf\x10\x00\x00\x00\x00\x00\x00\x00", 9)), 36u);  // 2^60: three
  EXPECT_EQ(cost(std::string("\xd3\x80\x00\x00\x00\x00\x00\x00\x00", 9)), 36u);  // -2^63
  // Sixty million -32s: a list and an int each, not one list.
  EXPECT_EQ(cost(array32(60'000'000) + std::string(60'000'000, '\xe0'), 1ull << 30), 56u + 60'000'000ull * (8 + 28));
}

TEST(MsgpackCost, TextBytesAndExtensions) {
  EXPECT_EQ(cost("\xa3" "abc"), 49u + 3);
  EXPECT_EQ(cost("\xa6\xe4\xb8\xad\xe6\x96\x87"), 72u + 3 * 2);    // two UCS-2 characters
  EXPECT_EQ(cost("\xa4\xf0\x9f\x98\x80"), 72u + 2 * 4);              // one beyond U+FFFF
  EXPECT_EQ(cost("\xa4\xc3\xa9\xc3\xa9"), 72u + 3 * 1);              // two Latin-1 characters
  EXPECT_EQ(cost(std::string("\xc7\x03\x05xyz", 6)), 64u + 33 + 3);    // ExtType(5, b"xyz")
  EXPECT_EQ(cost(std::string("\xd4\x05x", 3)), 64u);                    // its byte is shared
  EXPECT_EQ(cost(std::string("\xd6\xff\x00\x00\x00\x01", 6)), 48u);  // Timestamp(1, 0)
  EXPECT_EQ(cost(std::string("\xd6\xff\x60\x00\x00\x00", 6)), 48u + 32);  // 1610612736 seconds
}

TEST(MsgpackCost, DictsGrowByInsertionAndKeysAreInterned) {
  EXPECT_EQ(cost("\x80"), 64u);
  EXPECT_EQ(cost("\x81\xa2ka\xc0"), 64u + 32 + 8 + 5 * 16 + 49 + 2);     // {"ka": None}: 8 slots
  std::string eleven = "\x8b";
  for (int k = 0; k < 11; ++k) eleven += std::string("\xa2k") + char('a' + k) + "\xc0";
  EXPECT_EQ(cost(eleven), 64u + 32 + 32 + 21 * 16 + 11 * (49 + 2));         // 32 slots
  // The same key in every record is made once; its values each time.
  std::string records = "\x93";
  for (int r = 0; r < 3; ++r) records += "\x81\xa4open\xcb" + std::string(8, '\0');
  EXPECT_EQ(cost(records), 56u + 3 * 8 + 3 * (64 + 32 + 8 + 5 * 16 + 24) + 49 + 4);
}

TEST(MsgpackCost, ObjectsAndSlots) {
  EXPECT_EQ(cost("\x93\xc0\xc0\xc0"), 56u + 3 * 8);                               // [None, None, None]
  EXPECT_EQ(cost(std::string("\x92\xcb", 2) + std::string(8, '\0') + "\xa3" "abc"), 56u + 16 + 24 + 49 + 3);
  EXPECT_EQ(cost("\x81\xa1k\x01"), 64u + 32 + 8 + 5 * 16);                           // {"k": 1}
  EXPECT_EQ(cost(std::string("\xc4\x02xy", 4)), 33u + 2);                          // b"xy"
  EXPECT_EQ(cost("\x91\x91\x90"), 3 * 56u + 2 * 8);                                // [[[]]]
}

TEST(MsgpackCost, OnlyTheFirstObjectCounts) {
  EXPECT_EQ(cost("\x91\xc0" "\x93\xc0\xc0\xc0"), 56u + 8);
  EXPECT_EQ(cost("\x80\x02\x95"), 64u);   // a pickle's head is an empty map
}

TEST(MsgpackCost, ContainersCountWhenTheirLengthIsRead) {
  // A decoder makes the list before its items arrive: 134 million slots from five bytes.
  EXPECT_EQ(cost(array32(134'000'000), 1ull << 30), 56u + 134'000'000ull * 8);
  // ... unless the length is over what it accepts.
  EXPECT_EQ(cost(array32(134'000'000), 1000), 0u);
  // A dict's table, for all 65536 pairs: 2^17 slots of 4-byte index, 87381 entries.
  EXPECT_EQ(cost(std::string("\xdf\x00\x01\x00\x00", 5), 1 << 20), 64u + 32 + (1u << 17) * 4 + 87381ull * 16);
}

TEST(MsgpackCost, StopsWhereADecoderStops) {
  EXPECT_EQ(cost("\x93\xc0"), 56u + 24);          // ends early: what was made
  EXPECT_EQ(cost("\xc1\x91"), 0u);                // no MessagePack
  EXPECT_EQ(cost("\xa5" "abc"), 0u);              // a string longer than the data
  EXPECT_EQ(cost(std::string("\xda\xff\xff", 3) + "x", 100), 0u);
  EXPECT_EQ(cost(""), 0u);
  std::string deep(5000, '\x91');
  EXPECT_EQ(msgpack_decoded_cost(deep, 1 << 20, 100, kNoLimit), 100 * (56u + 8));
}

TEST(MsgpackCost, EndsOnceOverTheLimit) {
  std::string many = array32(1'000'000) + std::string(1'000'000, '\xc0');
  EXPECT_EQ(cost(many), 56u + 8'000'000);
  std::string nested = "\x9f";
  for (int i = 0; i < 15; ++i) nested += array32(100);
  EXPECT_GT(cost(nested, 1 << 20, 1000), 1000u);
  EXPECT_LT(cost(nested, 1 << 20, 1000), 2000u);
}
