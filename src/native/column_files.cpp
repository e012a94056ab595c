#include "native/column_files.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

namespace orbisk {

std::string check_layout(const ColumnLayout& c) {
  if (c.chunklen < 1) return "chunklen " + std::to_string(c.chunklen) + " is not a positive row count";
  if (c.rows < 0) return "shape declares " + std::to_string(c.rows) + " rows";
  if (c.atomsize < 1) return "rows of " + std::to_string(c.atomsize) + " bytes";
  if (c.atomsize > kMaxChunkBytes || c.chunklen > kMaxChunkBytes / c.atomsize) {
    return "chunks of " + std::to_string(c.chunklen) + " rows of " + std::to_string(c.atomsize) +
           " bytes exceed " + std::to_string(kMaxChunkBytes) + " bytes";
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(c.rows, c.atomsize, &total) || total != c.nbytes) {
    return "sizes declare " + std::to_string(c.nbytes) + " bytes for " + std::to_string(c.rows) + " rows of " +
           std::to_string(c.atomsize) + " bytes";
  }
  return {};
}

namespace {

std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
         static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}

}  // namespace

std::string check_chunk_head(std::string_view head, std::int64_t file_size, std::uint32_t nbytes, int typesize,
                             ChunkHeader& h) {
  if (file_size < static_cast<std::int64_t>(kChunkHead) || head.size() < kChunkHead) {
    return "chunk file of " + std::to_string(file_size) + " bytes is shorter than its headers";
  }
  if (std::memcmp(head.data(), "blpk", 4) != 0) return "chunk file does not start with the container header";
  const char* b = head.data() + kContainerHeader;
  h.version = static_cast<std::uint8_t>(b[0]);
  h.versionlz = static_cast<std::uint8_t>(b[1]);
  h.flags = static_cast<std::uint8_t>(b[2]);
  h.typesize = static_cast<std::uint8_t>(b[3]);
  h.nbytes = le32(b + 4);
  h.blocksize = le32(b + 8);
  h.ctbytes = le32(b + 12);
  if (h.version < 1 || h.version > 2) return "unknown Blosc format " + std::to_string(h.version);
  if (h.typesize != typesize) {
    return "items of " + std::to_string(h.typesize) + " bytes where the column holds " + std::to_string(typesize);
  }
  if (h.nbytes != nbytes) {
    return "chunk holds " + std::to_string(h.nbytes) + " bytes where the layout declares " + std::to_string(nbytes);
  }
  if (h.blocksize == 0 || h.blocksize > h.nbytes) return "block size " + std::to_string(h.blocksize) + " out of range";
  if (static_cast<std::int64_t>(h.ctbytes) != file_size - static_cast<std::int64_t>(kContainerHeader)) {
    return "compressed size " + std::to_string(h.ctbytes) + " does not match the file's " +
           std::to_string(file_size - static_cast<std::int64_t>(kContainerHeader)) + " bytes";
  }
  if (h.memcpyed()) {
    if (h.ctbytes != static_cast<std::uint64_t>(h.nbytes) + kBloscHeader) return "stored chunk of the wrong size";
  } else if (h.ctbytes < h.starts_end()) {
    return "compressed size " + std::to_string(h.ctbytes) + " leaves no room for its blocks";
  }
  return {};
}

std::string check_block_starts(std::string_view starts, const ChunkHeader& h) {
  if (h.memcpyed()) return {};
  const std::size_t n = h.nblocks();
  if (starts.size() < 4 * n) return "block starts cut short";
  const std::size_t lo = h.starts_end();
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t s = le32(starts.data() + 4 * k);
    if (s < lo || s >= h.ctbytes) return "block " + std::to_string(k) + " starts outside the chunk";
  }
  return {};
}

std::size_t block_end(std::string_view starts, const ChunkHeader& h, std::size_t k) {
  if (h.memcpyed()) return h.ctbytes;
  // Blocks compressed by several threads land in the order they finish: block k
  // ends where the nearest block after it starts, or at the buffer's end.
  const std::size_t n = h.nblocks();
  const std::uint32_t own = le32(starts.data() + 4 * k);
  std::size_t end = h.ctbytes;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint32_t s = le32(starts.data() + 4 * j);
    if (s > own && s < end) end = s;
  }
  return end;
}

