#include "native/column_files.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

constexpr unsigned kShuffle = 0x01, kBitShuffle = 0x04, kNoSplit = 0x10;
constexpr unsigned kLz4Format = 1;
// Blosc splits a block into one stream per byte of an item for items of at most
// this many bytes, when the block holds at least kMinSplitItems of them.
constexpr std::size_t kMaxSplits = 16, kMinSplitItems = 128;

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

namespace {

// An LZ4 length continued by bytes of 255 from src[ip], within the `n` bytes of
// the input; false when the input ends first or the length passes `cap` (long
// before it could wrap).
template <typename I>
bool lz4_length(const unsigned char* src, I n, I& ip, I& len, I cap) {
  for (;;) {
    if (ip >= n || len > cap) return false;
    const unsigned b = src[ip++];
    len += b;
    if (b != 255) return true;
  }
}

// The match of an LZ4 sequence after its literals (token `token`, `op` bytes out so
// far): its offset, which must reach back into the output, and its length.
template <typename I>
bool lz4_match(const unsigned char* src, I n, I& ip, I op, unsigned token, I& offset, I& match, I cap) {
  if (ip + 2 > n) return false;
  offset = src[ip] | (static_cast<I>(src[ip + 1]) << 8);
  ip += 2;
  if (offset == 0 || offset > op) return false;
  match = token & 15;
  if (match == 15 && !lz4_length(src, n, ip, match, cap)) return false;
  match += 4;
  return true;
}

}  // namespace

bool lz4_prefix(const unsigned char* src, std::size_t n, unsigned char* out, std::size_t want) {
  std::size_t ip = 0, op = 0;
  auto extend = [&](std::size_t& len) { return lz4_length<std::size_t>(src, n, ip, len, std::size_t{1} << 30); };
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
    std::size_t offset = 0, match = 0;
    if (!lz4_match<std::size_t>(src, n, ip, op, token, offset, match, std::size_t{1} << 30)) return false;
    for (std::size_t i = 0; i < match && op < want; ++i, ++op) out[op] = out[op - offset];
  }
  return true;
}

namespace {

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

bool lz4_decode(const unsigned char* src, std::size_t n, unsigned char* out, std::size_t size) {
  // The format's limits, as the reference decoder keeps them: a literal run that
  // reaches into the last 12 bytes of the output or the last 8 of the input ends
  // the block; a match ends at least 5 bytes before the output's end.
  constexpr std::int64_t kMfLimit = 12, kLastLiterals = 5, kInputMargin = 8;
  // A block of nothing is the one token of no literals, as the reference decoder has it.
  if (size == 0) return n == 1 && src[0] == 0;
  const std::int64_t in_end = static_cast<std::int64_t>(n), out_end = static_cast<std::int64_t>(size);
  std::int64_t ip = 0, op = 0;
  auto extend = [&](std::int64_t& len) { return lz4_length<std::int64_t>(src, in_end, ip, len, std::int64_t{1} << 40); };
  for (;;) {
    if (ip >= in_end) return false;
    const unsigned token = src[ip++];
    std::int64_t literals = token >> 4;
    if (literals == 15 && !extend(literals)) return false;
    if (literals > in_end - ip || literals > out_end - op) return false;
    if (op + literals > out_end - kMfLimit || ip + literals > in_end - kInputMargin) {
      // The last sequence: it takes the rest of the input and fills the output.
      if (ip + literals != in_end || op + literals != out_end) return false;
      std::memcpy(out + op, src + ip, static_cast<std::size_t>(literals));
      return true;
    }
    if (literals <= 16 && ip + 16 <= in_end && op + 16 <= out_end) {
      // A short run copied 16 bytes at once; what lands past it is written again later.
      std::memcpy(out + op, src + ip, 16);
    } else {
      std::memcpy(out + op, src + ip, static_cast<std::size_t>(literals));
    }
    ip += literals;
    op += literals;
    std::int64_t offset = 0, match = 0;
    if (!lz4_match<std::int64_t>(src, in_end, ip, op, token, offset, match, std::int64_t{1} << 40)) return false;
    if (match > out_end - kLastLiterals - op) return false;
    unsigned char* d = out + op;
    const unsigned char* m = d - offset;
    if (op + match + 16 > out_end) {
      for (std::int64_t i = 0; i < match; ++i) d[i] = m[i];
    } else if (offset >= 16) {
      // In steps of 16 bytes, each read from bytes already written; the last
      // step may run past the match into bytes written again later.
      for (std::int64_t i = 0; i < match; i += 16) std::memcpy(d + i, m + i, 16);
    } else {
      // A repeated pattern: once a whole number of its periods of at least 16
      // bytes is written, the rest repeats from that far back.
      const std::int64_t period = offset * ((16 + offset - 1) / offset);
      std::int64_t i = 0;
      for (; i < match && i < period; ++i) d[i] = m[i];
      for (; i < match; i += 16) std::memcpy(d + i, d + i - period, 16);
    }
    op += match;
  }
}

void unshuffle(std::size_t typesize, std::size_t size, const unsigned char* in, unsigned char* out) {
  if (typesize <= 1 || size < typesize) {
    if (size) std::memcpy(out, in, size);  // an empty block may come with null buffers
    return;
  }
  const std::size_t items = size / typesize;
  std::size_t i0 = 0;
#ifdef __SSE2__
  // Sixteen items at a time: the planes' bytes interleaved in three rounds.
  if (typesize == 8) {
    for (; i0 + 16 <= items; i0 += 16) {
      __m128i a[8], b[8];
      for (int j = 0; j < 8; ++j) a[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j * items + i0));
      for (int j = 0; j < 4; ++j) {
        b[j] = _mm_unpacklo_epi8(a[2 * j], a[2 * j + 1]);
        b[4 + j] = _mm_unpackhi_epi8(a[2 * j], a[2 * j + 1]);
      }
      for (int j = 0; j < 4; ++j) {
        a[j] = _mm_unpacklo_epi16(b[2 * j], b[2 * j + 1]);
        a[4 + j] = _mm_unpackhi_epi16(b[2 * j], b[2 * j + 1]);
      }
      for (int j = 0; j < 4; ++j) {
        b[j] = _mm_unpacklo_epi32(a[2 * j], a[2 * j + 1]);
        b[4 + j] = _mm_unpackhi_epi32(a[2 * j], a[2 * j + 1]);
      }
      static constexpr int kOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};
      for (int k = 0; k < 8; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i0 + 16 * k), b[kOrder[k]]);
      }
    }
  } else if (typesize == 4) {
    for (; i0 + 16 <= items; i0 += 16) {
      __m128i p[4];
      for (int j = 0; j < 4; ++j) p[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j * items + i0));
      const __m128i lo01 = _mm_unpacklo_epi8(p[0], p[1]), hi01 = _mm_unpackhi_epi8(p[0], p[1]);
      const __m128i lo23 = _mm_unpacklo_epi8(p[2], p[3]), hi23 = _mm_unpackhi_epi8(p[2], p[3]);
      __m128i* o = reinterpret_cast<__m128i*>(out + 4 * i0);
      _mm_storeu_si128(o, _mm_unpacklo_epi16(lo01, lo23));
      _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo01, lo23));
      _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi01, hi23));
      _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi01, hi23));
    }
  }
