// Byte-level pieces of the broker payload codecs that know no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbisk {

// `data` followed by n bytes of value n, n = block - len % block (1..block):
// PKCS#5 padding (block 8), a whole block when the length is already a multiple.
std::string pkcs5_pad(std::string_view data, std::size_t block);

// How much of deciphered, padded data to keep: its length less the value of its
// last byte.  The pad bytes are not compared; a last byte of 0, or one above the
// length, keeps nothing.  `plain` must not be empty.
std::size_t pkcs5_kept_length(std::string_view plain);

// The low 48 bits of a node number as a MAC address text, most significant
// byte first: six pairs of lower-case hex digits joined by ':' (17 characters).
std::string mac_text(std::uint64_t node);

// ---------------------------------------------------------------------------
// What a compressed payload declares before it is inflated, read from its
// first bytes so that a decompressor can refuse a size it will not allocate.

// The uncompressed length at the head of a Snappy raw block (a little-endian
// base-128 varint of at most five bytes, below 2^32); nothing when the head is
// short or malformed (the library then reports the block).
std::optional<std::uint64_t> snappy_declared_length(std::string_view block);

// The content size an LZ4 frame declares in its descriptor; nothing when the
// data does not start with a frame of version 01 that carries one.
std::optional<std::uint64_t> lz4_declared_content_size(std::string_view frame);

// The header of a gzip member (RFC 1952) at the start of `data`, as the
// interpreter's gzip module reads it: the magic bytes, the method (8), the
// flags and the optional fields they announce.
enum class GzipHeader {
  kEnd,            // no data at all: no further member
  kNotGzip,        // the magic bytes differ
  kUnknownMethod,  // a method other than deflate
  kTruncated,      // the data ends inside the header
  kComplete,
};
struct GzipHeaderRead {
  GzipHeader status;
  std::size_t size;  // bytes of a complete header
};
GzipHeaderRead read_gzip_header(std::string_view data);

}  // namespace orbisk
