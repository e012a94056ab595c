/*
 * Checks the metadata of a first-format feather file and returns the first problem found as text,
 * or an empty string. check_feather_v1 finds the metadata from the end of the file, opens the root
 * table and hands each column to check_column, which picks the tests by the column's kind and has
 * check_array measure every array against the data area. Flatbuffer does the position arithmetic;
 * in its results nullopt means out of bounds and 0 means absent, and callers must keep the two
 * apart.
 */
#include "native/feather_v1.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace orbisk {
namespace {

// The cap also keeps the size sums in check_array from overflowing: 2^40 values of 8 bytes are
// 2^43 bytes, far below the 64-bit limit.
constexpr std::int64_t kMaxLength = std::int64_t{1} << 40;  // values of one column, well past any file's

// Bounds-checked reads of a flatbuffer.
class Flatbuffer {
 public:
  explicit Flatbuffer(std::string_view buf) : buf_(buf) {}

  // Subtracts instead of adding pos + n, which could wrap around. In 100 bytes, 8 bytes at 96 fail
  // because only 4 remain.
  bool in(std::size_t pos, std::size_t n) const { return pos <= buf_.size() && n <= buf_.size() - pos; }

  // Does no bounds check itself, so the position must have passed in() first. memcpy is used
  // because the position need not be aligned for T.
  template <typename T>
  T read(std::size_t pos) const {
    T v;
    std::memcpy(&v, buf_.data() + pos, sizeof v);
    return v;
  }

  struct Table {
    std::size_t pos = 0, vtable = 0, vsize = 0, tsize = 0;
  };

  // The table at `pos` with its field table, both inside the buffer.
  std::optional<Table> table(std::size_t pos) const {
    if (!in(pos, 4)) return std::nullopt;
    // The stored offset is signed and subtracted, so the field table may lie on either side: at
    // pos 100, 40 leads to 60 and -40 to 140. The 64-bit type lets a result below 0 show.
    const std::int64_t vt = static_cast<std::int64_t>(pos) - read<std::int32_t>(pos);
    if (vt < 0 || !in(static_cast<std::size_t>(vt), 4)) return std::nullopt;
    Table t;
    t.pos = pos;
    t.vtable = static_cast<std::size_t>(vt);
    t.vsize = read<std::uint16_t>(t.vtable);
    t.tsize = read<std::uint16_t>(t.vtable + 2);
    // The field table starts with two 16-bit sizes and continues in 16-bit entries, hence at least
    // 4 bytes and an even size; the table itself starts with its 4-byte offset. After this test,
    // field() need only compare against vsize and tsize.
    if (t.vsize < 4 || t.vsize % 2 != 0 || !in(t.vtable, t.vsize) || t.tsize < 4 || !in(pos, t.tsize)) {
      return std::nullopt;
    }
    return t;
  }

  // Where field `i` of `t` lies (`n` bytes of it, inside the table); 0 when the
  // field is absent; nullopt when it lies outside.
  std::optional<std::size_t> field(const Table& t, int i, std::size_t n) const {
    // Field 3 has its entry at byte 10; a field table of 10 bytes ends before it, so that field
    // counts as absent.
    const std::size_t at = 4 + 2 * static_cast<std::size_t>(i);
    if (at + 2 > t.vsize) return 0;
    const std::size_t off = read<std::uint16_t>(t.vtable + at);
    if (off == 0) return 0;
    // An offset below 4 would overlap the table's own leading offset. As accepted offsets are at
    // least 4, a present field never yields position 0.
    if (off < 4 || off + n > t.tsize) return std::nullopt;
    return t.pos + off;
  }

  template <typename T>
  std::optional<T> scalar(const Table& t, int i, T absent) const {
    std::optional<std::size_t> at = field(t, i, sizeof(T));
    if (!at) return std::nullopt;
    return *at ? read<T>(*at) : absent;
  }

  // Where the object referred to by field `i` lies: 0 when absent.
  std::optional<std::size_t> target(const Table& t, int i) const {
    std::optional<std::size_t> at = field(t, i, 4);
    if (!at || *at == 0) return at;
    // The offset counts from the field's own position and is unsigned, so it only leads forward.
    // The four bytes tested next are what callers read first: a length, a count or a table's
    // offset.
    const std::size_t to = *at + read<std::uint32_t>(*at);
    if (!in(to, 4)) return std::nullopt;
    return to;
  }

