/*
 * Finds where a key falls among a column's ascending first elements and copies ranges of rows out
 * of its compressed chunk files. A chunk's headers are checked against the declared layout before
 * its body is read; the body is then decoded here or, when its coding is not handled here, by the
 * host. The reader keeps one decoded chunk, which searches, partial reads and held_row share. Work
 * on chunk files runs inside the host's locked call, with reading and decoding nested in its
 * released call, while rows after the last full chunk come from memory and need neither.
 */
#include "native/column_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace orbisk {

// Half floats are refused because value_at has no case for them and would give NaN for every
// element.
bool searchable_kind(char kind, int itemsize) {
  if (kind == 'f') return itemsize == 4 || itemsize == 8;
  const bool integral = kind == 'i' || kind == 'u' || kind == 'b' || kind == 'M' || kind == 'm';
  return integral && (itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8);
}

bool ColumnShape::searchable() const { return searchable_kind(kind, itemsize); }

std::string chunk_path(const std::string& coldir, std::int64_t n) {
  return coldir + "/data/__" + std::to_string(n) + ".blp";
}

// The caller has already constructed `file` and goes on reading from it, so the headers checked
// here and the body read later come from one open file. A missing file is reported as damage, with
// no errno; other failures to open carry theirs.
ChunkHeader open_chunk_file(const ColumnShape& s, std::int64_t n, RegularFile& file) {
  const std::string path = chunk_path(s.coldir, n);
  if (!file.ok()) {
    if (file.error() == ENOENT) throw ColumnFault(s.dataset, "chunk file " + path + " is missing");
    throw ColumnFault(s.dataset, path, file.error(), file.why());
  }
  const std::uint32_t nbytes = s.bytes_of(n);
  // Bounds the file by what the layout can need, before a size from its header is used for a
  // buffer: a chunk of 1000 bytes may take at most 32 + 1000 + 16 = 1048 bytes on disk.
  if (file.size() > static_cast<std::int64_t>(kChunkHead + nbytes + kBloscHeader)) {
    throw ColumnFault(s.dataset, "chunk file " + path + " is larger than its layout allows");
  }
  char head[kChunkHead] = {};
  const bool whole = file.size() >= static_cast<std::int64_t>(kChunkHead) && file.read_at(0, kChunkHead, head);
  ChunkHeader h;
  // A short or failed read passes an empty view, so the zeros that `head` starts with are not
  // taken for header bytes.
  const std::string wrong =
      check_chunk_head(std::string_view(head, whole ? kChunkHead : 0), file.size(), nbytes, s.typesize, h);
  if (!wrong.empty()) throw ColumnFault(s.dataset, "chunk file " + path + ": " + wrong);
  return h;
}

ChunkHeader read_chunk_file(const ColumnShape& s, std::int64_t n, std::string& buffer) {
  RegularFile file(chunk_path(s.coldir, n));
  ChunkHeader h = open_chunk_file(s, n, file);
  buffer.resize(h.ctbytes);
  if (!file.read_at(static_cast<std::int64_t>(kContainerHeader), h.ctbytes, buffer.data())) {
    throw ColumnFault(s.dataset, chunk_path(s.coldir, n), file.error(), file.why());
  }
  return h;
}

namespace {

// This thread's buffer for the compressed bytes of the chunk being decoded.
struct Scratch {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  char* get(std::size_t n) {
    // Growing does not carry the old contents over, so a view from an earlier get must not be used
    // after a later one.
    if (n > capacity) {
      data.reset(new char[n]);
      capacity = n;
    }
    return data.get();
  }
  // A buffer grown for a very large chunk is not kept.
  void trim() {
    if (capacity > (std::size_t{16} << 20)) {
      data.reset();
      capacity = 0;
    }
  }
};
thread_local Scratch t_scratch;

}  // namespace

void decode_chunk_file(const ColumnShape& s, std::int64_t n, ColumnHost& host, unsigned char* out) {
  std::string_view buffer;
  bool done = false;
  host.released([&] {
    const std::string path = chunk_path(s.coldir, n);
    RegularFile file(path);
    ChunkHeader h = open_chunk_file(s, n, file);
    char* data = t_scratch.get(h.ctbytes);
    if (!file.read_at(static_cast<std::int64_t>(kContainerHeader), h.ctbytes, data)) {
      throw ColumnFault(s.dataset, path, file.error(), file.why());
    }
    // The view outlives this lambda because it points into the thread's scratch buffer, which is
    // trimmed after the fallback below has copied from it.
    buffer = std::string_view(data, h.ctbytes);
    done = decode_chunk(buffer, h, out);
  });
  // The bytes copied before the host runs any other code on this thread.
  if (!done) host.decode(s, n, std::string(buffer), out);
  t_scratch.trim();
}

