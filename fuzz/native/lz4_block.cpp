// LZ4 blocks as the column reader decodes them (lz4_decode for whole blocks,
// lz4_prefix for the first bytes of one) against the LZ4 library's own decoder.
#include <lz4.h>

#include "fuzz_support.h"
#include "native/column_files.h"

namespace {

constexpr int kCapacity = 1 << 20;

// Whether a sequence of the block has a match offset of 0, which the format
// forbids and the library copies all the same (what it copies depends on how
// it copied the literals before): ours refuses such a block and leaves the
// chunk to the library.  A plain walk over the sequences, token by token.
bool has_offset_zero(const std::vector<unsigned char>& b) {
  std::size_t i = 0;
  auto length = [&](std::size_t nibble) {
    std::size_t len = nibble;
    if (nibble == 15) {
      while (i < b.size()) {
        const unsigned char more = b[i++];
        len += more;
        if (more != 255) break;
      }
    }
    return len;
  };
  while (i < b.size()) {
    const unsigned token = b[i++];
    const std::size_t literals = length(token >> 4);
    if (literals > b.size() - i) return false;
    i += literals;
    if (b.size() - i < 2) return false;  // the last sequence: literals only
    if (b[i] == 0 && b[i + 1] == 0) return true;
    i += 2;
    length(token & 15);
  }
  return false;
}

int library_decode(const std::vector<unsigned char>& src, int capacity, std::vector<char>& out) {
  return LZ4_decompress_safe(reinterpret_cast<const char*>(src.data()), out.data(), static_cast<int>(src.size()),
                             capacity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t out_size = in.range(0, 1 << 16);
  const std::size_t want = in.range(0, 64);
  const std::vector<unsigned char> src = fuzz::exact(in.rest());
  static std::vector<char> theirs(kCapacity);
  const bool defined = !has_offset_zero(src);

  // A whole block into exactly out_size bytes: ours decodes it exactly when the
  // library decodes the block to that many bytes, and to the same bytes.
  std::vector<unsigned char> ours(out_size);
  const bool ok = orbisk::lz4_decode(src.data(), src.size(), ours.data(), out_size);
  const int got = library_decode(src, static_cast<int>(out_size), theirs);
  const bool library_ok = got >= 0 && static_cast<std::size_t>(got) == out_size;
  if (ok) FUZZ_CHECK(library_ok && defined && (out_size == 0 || std::memcmp(ours.data(), theirs.data(), out_size) == 0));
  if (library_ok && defined) FUZZ_CHECK(ok);

  // The first bytes of a block: whatever the library decodes of a valid block,
  // ours gives the same first `want` bytes of.
  std::vector<unsigned char> head(want);
  const bool head_ok = orbisk::lz4_prefix(src.data(), src.size(), head.data(), want);
  const int full = library_decode(src, kCapacity, theirs);
  if (full >= 0 && defined && static_cast<std::size_t>(full) >= want) {
    FUZZ_CHECK(head_ok);
    FUZZ_CHECK(want == 0 || std::memcmp(head.data(), theirs.data(), want) == 0);
  }
  // Where ours reads a prefix, the library's partial decoding reads the same one.
  if (head_ok && want > 0) {
    const int part = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(src.data()), theirs.data(),
                                                 static_cast<int>(src.size()), static_cast<int>(want),
                                                 static_cast<int>(want));
    if (part == static_cast<int>(want)) FUZZ_CHECK(std::memcmp(head.data(), theirs.data(), want) == 0);
  }
  return 0;
}