  // A string field: absent or whole, NUL-terminated, inside the buffer.
  bool string_ok(const Table& t, int i) const {
    std::optional<std::size_t> at = target(t, i);
    if (!at) return false;
    if (*at == 0) return true;
    const std::size_t len = read<std::uint32_t>(*at);
    // The extra byte is the terminator: length 5 needs 6 bytes after the count. The bounds test
    // must come first, as it makes the index valid.
    return in(*at + 4, static_cast<std::size_t>(len) + 1) && buf_[*at + 4 + len] == '\0';
  }

  // For required tables: absent and out of bounds both come back as nullopt.
  std::optional<Table> table_field(const Table& t, int i) const {
    std::optional<std::size_t> at = target(t, i);
    if (!at || *at == 0) return std::nullopt;
    return table(*at);
  }

 private:
  std::string_view buf_;
};

using Table = Flatbuffer::Table;

// The first format's column types, and which of them Arrow reads as text or bytes.
enum : int { kBool = 0, kInt8 = 1, kUint64 = 8, kFloat = 9, kDouble = 10, kUtf8 = 11, kBinary = 12,
             kLargeUtf8 = 17, kLargeBinary = 18 };
// Type metadata: none, category, timestamp, date, time.
enum : int { kNoMeta = 0, kCategory = 1, kTimestamp = 2, kDate = 3, kTime = 4 };

std::int64_t pad8(std::int64_t n) { return (n + 7) / 8 * 8; }

// Bytes of one value of a fixed-width type; 0 for bool (bits), -1 for text and
// bytes, -2 for types the reader does not know.
int width_of(int type) {
  if (type == kBool) return 0;
  // The widths 1, 2, 4, 8 repeat after four types: type 6 gives 1 << (5 % 4) = 2 bytes.
  if (type >= kInt8 && type <= kUint64) return 1 << ((type - kInt8) % 4);
  if (type == kFloat) return 4;
  if (type == kDouble) return 8;
  if (type == kUtf8 || type == kBinary || type == kLargeUtf8 || type == kLargeBinary) return -1;
  return -2;
}

// One array of values: its numbers sound, and the buffers the reader cuts out of
// it (a bitmap of nulls, offsets of text, the values of `width` bytes each)
// inside the file's data.
std::string check_array(const Flatbuffer& fb, const Table& a, std::int64_t data_end, int width, int offset_width,
                        std::int64_t& length) {
  // The encoding is fetched only to see that it lies inside the table; its value is not used.
  const auto encoding = fb.scalar<std::int8_t>(a, 1, 0);
  const auto offset = fb.scalar<std::int64_t>(a, 2, 0);
  const auto len = fb.scalar<std::int64_t>(a, 3, 0);
  const auto nulls = fb.scalar<std::int64_t>(a, 4, 0);
  const auto total = fb.scalar<std::int64_t>(a, 5, 0);
  if (!encoding || !offset || !len || !nulls || !total) return "an array's numbers lie outside its table";
  if (*len < 0 || *len > kMaxLength || *nulls < 0 || *nulls > *len || *offset < 0 || *total < 0) {
    return "an array declares impossible sizes";
  }
  // Comparing total with the room left after offset avoids adding two large numbers from the file.
  if (*offset > data_end || *total > data_end - *offset) return "an array's buffers lie outside the file's data";
  // The bitmap counts only when there are nulls. Ten doubles with one null need 8 + 80 = 88 bytes;
  // three texts with 4-byte offsets and no nulls need 4 * 4 = 16.
  std::int64_t need = *nulls > 0 ? pad8((*len + 7) / 8) : 0;
  // Tested before width, because text and bytes arrive with width -1, which must not reach the
  // multiplication below.
  if (offset_width > 0) {
    need += pad8((*len + 1) * offset_width);
  } else if (width == 0) {
    need += (*len + 7) / 8;
  } else {
    need += *len * width;
  }
  if (need > *total) return "an array's buffers are shorter than its values";
  length = *len;
  return {};
}

// Only meaningful where width_of gives -1; callers pass 0 for the other types.
int offset_width_of(int type) { return type == kLargeUtf8 || type == kLargeBinary ? 8 : 4; }

std::string check_column(const Flatbuffer& fb, const Table& c, std::int64_t data_end, std::int64_t rows) {
  if (!fb.string_ok(c, 0) || !fb.string_ok(c, 4)) return "a column's name or user data lies outside the metadata";
  std::optional<Table> values = fb.table_field(c, 1);
  if (!values) return "a column without its values";
  const auto type = fb.scalar<std::int8_t>(*values, 0, 0);
  const auto meta_type = fb.scalar<std::uint8_t>(c, 2, 0);
  if (!type || !meta_type) return "a column's types lie outside its table";
  std::int64_t length = 0;
  std::string wrong;
  switch (*meta_type) {
    case kNoMeta: {
      const int width = width_of(*type);
      // Must be refused before check_array, where a width of -2 would make the needed size
      // negative.
      if (width == -2) return "a column of an unknown type";
      wrong = check_array(fb, *values, data_end, width, width == -1 ? offset_width_of(*type) : 0, length);
      break;
    }
    case kCategory: {
      std::optional<Table> meta = fb.table_field(c, 3);
      std::optional<Table> levels = meta ? fb.table_field(*meta, 0) : std::nullopt;
      if (!levels) return "a category column without its levels";
      if (!fb.scalar<std::uint8_t>(*meta, 1, 0)) return "a category's order flag lies outside its table";
      // Integer codes also guarantee a positive width for the call below.
      if (*type < kInt8 || *type > kUint64) return "a category column whose codes are no integers";
      wrong = check_array(fb, *values, data_end, width_of(*type), 0, length);
      const auto level_type = fb.scalar<std::int8_t>(*levels, 0, 0);
      if (!level_type || width_of(*level_type) == -2) return "category levels of an unknown type";
      std::int64_t level_count = 0;
      const int w = width_of(*level_type);
      // Levels are measured only if the codes passed, so the first message is kept. Their count
      // stays in level_count because it need not match the row count.
      if (wrong.empty()) {
        wrong = check_array(fb, *levels, data_end, w, w == -1 ? offset_width_of(*level_type) : 0, level_count);
      }
      break;
    }
    case kTimestamp:
    case kTime: {
      std::optional<Table> meta = fb.table_field(c, 3);
      if (!meta) return "a time column without its unit";
      const auto unit = fb.scalar<std::int8_t>(*meta, 0, 0);
      // Times accept units 0 and 1, timestamps 0 to 3.
      if (!unit || *unit < 0 || *unit > (*meta_type == kTime ? 1 : 3)) return "a time column of an unknown unit";
      if (*meta_type == kTimestamp && !fb.string_ok(*meta, 1)) return "a time zone outside the metadata";
      wrong = check_array(fb, *values, data_end, *meta_type == kTime ? 4 : 8, 0, length);
      break;
    }
    case kDate:
      wrong = check_array(fb, *values, data_end, 4, 0, length);
      break;
    default:
      return "a column of an unknown kind";
  }
  if (!wrong.empty()) return wrong;
  if (length != rows) return "a column whose length is not the table's";
  return {};
}

}  // namespace

