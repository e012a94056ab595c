#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "native/feather_v1.h"

using namespace orbisk;

namespace {

// A first-format file written front to back: the data, then a flatbuffer whose
// tables each follow their field table, every reference pointing forward.
struct Writer {
  std::string meta;

  template <typename T>
  void put(T v) {
    meta.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  template <typename T>
  void put_at(std::size_t at, T v) {
    std::memcpy(&meta[at], &v, sizeof v);
  }
  // A table of `fields` (field number, bytes), its field table first; the position
  // of each field's bytes.
  std::vector<std::size_t> table(const std::vector<std::pair<int, std::string>>& fields, std::size_t& at) {
    int count = 0;
    for (const auto& f : fields) count = std::max(count, f.first + 1);
    std::vector<std::uint16_t> offsets(count, 0);
    std::uint16_t size = 4;
    for (const auto& f : fields) {
      offsets[f.first] = size;
      size = static_cast<std::uint16_t>(size + f.second.size());
    }
    const std::size_t vtable = meta.size();
    put<std::uint16_t>(static_cast<std::uint16_t>(4 + 2 * count));
    put<std::uint16_t>(size);
    for (std::uint16_t o : offsets) put(o);
    at = meta.size();
    put<std::int32_t>(static_cast<std::int32_t>(at - vtable));
    std::vector<std::size_t> where;
    for (const auto& f : fields) {
      where.push_back(meta.size());
      meta += f.second;
    }
    return where;
  }
  // Points the reference at `field` to the current end.
  void link(std::size_t field) { put_at<std::uint32_t>(field, static_cast<std::uint32_t>(meta.size() - field)); }
  // Moves field `i` of the table at `at` to just past the table's end, where a
  // reader that trusts the field table reads whatever follows.
  void stray(std::size_t at, int i) {
    std::int32_t back;
    std::memcpy(&back, &meta[at], 4);
    const std::size_t vtable = at - back;
    std::uint16_t size;
    std::memcpy(&size, &meta[vtable + 2], 2);
    put_at<std::uint16_t>(vtable + 4 + 2 * i, size);
  }
};

template <typename T>
std::string bytes(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

struct Column {
  std::int8_t type = 10;  // double
  std::int64_t offset = 8, length = 2, nulls = 0, total = 16;
  std::uint8_t meta_type = 0;
  bool values = true, levels = true;
  bool stray_encoding = false, stray_ordered = false;  // the field past its table's end
};

// A file of `rows` rows and the given columns; its data 16 bytes after the magic.
// With `stray_version`, the table's version field lies past its table's end.
std::string file(std::int64_t rows, const std::vector<Column>& columns, bool stray_version = false) {
  Writer w;
  w.put<std::uint32_t>(0);  // the root table's place, set below
  std::size_t root = 0;
  auto root_fields = w.table({{1, bytes(rows)}, {2, bytes<std::uint32_t>(0)}, {3, bytes<std::int32_t>(2)}}, root);
  if (stray_version) w.stray(root, 3);
  w.put_at<std::uint32_t>(0, static_cast<std::uint32_t>(root));
  w.link(root_fields[1]);
  const std::size_t vector = w.meta.size();
  w.put<std::uint32_t>(static_cast<std::uint32_t>(columns.size()));
  for (std::size_t k = 0; k < columns.size(); ++k) w.put<std::uint32_t>(0);
  // A reference at `field` to the table at `table`.
  auto refer = [&](std::size_t field, std::size_t table) {
    w.put_at<std::uint32_t>(field, static_cast<std::uint32_t>(table - field));
  };
  auto primitive = [&](std::size_t field, std::int8_t type, std::int64_t offset, std::int64_t length,
                       std::int64_t nulls, std::int64_t total, bool stray_encoding) {
    std::size_t at = 0;
    w.table({{0, bytes(type)}, {1, bytes<std::int8_t>(0)}, {2, bytes(offset)}, {3, bytes(length)}, {4, bytes(nulls)},
             {5, bytes(total)}},
            at);
    if (stray_encoding) w.stray(at, 1);
    refer(field, at);
  };
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const Column& c = columns[k];
    std::vector<std::pair<int, std::string>> fields = {{2, bytes(c.meta_type)}};
    if (c.values) fields.push_back({1, bytes<std::uint32_t>(0)});
    if (c.meta_type == 1) fields.push_back({3, bytes<std::uint32_t>(0)});
    std::size_t table = 0;
    auto where = w.table(fields, table);
    refer(vector + 4 + 4 * k, table);
    if (c.values) primitive(where[1], c.type, c.offset, c.length, c.nulls, c.total, c.stray_encoding);
    if (c.meta_type == 1) {
      std::size_t meta_at = 0;
      std::vector<std::pair<int, std::string>> meta_fields = {{1, bytes<std::uint8_t>(0)}};
      if (c.levels) meta_fields.insert(meta_fields.begin(), {0, bytes<std::uint32_t>(0)});
      auto m = w.table(meta_fields, meta_at);
      if (c.stray_ordered) w.stray(meta_at, 1);
      refer(where[c.values ? 2 : 1], meta_at);
      if (c.levels) primitive(m[0], 10, 8, 1, 0, 8, false);
    }
  }
  std::string data = "FEA1" + std::string(4, '\0') + std::string(16, '\x11');
  return data + w.meta + bytes(static_cast<std::int32_t>(w.meta.size())) + "FEA1";
}

}  // namespace

TEST(FeatherV1, SoundFilesPass) {
  EXPECT_EQ(check_feather_v1(file(2, {Column{}})), "");
  EXPECT_EQ(check_feather_v1(file(0, {})), "");
  Column codes;
  codes.type = 1;  // one byte per code
  codes.total = 2;
  codes.meta_type = 1;
  EXPECT_EQ(check_feather_v1(file(2, {codes})), "");
}

TEST(FeatherV1, WhatTheReaderWouldFollowBlindlyIsRefused) {
  struct Case {
    const char* what;
    std::int64_t rows;
    Column column;
  };
  Column no_values;
  no_values.values = false;
  Column no_levels;
  no_levels.type = 1;
  no_levels.total = 2;
  no_levels.meta_type = 1;
  no_levels.levels = false;
  Column past_end;
  past_end.offset = 1 << 20;
  Column short_values;
  short_values.total = 15;
  Column unknown;
  unknown.type = 42;
  Column float_codes;
  float_codes.meta_type = 1;
  Column nulls;
  nulls.nulls = 3;
  const Case cases[] = {
      {"without its values", 2, no_values},         {"without its levels", 2, no_levels},
      {"outside the file's data", 2, past_end},     {"shorter than its values", 2, short_values},
      {"unknown type", 2, unknown},                 {"no integers", 2, float_codes},
      {"impossible sizes", 2, nulls},               {"length is not the table's", 3, Column{}},
  };
  for (const Case& c : cases) {
    EXPECT_NE(check_feather_v1(file(c.rows, {c.column})).find(c.what), std::string::npos) << c.what;
  }
}

// Scalars the reader reads whatever they hold (the file's version, an array's
// encoding, a category's order flag), placed past the end of their table: the
// reader would read past the metadata.
TEST(FeatherV1, ScalarsPastTheirTableAreRefused) {
  EXPECT_NE(check_feather_v1(file(2, {Column{}}, true)).find("version lies outside"), std::string::npos);
  Column encoding;
  encoding.stray_encoding = true;
  EXPECT_NE(check_feather_v1(file(2, {encoding})).find("numbers lie outside"), std::string::npos);
  Column ordered;
  ordered.type = 1;
  ordered.total = 2;
  ordered.meta_type = 1;
  ordered.stray_ordered = true;
  EXPECT_NE(check_feather_v1(file(2, {ordered})).find("order flag lies outside"), std::string::npos);
}

TEST(FeatherV1, BrokenFramingAndTables) {
  const std::string good = file(2, {Column{}});
  EXPECT_NE(check_feather_v1("FEA1").find("not a feather file"), std::string::npos);
  EXPECT_NE(check_feather_v1("XXXX" + good.substr(4)).find("not a feather file"), std::string::npos);
  std::string huge = good;
  const std::int32_t too_big = static_cast<std::int32_t>(good.size());
  std::memcpy(&huge[good.size() - 8], &too_big, 4);
  EXPECT_NE(check_feather_v1(huge).find("metadata size"), std::string::npos);
  // Every cut of the metadata is refused without reading past it.
  std::int32_t meta_size;
  std::memcpy(&meta_size, good.data() + good.size() - 8, 4);
  const std::size_t meta = good.size() - 8 - meta_size;
  for (std::size_t k = meta; k < good.size() - 8; ++k) {
    for (unsigned char v : {0x00, 0x7F, 0xFF}) {
      std::string bad = good;
      bad[k] = static_cast<char>(v);
      check_feather_v1(bad);  // any answer; no read outside the buffer (run under a sanitizer to see)
    }
  }
}
