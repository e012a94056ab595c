// The quote services' XML replies: read into flat arrays, then into typed
// columns.  The reference for the arrays is the same document walked again with
// expat by element paths, as ElementTree would find them (the first DataResult
// under the root, its CodeIndex children, their Records, their Items and each
// Item's first Value with the text before its first child); the columns are
// checked against the typed value readers cell by cell.
#include <expat.h>

#include <optional>
#include <string>

#include "fuzz_support.h"
#include "native/quote_reply.h"
#include "native/quote_values.h"

using namespace orbisk;

namespace {

// The reference result, filled by Walker and read by compare. It nests items in records in codes,
// where QuoteReply keeps flat arrays with index ranges.
struct Walked {
  struct Item {
    std::optional<std::string> id;
    // Kept apart because an empty Value element sets has_value but leaves has_text false; compare
    // checks both flags.
    bool has_value = false, has_text = false;
    std::string text;
  };
  struct Record {
    std::vector<Item> items;
  };
  struct Code {
    std::optional<std::string> code;
    std::vector<Record> records;
  };
  // result_has_child is set by a child of any name, so it can be true while codes stays empty.
  bool has_result = false, result_has_child = false;
  std::vector<Code> codes;
  bool failed = false;
};

// Replays the document through expat's callbacks. path_ and children_ grow and shrink together,
// one entry for each open element, so the length of path_ is the current depth, with the root at
// 1.
class Walker {
 public:
  explicit Walker(Walked& out) : out_(out) {}

  void run(std::string_view text) {
    // With a namespace separator, expat reports a namespaced element as its URI, the separator and
    // the local name. Such an element therefore doesn't match the plain names tested below.
    XML_Parser p = XML_ParserCreateNS("UTF-8", '}');
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &Walker::start, &Walker::end);
    XML_SetCharacterDataHandler(p, &Walker::chars);
    // XML_TRUE marks the text as complete, so a document cut off before its root closes counts as
    // failed.
    out_.failed = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_ERROR;
    XML_ParserFree(p);
  }

 private:
  // expat passes names and values alternately, ended by a null name. An attribute that is present
  // but empty gives an empty string, not nullopt.
  static std::optional<std::string> attribute(const XML_Char** atts, const char* name) {
    for (; *atts; atts += 2)
      if (std::string(atts[0]) == name) return std::string(atts[1]);
    return std::nullopt;
  }
  // Whether the open elements are exactly these names below the root, inside the first DataResult.
  bool at(std::initializer_list<const char*> names) const {
    // The extra one is the root, whose own name isn't looked at: two names need a depth of 3 and
    // are compared with path_[1] and path_[2].
    if (path_.size() != names.size() + 1 || !in_first_result_) return false;
    std::size_t i = 1;
    for (const char* n : names)
      if (path_[i++] != n) return false;
    return true;
  }
  // The element is pushed before the tests, so depth and at() include it. The back() calls rely on
  // the path: a matching Record can only be open inside a CodeIndex that has already added its
  // entry to codes.
  static void start(void* self_, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<Walker*>(self_);
    Walked& w = self->out_;
    self->path_.push_back(name);
    self->children_.push_back(0);
    const std::size_t depth = self->path_.size();
    // The parent's entry is at depth - 2, since the new element's own is at depth - 1.
    if (depth >= 2) ++self->children_[depth - 2];
    if (depth == 2 && std::string(name) == "DataResult" && !w.has_result) {
      w.has_result = self->in_first_result_ = true;
    } else if (depth == 3 && self->in_first_result_) {
      w.result_has_child = true;
      if (self->at({"DataResult", "CodeIndex"})) w.codes.push_back({attribute(atts, "Code"), {}});
    } else if (self->at({"DataResult", "CodeIndex", "Record"})) {
      w.codes.back().records.emplace_back();
    } else if (self->at({"DataResult", "CodeIndex", "Record", "Item"})) {
      w.codes.back().records.back().items.push_back({attribute(atts, "Id"), false, false, ""});
    } else if (self->at({"DataResult", "CodeIndex", "Record", "Item", "Value"})) {
      Walked::Item& item = w.codes.back().records.back().items.back();
      // For two Value elements holding 1 and 2, the second finds has_value already set, turns
      // value_ off, and the text stays 1.
      self->value_ = !item.has_value;  // the first Value only
      item.has_value = true;
    }
  }
  static void end(void* self_, const XML_Char*) {
    auto* self = static_cast<Walker*>(self_);
    // The closing element is still on path_ here, so 2 means a child of the root and 6 a child of
    // an Item. Popping first would shift both tests by one level.
    if (self->path_.size() == 2) self->in_first_result_ = false;
    if (self->path_.size() == 6) self->value_ = false;
    self->path_.pop_back();
    self->children_.pop_back();
  }
  // expat may deliver one run of text in several calls, hence the append. For a Value holding 12,
  // a child element and then 3, only 12 is kept, because the child has raised the count by the
  // time 3 arrives.
  static void chars(void* self_, const XML_Char* s, int len) {
    auto* self = static_cast<Walker*>(self_);
    // The Value's own text, before its first child.
    if (self->value_ && self->path_.size() == 6 && self->children_.back() == 0) {
      Walked::Item& item = self->out_.codes.back().records.back().items.back();
      item.text.append(s, static_cast<std::size_t>(len));
      item.has_text = true;
    }
  }

