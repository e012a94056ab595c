/*
 * Checks the column reader against columns written to a temporary directory, and the search under
 * it against plain arrays. Column builds values, chunk files and shape together, so a test can
 * compare what ColumnReader returns with the bytes it started from. CountingHost stands between
 * reader and files and counts locks, released runs and decodes, which shows whether an answer came
 * from memory or from disk. The ColumnSearch tests skip files and call count_before directly, to
 * pin how integer, unsigned, float and NaN values are ordered. The reader works through the host
 * it is given, so the host is declared first and outlives it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "blosc_writer.h"
#include "native/column_reader.h"
#include "temp_dir.h"

using namespace orbisk;

namespace {

// A host that counts what the reader asks of it; the "library" decodes chunks
// of other codecs from the plain bytes it was given.
struct CountingHost : ColumnHost {
  int locks = 0, released_runs = 0, decodes = 0;
  std::string plain;  // the whole column's bytes
  void locked(const ColumnShape&, const std::string& identity, const std::function<void()>& body) override {
    // The readers in this file are built with the identity "id", so this shows that it reaches the
    // host unchanged.
    EXPECT_EQ(identity, "id");
    ++locks;
    body();
  }
  void released(const std::function<void()>& body) override {
    ++released_runs;
    body();
  }
  // Ignores the compressed bytes it is handed and copies chunk n out of plain, so plain must hold
  // the whole column before a read. The length comes from bytes_of(n), since the last chunk can be
  // shorter than chunk_bytes().
  void decode(const ColumnShape& s, std::int64_t n, const std::string&, unsigned char* out) override {
    ++decodes;
    std::memcpy(out, plain.data() + n * s.chunk_bytes(), s.bytes_of(n));
  }
};

// A column of `rows` rows of `width` float64 values, the first ascending by
// steps of 1 to 3, written in chunks of `chunklen` rows.
struct Column {
  TempDir dir;
  std::vector<double> values;
  std::shared_ptr<ColumnShape> shape = std::make_shared<ColumnShape>();
  CountingHost host;

  Column(std::int64_t rows, std::int64_t width, std::int64_t chunklen, blosc_writer::Options o = {}) {
    ::mkdir((dir.path + "/data").c_str(), 0755);
    double t = 100;
    // The times start at 101, 103, 106, 107: whole numbers that strictly rise, so a probe 0.5 away
    // from one never equals another and no row has a duplicate.
    for (std::int64_t r = 0; r < rows; ++r) {
      t += 1 + r % 3;
      values.push_back(t);
      for (std::int64_t c = 1; c < width; ++c) values.push_back(r * 0.5 + c);
    }
    host.plain.assign(reinterpret_cast<const char*>(values.data()), values.size() * 8);
    shape->coldir = shape->dataset = dir.path;
    // In order: rows, bytes per row, rows per chunk, bytes of the whole column. time() divides the
    // row size by 8 to step over the other values of a row.
    shape->layout = {rows, width * 8, chunklen, rows * width * 8};
    shape->typesize = 8;
    shape->kind = 'f';
    shape->itemsize = 8;
    const std::int64_t bytes = chunklen * width * 8;
    for (std::int64_t n = 0; n < chunk_files(shape->layout); ++n) {
      // substr stops at the end of the string, so the last chunk comes out short without a special
      // case.
      const std::string data = host.plain.substr(n * bytes, bytes);
      dir.file("data/__" + std::to_string(n) + ".blp", blosc_writer::chunk_file(data, o));
      // The chunk after the full ones is also kept in memory as the tail. With 200 rows in chunks
      // of 64, full() is 3 and the tail holds rows 192 to 199.
      if (n == shape->full()) shape->tail.assign(data.begin(), data.end());
    }
  }
  double time(std::int64_t r) const { return values[r * (shape->layout.atomsize / 8)]; }
};

// Counts by a linear scan, so it shares no logic with the search it checks: rows below v, or rows
// at or below v when right is set.
std::int64_t expected(const Column& c, double v, bool right) {
  std::int64_t n = 0;
  for (std::int64_t r = 0; r < c.shape->layout.rows; ++r) n += right ? c.time(r) <= v : c.time(r) < v;
  return n;
}

}  // namespace

TEST(ColumnReader, FindsEveryTimeAsABisectionOfAllRowsWould) {
  // The sizes cover no rows, less than one chunk, exactly one chunk, and many chunks with a rest:
  // 1003 is 15 chunks of 64 and 43 rows over.
  for (std::int64_t rows : {0, 5, 64, 100, 1000, 1003}) {
    Column c(rows, 3, 64);
    ColumnReader reader(c.shape, "id", c.host);
    std::vector<double> probes = {0, 1e9};
    // Probes on a time and half a step to either side: on the time, left and right differ by one;
    // beside it, they agree.
    for (std::int64_t r = 0; r < rows; r += 7) probes.insert(probes.end(), {c.time(r), c.time(r) + 0.5, c.time(r) - 0.5});
    for (double v : probes) {
      for (bool right : {false, true}) EXPECT_EQ(reader.search(v, right), expected(c, v, right)) << rows << " " << v;
    }
  }
}

TEST(ColumnReader, ReadsRowsAcrossChunksAndTheLastRows) {
  Column c(1003, 4, 64);
  ColumnReader reader(c.shape, "id", c.host);
  const std::int64_t atom = 32;
  // The ranges include one that crosses a chunk border (60 to 70), one that is exactly chunk 1 (64
  // to 128), one over many chunks, and ones lying wholly in the tail, which starts at row 960.
  for (auto [a, b] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 1003}, {0, 0}, {5, 6}, {60, 70}, {64, 128}, {100, 900}, {990, 1003}, {1002, 1003}}) {
    std::vector<unsigned char> out((b - a) * atom);
    reader.read_rows(a, b, out.data());
    // An empty range has no bytes (and a null buffer, which memcmp may not take).
    if (!out.empty()) EXPECT_EQ(std::memcmp(out.data(), c.host.plain.data() + a * atom, out.size()), 0) << a << " " << b;
  }
  // One row past the end. The null buffer means the range has to be refused before anything is
  // written.
  EXPECT_THROW(reader.read_rows(5, 1004, nullptr), std::out_of_range);
  EXPECT_EQ(c.host.decodes, 0);  // every chunk decoded here
}

TEST(ColumnReader, ReadsFilesUnderTheLockOnlyForFullChunks) {
  Column c(200, 2, 64);
  ColumnReader reader(c.shape, "id", c.host);
  unsigned char row[32];                            // two rows of 16 bytes
  reader.read_rows(195, 196, row);                  // after the last full chunk: in memory
  // The key is the last time, so the answer lies in the tail and the search must reach it without
  // taking the lock.
  EXPECT_EQ(reader.search(c.time(199), true), 200);
  EXPECT_EQ(c.host.locks, 0);
  // held_row gives a pointer only for rows already in memory: the tail from the start, a full
  // chunk once it has been decoded.
  EXPECT_NE(reader.held_row(199), nullptr);
  EXPECT_EQ(reader.held_row(10), nullptr);
  EXPECT_EQ(reader.search(c.time(10), true), 11);  // decodes chunk 0, under the lock
  EXPECT_EQ(c.host.locks, 1);
  ASSERT_NE(reader.held_row(10), nullptr);
  EXPECT_EQ(std::memcmp(reader.held_row(10), c.host.plain.data() + 10 * 16, 16), 0);
  // Taken after the search, so the comparison below covers only the read that follows it.
  const int runs = c.host.released_runs;
  reader.read_rows(10, 12, row);                   // the same chunk: kept
  EXPECT_EQ(c.host.released_runs, runs);
}

TEST(ColumnReader, HandsOtherCodecsToTheHost) {
  blosc_writer::Options zlib;
  zlib.codec = 3;
  Column c(300, 2, 64, zlib);
  ColumnReader reader(c.shape, "id", c.host);
  std::vector<unsigned char> out(300 * 16);
  reader.read_rows(0, 300, out.data());
  EXPECT_EQ(std::memcmp(out.data(), c.host.plain.data(), out.size()), 0);
  // 300 rows make four full chunks and a tail of 44 rows. The tail comes from memory, so only the
  // four reach the host.
  EXPECT_EQ(c.host.decodes, 4);
}

// One reader goes through three kinds of damage to chunk 1, so a failed read must not leave that
// chunk marked as held. A missing or malformed file gives a worded detail, the missing one with
// err 0; a file of the wrong type gives a nonzero err and the bare path.
TEST(ColumnReader, DamagedChunkFilesAreFaultsNamingThem) {
  Column c(300, 2, 64);
  ColumnReader reader(c.shape, "id", c.host);
  std::vector<unsigned char> out(64 * 16);
  const std::string chunk = c.dir.path + "/data/__1.blp";
  ::unlink(chunk.c_str());
  try {
    reader.read_rows(64, 128, out.data());
    FAIL();
  } catch (const ColumnFault& f) {
    EXPECT_EQ(f.err, 0);
    EXPECT_NE(f.detail.find("__1.blp is missing"), std::string::npos);
    EXPECT_EQ(f.dataset, c.dir.path);
  }
  c.dir.file("data/__1.blp", "blpk" + std::string(40, '\0'));
  try {
    reader.read_rows(64, 128, out.data());
    FAIL();
  } catch (const ColumnFault& f) {
    EXPECT_NE(f.detail.find("__1.blp: "), std::string::npos);
  }
  ::unlink(chunk.c_str());
  ::mkfifo(chunk.c_str(), 0600);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // reader that waited would hang the test.
  try {
    reader.read_rows(64, 128, out.data());
    FAIL();
  } catch (const ColumnFault& f) {
    EXPECT_NE(f.err, 0);
    EXPECT_EQ(f.detail, chunk);
  }
}

namespace {

// Nanoseconds of 2021-01-08: past 2^53, where a double cannot tell 1 ns apart.
constexpr std::int64_t kDay = 86400LL * 1000000000LL, kJan8 = 1610064000LL * 1000000000LL;

// Elements are packed, so both size arguments are sizeof(T).
template <typename T>
std::int64_t count(const std::vector<T>& v, char kind, const SearchKey& key, bool right) {
  return count_before(reinterpret_cast<const unsigned char*>(v.data()), static_cast<std::int64_t>(v.size()),
                      sizeof(T), kind, sizeof(T), key, right);
}

// 2^64, one more than the largest unsigned 64-bit integer, so it fits no 64-bit element and needs
// the wider key type.
constexpr __int128 kPast64 = static_cast<__int128>(1) << 64;
const double kNaN = std::numeric_limits<double>::quiet_NaN(), kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Near kJan8 neighbouring doubles are 256 apart, so kJan8 - 1 as a double is kJan8. As an integer
// key it counts 2 times at or below it; as a float key it counts 3. A NaN key sorts after the
// numbers, so it counts all four.
TEST(ColumnSearch, IntegerKeysCompareWithIntegerElementsWhole) {
  const std::vector<std::int64_t> times = {kJan8 - 2 * kDay, kJan8 - kDay, kJan8, kJan8 + 3 * kDay};
  struct Case {
    SearchKey key;
    bool right;
    std::int64_t want;
  };
  for (const Case& c : std::vector<Case>{
           {SearchKey::of_integer(kJan8 - 1), true, 2},   // 1 ns before a stored time
           {SearchKey::of_integer(kJan8 + 1), false, 3},  // 1 ns after it
           {SearchKey::of_integer(kJan8), false, 2},
           {SearchKey::of_integer(kJan8), true, 3},
           {SearchKey::of_integer(kJan8 - 2 * kDay - 1), false, 0},
           {SearchKey::of_integer(kJan8 + 3 * kDay + 1), true, 4},
           {SearchKey::of_integer(kPast64, 1.8446744073709552e19), false, 4},
           {SearchKey::of_integer(-kPast64, -1.8446744073709552e19), true, 0},
           // A float key compares as doubles, as numpy does: kJan8 - 1 is kJan8 there.
           {SearchKey::of_real(static_cast<double>(kJan8 - 1)), true, 3},
           {SearchKey::of_real(static_cast<double>(kJan8) + 256), false, 3},  // the next double
           {SearchKey::of_real(kNaN), false, 4},
           {SearchKey::of_real(kInf), false, 4},
           {SearchKey::of_real(-kInf), true, 0},
       }) {
    EXPECT_EQ(count(times, 'i', c.key, c.right), c.want) << c.key.real << " " << c.right;
    // The same integers under the datetime kind must give the same counts.
    EXPECT_EQ(count(times, 'M', c.key, c.right), c.want) << c.key.real << " " << c.right;
  }
}

TEST(ColumnSearch, UnsignedAndNarrowElements) {
  const std::vector<std::uint64_t> big = {1, 1ULL << 63, ~0ULL - 1, ~0ULL};
  // Cast to unsigned, -1 would become the largest value and count all four elements.
  EXPECT_EQ(count(big, 'u', SearchKey::of_integer(-1), true), 0);
  // The two largest elements both round to 2^64 as doubles, which would leave only 2 below this
  // key. Whole comparison gives 3.
  EXPECT_EQ(count(big, 'u', SearchKey::of_integer(static_cast<__int128>(~0ULL), 1.8446744073709552e19), false), 3);
  EXPECT_EQ(count(big, 'u', SearchKey::of_integer(static_cast<__int128>(~0ULL) - 1, 1.8446744073709552e19), true), 3);
  EXPECT_EQ(count(big, 'u', SearchKey::of_integer(kPast64, 1.8446744073709552e19), false), 4);
  const std::vector<std::int8_t> small = {-128, -3, 5, 127};
  // Narrowed to eight bits, 300 would be 44 and count 3, and -300 would be -44 and count 1. The
  // key has to be compared at full width.
  EXPECT_EQ(count(small, 'i', SearchKey::of_integer(300), false), 4);
  EXPECT_EQ(count(small, 'i', SearchKey::of_integer(-300), true), 0);
  EXPECT_EQ(count(small, 'i', SearchKey::of_integer(-3), true), 2);
  EXPECT_EQ(count(small, 'i', SearchKey::of_real(4.5), true), 2);
}

TEST(ColumnSearch, FloatElementsCompareAsDoublesWithNaNLast) {
  const std::vector<double> v = {1.0, 2.0, 9007199254740992.0, kNaN, kNaN};
  // NaN elements count as equal to a NaN key and above infinity: left stops before them, right
  // goes past them.
  EXPECT_EQ(count(v, 'f', SearchKey::of_real(kNaN), false), 3);
  EXPECT_EQ(count(v, 'f', SearchKey::of_real(kNaN), true), 5);
  EXPECT_EQ(count(v, 'f', SearchKey::of_real(kInf), true), 3);
  // An integer key is rounded to the nearest double, as numpy does: 2^53 + 1 is 2^53.
  EXPECT_EQ(count(v, 'f', SearchKey::of_integer((1LL << 53) + 1), true), 3);
  EXPECT_EQ(count(v, 'f', SearchKey::of_integer((1LL << 53) + 1), false), 2);
  const std::vector<float> f = {0.5f, 16777216.0f, 16777218.0f};
  // 16777217 has no float form and would round to 16777216, giving 1. The elements are widened to
  // double instead, so two lie below it.
  EXPECT_EQ(count(f, 'f', SearchKey::of_integer(16777217), false), 2);
  EXPECT_EQ(count(f, 'f', SearchKey::of_real(0.5), true), 1);
}

TEST(ColumnReader, FindsNanosecondTimesWholeAcrossChunks) {
  TempDir dir;
  ::mkdir((dir.path + "/data").c_str(), 0755);
  std::vector<std::int64_t> times;
  for (std::int64_t r = 0; r < 1000; ++r) times.push_back(kJan8 + (r / 2) * kDay);  // each time twice
  auto shape = std::make_shared<ColumnShape>();
  shape->coldir = shape->dataset = dir.path;
  shape->layout = {1000, 8, 64, 8000};
  shape->typesize = shape->itemsize = 8;
  shape->kind = 'i';
  const std::string plain(reinterpret_cast<const char*>(times.data()), 8000);
  for (std::int64_t n = 0; n < chunk_files(shape->layout); ++n) {
    const std::string data = plain.substr(n * 512, 512);
    dir.file("data/__" + std::to_string(n) + ".blp", blosc_writer::chunk_file(data, {}));
    if (n == shape->full()) shape->tail.assign(data.begin(), data.end());
  }
  CountingHost host;
  ColumnReader reader(shape, "id", host);
  // Row 37 shares day 18 with row 36, so its exact time gives 36 on the left and 38 on the right.
  // One nanosecond earlier both give 36, one later both give 38.
  for (std::size_t r = 0; r < times.size(); r += 37) {
    for (std::int64_t t : {times[r] - 1, times[r], times[r] + 1}) {
      const auto lower = std::lower_bound(times.begin(), times.end(), t) - times.begin();
      const auto upper = std::upper_bound(times.begin(), times.end(), t) - times.begin();
      EXPECT_EQ(reader.search(SearchKey::of_integer(t), false), lower) << r;
      EXPECT_EQ(reader.search(SearchKey::of_integer(t), true), upper) << r;
    }
  }
}