std::string check_feather_v1(std::string_view file) {
  if (file.size() < 12 || file.substr(0, 4) != "FEA1" || file.substr(file.size() - 4) != "FEA1") {
    return "not a feather file of the first format";
  }
  std::int32_t meta_size;
  std::memcpy(&meta_size, file.data() + file.size() - 8, 4);
  // At least 4 bytes, so the root offset can be read; at most size - 12, so the metadata stays
  // clear of the leading mark. Negative sizes fail before the cast.
  if (meta_size < 4 || static_cast<std::size_t>(meta_size) > file.size() - 12) return "metadata size out of range";
  // In a file of 1000 bytes with 200 of metadata, the data ends at 792 and the metadata fills 792
  // to 991.
  const std::int64_t data_end = static_cast<std::int64_t>(file.size()) - 8 - meta_size;
  const Flatbuffer fb(file.substr(static_cast<std::size_t>(data_end), static_cast<std::size_t>(meta_size)));
  std::optional<Table> root = fb.table(fb.read<std::uint32_t>(0));
  if (!root) return "metadata is no table";
  const auto rows = fb.scalar<std::int64_t>(*root, 1, 0);
  if (!rows || *rows < 0 || *rows > kMaxLength) return "the table's row count is out of range";
  if (!fb.scalar<std::int32_t>(*root, 3, 0)) return "the table's version lies outside it";
  if (!fb.string_ok(*root, 0) || !fb.string_ok(*root, 4)) return "the table's texts lie outside the metadata";
  std::optional<std::size_t> columns = fb.target(*root, 2);
  if (!columns || *columns == 0) return "a table without its columns";
  const std::size_t count = fb.read<std::uint32_t>(*columns);
  if (!fb.in(*columns + 4, 4 * static_cast<std::size_t>(count))) return "the column list lies outside the metadata";
  for (std::size_t k = 0; k < count; ++k) {
    // Each entry is an offset from its own slot: with the list at 40, entry 2 sits at 52.
    const std::size_t at = *columns + 4 + 4 * k;
    std::optional<Table> column = fb.table(at + fb.read<std::uint32_t>(at));
    if (!column) return "a column is no table";
    std::string wrong = check_column(fb, *column, data_end, *rows);
    if (!wrong.empty()) return wrong;
  }
  return {};
}

}  // namespace orbisk
