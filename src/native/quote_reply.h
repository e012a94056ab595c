// The quote services' replies apart from the interpreter: their bounds, the XML
// reply read with expat into flat arrays, and the typed columns of a clean reply
// (every bar holds every field, every value readable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbisk {

// Replies are outside input: anything larger is refused before it is read ...
inline constexpr std::size_t kMaxQuoteReplyBytes = std::size_t(256) << 20;
// ... and so is a reply of more bars than this (a year of futures minute bars
// fits): the bytes alone let a compressed reply carry millions of bars, which
// grow to gigabytes once read.
inline constexpr std::size_t kMaxQuoteReplyBars = 200000;

// The refusal of a reply of `bytes` bytes, or of its text of `bytes` once decoded
// (bounded by twice the bytes: a character takes up to three bytes of UTF-8 for
// two of GB2312); none when it is within the bound.
std::optional<std::string> quote_reply_size_refusal(std::size_t bytes, bool decoded = false);
// The refusal of a reply of too many bars.
std::string quote_reply_bars_refusal();
// The futures reply counted before it is parsed (each bar is one JSON object, a
// few more make its envelope): its refusal, or none.
std::optional<std::string> quote_json_bars_refusal(std::string_view text);

// An XML reply as flat arrays: the first DataResult under the root, its CodeIndex
// children, their Record children, their Item children and each Item's first
// Value.  Texts live in `arena`.
struct QuoteReply {
  struct Code {
    bool has_code;  // a Code attribute
    std::uint32_t off, len;
    std::uint32_t rec_begin, rec_end;
  };
  struct Record {
    std::uint32_t item_begin, item_end;
  };
  struct Item {
    std::int32_t slot;  // index into ids; -1: no Id attribute
    bool has_value;     // a Value child
    bool has_text;      // text before the Value's first child (ElementTree's text is None without)
    std::uint32_t off, len;
  };
  bool has_result = false, result_has_child = false;
  std::string arena;
  std::vector<std::string> ids;  // the distinct Id texts, in order of appearance
  std::vector<Code> codes;
  std::vector<Record> records;
  std::vector<Item> items;

  std::string_view text(std::uint32_t off, std::uint32_t len) const { return std::string_view(arena).substr(off, len); }
};

// A reply the parser refused, as ElementTree reports it: expat's error code (none
// for a refusal of ours), message and place.
struct QuoteXmlError {
  std::optional<int> code;
  long line = 0, column = 0;
  std::string message;
};

struct QuoteXmlRead {
  QuoteReply reply;
  std::optional<std::string> refused;  // too large or too many bars
  std::optional<QuoteXmlError> error;  // not well-formed XML, or declaring entities
};

// Reads the UTF-8 text of a reply, fed whole and then closed as ElementTree
// feeds a text.  Entity declarations and external references are refused (the
// defaults of defusedxml): a reply could otherwise expand without bound or reach
// files; an entity left unexpanded is reported undefined, as ElementTree does.
QuoteXmlRead read_quote_xml(std::string_view utf8);

// --- Typed columns ------------------------------------------------------------

// How each time Value is read: the decimal time form, YYYYMMDD, or by length
// (eight characters YYYYMMDD, else the decimal form).
enum class QuoteTimeReader { kDecimal, kDate, kByLength };
enum QuoteTimeForm { kFormDecimal = 0, kFormYmd8 = 1, kFormPacked = 2, kFormCount = 3 };

// How the frame stores the times of each form: units per second (0: the form has
// no typed column) and the first form whose column type is the same.
struct QuoteTimeUnits {
  std::int64_t per_second[kFormCount] = {0, 0, 0};
  int same_type_as[kFormCount] = {kFormDecimal, kFormYmd8, kFormPacked};
};

struct QuoteColumn {
  std::int32_t key;  // what the caller keys its fields by
  bool is_time;
  int form = -1;  // of a time column, once a value is in
  std::vector<double> values;
  std::vector<std::int64_t> times;
  std::int64_t last_row = -1;
};

// Columns filled row by row, where every row must hold every column.
class QuoteColumns {
 public:
  QuoteColumns(std::size_t keys, std::size_t rows) : column_of_(keys, -1), rows_(rows) {}
  // The column of `key` for a value of `row`; made in the first row, null when
  // the key first shows in a later one (earlier rows lack it) or shows twice in
  // one row.
  QuoteColumn* cell(std::int32_t key, bool is_time, std::size_t row) {
    std::int32_t c = column_of_[static_cast<std::size_t>(key)];
    if (c < 0) {
      if (row > 0) return nullptr;
      c = add_column(key, is_time);
    }
    QuoteColumn& col = columns[static_cast<std::size_t>(c)];
    // The same key twice in one row: the rows decide which value stays.
    if (col.last_row == static_cast<std::int64_t>(row)) return nullptr;
    col.last_row = static_cast<std::int64_t>(row);
    return &col;
  }
  // Stores a time of `form` in `column` at `row`: false when the form has no
  // typed column or its column type differs from that of the column's times.
  bool put_time(QuoteColumn& column, std::size_t row, int form, std::int64_t seconds, const QuoteTimeUnits& units) {
    if (!units.per_second[form]) return false;
    if (column.form >= 0 && units.same_type_as[column.form] != units.same_type_as[form]) return false;
    column.form = form;
    column.times[row] = seconds * units.per_second[form];
    return true;
  }
  // Whether every column got its value in `row`.
  bool row_complete(std::size_t row) const {
    for (const QuoteColumn& col : columns) {
      if (col.last_row != static_cast<std::int64_t>(row)) return false;
    }
    return true;
  }

  std::vector<QuoteColumn> columns;
  // Numbers the typed reading declined, for the interpreter's float() to read.
  struct Pending {
    std::uint32_t column, row, item;
  };
  std::vector<Pending> pending;

 private:
  std::int32_t add_column(std::int32_t key, bool is_time);
  std::vector<std::int32_t> column_of_;
  std::size_t rows_;
};

// The columns of a clean XML reply, keyed by reply id slot: `field_of` gives per
// slot the position in the request's field table (-1: not there, -2: skipped,
// as Id "5").  None when the reply is not clean: a Record without an Item the
// first has or with one twice, an unknown Id, a Value missing or empty, an unreadable time, a
// CodeIndex without Code, or no Record at all.  Numbers the typed reading
// declines are left pending.
std::optional<QuoteColumns> quote_xml_columns(const QuoteReply& reply, const std::vector<std::int32_t>& field_of,
                                              QuoteTimeReader reader, const QuoteTimeUnits& units);

}  // namespace orbisk