  Walked& out_;
  std::vector<std::string> path_;
  std::vector<int> children_;  // child elements seen so far of each open element
  bool in_first_result_ = false, value_ = false;
};

// rec and item run on across all codes, so the flat ranges must follow document order without
// gaps: codes with 2 and 1 records must own records 0 to 2 and 2 to 3, ends excluded.
void compare(const QuoteReply& r, const Walked& w) {
  FUZZ_CHECK(!w.failed);
  FUZZ_CHECK(r.has_result == w.has_result && r.result_has_child == w.result_has_child);
  FUZZ_CHECK(r.codes.size() == w.codes.size());
  std::size_t rec = 0, item = 0;
  for (std::size_t c = 0; c < w.codes.size(); ++c) {
    const QuoteReply::Code& code = r.codes[c];
    FUZZ_CHECK(code.has_code == w.codes[c].code.has_value());
    if (code.has_code) FUZZ_CHECK(r.text(code.off, code.len) == *w.codes[c].code);
    FUZZ_CHECK(code.rec_begin == rec && code.rec_end == rec + w.codes[c].records.size());
    for (const Walked::Record& wr : w.codes[c].records) {
      const QuoteReply::Record& record = r.records[rec++];
      FUZZ_CHECK(record.item_begin == item && record.item_end == item + wr.items.size());
      for (const Walked::Item& wi : wr.items) {
        const QuoteReply::Item& it = r.items[item++];
        // A negative slot stands for an item without an Id; otherwise the slot indexes the reply's
        // ids.
        FUZZ_CHECK((it.slot >= 0) == wi.id.has_value());
        if (wi.id) FUZZ_CHECK(r.ids.at(static_cast<std::size_t>(it.slot)) == *wi.id);
        FUZZ_CHECK(it.has_value == wi.has_value && it.has_text == wi.has_text);
        if (it.has_value) FUZZ_CHECK(r.text(it.off, it.len) == wi.text);
      }
    }
  }
  // Nothing may be left over in the flat arrays beyond what the codes own.
  FUZZ_CHECK(rec == r.records.size() && item == r.items.size());
}

