/*
 * Adds and measures cipher padding, writes a node number as text, and reads what compressed data
 * declares about itself. The functions share no state and need no order of calls. The three header
 * readers check lengths before they index, and answer bad input with an empty optional or a
 * status.
 */
#include "native/payload_codec.h"

#include <cstring>

namespace orbisk {

std::string pkcs5_pad(std::string_view data, std::size_t block) {
  // With block 8, five bytes get n = 3 and eight bytes get n = 8. The count is stored in one byte,
  // so block must lie in 1..255.
  std::size_t n = block - data.size() % block;
  std::string out;
  out.reserve(data.size() + n);
  out.append(data);
  out.append(n, static_cast<char>(n));
  return out;
}

std::size_t pkcs5_kept_length(std::string_view plain) {
  std::size_t n = static_cast<unsigned char>(plain.back());
  return n == 0 || n > plain.size() ? 0 : plain.size() - n;
}

std::string mac_text(std::uint64_t node) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(17);
  for (int shift = 40; shift >= 0; shift -= 8) {
    unsigned byte = static_cast<unsigned>(node >> shift) & 0xFFu;
    if (!out.empty()) out.push_back(':');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

std::optional<std::uint64_t> snappy_declared_length(std::string_view block) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 5 && i < block.size(); ++i) {
    const auto byte = static_cast<unsigned char>(block[i]);
    value |= static_cast<std::uint64_t>(byte & 0x7Fu) << (7 * i);
    if (!(byte & 0x80u)) {
      // The fifth byte adds seven bits at shift 28, so the value can reach 35 bits and must be
      // checked against 32. The bytes AC 02 give 0x2C + (2 << 7) = 300.
      if (value > 0xFFFFFFFFull) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> lz4_declared_content_size(std::string_view frame) {
  constexpr unsigned char kMagic[4] = {0x04, 0x22, 0x4D, 0x18};
  if (frame.size() < 6 || std::memcmp(frame.data(), kMagic, 4) != 0) return std::nullopt;
  const auto flags = static_cast<unsigned char>(frame[4]);
  if ((flags >> 6) != 1 || !(flags & 0x08u) || frame.size() < 14) return std::nullopt;
  std::uint64_t size = 0;
  // The size is little-endian at offsets 6 to 13, so the loop starts from the highest byte.
  for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(frame[6 + i]);
  return size;
}

GzipHeaderRead read_gzip_header(std::string_view data) {
  constexpr unsigned kHeaderCrc = 2, kExtra = 4, kName = 8, kComment = 16;  // FTEXT (1) changes nothing
  if (data.empty()) return {GzipHeader::kEnd, 0};
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1F || static_cast<unsigned char>(data[1]) != 0x8B) {
    return {GzipHeader::kNotGzip, 0};
  }
  if (data.size() < 10) return {GzipHeader::kTruncated, 0};
  if (static_cast<unsigned char>(data[2]) != 8) return {GzipHeader::kUnknownMethod, 0};
  const unsigned flags = static_cast<unsigned char>(data[3]);
  // From here on `at` never passes data.size(), which keeps the unsigned subtractions below from
  // wrapping.
  std::size_t at = 10;
  if (flags & kExtra) {
    if (data.size() - at < 2) return {GzipHeader::kTruncated, 0};
    const std::size_t length =
        static_cast<unsigned char>(data[at]) | static_cast<std::size_t>(static_cast<unsigned char>(data[at + 1])) << 8;
    at += 2;
    if (data.size() - at < length) return {GzipHeader::kTruncated, 0};
    at += length;
  }
  // A name or comment runs to its zero byte, or to the end of the data.
  for (unsigned field : {kName, kComment}) {
    if (!(flags & field)) continue;
    while (at < data.size() && data[at] != '\0') ++at;
    if (at < data.size()) ++at;
  }
  // The two checksum bytes are skipped, not compared. After a name that ran to the end of the data
  // none are left, which gives kTruncated.
  if (flags & kHeaderCrc) {
    if (data.size() - at < 2) return {GzipHeader::kTruncated, 0};
    at += 2;
  }
  return {GzipHeader::kComplete, at};
}

}  // namespace orbisk
