// The files of a bcolz column directory as this system reads them (through
// native/regular_file.h: regular files only, never waiting, never through a
// link): the checks of a column's declared layout, and the checks of each chunk
// file's headers, made before the library decompresses a byte of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "native/regular_file.h"

namespace orbisk {

// The largest chunk a column may declare (rows per chunk times bytes per row):
// well above what the library chooses, small enough that a damaged layout cannot
// make a reader allocate gigabytes.
inline constexpr std::int64_t kMaxChunkBytes = 256LL << 20;
// A chunk file: a 16-byte container header, then the Blosc buffer (its own 16-byte
// header, block starts and compressed blocks).
inline constexpr std::size_t kContainerHeader = 16;
inline constexpr std::size_t kBloscHeader = 16;
inline constexpr std::size_t kChunkHead = kContainerHeader + kBloscHeader;

// A column as its metadata declares it.
struct ColumnLayout {
  std::int64_t rows = 0;      // leading dimension
  std::int64_t atomsize = 0;  // bytes of one row
  std::int64_t chunklen = 0;  // rows per chunk
  std::int64_t nbytes = 0;    // declared uncompressed size
};

// What is wrong with a declared layout; empty when it can be read.
std::string check_layout(const ColumnLayout& layout);

// Chunk files of a column: `full` chunks of chunklen rows, then one more holding the
// last rows when they do not fill a chunk.
inline std::int64_t full_chunks(const ColumnLayout& c) { return c.rows / c.chunklen; }
inline std::int64_t chunk_files(const ColumnLayout& c) { return (c.rows + c.chunklen - 1) / c.chunklen; }

struct ChunkHeader {
  std::uint8_t version = 0, versionlz = 0, flags = 0, typesize = 0;
  std::uint32_t nbytes = 0, blocksize = 0, ctbytes = 0;

  bool memcpyed() const { return (flags & 0x02) != 0; }
  std::size_t nblocks() const { return blocksize ? (nbytes + blocksize - 1) / blocksize : 0; }
  // Bytes from the start of the Blosc buffer to the end of the block starts.
  std::size_t starts_end() const { return kBloscHeader + (memcpyed() ? 0 : 4 * nblocks()); }
};

// Checks the first kChunkHead bytes of a chunk file of `file_size` bytes: the
// container header, then a Blosc header that declares exactly `nbytes` bytes of
// items of `typesize` bytes and a compressed size that is the rest of the file.
// Returns what is wrong, empty when the header holds; fills `out`.
std::string check_chunk_head(std::string_view head, std::int64_t file_size, std::uint32_t nbytes, int typesize,
                             ChunkHeader& out);

// Checks the block starts that follow the Blosc header (`starts` holds
// out.nblocks() little-endian 32-bit offsets): each inside the compressed buffer,
// past the block starts themselves.  Empty when they hold.
std::string check_block_starts(std::string_view starts, const ChunkHeader& header);

// Offset in the Blosc buffer where block `k` ends: the nearest start of another
// block after its own, else the buffer's end; `starts` as for check_block_starts.
std::size_t block_end(std::string_view starts, const ChunkHeader& header, std::size_t k);

// The first `want` bytes an LZ4 block decodes to, from its first `n` bytes: true
// when they came out; false when the input ends first or is malformed.
bool lz4_prefix(const unsigned char* src, std::size_t n, unsigned char* out, std::size_t want);

// Decodes a whole LZ4 block of `n` bytes into exactly `size` bytes at `out`, by
// the rules of the reference decoder for a full block (the last five bytes of
// the output are literals, the input is consumed exactly); false for anything
// else.
bool lz4_decode(const unsigned char* src, std::size_t n, unsigned char* out, std::size_t size);

// Undoes Blosc's byte shuffle of `size` bytes of items of `typesize` bytes: byte j
// of every item was gathered in plane j; bytes after the last whole item stay.
void unshuffle(std::size_t typesize, std::size_t size, const unsigned char* in, unsigned char* out);

// The blocks' ends in the Blosc buffer (see block_end), all at once.
std::vector<std::size_t> block_ends(std::string_view starts, const ChunkHeader& header);

// Decodes the Blosc buffer `buffer` (its header first, as checked into `header`)
// into header.nbytes bytes at `out`: chunks stored as they are, and LZ4 blocks
// byte-shuffled or not, split into one stream per byte or not, as Blosc writes
// them.  False for other codecs, bit shuffle, and anything that does not add up;
// the caller then hands the chunk to the library.
bool decode_chunk(std::string_view buffer, const ChunkHeader& header, unsigned char* out);

// The `typesize` bytes of item 0 of a chunk, read from as few bytes of the file as
// it takes: for chunks stored as they are, and for LZ4 blocks (byte-shuffled and
// split into one stream per byte, or unshuffled).  False when the chunk takes
// another route (other codecs, bit shuffle, a shuffled block in one stream) or its
// streams do not add up to the first block; the caller then decompresses the chunk
// whole.  `h` is the checked header of `file`.
bool first_item(RegularFile& file, const ChunkHeader& h, std::size_t typesize, unsigned char* out);

}  // namespace orbisk