// Every cell of the columns is what the value readers make of its item's text.
void check_columns(const QuoteReply& r, const QuoteColumns& cols, const std::vector<std::int32_t>& field_of,
                   QuoteTimeReader reader, const QuoteTimeUnits& units) {
  std::vector<bool> pending_cell;
  for (std::size_t c = 0; c < cols.columns.size(); ++c) {
    const QuoteColumn& col = cols.columns[c];
    // A column's key is an Id slot, so it also indexes field_of. Skipped and unknown fields are
    // negative there and must not get a column.
    FUZZ_CHECK(field_of.at(static_cast<std::size_t>(col.key)) >= 0);
    FUZZ_CHECK((col.is_time ? col.times.size() : col.values.size()) == r.records.size());
    for (std::size_t row = 0; row < r.records.size(); ++row) {
      const QuoteReply::Record& rec = r.records[row];
      // A column needs its Id exactly once in every record; a missing or repeated one fails the
      // check.
      std::optional<std::uint32_t> at;
      for (std::uint32_t i = rec.item_begin; i < rec.item_end; ++i) {
        if (r.items[i].slot == col.key) {
          FUZZ_CHECK(!at);  // once a row
          at = i;
        }
      }
      FUZZ_CHECK(at.has_value());
      const std::string_view text = r.text(r.items[*at].off, r.items[*at].len);
      bool pending = false;
      // A pending entry counts only if it names the very item found for this row.
      for (const QuoteColumns::Pending& p : cols.pending)
        if (p.column == c && p.row == row) pending = p.item == *at;
      if (col.is_time) {
        // By length, 20240102 is read as a date, while the ten digits 3401020930 go to the decimal
        // form: 34 + 1990 gives 2024, then 01-02 09:30.
        const bool ymd8 = reader == QuoteTimeReader::kDate || (reader == QuoteTimeReader::kByLength && text.size() == 8);
        const std::optional<std::int64_t> secs = ymd8 ? ymd8_seconds(text) : decimal_time_seconds(text);
        FUZZ_CHECK(secs && col.times[row] == *secs * units.per_second[ymd8 ? kFormYmd8 : kFormDecimal]);
      } else if (pending) {
        FUZZ_CHECK(!plain_float(text));
      } else {
        const std::optional<double> v = plain_float(text);
        // Comparing bytes tells 0.0 from -0.0, which == would not.
        FUZZ_CHECK(v && std::memcmp(&*v, &col.values[row], sizeof(double)) == 0);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto reader = static_cast<QuoteTimeReader>(in.range(0, 2));
  QuoteTimeUnits units;
  for (int f = 0; f < kFormCount; ++f) {
    units.per_second[f] = static_cast<std::int64_t>(in.range(0, 2)) * 1000;
    units.same_type_as[f] = static_cast<int>(in.range(0, static_cast<std::uint64_t>(f)));
  }
  const std::string choices(in.take(8));
  const std::vector<unsigned char> bytes = fuzz::exact(in.rest());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  const QuoteXmlRead read = read_quote_xml(text);
  FUZZ_CHECK(!quote_json_bars_refusal(text));  // far fewer objects than the bound
  // Only a reply that was read in full is compared, which is why compare can insist that expat
  // didn't fail either.
  if (read.refused || read.error) return 0;
  Walked walked;
  Walker(walked).run(text);
  compare(read.reply, walked);

  // Fields by Id as the request's table would give them: taken, skipped (-2) or unknown (-1).
  std::vector<std::int32_t> field_of(read.reply.ids.size());
  for (std::size_t s = 0; s < field_of.size(); ++s) {
    // Ids past the eighth have no choice byte and are taken. A byte of 6 gives pick 2 and skips
    // the field, 7 gives 3 and makes it unknown.
    const int pick = s < choices.size() ? static_cast<unsigned char>(choices[s]) % 4 : 0;
    field_of[s] = pick == 3 ? -1 : pick == 2 ? -2 : static_cast<std::int32_t>(s);
  }
  // Getting no columns is accepted for any reply; columns, when given, require at least one
  // record.
  if (const std::optional<QuoteColumns> cols = quote_xml_columns(read.reply, field_of, reader, units)) {
    FUZZ_CHECK(!read.reply.records.empty());
    check_columns(read.reply, *cols, field_of, reader, units);
  }
  return 0;
}
