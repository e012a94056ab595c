// A column of a dataset opened for reading: its checked layout, the rows after
// its last full chunk (read when it was opened), and what finds times in its
// first column and copies rows out of its chunk files.  Every module that reads
// a dataset shares this one reader; what needs the interpreter (the dataset's
// lock, the library's decompressors for codecs not decoded here, letting other
// threads run) the module that opened the dataset supplies as a ColumnHost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "native/column_files.h"
#include "native/regular_file.h"

namespace orbisk {

// A dataset that cannot be read: damage (`err` 0: `detail` says what is wrong),
// or a chunk file that cannot be opened or read (`err` its errno, `why` more
// where errno alone would mislead, `detail` the file's path).
struct ColumnFault : std::runtime_error {
  std::string dataset, detail;
  int err = 0;
  const char* why = nullptr;
  ColumnFault(const std::string& dataset_, const std::string& detail_, int err_ = 0, const char* why_ = nullptr)
      : std::runtime_error(detail_), dataset(dataset_), detail(detail_), err(err_), why(why_) {}
};

// What one generation of a column's files holds, fixed once its metadata and
// last chunk are checked.
struct ColumnShape {
  std::string coldir;    // the column's directory (bytes of the path)
  std::string dataset;   // the dataset's root directory: its lock, its identity, messages
  ColumnLayout layout;
  int typesize = 0;   // bytes per item as Blosc stores them
  char kind = 0;      // element kind ('f', 'i', 'u', 'b', 'M', 'm', 'U', 'S', ...)
  int itemsize = 0;   // bytes of one element
  std::vector<unsigned char> tail;  // the rows after the last full chunk, decoded

  std::int64_t full() const { return full_chunks(layout); }
  std::int64_t tail_rows() const { return layout.rows - full() * layout.chunklen; }
  std::uint32_t chunk_bytes() const { return static_cast<std::uint32_t>(layout.chunklen * layout.atomsize); }
  // Bytes chunk file `n` decodes to: a full chunk, or the rows after the last one.
  std::uint32_t bytes_of(std::int64_t n) const {
    return n < full() ? chunk_bytes() : static_cast<std::uint32_t>(tail_rows() * layout.atomsize);
  }
  // Column 0 read as a number by the search (see searchable_kind).
  bool searchable() const;
};

// Elements the search reads as numbers: floats of 4 or 8 bytes; integers,
// booleans and times of 1, 2, 4 or 8 bytes.
bool searchable_kind(char kind, int itemsize);

std::string chunk_path(const std::string& coldir, std::int64_t n);

// Chunk file `n` of the column opened into `file` and its headers checked against
// the layout; throws ColumnFault.
ChunkHeader open_chunk_file(const ColumnShape& shape, std::int64_t n, RegularFile& file);

// Chunk file `n` read whole and checked: the Blosc buffer (the file without its
// container header) into `buffer`.
ChunkHeader read_chunk_file(const ColumnShape& shape, std::int64_t n, std::string& buffer);

// The value of a row's first element (kind and size as in ColumnShape) as a number.
double value_at(const unsigned char* p, char kind, int itemsize);

// What a search looks for among the first elements of rows, compared as
// numpy.searchsorted compares it: an integer key with integer elements exactly,
// whatever its size; anything else as doubles, NaN after every number.
struct SearchKey {
  bool integral = false;
  // An integer key, held to +-2^64: past every 64-bit element, as the key is.
  __int128 integer = 0;
  // The key as a double, which float elements (and integer elements with a
  // float key) are compared with.
  double real = 0;

  static SearchKey of_real(double v) { return {false, 0, v}; }
  // An integer key of any size: `v` held to +-2^64 by the caller, `rounded` its
  // nearest double (an infinity past the double range).
  static SearchKey of_integer(__int128 v, double rounded) { return {true, v, rounded}; }
  static SearchKey of_integer(std::int64_t v) { return of_integer(v, static_cast<double>(v)); }
};

// Whether the element at `p` comes before `key` (at or before it with `right`).
bool sorts_before(const unsigned char* p, char kind, int itemsize, const SearchKey& key, bool right);

// Rows of `count` rows at `base`, `stride` bytes apart, whose first element is
// before `key` (at or before it with `right`), counted from the start of ascending rows.
std::int64_t count_before(const unsigned char* base, std::int64_t count, std::int64_t stride, char kind,
                          int itemsize, const SearchKey& key, bool right);

class ColumnHost {
 public:
  virtual ~ColumnHost() = default;
  // Runs `body` with the dataset's shared lock held, once its directory is known
  // to be the one opened (`identity` as the host took it then).
  virtual void locked(const ColumnShape& shape, const std::string& identity, const std::function<void()>& body) = 0;
  // Runs `body` (typed work alone) while other threads may run.
  virtual void released(const std::function<void()>& body) = 0;
  // Decodes chunk `n`, whose Blosc buffer is `buffer` and whose coding this
  // reader does not decode, into shape.bytes_of(n) bytes at `out`.
  virtual void decode(const ColumnShape& shape, std::int64_t n, const std::string& buffer, unsigned char* out) = 0;
};

// Chunk `n` of the column read, checked and decoded into shape.bytes_of(n) bytes
// at `out` (the host's decoder for codecs not decoded here).
void decode_chunk_file(const ColumnShape& shape, std::int64_t n, ColumnHost& host, unsigned char* out);

// The bytes of a decoded chunk (left unset until decoded into).
struct ChunkBytes {
  explicit ChunkBytes(std::size_t n) : data(new unsigned char[n]), size(n) {}
  std::unique_ptr<unsigned char[]> data;
  std::size_t size;
};

// Searches and row reads over one opened column; keeps the last chunk it decoded.
// One caller at a time (the interpreter's lock held).
class ColumnReader {
 public:
  ColumnReader(std::shared_ptr<const ColumnShape> shape, std::string identity, ColumnHost& host)
      : shape_(std::move(shape)), identity_(std::move(identity)), host_(&host) {}

  const ColumnShape& shape() const { return *shape_; }
  const std::string& identity() const { return identity_; }
  std::int64_t rows() const { return shape_->layout.rows; }

  // Rows whose first element is before `v` (at or before it with `right`), of
  // rows ascending by it; only the chunks the search visits are read.  Needs
  // shape().searchable().
  std::int64_t search(const SearchKey& key, bool right);
  std::int64_t search(double v, bool right) { return search(SearchKey::of_real(v), right); }

  // Rows [a, b) (0 <= a <= b <= rows()) copied to `out`, (b - a) * atomsize bytes.
  void read_rows(std::int64_t a, std::int64_t b, unsigned char* out);

  // The bytes of row `r` in memory when its chunk was the last one decoded (or
  // it lies after the last full chunk); null otherwise.
  const unsigned char* held_row(std::int64_t r) const;

 private:
  // Whether the first element of full chunk `n` comes before the key, read from
  // as few bytes as its coding allows.
  bool first_before(std::int64_t n, const SearchKey& key, bool right);
  // Full chunk `n` decoded (the last one kept); the caller holds the lock.
  std::shared_ptr<const ChunkBytes> decoded(std::int64_t n);

  std::shared_ptr<const ColumnShape> shape_;
  std::string identity_;
  ColumnHost* host_;
  std::int64_t decoded_n_ = -1;
  std::shared_ptr<ChunkBytes> decoded_;
};

}  // namespace orbisk
