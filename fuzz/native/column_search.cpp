// The search of a column's first elements (count_before over rows in memory,
// ColumnReader::search over chunk files) against a plain count of the rows
// before the key in numpy's order: integers with integer keys compared whole
// (std::cmp_less over their own types), everything else as doubles with NaN
// after every number.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <utility>

#include "blosc_writer.h"
#include "fuzz_support.h"
#include "native/column_reader.h"

using namespace orbisk;

namespace {

// An element read as its own type.
struct Element {
  bool is_float = false, is_signed = false;
  double real = 0;
  std::int64_t s = 0;
  std::uint64_t u = 0;
};

Element element_at(const unsigned char* p, char kind, int itemsize) {
  Element e;
  if (kind == 'f') {
    e.is_float = true;
    if (itemsize == 4) { float f; std::memcpy(&f, p, 4); e.real = f; } else { std::memcpy(&e.real, p, 8); }
    return e;
  }
  e.is_signed = kind != 'u' && kind != 'b';
  std::uint64_t raw = 0;
  std::memcpy(&raw, p, static_cast<std::size_t>(itemsize));
  if (e.is_signed) {
    const int shift = 64 - 8 * itemsize;
    e.s = static_cast<std::int64_t>(raw << shift) >> shift;  // sign-extended
    e.real = static_cast<double>(e.s);
  } else {
    e.u = raw;
    e.real = static_cast<double>(e.u);
  }
  return e;
}

// A key as the caller holds it: an integer below or above every 64-bit value,
// a signed or unsigned 64-bit one, or a double.
struct Key {
  enum Kind { kBelow, kSigned, kUnsigned, kAbove, kReal } kind = kReal;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double real = 0;

  SearchKey as_search_key() const {
    constexpr __int128 kPast = static_cast<__int128>(1) << 64;
    switch (kind) {
      case kBelow: return SearchKey::of_integer(-kPast, real);
      case kSigned: return SearchKey::of_integer(s, real);
      case kUnsigned: return SearchKey::of_integer(static_cast<__int128>(u), real);
      case kAbove: return SearchKey::of_integer(kPast, real);
      default: return SearchKey::of_real(real);
    }
  }
};

// -1, 0 or 1 as the element is below, at or above the key, in numpy's order.
int order(const Element& e, const Key& k) {
  if (!e.is_float && k.kind != Key::kReal) {
    if (k.kind == Key::kBelow) return 1;
    if (k.kind == Key::kAbove) return -1;
    auto cmp = [](auto a, auto b) { return std::cmp_less(a, b) ? -1 : std::cmp_equal(a, b) ? 0 : 1; };
    if (k.kind == Key::kSigned) return e.is_signed ? cmp(e.s, k.s) : cmp(e.u, k.s);
    return e.is_signed ? cmp(e.s, k.u) : cmp(e.u, k.u);
  }
  const bool e_nan = std::isnan(e.real), k_nan = std::isnan(k.real);
  if (e_nan || k_nan) return e_nan == k_nan ? 0 : e_nan ? 1 : -1;
  return e.real < k.real ? -1 : e.real == k.real ? 0 : 1;
}

std::int64_t plain_count(const std::vector<unsigned char>& rows, std::int64_t stride, char kind, int itemsize,
                         const Key& key, bool right) {
  std::int64_t n = 0;
  for (std::size_t at = 0; at + static_cast<std::size_t>(stride) <= rows.size(); at += static_cast<std::size_t>(stride)) {
    const int c = order(element_at(&rows[at], kind, itemsize), key);
    n += right ? c <= 0 : c < 0;
  }
  return n;
}

// Sorts rows by their first element in numpy's order (NaN last), as a column's
// times are stored.
void sort_rows(std::vector<unsigned char>& rows, std::int64_t stride, char kind, int itemsize) {
  const std::size_t n = rows.size() / static_cast<std::size_t>(stride);
  std::vector<Element> first(n);
  std::vector<std::size_t> order(n);
  for (std::size_t r = 0; r < n; ++r) {
    first[r] = element_at(&rows[r * stride], kind, itemsize);
    order[r] = r;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Element& x = first[a];
    const Element& y = first[b];
    if (x.is_float) {
      if (std::isnan(x.real) || std::isnan(y.real)) return !std::isnan(x.real) && std::isnan(y.real);
      return x.real < y.real;
    }
    return x.is_signed ? x.s < y.s : x.u < y.u;
  });
  std::vector<unsigned char> sorted(rows.size());
  for (std::size_t r = 0; r < n; ++r)
    std::copy_n(rows.begin() + order[r] * stride, stride, sorted.begin() + r * stride);
  rows.swap(sorted);
}

