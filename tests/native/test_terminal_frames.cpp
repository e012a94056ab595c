/*
 * Builds wire frames and runs them through FrameDecoder, whole, cut into pieces, damaged or
 * oversized. A frame is a twelve-byte header (a four-byte marker, then type and body length as
 * little-endian 32-bit numbers), the body, and one terminator byte that the length leaves out. The
 * decoder keeps partial input between feed calls and passes each result to a sink, whose bool says
 * whether to go on. Most tests go through the decode helper, which starts a fresh decoder and
 * collects the events.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "native/terminal_frames.h"

using orbisk::FrameDecoder;
using orbisk::FrameEvent;

namespace {

struct Seen {
  FrameEvent::Kind kind;
  std::uint32_t type;
  std::uint32_t length;
  std::string data;  // body and terminator, trailing zero bytes removed
};

// The body goes in as given, so a test can include zero bytes or text that is not JSON.
std::string frame(std::uint32_t type, const std::string& body, std::string_view begin = "\xaa") {
  std::string out;
  orbisk::build_frame(begin, type, body, out);
  return out;
}

// Takes numbers because a string built from a plain literal would end at its first zero byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(char(v));
  return out;
}

// Feeds `stream` in pieces cut at `cuts` (ascending offsets).
std::vector<Seen> decode(const std::string& stream, std::vector<std::size_t> cuts = {},
                         std::uint64_t max_body = 1 << 20, std::string_view begin = "\xaa") {
  FrameDecoder decoder(begin, max_body);
  std::vector<Seen> seen;
  auto sink = [&](const FrameEvent& e) {
    // Copies the payload out during the callback, so later checks do not depend on how long e.raw
    // stays valid. For a foreign header the payload is left empty.
    seen.push_back({e.kind, e.type, e.length,
                    e.kind == FrameEvent::kForeignHeader ? std::string()
                                                         : std::string(reinterpret_cast<const char*>(e.raw), e.data_size)});
    return true;
  };
  // The end of the stream is the last cut, so the remainder is fed too. Cuts must ascend, since
  // cut - at is unsigned; equal cuts feed an empty piece.
  cuts.push_back(stream.size());
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    decoder.feed(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, cut - at, sink);
    at = cut;
  }
  return seen;
}

}  // namespace

TEST(TerminalFrames, RequestFrameOfOneChineseCharacterIs27Bytes) {
  // The compact JSON of {"a": "中"} with the character escaped: 14 bytes.
  std::string body = "{\"a\":\"\\u4e2d\"}";
  ASSERT_EQ(body.size(), 14u);
  std::string wire = frame(1, body);
  EXPECT_EQ(wire, bytes({0xaa, 0, 0, 0, 1, 0, 0, 0, 14, 0, 0, 0}) + body + std::string(1, '\0'));
  EXPECT_EQ(wire.size(), 27u);
}

TEST(TerminalFrames, MarkerIsPaddedAndCutToFourBytes) {
  auto h = orbisk::pack_frame_header("\xaa\xbb", 4, 0x01020304);
  // The length 0x01020304 goes out lowest byte first, as 4, 3, 2, 1, and the two-byte marker is
  // filled up with zeros.
  EXPECT_EQ(std::string(h.begin(), h.end()), bytes({0xaa, 0xbb, 0, 0, 4, 0, 0, 0, 4, 3, 2, 1}));
  h = orbisk::pack_frame_header("ABCDEF", 2, 0);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "ABCD");
  // Matching uses the same four bytes, so a long marker still finds its own frames.
  auto seen = decode(frame(2, "{}", "ABCDEF"), {}, 1 << 20, "ABCDEF");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, FrameEvent::kFrame);
}

TEST(TerminalFrames, FrameSplitAtEveryOffsetIsOnePacket) {
  std::string stream = frame(2, "{\"id\":\"6\",\"result\":{}}") + frame(4, "{\"x\":1}");
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    // Two cuts make three pieces; where a equals b the middle one is empty and must change
    // nothing. The stride of 5 keeps the number of pairs down.
    for (std::size_t b = a; b <= stream.size(); b += 5) {
      auto seen = decode(stream, {a, b});
      ASSERT_EQ(seen.size(), 2u) << a << "," << b;
      EXPECT_EQ(seen[0].type, 2u);
      EXPECT_EQ(seen[0].data, "{\"id\":\"6\",\"result\":{}}");
      EXPECT_EQ(seen[1].type, 4u);
      EXPECT_EQ(seen[1].data, "{\"x\":1}");
    }
  }
  // Byte by byte.
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(decode(stream, every).size(), 2u);
}

TEST(TerminalFrames, BeginFieldNeedOnlyStartWithTheMarker) {
  // The bytes 1, 2, 3 after 0xaa differ from the zeros a sender pads with, yet the frame is
  // accepted, because matching looks at the marker's own single byte.
  std::string wire = bytes({0xaa, 1, 2, 3, 2, 0, 0, 0, 2, 0, 0, 0}) + "{}" + std::string(1, '\0');
  auto seen = decode(wire);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, FrameEvent::kFrame);
  EXPECT_EQ(seen[0].data, "{}");
}

TEST(TerminalFrames, ForeignTwelveBytesAreDroppedAndTheNextTwelveReadAsHeader) {
  // The length of 5 in this header must be ignored: skipping five more bytes would eat into the
  // next frame and lose it.
  std::string foreign = bytes({0xab, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0});
  auto seen = decode(foreign + frame(2, "{\"a\":1}"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, FrameEvent::kForeignHeader);
  EXPECT_EQ(seen[1].kind, FrameEvent::kFrame);
  EXPECT_EQ(seen[1].data, "{\"a\":1}");
}

TEST(TerminalFrames, ZeroLengthAndTrailingZeros) {
  // Trailing zeros are cut from data while length still reports the size sent: "{}" with two zeros
  // has length 4. A zero between other bytes stays. The explicit sizes keep the literals from
  // ending at their first zero.
  struct Case {
    std::string body;
    std::string data;
  } cases[] = {
      {"", ""},
      {std::string("{}\0\0", 4), "{}"},
      {std::string("\0\0\0", 3), ""},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    std::string wire = frame(2, c.body);
    EXPECT_EQ(wire.size(), 13u + c.body.size());
    auto seen = decode(wire);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].length, c.body.size());
    EXPECT_EQ(seen[0].data, c.data);
  }
  // A terminator that is not zero is kept, as it was read with the body.
  std::string wire = frame(2, "{}");
  wire.back() = 'x';
  EXPECT_EQ(decode(wire)[0].data, "{}x");
}

TEST(TerminalFrames, UnknownTypeIsReadPastAndReported) {
  std::string stream = frame(3, "{\"skip\":true}") + frame(4, "{}");
  // The cuts also fall inside the skipped body, so the skipping has to carry on over a feed
  // boundary and still report one event.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    auto seen = decode(stream, {cut});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, FrameEvent::kUnknownType);
    EXPECT_EQ(seen[0].type, 3u);
    EXPECT_EQ(seen[1].kind, FrameEvent::kFrame);
    EXPECT_EQ(seen[1].type, 4u);
  }
}

TEST(TerminalFrames, OversizedLengthStopsTheDecoderWithoutAllocating) {
  std::string huge = bytes({0xaa, 0, 0, 0, 2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff});
  FrameDecoder decoder("\xaa", 64u << 20);
  std::vector<FrameEvent> seen;
  std::string stream = frame(2, "{}") + huge + frame(2, "{}");
  decoder.feed(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), [&](const FrameEvent& e) {
    // The events are kept beyond the callback, so the checks below read just kind and length, not
    // the raw pointer.
    seen.push_back(e);
    return true;
  });
  // Two events from three frames: after the oversized header the decoder stops, and the good frame
  // behind it is not reported.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, FrameEvent::kOversized);
  EXPECT_EQ(seen[1].length, 0xffffffffu);
  EXPECT_TRUE(decoder.stopped());
  // The limit itself is allowed.
  EXPECT_EQ(decode(frame(2, "12345"), {}, 5)[0].kind, FrameEvent::kFrame);
  EXPECT_EQ(decode(frame(2, "123456"), {}, 5)[0].kind, FrameEvent::kOversized);
}

TEST(TerminalFrames, SinkCanStopMidChunk) {
  std::string stream = frame(2, "{}") + frame(2, "[]") + frame(2, "1");
  FrameDecoder decoder("\xaa", 100);
  int calls = 0;
  decoder.feed(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), [&](const FrameEvent&) {
    // False on the second call ends the feed, although the third frame is already in the same
    // chunk.
    return ++calls < 2;
  });
  EXPECT_EQ(calls, 2);
}

TEST(TerminalFrames, PendingReportsAStartedFrame) {
  std::string wire = frame(2, "{\"a\":1}");
  FrameDecoder decoder("\xaa", 100);
  auto none = [](const FrameEvent&) { return true; };
  decoder.feed(reinterpret_cast<const std::uint8_t*>(wire.data()), 5, none);
  EXPECT_EQ(decoder.pending(), 5u);
  EXPECT_FALSE(decoder.in_body());
  // The wire is 20 bytes. The first 5 are part of the header; 10 more complete its 12 and leave 3
  // of the body. pending() counts within the current part, hence 3 and not 15.
  decoder.feed(reinterpret_cast<const std::uint8_t*>(wire.data()) + 5, 10, none);
  EXPECT_TRUE(decoder.in_body());
  EXPECT_EQ(decoder.pending(), 3u);
}
