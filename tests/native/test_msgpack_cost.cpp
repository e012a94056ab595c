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
  for (char one : {'\xc0', '\xc2', '\xc3', '\x00', '\x7f', '\xe0', '\xff'}) {
    EXPECT_EQ(cost(std::string(1, one)), 0u) << int(one);
  }
  EXPECT_EQ(cost("\xcc\xff"), 0u);
}

TEST(MsgpackCost, ObjectsAndSlots) {
  EXPECT_EQ(cost("\x93\xc0\xc0\xc0"), 56u + 3 * 8);                               // [None, None, None]
  EXPECT_EQ(cost(std::string("\x92\xcb", 2) + std::string(8, '\0') + "\xa3" "abc"), 56u + 16 + 24 + 49 + 3);
  EXPECT_EQ(cost("\x81\xa1k\x01"), 64u + 24 + 16 + 49 + 1);                        // {"k": 1}
  EXPECT_EQ(cost(std::string("\xc4\x02xy", 4)), 33u + 2);                          // b"xy"
  EXPECT_EQ(cost(std::string("\xd6\xff\x00\x00\x00\x01", 6)), 64u);                // a time stamp
  EXPECT_EQ(cost(std::string("\xcd\x01\x00", 3)), 28u);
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
  EXPECT_EQ(cost(std::string("\xdf\x00\x01\x00\x00", 5), 1 << 20), 64u + 65536ull * 40);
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