bool lz4_prefix(const unsigned char* src, std::size_t n, unsigned char* out, std::size_t want) {
  std::size_t ip = 0, op = 0;
  // A length byte of 255 continues the length; stop long before it could wrap.
  auto extend = [&](std::size_t& len) {
    for (;;) {
      if (ip >= n || len > (std::size_t{1} << 30)) return false;
      const unsigned b = src[ip++];
      len += b;
      if (b != 255) return true;
    }
  };
  while (op < want) {
    if (ip >= n) return false;
    const unsigned token = src[ip++];
    std::size_t literals = token >> 4;
    if (literals == 15 && !extend(literals)) return false;
    for (std::size_t i = 0; i < literals; ++i) {
      if (op == want) return true;
      if (ip >= n) return false;
      out[op++] = src[ip++];
    }
    if (op == want) return true;
    if (ip + 2 > n) return false;
    const std::size_t offset = src[ip] | (static_cast<std::size_t>(src[ip + 1]) << 8);
    ip += 2;
    if (offset == 0 || offset > op) return false;
    std::size_t match = token & 15;
    if (match == 15 && !extend(match)) return false;
    match += 4;
    for (std::size_t i = 0; i < match && op < want; ++i, ++op) out[op] = out[op - offset];
  }
  return true;
}

namespace {

constexpr unsigned kShuffle = 0x01, kBitShuffle = 0x04, kNoSplit = 0x10;
constexpr unsigned kLz4Format = 1;
// Block starts read for a probe at most; a chunk of more blocks is decompressed.
constexpr std::size_t kMaxProbeBlocks = 1 << 16;

// The first `want` bytes of the stream at `offset` (its compressed size first),
// which decodes to `size` bytes.
bool stream_prefix(RegularFile& file, std::int64_t offset, std::uint32_t csize, std::uint32_t size,
                   std::size_t want, unsigned char* out) {
  if (want > size) return false;
  const std::int64_t data = offset + 4;
  if (csize == size) return file.read_at(data, want, reinterpret_cast<char*>(out));
  std::size_t take = std::min<std::size_t>(csize, 64 + 4 * want);
  std::string buf(take, '\0');
  if (!file.read_at(data, take, buf.data())) return false;
  if (lz4_prefix(reinterpret_cast<const unsigned char*>(buf.data()), take, out, want)) return true;
  if (take == csize) return false;
  buf.resize(csize);
  if (!file.read_at(data, csize, buf.data())) return false;
  return lz4_prefix(reinterpret_cast<const unsigned char*>(buf.data()), csize, out, want);
}

}  // namespace

bool first_item(RegularFile& file, const ChunkHeader& h, std::size_t typesize, unsigned char* out) {
  if (typesize == 0 || typesize > h.nbytes) return false;
  const std::int64_t base = static_cast<std::int64_t>(kContainerHeader);  // the Blosc buffer in the file
  if (h.memcpyed()) return file.read_at(base + kBloscHeader, typesize, reinterpret_cast<char*>(out));
  if ((h.flags >> 5) != kLz4Format || (h.flags & kBitShuffle) != 0) return false;
  const std::size_t nblocks = h.nblocks();
  if (nblocks == 0 || nblocks > kMaxProbeBlocks) return false;
  std::string starts(4 * nblocks, '\0');
  if (!file.read_at(base + kBloscHeader, starts.size(), starts.data())) return false;
  if (!check_block_starts(starts, h).empty()) return false;
  const std::uint32_t begin = le32(starts.data());
  const std::size_t end = block_end(starts, h, 0);
  const std::uint32_t block = std::min(h.blocksize, h.nbytes);
  const bool shuffled = (h.flags & kShuffle) != 0;
  // The block is one stream, or one stream per byte of an item; which one, the
  // streams' sizes must tell by adding up to the block exactly.
  for (std::size_t splits : {typesize, std::size_t{1}}) {
    if ((h.flags & kNoSplit) != 0 && splits != 1) continue;
    if (block % splits != 0) continue;
    const std::uint32_t size = block / static_cast<std::uint32_t>(splits);
    std::vector<std::uint32_t> csizes;
    std::int64_t at = begin;
    bool fits = true;
    for (std::size_t j = 0; j < splits && fits; ++j) {
      char raw[4];
      if (at + 4 > static_cast<std::int64_t>(end) || !file.read_at(base + at, 4, raw)) {
        fits = false;
        break;
      }
      const std::uint32_t c = le32(raw);
      if (c == 0 || c > size) fits = false;
      csizes.push_back(c);
      at += 4 + static_cast<std::int64_t>(c);
    }
    if (!fits || at != static_cast<std::int64_t>(end)) continue;
    if (shuffled && splits == 1) return false;  // item 0's bytes lie a whole plane apart
    std::int64_t offset = begin;
    if (shuffled) {
      // Stream j holds byte j of every item: item 0 is the first byte of each.
      for (std::size_t j = 0; j < splits; ++j) {
        if (!stream_prefix(file, base + offset, csizes[j], size, 1, out + j)) return false;
        offset += 4 + csizes[j];
      }
      return true;
    }
    return stream_prefix(file, base + offset, csizes[0], size, typesize, out);
  }
  return false;
}

}  // namespace orbisk