// Elements are copied out with memcpy since a row may start at an unaligned address. Integers of 8
// bytes can lose their low digits here: 9007199254740993 (2^53 + 1) becomes 9007199254740992. A
// kind or size without a case gives NaN, which sorts after every number.
double value_at(const unsigned char* p, char kind, int itemsize) {
  switch (kind) {
    case 'f':
      if (itemsize == 8) { double v; std::memcpy(&v, p, 8); return v; }
      if (itemsize == 4) { float v; std::memcpy(&v, p, 4); return v; }
      break;
    case 'i': case 'M': case 'm':
      if (itemsize == 8) { std::int64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
      if (itemsize == 4) { std::int32_t v; std::memcpy(&v, p, 4); return v; }
      if (itemsize == 2) { std::int16_t v; std::memcpy(&v, p, 2); return v; }
      if (itemsize == 1) { std::int8_t v; std::memcpy(&v, p, 1); return v; }
      break;
    case 'u': case 'b':
      if (itemsize == 8) { std::uint64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
      if (itemsize == 4) { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
      if (itemsize == 2) { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
      if (itemsize == 1) return p[0];
      break;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

namespace {

// The element at `p` of an integer kind, whole.
__int128 whole_at(const unsigned char* p, char kind, int itemsize) {
  // 128 bits hold both the signed and the unsigned 64-bit range, so a single comparison serves
  // either kind. The size must have passed searchable_kind: anything other than 8, 4 or 2 is read
  // as one byte.
  if (kind == 'u' || kind == 'b') {
    if (itemsize == 8) { std::uint64_t v; std::memcpy(&v, p, 8); return v; }
    if (itemsize == 4) { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
    if (itemsize == 2) { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
    return p[0];
  }
  if (itemsize == 8) { std::int64_t v; std::memcpy(&v, p, 8); return v; }
  if (itemsize == 4) { std::int32_t v; std::memcpy(&v, p, 4); return v; }
  if (itemsize == 2) { std::int16_t v; std::memcpy(&v, p, 2); return v; }
  std::int8_t v;
  std::memcpy(&v, p, 1);
  return v;
}

// numpy's order of doubles: NaN after every number.
bool less(double a, double b) { return a < b || (b != b && a == a); }

}  // namespace

bool sorts_before(const unsigned char* p, char kind, int itemsize, const SearchKey& key, bool right) {
  if (key.integral && kind != 'f') {
    const __int128 t = whole_at(p, kind, itemsize);
    return right ? t <= key.integer : t < key.integer;
  }
  const double t = value_at(p, kind, itemsize);
  // Written as "key is not less than t" rather than t <= key, so that a NaN element counts as
  // equal to a NaN key; t <= key would be false there.
  return right ? !less(key.real, t) : less(t, key.real);
}

std::int64_t count_before(const unsigned char* base, std::int64_t count, std::int64_t stride, char kind,
                          int itemsize, const SearchKey& key, bool right) {
  // Rows below lo pass the test and rows from hi on fail it, until the two meet. For elements 1,
  // 3, 3, 5 and key 3 the result is 1, or 3 with `right`. A count of 0 returns 0 without touching
  // `base`.
  std::int64_t lo = 0, hi = count;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (sorts_before(base + mid * stride, kind, itemsize, key, right)) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// Tries the cheapest source first: the chunk already held, then the first item alone, then a full
// decode, which replaces the held chunk.
bool ColumnReader::first_before(std::int64_t n, const SearchKey& key, bool right) {
  const ColumnShape& s = *shape_;
  if (n == decoded_n_ && decoded_) return sorts_before(decoded_->data.get(), s.kind, s.itemsize, key, right);
  // Item 0 is the whole first element just when the two sizes agree, and it must fit the 8-byte
  // buffer below.
  if (s.typesize == s.itemsize && s.itemsize <= 8) {
    RegularFile file(chunk_path(s.coldir, n));
    ChunkHeader h = open_chunk_file(s, n, file);
    unsigned char item[8];
    if (first_item(file, h, static_cast<std::size_t>(s.typesize), item)) {
      return sorts_before(item, s.kind, s.itemsize, key, right);
    }
  }
  std::shared_ptr<const ChunkBytes> rows = decoded(n);
  return sorts_before(rows->data.get(), s.kind, s.itemsize, key, right);
}

std::shared_ptr<const ChunkBytes> ColumnReader::decoded(std::int64_t n) {
  if (n == decoded_n_ && decoded_) return decoded_;
  // The buffer of the chunk decoded before is used again when nothing else holds it.
  std::shared_ptr<ChunkBytes> rows = decoded_;
  // A count of 2 means decoded_ and the local `rows` are the sole owners; a higher one means a
  // caller still holds the bytes, so they must not be overwritten.
  if (!rows || rows.use_count() != 2 || rows->size != shape_->chunk_bytes()) {
    rows = std::make_shared<ChunkBytes>(shape_->chunk_bytes());
  }
  // Cleared before the buffer is overwritten: if decoding throws, half-written bytes are not taken
  // for the old chunk or the new one.
  decoded_n_ = -1;
  decode_chunk_file(*shape_, n, *host_, rows->data.get());
  decoded_ = rows;
  decoded_n_ = n;
  return rows;
}

// Narrows to one chunk by first elements, then counts inside it. With 4 rows per chunk, values 0
// to 9 and key 5, the tail starts at 8 and fails, chunk 1 starts at 4 and passes, and one of its
// rows is below 5: 1 * 4 + 1 = 5.
std::int64_t ColumnReader::search(const SearchKey& key, bool right) {
  const ColumnShape& s = *shape_;
  if (s.layout.rows == 0) return 0;
  const std::int64_t full = s.full(), tail = s.tail_rows(), chunklen = s.layout.chunklen;
  const std::int64_t stride = s.layout.atomsize;
  if (tail > 0 && (full == 0 || sorts_before(s.tail.data(), s.kind, s.itemsize, key, right))) {
    // The rows after the last full chunk were read when the column was opened.
    return full * chunklen + count_before(s.tail.data(), tail, stride, s.kind, s.itemsize, key, right);
  }
  std::int64_t found = 0;
  host_->locked(s, identity_, [&] {
    // The last full chunk whose first row passes the test holds the answer.
    std::int64_t lo = 0, hi = full;
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (first_before(mid, key, right)) lo = mid + 1; else hi = mid;
    }
    // Not even the first row of the column passes, so the answer stays 0.
    if (lo == 0) return;
    std::shared_ptr<const ChunkBytes> rows = decoded(lo - 1);
    found = (lo - 1) * chunklen + count_before(rows->data.get(), chunklen, stride, s.kind, s.itemsize, key, right);
  });
  return found;
}

void ColumnReader::read_rows(std::int64_t a, std::int64_t b, unsigned char* out) {
  const ColumnShape& s = *shape_;
  if (a < 0 || b > s.layout.rows || a > b) throw std::out_of_range("rows outside the column");
  const std::int64_t chunklen = s.layout.chunklen, atom = s.layout.atomsize, full = s.full();
  auto copy = [&] {
    unsigned char* dest = out;
    // Each pass takes the part of the range lying in one chunk. With 4 rows per chunk and 10 rows,
    // [2, 9) takes 2 rows of chunk 0, all 4 of chunk 1 and 1 from the tail.
    for (std::int64_t row = a; row < b;) {
      const std::int64_t n = row / chunklen;
      const std::int64_t in_chunk = row - n * chunklen;
      const std::int64_t take = std::min<std::int64_t>(b - row, chunklen - in_chunk);
      const std::size_t bytes = static_cast<std::size_t>(take * atom);
      if (n >= full) {
        std::memcpy(dest, s.tail.data() + in_chunk * atom, bytes);
      } else if (take == chunklen && n != decoded_n_) {
        // A whole chunk: decoded where it goes.
        decode_chunk_file(s, n, *host_, dest);
      } else {
        // Part of a chunk, or one already held, goes through the kept copy, so a run of small
        // reads in the same chunk decodes it once.
        std::shared_ptr<const ChunkBytes> rows = decoded(n);
        std::memcpy(dest, rows->data.get() + in_chunk * atom, bytes);
      }
      dest += bytes;
      row += take;
    }
  };
  // Rows after the last full chunk are in memory since the opening: no file is read.
  if (a >= full * chunklen) {
    copy();
  } else {
    // One lock spans the whole range, however many chunks it crosses. If a chunk fails, `out` may
    // already hold the rows before it.
    host_->locked(s, identity_, copy);
  }
}

// Reads no file and takes no lock. The pointer does not keep the chunk alive or stop its buffer
// being reused, so use it before the next search or read_rows on this reader.
const unsigned char* ColumnReader::held_row(std::int64_t r) const {
  const ColumnShape& s = *shape_;
  if (r < 0 || r >= s.layout.rows) return nullptr;
  const std::int64_t chunklen = s.layout.chunklen, atom = s.layout.atomsize, n = r / chunklen;
  if (n >= s.full()) return s.tail.data() + (r - n * chunklen) * atom;
  if (n == decoded_n_ && decoded_) return decoded_->data.get() + (r - n * chunklen) * atom;
  return nullptr;
}

}  // namespace orbisk