#endif
  for (std::size_t j = 0; j < typesize; ++j) {
    const unsigned char* plane = in + j * items;
    for (std::size_t i = i0; i < items; ++i) out[i * typesize + j] = plane[i];
  }
  const std::size_t done = items * typesize;
  std::memcpy(out + done, in + done, size - done);
}

std::vector<std::size_t> block_ends(std::string_view starts, const ChunkHeader& h) {
  const std::size_t n = h.nblocks();
  std::vector<std::size_t> ends(n, h.ctbytes);
  if (h.memcpyed()) return ends;
  // Each block ends where the nearest block after it starts, or at the buffer's end.
  std::vector<std::pair<std::uint32_t, std::size_t>> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = {le32(starts.data() + 4 * k), k};
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = i + 1;
    while (j < n && order[j].first == order[i].first) ++j;
    if (j < n) ends[order[i].second] = order[j].first;
  }
  return ends;
}

bool decode_chunk(std::string_view buffer, const ChunkHeader& h, unsigned char* out) {
  if (buffer.size() != h.ctbytes || buffer.size() < kBloscHeader) return false;
  const auto* base = reinterpret_cast<const unsigned char*>(buffer.data());
  if (h.memcpyed()) {
    if (buffer.size() != kBloscHeader + static_cast<std::size_t>(h.nbytes)) return false;
    std::memcpy(out, base + kBloscHeader, h.nbytes);
    return true;
  }
  if ((h.flags >> 5) != kLz4Format || (h.flags & kBitShuffle) != 0 || h.typesize == 0) return false;
  const std::size_t nblocks = h.nblocks();
  if (nblocks == 0 || buffer.size() < h.starts_end()) return false;
  const std::string_view starts = buffer.substr(kBloscHeader, 4 * nblocks);
  if (!check_block_starts(starts, h).empty()) return false;
  const std::vector<std::size_t> ends = block_ends(starts, h);
  const std::size_t typesize = h.typesize;
  const bool shuffled = (h.flags & kShuffle) != 0 && typesize > 1;
  const bool may_split = (h.flags & kNoSplit) == 0 && typesize <= kMaxSplits && h.blocksize / typesize >= kMinSplitItems;
  const std::size_t leftover = h.nbytes % h.blocksize;
  std::vector<unsigned char> plain(shuffled ? h.blocksize : 0);
  for (std::size_t k = 0; k < nblocks; ++k) {
    const bool last_partial = k == nblocks - 1 && leftover > 0;
    const std::size_t size = last_partial ? leftover : h.blocksize;
    const std::size_t splits = may_split && !last_partial ? typesize : 1;
    if (size % splits != 0) return false;
    const std::size_t part = size / splits;
    unsigned char* dest = out + k * static_cast<std::size_t>(h.blocksize);
    unsigned char* coded = shuffled ? plain.data() : dest;
    std::size_t at = le32(starts.data() + 4 * k);
    const std::size_t end = ends[k];
    for (std::size_t j = 0; j < splits; ++j) {
      if (at + 4 > end) return false;
      const std::size_t csize = le32(buffer.data() + at);
      at += 4;
      if (csize > end - at) return false;
      if (csize == part) {
        std::memcpy(coded + j * part, base + at, part);
      } else if (!lz4_decode(base + at, csize, coded + j * part, part)) {
        return false;
      }
      at += csize;
    }
    if (at != end) return false;
    if (shuffled) unshuffle(typesize, size, plain.data(), dest);
  }
  return true;
}

}  // namespace orbisk
