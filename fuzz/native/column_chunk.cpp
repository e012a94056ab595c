// A chunk file of a bcolz column as the column reader takes it: the layout
// check, the checks of its headers and block starts, its decoding (whole, and
// item 0 read from as few bytes as it takes), through a column opened on it.
// The reference is Blosc's own way of decoding a buffer, written out here
// over the LZ4 library's decoder: wherever ours decodes, it gives the same bytes.
#include <lz4.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>

#include "fuzz_support.h"
#include "native/column_files.h"
#include "native/column_reader.h"

using namespace orbisk;

namespace {

std::uint32_t le32(const unsigned char* p) {
  return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

// check_layout's rule: positive rows per chunk and bytes per row, no negative
// rows, a chunk of at most kMaxChunkBytes, and the declared size the product.
bool layout_holds(const ColumnLayout& c) {
  if (c.chunklen < 1 || c.rows < 0 || c.atomsize < 1) return false;
  if (static_cast<__int128>(c.chunklen) * c.atomsize > kMaxChunkBytes) return false;
  return static_cast<__int128>(c.rows) * c.atomsize == c.nbytes;
}

// Blosc's decoding of a checked buffer, block by block: the blocks decoded, or
// none where one does not decode.  Stored chunks are copied; LZ4 blocks are
// split into one stream per byte of an item when Blosc splits them, each
// stream either kept as it is (its size the part's) or an LZ4 block of
// exactly the part's size; byte-shuffled blocks are then gathered item by item.
struct Reference {
  std::vector<unsigned char> out;
  std::vector<bool> block_ok;
  bool all_ok = false;
};

Reference blosc_decode(const std::vector<unsigned char>& buf, const ChunkHeader& h) {
  Reference r;
  r.out.assign(h.nbytes, 0);
  if (h.memcpyed()) {
    std::copy(buf.begin() + 16, buf.begin() + 16 + h.nbytes, r.out.begin());
    r.all_ok = true;
    r.block_ok.assign(1, true);
    return r;
  }
  const unsigned codec = h.flags >> 5;
  if (codec != 1 || (h.flags & 0x04) != 0 || h.typesize == 0) return r;
  const std::size_t typesize = h.typesize, blocksize = h.blocksize, nbytes = h.nbytes;
  const std::size_t nblocks = (nbytes + blocksize - 1) / blocksize;
  r.block_ok.assign(nblocks, false);
  r.all_ok = true;
  std::vector<unsigned char> coded(blocksize);
  for (std::size_t k = 0; k < nblocks; ++k) {
    const std::size_t size = std::min(blocksize, nbytes - k * blocksize);
    const bool leftover = size < blocksize;
    const bool split = (h.flags & 0x10) == 0 && typesize <= 16 && blocksize / typesize >= 128 && !leftover;
    const std::size_t splits = split ? typesize : 1;
    const std::size_t part = size / splits;
    std::size_t at = le32(&buf[16 + 4 * k]);
    bool ok = size % splits == 0;
    for (std::size_t j = 0; j < splits && ok; ++j) {
      if (at + 4 > buf.size()) { ok = false; break; }
      const std::size_t csize = le32(&buf[at]);
      at += 4;
      if (csize > buf.size() - at) { ok = false; break; }
      if (csize == part) {
        std::copy(buf.begin() + at, buf.begin() + at + part, coded.begin() + j * part);
      } else {
        const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(&buf[at]),
                                            reinterpret_cast<char*>(&coded[j * part]), static_cast<int>(csize),
                                            static_cast<int>(part));
        ok = got == static_cast<int>(part);
      }
      at += csize;
    }
    if (ok) {
      unsigned char* dest = &r.out[k * blocksize];
      const bool shuffled = (h.flags & 0x01) != 0 && typesize > 1;
      const std::size_t items = shuffled ? size / typesize : 0;
      for (std::size_t i = 0; i < items; ++i)
        for (std::size_t b = 0; b < typesize; ++b) dest[i * typesize + b] = coded[b * items + i];
      std::copy(coded.begin() + items * typesize, coded.begin() + size, dest + items * typesize);
    }
    r.block_ok[k] = ok;
    r.all_ok = r.all_ok && ok;
  }
  return r;
}

// The column's directory, made once per process.
const std::string& column_dir() {
  static const std::string dir = fuzz::scratch_dir("chunk");
  return dir;
}

// A host that runs what it is given; the codecs this reader leaves to the
// library come back as a mark.
struct Host : ColumnHost {
  int decodes = 0;
  void locked(const ColumnShape&, const std::string&, const std::function<void()>& body) override { body(); }
  void released(const std::function<void()>& body) override { body(); }
  void decode(const ColumnShape& s, std::int64_t n, const std::string&, unsigned char* out) override {
    ++decodes;
    std::memset(out, 0xEE, s.bytes_of(n));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);

  // The layout check on declared numbers, small and large.
  ColumnLayout declared;
  declared.rows = static_cast<std::int64_t>(in.bits(8));
  declared.atomsize = static_cast<std::int64_t>(in.bits(8));
  declared.chunklen = static_cast<std::int64_t>(in.bits(8));
  declared.nbytes = in.flag() ? static_cast<std::int64_t>(static_cast<__int128>(declared.rows) * declared.atomsize)
                              : static_cast<std::int64_t>(in.bits(8));
  FUZZ_CHECK(check_layout(declared).empty() == layout_holds(declared));

