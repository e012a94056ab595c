// Frames of the broker-terminal connection, without Python.
//
// A frame is a 12-byte header packed as "<4sII" (begin marker padded with zero
// bytes to 4, packet type, body length; little-endian), the body and one
// terminator byte.  FrameDecoder turns a byte stream cut into chunks of any
// size into frames: a header whose begin field does not start with the marker
// is dropped as 12 bytes and the next 12 bytes are read as a header; a body
// longer than the limit stops the decoder for good (the stream cannot be
// resynchronised and the body must not be allocated).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orbisk {

inline constexpr std::size_t kFrameHeaderSize = 12;
inline constexpr std::size_t kFrameMarkerSize = 4;

using FrameHeader = std::array<std::uint8_t, kFrameHeaderSize>;

// The marker as it goes on the wire and as it is matched: at most 4 bytes.
std::string_view frame_marker(std::string_view begin);

// The header "<4sII" of a frame.
FrameHeader pack_frame_header(std::string_view begin, std::uint32_t type, std::uint32_t length);

// Writes header, body and terminator into `out` (resized to body.size() + 13).
// Throws std::length_error for a body that does not fit the 32-bit length field.
void build_frame(std::string_view begin, std::uint32_t type, std::string_view body, std::string& out);

// True when the 4-byte begin field of `header` starts with the marker.
bool header_begins_with(const std::uint8_t* header, std::string_view marker);

std::uint32_t read_u32le(const std::uint8_t* p);

// The length of `data` without its trailing zero bytes.
std::size_t strip_trailing_zeros(const std::uint8_t* data, std::size_t size);

// The packet types the terminal speaks (request, response, push).
bool known_packet_type(std::uint32_t type);

struct FrameEvent {
  enum Kind {
    kFrame,          // a complete frame of a known type
    kUnknownType,    // a complete frame of another type, dropped
    kForeignHeader,  // 12 bytes whose begin field lacks the marker, dropped
    kOversized,      // a header announcing a body over the limit; the decoder stops
  };
  Kind kind;
  std::uint32_t type = 0;
  std::uint32_t length = 0;        // the header's length field
  const std::uint8_t* raw = nullptr;  // body and terminator (length + 1 bytes)
  std::size_t raw_size = 0;
  std::size_t data_size = 0;       // raw without its trailing zero bytes
};

class FrameDecoder {
 public:
  FrameDecoder(std::string_view begin, std::uint64_t max_body);

  // Decodes `size` bytes, calling sink(const FrameEvent&) -> bool for each event
  // in stream order; a sink returning false stops this call (the rest of the
  // chunk is not decoded).  Spans in an event are valid only during the call.
  template <typename Sink>
  void feed(const std::uint8_t* data, std::size_t size, Sink&& sink);

  void set_limits(std::string_view begin, std::uint64_t max_body);
  bool stopped() const { return stopped_; }
  // Bytes of a started header or body waiting for the rest.
  std::size_t pending() const { return have_; }
  // True while a body is being read (its header is complete).
  bool in_body() const { return in_body_; }

 private:
  // Interprets a complete header; returns the event for it, or sets in_body_.
  bool take_header(const std::uint8_t* header, FrameEvent& event);
  // Adds what the chunk has of a part of `need` bytes to `part`; true (and the
  // count reset) once the part is complete.
  bool gather(std::uint8_t* part, std::size_t need, const std::uint8_t* data, std::size_t size, std::size_t& pos);
  FrameEvent body_event(const std::uint8_t* raw) const;

  std::string marker_;
  std::uint64_t max_body_;
  bool stopped_ = false;
  bool in_body_ = false;
  std::uint32_t type_ = 0;
  std::uint32_t length_ = 0;
  std::size_t have_ = 0;  // bytes of the started header or body buffered so far
  FrameHeader header_{};
  std::vector<std::uint8_t> body_;       // one buffer sized by the header
};

template <typename Sink>
void FrameDecoder::feed(const std::uint8_t* data, std::size_t size, Sink&& sink) {
  std::size_t pos = 0;
  while (!stopped_ && pos < size) {
    if (!in_body_) {
      const std::uint8_t* header = data + pos;
      if (have_ == 0 && size - pos >= kFrameHeaderSize) {
        pos += kFrameHeaderSize;
      } else if (gather(header_.data(), kFrameHeaderSize, data, size, pos)) {
        header = header_.data();
      } else {
        return;
      }
      FrameEvent event{FrameEvent::kForeignHeader};
      if (!take_header(header, event) && !sink(static_cast<const FrameEvent&>(event))) return;
      continue;
    }
    const std::size_t raw_size = std::size_t(length_) + 1;
    const std::uint8_t* raw = data + pos;
    if (have_ == 0 && size - pos >= raw_size) {
      pos += raw_size;  // the whole body is in this chunk: no copy
    } else {
      if (have_ == 0) body_.resize(raw_size);
      if (!gather(body_.data(), raw_size, data, size, pos)) return;
      raw = body_.data();
    }
    in_body_ = false;
    FrameEvent event = body_event(raw);
    bool go_on = sink(static_cast<const FrameEvent&>(event));
    // A large body's buffer is not kept past its frame.
    if (body_.capacity() > (std::size_t(1) << 20)) std::vector<std::uint8_t>().swap(body_);
    if (!go_on) return;
  }
}

}  // namespace orbisk
