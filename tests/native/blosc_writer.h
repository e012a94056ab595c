// Chunk files written as bcolz writes them, for the tests of their readers: a
// greedy LZ4 block encoder that keeps the format's rules (the last five bytes
// literals, no match starting within the last twelve), Blosc's byte shuffle and
// its split into one stream per byte of an item, and the container header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace blosc_writer {

inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string lz4_encode(const std::string& in) {
  const std::size_t n = in.size();
  std::string out;
  auto length = [&](std::size_t len) {
    for (; len >= 255; len -= 255) out.push_back(static_cast<char>(255));
    out.push_back(static_cast<char>(len));
  };
  std::unordered_map<std::uint32_t, std::size_t> last_seen;
  std::size_t anchor = 0, i = 0;
  while (n >= 13 && i + 12 < n) {
    std::uint32_t key;
    std::memcpy(&key, in.data() + i, 4);
    auto found = last_seen.find(key);
    const bool hit = found != last_seen.end() && i - found->second <= 65535;
    const std::size_t from = hit ? found->second : 0;
    last_seen[key] = i;
    if (!hit) {
      ++i;
      continue;
    }
    std::size_t match = 4;
    while (i + match < n - 5 && in[from + match] == in[i + match]) ++match;
    const std::size_t literals = i - anchor;
    out.push_back(static_cast<char>((std::min<std::size_t>(literals, 15) << 4) | std::min<std::size_t>(match - 4, 15)));
    if (literals >= 15) length(literals - 15);
    out.append(in, anchor, literals);
    const std::size_t offset = i - from;
    out.push_back(static_cast<char>(offset & 0xFF));
    out.push_back(static_cast<char>(offset >> 8));
    if (match - 4 >= 15) length(match - 4 - 15);
    i += match;
    anchor = i;
  }
  const std::size_t literals = n - anchor;
  out.push_back(static_cast<char>(std::min<std::size_t>(literals, 15) << 4));
  if (literals >= 15) length(literals - 15);
  out.append(in, anchor, literals);
  return out;
}

inline std::string shuffle(const std::string& block, std::size_t typesize) {
  std::string out = block;
  const std::size_t items = block.size() / typesize;
  for (std::size_t j = 0; j < typesize; ++j)
    for (std::size_t i = 0; i < items; ++i) out[j * items + i] = block[i * typesize + j];
  return out;
}

struct Options {
  std::size_t typesize = 8;
  std::size_t blocksize = 0;  // 0: one block
  bool shuffled = true;
  bool stored = false;        // kept as it is (the "memcpyed" flag)
  unsigned codec = 1;         // 1 LZ4; others are only named in the flags
  bool reverse_blocks = false;  // blocks laid out in reverse order, as threads may finish
};

// The Blosc buffer of `data` (header, block starts, blocks).
inline std::string blosc(const std::string& data, const Options& o) {
  const std::size_t nbytes = data.size();
  std::size_t blocksize = o.blocksize ? o.blocksize : nbytes;
  if (blocksize == 0) blocksize = 1;
  std::string header;
  header.push_back(2);
  header.push_back(1);
  unsigned flags = (o.codec << 5) | (o.shuffled ? 0x01 : 0) | (o.stored ? 0x02 : 0);
  header.push_back(static_cast<char>(flags));
  header.push_back(static_cast<char>(o.typesize));
  put32(header, static_cast<std::uint32_t>(nbytes));
  put32(header, static_cast<std::uint32_t>(blocksize));
  if (o.stored) {
    put32(header, static_cast<std::uint32_t>(16 + nbytes));
    return header + data;
  }
  const std::size_t nblocks = (nbytes + blocksize - 1) / blocksize;
  std::vector<std::string> blocks;
  for (std::size_t k = 0; k < nblocks; ++k) {
    const std::string plain = data.substr(k * blocksize, blocksize);
    const bool last_partial = plain.size() < blocksize;
    const std::string coded = o.shuffled && o.typesize > 1 ? shuffle(plain, o.typesize) : plain;
    const std::size_t splits =
        (o.typesize <= 16 && blocksize / o.typesize >= 128 && !last_partial) ? o.typesize : 1;
    const std::size_t part = plain.size() / splits;
    std::string b;
    for (std::size_t j = 0; j < splits; ++j) {
      std::string stream = coded.substr(j * part, part);
      std::string packed = lz4_encode(stream);
      if (packed.size() >= stream.size()) packed = stream;  // kept as it is
      put32(b, static_cast<std::uint32_t>(packed.size()));
      b += packed;
    }
    blocks.push_back(b);
  }
  std::vector<std::size_t> order(nblocks);
  for (std::size_t k = 0; k < nblocks; ++k) order[k] = o.reverse_blocks ? nblocks - 1 - k : k;
  std::vector<std::uint32_t> starts(nblocks);
  std::string body;
  std::size_t at = 16 + 4 * nblocks;
  for (std::size_t k : order) {
    starts[k] = static_cast<std::uint32_t>(at);
    body += blocks[k];
    at += blocks[k].size();
  }
  put32(header, static_cast<std::uint32_t>(at));
  for (std::uint32_t s : starts) put32(header, s);
  return header + body;
}

// A whole chunk file: the container header, then the Blosc buffer.
inline std::string chunk_file(const std::string& data, const Options& o) {
  std::string s = "blpk";
  s += std::string("\x01\x00\x00\x00", 4);
  s += std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
  return s + blosc(data, o);
}

}  // namespace blosc_writer