  // Byte shuffle against the plain rule.
  {
    const std::size_t typesize = in.range(0, 40);
    const std::vector<unsigned char> planes = fuzz::exact(in.take(in.range(0, 600)));
    // Buffers of one more byte: the reader never passes null, even for nothing.
    std::vector<unsigned char> from(planes), ours(planes.size() + 1), want(planes);
    from.push_back(0);
    unshuffle(typesize, planes.size(), from.data(), ours.data());
    ours.pop_back();
    const std::size_t items = typesize > 1 ? planes.size() / typesize : 0;
    for (std::size_t i = 0; i < items; ++i)
      for (std::size_t b = 0; b < typesize; ++b) want[i * typesize + b] = planes[b * items + i];
    FUZZ_CHECK(ours == want);
  }

  // The chunk file: what it declares is taken as the layout's often, so that the
  // fuzzer gets past the header checks.
  const bool own_nbytes = in.flag(), own_typesize = in.flag();
  const std::uint32_t nbytes_choice = static_cast<std::uint32_t>(in.range(0, 1 << 16));
  const int typesize_choice = static_cast<int>(in.range(0, 32));
  const std::uint64_t row_choice = in.bits(4);
  const std::vector<unsigned char> file = fuzz::exact(in.rest());
  const std::uint32_t nbytes = own_nbytes && file.size() >= 24 ? le32(&file[20]) : nbytes_choice;
  const int typesize = own_typesize && file.size() >= 20 ? file[19] : typesize_choice;
  if (nbytes > (1u << 20)) return 0;  // a chunk the reader is never given: layouts are checked first

  ChunkHeader h;
  const std::string head(file.begin(), file.begin() + std::min<std::size_t>(file.size(), kChunkHead));
  const std::string wrong = check_chunk_head(head, static_cast<std::int64_t>(file.size()), nbytes, typesize, h);
  if (!wrong.empty()) return 0;
  // What the check promises the decoders.
  FUZZ_CHECK(h.nbytes == nbytes && h.typesize == typesize && h.blocksize >= 1 && h.blocksize <= h.nbytes);
  FUZZ_CHECK(h.ctbytes + kContainerHeader == file.size() && h.ctbytes >= h.starts_end());

  const std::vector<unsigned char> buffer(file.begin() + kContainerHeader, file.end());
  const std::string_view view(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  if (!h.memcpyed()) {
    const std::string_view starts = view.substr(kBloscHeader, 4 * h.nblocks());
    if (check_block_starts(starts, h).empty()) {
      // The blocks' ends found one at a time and all at once agree.
      const std::vector<std::size_t> ends = block_ends(starts, h);
      for (std::size_t k = 0; k < h.nblocks() && k < 64; ++k) FUZZ_CHECK(ends[k] == block_end(starts, h, k));
    }
  }

  std::vector<unsigned char> ours(h.nbytes);
  const bool decoded = decode_chunk(view, h, ours.data());
  const bool starts_hold = h.memcpyed() || check_block_starts(view.substr(kBloscHeader, 4 * h.nblocks()), h).empty();
  std::optional<Reference> ref;
  if (starts_hold) ref = blosc_decode(buffer, h);
  if (decoded) {
    FUZZ_CHECK(ref && ref->all_ok);
    FUZZ_CHECK(ours == ref->out);
  }

  // The same file as chunk 0 of a column of one full chunk of rows of typesize bytes.
  if (typesize < 1 || h.nbytes % typesize != 0) return 0;
  const std::string path = column_dir() + "/data/__0.blp";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(file.data()),
                                                                 static_cast<std::streamsize>(file.size()));
  auto shape = std::make_shared<ColumnShape>();
  shape->coldir = shape->dataset = column_dir();
  const std::int64_t rows = h.nbytes / typesize;
  shape->layout = {rows, typesize, rows, h.nbytes};
  shape->typesize = typesize;
  shape->itemsize = typesize;
  shape->kind = typesize <= 8 ? 'u' : 'V';
  if (rows == 0) return 0;

  // Item 0 read from the file's first bytes is block 0's first item.
  RegularFile opened(path);
  const ChunkHeader again = open_chunk_file(*shape, 0, opened);
  FUZZ_CHECK(again.ctbytes == h.ctbytes && again.flags == h.flags);
  unsigned char first[256];
  if (first_item(opened, h, static_cast<std::size_t>(typesize), first) && ref && !ref->block_ok.empty() &&
      ref->block_ok[0]) {
    FUZZ_CHECK(std::memcmp(first, ref->out.data(), static_cast<std::size_t>(typesize)) == 0);
  }

  // Through the column: the same bytes as decoded here, or the library's.
  Host host;
  std::vector<unsigned char> through(h.nbytes);
  decode_chunk_file(*shape, 0, host, through.data());
  FUZZ_CHECK(decoded ? host.decodes == 0 && through == ours : host.decodes == 1);
  ColumnReader reader(shape, "id", host);
  const std::int64_t a = static_cast<std::int64_t>(row_choice % static_cast<std::uint64_t>(rows + 1));
  std::vector<unsigned char> some(static_cast<std::size_t>((rows - a) * typesize));
  reader.read_rows(a, rows, some.data());
  if (decoded) FUZZ_CHECK(std::equal(some.begin(), some.end(), ours.begin() + a * typesize));
  return 0;
}
