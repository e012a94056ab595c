// The broker terminal's frame decoder fed a stream cut into chunks anywhere,
// against the stream read whole, header after header, by a plain loop.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "native/terminal_frames.h"

using orbisk::FrameDecoder;
using orbisk::FrameEvent;

namespace {

struct Event {
  int kind;
  std::uint32_t type, length;
  std::string raw;
  std::size_t data_size;
  bool operator==(const Event&) const = default;
};

std::uint32_t le32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The stream read whole: 12-byte headers, each either foreign (its first bytes
// not the marker) or announcing a body and its terminator byte; a body over the
// limit ends the stream.  Returns the bytes of what was left incomplete.
std::size_t read_whole(std::string_view s, std::string_view marker, std::uint64_t max_body, std::vector<Event>& out,
                       bool& stopped) {
  std::size_t at = 0;
  stopped = false;
  while (s.size() - at >= 12) {
    const std::string_view header = s.substr(at, 12);
    if (header.substr(0, marker.size()) != marker) {
      out.push_back({FrameEvent::kForeignHeader, 0, 0, std::string(header), 0});
      at += 12;
      continue;
    }
    const std::uint32_t type = le32(header, 4), length = le32(header, 8);
    if (length > max_body) {
      out.push_back({FrameEvent::kOversized, type, length, "", 0});
      stopped = true;
      return 0;
    }
    if (s.size() - at - 12 < std::size_t(length) + 1) return s.size() - at - 12;  // the body is still coming
    std::string raw(s.substr(at + 12, std::size_t(length) + 1));
    std::size_t data = raw.size();
    while (data > 0 && raw[data - 1] == '\0') --data;
    const bool known = type == 1 || type == 2 || type == 4;
    out.push_back({known ? FrameEvent::kFrame : FrameEvent::kUnknownType, type, length, raw, data});
    at += 12 + std::size_t(length) + 1;
  }
  return s.size() - at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string begin(in.take(in.range(0, 6)));
  const std::uint64_t max_body = in.flag() ? in.range(0, 64) : 1 << 20;
  std::vector<std::size_t> cuts;
  for (std::size_t k = in.range(0, 8); k > 0; --k) cuts.push_back(in.range(0, 64));
  const std::uint32_t built_type = static_cast<std::uint32_t>(in.range(0, 5));
  const std::string stream(in.rest());

  std::vector<Event> want;
  bool stopped = false;
  const std::size_t left = read_whole(stream, orbisk::frame_marker(begin), max_body, want, stopped);

  FrameDecoder decoder(begin, max_body);
  std::vector<Event> got;
  auto sink = [&](const FrameEvent& e) {
    got.push_back({e.kind, e.type, e.length, e.raw ? std::string(reinterpret_cast<const char*>(e.raw), e.raw_size) : "",
                   e.data_size});
    if (e.kind == FrameEvent::kOversized) got.back().raw.clear();
    return true;
  };
  std::size_t at = 0, c = 0;
  while (at < stream.size()) {
    std::size_t n = c < cuts.size() ? cuts[c++] : stream.size() - at;
    n = std::min(n, stream.size() - at);
    // A chunk of its own buffer, so that reading past it is seen.
    const std::vector<unsigned char> chunk = fuzz::exact(std::string_view(stream).substr(at, n));
    decoder.feed(chunk.data(), chunk.size(), sink);
    at += n;
  }
  FUZZ_CHECK(got == want);
  FUZZ_CHECK(decoder.stopped() == stopped);
  if (!stopped) FUZZ_CHECK(decoder.pending() == left);

  // A frame built for the marker reads back as itself.
  if (stream.size() <= max_body) {
    std::string frame;
    orbisk::build_frame(begin, built_type, stream, frame);
    FrameDecoder fresh(begin, max_body);
    got.clear();
    const std::vector<unsigned char> bytes = fuzz::exact(frame);
    fresh.feed(bytes.data(), bytes.size(), sink);
    const bool known = built_type == 1 || built_type == 2 || built_type == 4;
    FUZZ_CHECK(got.size() == 1 && got[0].kind == (known ? FrameEvent::kFrame : FrameEvent::kUnknownType));
    FUZZ_CHECK(got[0].raw == stream + std::string(1, '\0') && fresh.pending() == 0);
  }
  return 0;
}
