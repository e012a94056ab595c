/*
 * Packs outgoing frames and holds the non-template half of the decoder whose loop, feed, sits in
 * the header. feed passes 12 header bytes to take_header, which stores type and length and
 * switches to body mode; then it collects length + 1 bytes and body_event describes them. gather
 * fills whichever part is cut by a chunk's end, so have_ counts header or body bytes depending on
 * in_body_. Once stopped_ is set, nothing clears it, set_limits included.
 */
#include "native/terminal_frames.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orbisk {

std::string_view frame_marker(std::string_view begin) { return begin.substr(0, kFrameMarkerSize); }

static void put_u32le(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

std::uint32_t read_u32le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

FrameHeader pack_frame_header(std::string_view begin, std::uint32_t type, std::uint32_t length) {
  // Zeroed first, so a marker shorter than 4 bytes goes out padded: "ab" becomes 61 62 00 00.
  FrameHeader header{};
  std::string_view marker = frame_marker(begin);
  std::memcpy(header.data(), marker.data(), marker.size());
  put_u32le(header.data() + 4, type);
  put_u32le(header.data() + 8, length);
  return header;
}

void build_frame(std::string_view begin, std::uint32_t type, std::string_view body, std::string& out) {
  if (body.size() > 0xFFFFFFFFu) throw std::length_error("frame body longer than 4294967295 bytes");
  FrameHeader header = pack_frame_header(begin, type, std::uint32_t(body.size()));
  out.resize(kFrameHeaderSize + body.size() + 1);
  std::memcpy(out.data(), header.data(), kFrameHeaderSize);
  if (!body.empty()) std::memcpy(out.data() + kFrameHeaderSize, body.data(), body.size());
  out.back() = '\0';
}

bool header_begins_with(const std::uint8_t* header, std::string_view marker) {
  marker = frame_marker(marker);
  // Compares only as many bytes as the marker has: padding in the header is not looked at, and an
  // empty marker matches every header.
  return std::memcmp(header, marker.data(), marker.size()) == 0;
}

std::size_t strip_trailing_zeros(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && data[size - 1] == 0) --size;
  return size;
}

bool known_packet_type(std::uint32_t type) { return type == 1 || type == 2 || type == 4; }

FrameDecoder::FrameDecoder(std::string_view begin, std::uint64_t max_body)
    : marker_(frame_marker(begin)), max_body_(max_body) {}

void FrameDecoder::set_limits(std::string_view begin, std::uint64_t max_body) {
  marker_ = std::string(frame_marker(begin));
  max_body_ = max_body;
}

bool FrameDecoder::take_header(const std::uint8_t* header, FrameEvent& event) {
  if (!header_begins_with(header, marker_)) {
    event.kind = FrameEvent::kForeignHeader;
    event.raw = header;
    event.raw_size = kFrameHeaderSize;
    return false;
  }
  type_ = read_u32le(header + 4);
  length_ = read_u32le(header + 8);
  // Tested before in_body_ is set, so feed never sizes its buffer from a refused length.
  if (length_ > max_body_) {
    stopped_ = true;
    event.kind = FrameEvent::kOversized;
    event.type = type_;
    event.length = length_;
    return false;
  }
  in_body_ = true;
  return true;
}

bool FrameDecoder::gather(std::uint8_t* part, std::size_t need, const std::uint8_t* data, std::size_t size,
                          std::size_t& pos) {
  // Takes no more than the part lacks: with need 12, have_ 5 and 20 bytes left it copies 7 and
  // leaves 13 for the body.
  std::size_t take = std::min(need - have_, size - pos);
  std::memcpy(part + have_, data + pos, take);
  have_ += take;
  pos += take;
  if (have_ < need) return false;
  have_ = 0;
  return true;
}

FrameEvent FrameDecoder::body_event(const std::uint8_t* raw) const {
  FrameEvent event{known_packet_type(type_) ? FrameEvent::kFrame : FrameEvent::kUnknownType};
  event.type = type_;
  event.length = length_;
  event.raw = raw;
  event.raw_size = std::size_t(length_) + 1;
  // Drops the terminator and also zeros the body itself ended with, so data_size can be smaller
  // than length.
  event.data_size = strip_trailing_zeros(raw, event.raw_size);
  return event;
}

}  // namespace orbisk