const std::string& column_dir() {
  static const std::string dir = fuzz::scratch_dir("search");
  return dir;
}

struct Host : ColumnHost {
  void locked(const ColumnShape&, const std::string&, const std::function<void()>& body) override { body(); }
  void released(const std::function<void()>& body) override { body(); }
  void decode(const ColumnShape&, std::int64_t, const std::string&, unsigned char*) override {
    fuzz::fail(__FILE__, __LINE__, "chunks written here decode here");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  static constexpr char kKinds[] = {'i', 'u', 'b', 'M', 'm', 'f'};
  const char kind = kKinds[in.range(0, 5)];
  const int itemsize = kind == 'f' ? (in.flag() ? 8 : 4) : 1 << in.range(0, 3);
  const std::int64_t stride = itemsize * static_cast<std::int64_t>(in.range(1, 3));
  const bool right = in.flag();
  Key key;
  key.kind = static_cast<Key::Kind>(in.range(0, 4));
  const std::uint64_t raw = in.bits(8);
  key.s = static_cast<std::int64_t>(raw);
  key.u = raw;
  std::memcpy(&key.real, &raw, 8);
  // An integer key carries its nearest double, as the caller rounds it.
  if (key.kind == Key::kSigned) key.real = static_cast<double>(key.s);
  if (key.kind == Key::kUnsigned) key.real = static_cast<double>(key.u);
  if (key.kind == Key::kBelow || key.kind == Key::kAbove) {
    key.real = (key.kind == Key::kAbove ? 1 : -1) * (in.flag() ? INFINITY : 1.8446744073709552e19 * (1 + (raw & 0xFF)));
  }
  const std::int64_t chunklen = static_cast<std::int64_t>(in.range(1, 64));
  const bool shuffled = in.flag();
  std::string_view bytes = in.rest();
  std::vector<unsigned char> rows(bytes.begin(), bytes.begin() + bytes.size() / stride * stride);
  sort_rows(rows, stride, kind, itemsize);
  const std::int64_t count = static_cast<std::int64_t>(rows.size()) / stride;
  const std::int64_t want = plain_count(rows, stride, kind, itemsize, key, right);
  const SearchKey search_key = key.as_search_key();

  // Rows in memory.
  FUZZ_CHECK(count_before(rows.data(), count, stride, kind, itemsize, search_key, right) == want);

  // The same rows as a column of chunk files (at most a few), the last rows kept in memory.
  if (count == 0 || (count + chunklen - 1) / chunklen > 8) return 0;
  auto shape = std::make_shared<ColumnShape>();
  shape->coldir = shape->dataset = column_dir();
  shape->layout = {count, stride, chunklen, count * stride};
  shape->typesize = itemsize;
  shape->itemsize = itemsize;
  shape->kind = kind;
  const std::string plain(rows.begin(), rows.end());
  blosc_writer::Options o;
  o.typesize = static_cast<std::size_t>(itemsize);
  o.shuffled = shuffled;
  const std::int64_t bytes_per_chunk = chunklen * stride;
  for (std::int64_t n = 0; n < chunk_files(shape->layout); ++n) {
    const std::string part = plain.substr(static_cast<std::size_t>(n * bytes_per_chunk), bytes_per_chunk);
    std::string file = blosc_writer::chunk_file(part, o);
    if (file.size() > kChunkHead + part.size() + kBloscHeader) {
      // As Blosc does, a chunk that does not compress is stored as it is.
      blosc_writer::Options stored = o;
      stored.stored = true;
      file = blosc_writer::chunk_file(part, stored);
    }
    std::ofstream(column_dir() + "/data/__" + std::to_string(n) + ".blp", std::ios::binary | std::ios::trunc) << file;
    if (n == shape->full()) shape->tail.assign(part.begin(), part.end());
  }
  Host host;
  ColumnReader reader(shape, "id", host);
  FUZZ_CHECK(reader.search(search_key, right) == want);
  // Again, now that a chunk may be held decoded.
  FUZZ_CHECK(reader.search(search_key, !right) == plain_count(rows, stride, kind, itemsize, key, !right));
  return 0;
}
