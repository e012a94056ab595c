/*
 * Bounds quote replies, reads the XML ones into flat arrays and turns those arrays into typed
 * columns. read_quote_xml checks the size, then lets expat drive the callbacks of XmlReader, which
 * append to one QuoteReply; parents refer to their children by index ranges and to texts by
 * offsets into the arena. quote_xml_columns then walks the records in order and fills
 * QuoteColumns, giving up on the whole reply at the first irregular row. Its caller should first
 * look at the refusal and the error, since a stopped parse leaves a partly filled reply.
 */
#include "native/quote_reply.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "native/quote_values.h"
#include "native/text.h"

namespace orbisk {

std::optional<std::string> quote_reply_size_refusal(std::size_t bytes, bool decoded) {
  const std::size_t limit = decoded ? 2 * kMaxQuoteReplyBytes : kMaxQuoteReplyBytes;
  if (bytes <= limit) return std::nullopt;
  return "quote reply of " + std::to_string(bytes) + (decoded ? " bytes of text" : " bytes") +
         " refused: more than " + std::to_string(limit) + " bytes";
}

std::string quote_reply_bars_refusal() {
  return "quote reply of more than " + std::to_string(kMaxQuoteReplyBars) + " bars refused";
}

std::optional<std::string> quote_json_bars_refusal(std::string_view text) {
  // Objects of a futures reply besides its bars (the document, its result, ...).
  constexpr std::size_t kEnvelopeObjects = 16;
  // The count does not tell bars from envelope objects, so up to 200016 objects pass, whatever
  // their mix.
  constexpr std::size_t kMaxObjects = kMaxQuoteReplyBars + kEnvelopeObjects;
  if (json_object_count(text, kMaxObjects) <= kMaxObjects) return std::nullopt;
  return quote_reply_bars_refusal();
}

namespace {

// Follows the document by depth alone: the root is 1, DataResult 2, CodeIndex 3, Record 4, Item 5
// and Value 6. An in_ flag is set by the start tag at its depth and cleared by the end tag at that
// depth, and a level is read only while its parent's flag is set. The same names elsewhere in the
// tree are therefore ignored.
class XmlReader {
 public:
  explicit XmlReader(QuoteReply* out) : out_(out) {
    // Namespaced names come as "uri}local", as ElementTree's parser asks for them.
    parser_ = XML_ParserCreateNS("UTF-8", '}');
    if (!parser_) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlReader::on_start, &XmlReader::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlReader::on_text);
    XML_SetEntityDeclHandler(parser_, &XmlReader::on_entity_decl);
    XML_SetExternalEntityRefHandler(parser_, &XmlReader::on_external_ref);
    // The Expand variant leaves expat's expansion of internal entities as it is; the plain default
    // handler would switch it off.
    XML_SetDefaultHandlerExpand(parser_, &XmlReader::on_default);
  }
  ~XmlReader() { XML_ParserFree(parser_); }
  // The parser holds a pointer to this object as its user data and is freed by the destructor, so
  // a copy would call back into the wrong object and free the parser twice.
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  void read(const char* data, std::size_t size) {
    // The cast to int holds because read_quote_xml has already limited the text to 512 MiB, 2^29
    // bytes. A different caller must keep the size below 2^31.
    if (XML_Parse(parser_, data, static_cast<int>(size), XML_FALSE) == XML_STATUS_ERROR) return fail_from_parser();
    if (XML_Parse(parser_, "", 0, XML_TRUE) == XML_STATUS_ERROR) return fail_from_parser();
  }
  const std::optional<QuoteXmlError>& error() const { return error_; }
  bool too_many_bars() const { return too_many_bars_; }

 private:
  void fail_from_parser() {
    // After XML_StopParser expat reports an aborted parse, which would otherwise replace the real
    // reason.
    if (error_ || too_many_bars_) return;  // a refusal of ours stopped the parser
    XML_Error code = XML_GetErrorCode(parser_);
    error_ = QuoteXmlError{static_cast<int>(code), static_cast<long>(XML_GetCurrentLineNumber(parser_)),
                           static_cast<long>(XML_GetCurrentColumnNumber(parser_)), XML_ErrorString(code)};
  }
  void refuse(std::string message, std::optional<int> code = std::nullopt) {
    // Expat may still deliver some callbacks after a stop, so the first refusal is the one kept.
    if (error_) return;
    error_ = QuoteXmlError{code, static_cast<long>(XML_GetCurrentLineNumber(parser_)),
                           static_cast<long>(XML_GetCurrentColumnNumber(parser_)), std::move(message)};
    XML_StopParser(parser_, XML_FALSE);
  }

  static const char* attribute(const XML_Char** atts, const char* name) {
    // Expat passes names and values alternately, ended by a null name.
    for (; *atts; atts += 2) {
      if (std::strcmp(atts[0], name) == 0) return atts[1];
    }
    return nullptr;
  }

  // Hashed: a reply may carry any number of distinct Ids.
  std::int32_t slot_of(const char* id) {
    // The candidate slot is the size of ids before the push, so slots and positions in ids stay
    // equal. Ids "1", "4", "1" give slots 0, 1, 0.
    auto [it, added] = slots_.try_emplace(std::string(id), static_cast<std::int32_t>(out_->ids.size()));
    if (added) out_->ids.push_back(it->first);
    return it->second;
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<XmlReader*>(data);
    QuoteReply* out = self->out_;
    // The depth is raised before the switch and lowered after the one in on_end, so both see the
    // same number for an element.
    switch (++self->depth_) {
      case 2:
        // has_result stays set after the element ends, which makes a second DataResult pass
        // unread. A namespaced name arrives with its URI in front and does not match.
        if (!out->has_result && std::strcmp(name, "DataResult") == 0) out->has_result = self->in_result_ = true;
        break;
      case 3:
        if (!self->in_result_) break;
        out->result_has_child = true;
        if (std::strcmp(name, "CodeIndex") == 0) {
          self->in_code_ = true;
          const char* code = attribute(atts, "Code");
          auto records = static_cast<std::uint32_t>(out->records.size());
          // The record range starts empty and on_end closes it, so a CodeIndex without Records
          // keeps rec_begin == rec_end.
          QuoteReply::Code c{code != nullptr, static_cast<std::uint32_t>(out->arena.size()), 0, records, records};
          if (code) {
            c.len = static_cast<std::uint32_t>(std::strlen(code));
            out->arena.append(code, c.len);
          }
          out->codes.push_back(c);
        }
        break;
      case 4:
        if (self->in_code_ && std::strcmp(name, "Record") == 0) {
          // Tested before the push: record 200000 is stored and the next one stops the parser.
          // in_record_ stays false for it, so an end tag still delivered after the stop does not
          // alter the last stored record.
          if (out->records.size() >= kMaxQuoteReplyBars) {
            self->too_many_bars_ = true;
            XML_StopParser(self->parser_, XML_FALSE);
            break;
          }
          self->in_record_ = true;
          auto begin = static_cast<std::uint32_t>(out->items.size());
          out->records.push_back({begin, begin});
        }
        break;
      case 5:
        if (self->in_record_ && std::strcmp(name, "Item") == 0) {
          self->in_item_ = true;
          const char* id = attribute(atts, "Id");
          // The item is stored even without an Id, as slot -1, so that quote_xml_columns can see
          // it and decline the reply.
          out->items.push_back({id ? self->slot_of(id) : -1, false, false, 0, 0});
        }
        break;
      case 6:
        // has_value is already true when a second Value of the same Item comes, so its text cannot
        // run into the first.
        if (self->in_item_ && !out->items.back().has_value && std::strcmp(name, "Value") == 0) {
          QuoteReply::Item& item = out->items.back();
          item.has_value = true;
          item.off = static_cast<std::uint32_t>(out->arena.size());
          self->in_value_ = self->value_open_ = true;
        }
        break;
      case 7:
        // The Value's text is what comes before its first child.
        if (self->in_value_) self->value_open_ = false;
        break;
      default:
        break;
    }
  }

  static void on_end(void* data, const XML_Char*) {
    auto* self = static_cast<XmlReader*>(data);
    QuoteReply* out = self->out_;
    switch (self->depth_) {
      case 2:
        self->in_result_ = false;
        break;
      case 3:
        if (self->in_code_) {
          out->codes.back().rec_end = static_cast<std::uint32_t>(out->records.size());
          self->in_code_ = false;
        }
        break;
      case 4:
        if (self->in_record_) {
          out->records.back().item_end = static_cast<std::uint32_t>(out->items.size());
          self->in_record_ = false;
        }
        break;
      case 5:
        self->in_item_ = false;
        break;
      case 6:
        if (self->in_value_) {
          QuoteReply::Item& item = out->items.back();
          // The arena grows only by this Value's text while it is open, so the growth since off is
          // its length. For 12<b/>3 the text is "12": the child clears value_open_, while
          // in_value_ stays set for this step.
          item.len = static_cast<std::uint32_t>(out->arena.size() - item.off);
          self->in_value_ = self->value_open_ = false;
        }
        break;
      default:
        break;
    }
    --self->depth_;
  }

  static void on_text(void* data, const XML_Char* s, int len) {
    auto* self = static_cast<XmlReader*>(data);
    // Expat may hand over one text in several pieces, hence the append. An empty Value gets no
    // call and keeps has_text false.
    if (self->value_open_ && self->depth_ == 6) {
      self->out_->arena.append(s, static_cast<std::size_t>(len));
      self->out_->items.back().has_text = true;
    }
  }

  static void on_entity_decl(void* data, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<XmlReader*>(data)->refuse(std::string("entity declaration '") + name +
                                          "' refused: quote replies may not declare entities");
  }
  static int on_external_ref(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char* system_id,
                             const XML_Char*) {
    // Expat passes this handler the parser itself where the others get the user data.
    auto* self = static_cast<XmlReader*>(XML_GetUserData(parser));
    self->refuse(std::string("external reference '") + (system_id ? system_id : "") +
                 "' refused: quote replies may not load outside documents");
    return XML_STATUS_ERROR;
  }
  // An entity that expat leaves unexpanded (a document with an external DTD).
  static void on_default(void* data, const XML_Char* s, int len) {
    // The default handler also receives comments, declarations and other markup without a handler;
    // only a reference starting with '&' matters here.
    if (len < 2 || s[0] != '&') return;
    auto* self = static_cast<XmlReader*>(data);
    self->refuse("undefined entity " + std::string(s, static_cast<std::size_t>(std::min(len, 100))),
                 XML_ERROR_UNDEFINED_ENTITY);
  }

  XML_Parser parser_;
  QuoteReply* out_;
  std::unordered_map<std::string, std::int32_t> slots_;  // Id text -> index into out_->ids
  std::optional<QuoteXmlError> error_;
  int depth_ = 0;
  bool in_result_ = false, in_code_ = false, in_record_ = false, in_item_ = false;
  bool in_value_ = false, value_open_ = false;
  bool too_many_bars_ = false;
};

}  // namespace

QuoteXmlRead read_quote_xml(std::string_view utf8) {
  QuoteXmlRead out;
  if ((out.refused = quote_reply_size_refusal(utf8.size(), true))) return out;
  XmlReader reader(&out.reply);
  reader.read(utf8.data(), utf8.size());
  // The bar limit is tested first because that stop leaves no QuoteXmlError behind, and the reply
  // would otherwise look complete.
  if (reader.too_many_bars()) {
    out.refused = quote_reply_bars_refusal();
  } else {
    out.error = reader.error();
  }
  return out;
}

// The column is filled with zeros for all rows at once, so later writes index it directly. The
// push_back may move the existing columns, so a pointer from an earlier cell() call must not be
// used after this.
std::int32_t QuoteColumns::add_column(std::int32_t key, bool is_time) {
  auto c = static_cast<std::int32_t>(columns.size());
  column_of_[static_cast<std::size_t>(key)] = c;
  QuoteColumn col;
  col.key = key;
  col.is_time = is_time;
  if (is_time) col.times.assign(rows_, 0);
  else col.values.assign(rows_, 0.0);
  columns.push_back(std::move(col));
  return c;
}

std::optional<QuoteColumns> quote_xml_columns(const QuoteReply& reply, const std::vector<std::int32_t>& field_of,
                                              QuoteTimeReader reader, const QuoteTimeUnits& units) {
  const std::size_t n_rows = reply.records.size();
  if (n_rows == 0) return std::nullopt;
  // A CodeIndex without a Code matters only if it holds bars; an empty one is passed over.
  for (const QuoteReply::Code& code : reply.codes) {
    if (!code.has_code && code.rec_end > code.rec_begin) return std::nullopt;
  }
  QuoteColumns out(reply.ids.size(), n_rows);
  std::vector<char> time_slot(reply.ids.size());
  for (std::size_t s = 0; s < reply.ids.size(); ++s) time_slot[s] = reply.ids[s] == "1";
  for (std::size_t r = 0; r < n_rows; ++r) {
    const QuoteReply::Record& rec = reply.records[r];
    for (std::uint32_t i = rec.item_begin; i < rec.item_end; ++i) {
      const QuoteReply::Item& item = reply.items[i];
      // field_of must have an entry for each slot of reply.ids. The slot is tested first because
      // -1 would index out of range.
      if (item.slot < 0 || field_of[static_cast<std::size_t>(item.slot)] == -1) return std::nullopt;
      if (field_of[static_cast<std::size_t>(item.slot)] == -2) continue;
      QuoteColumn* col = out.cell(item.slot, time_slot[static_cast<std::size_t>(item.slot)], r);
      if (!col || !item.has_value || !item.has_text) return std::nullopt;
      std::string_view text = reply.text(item.off, item.len);
      if (col->is_time) {
        // With kByLength, "20240315" is read as a date and a text of another length as the decimal
        // form.
        bool ymd8 = reader == QuoteTimeReader::kDate || (reader == QuoteTimeReader::kByLength && text.size() == 8);
        std::optional<std::int64_t> secs = ymd8 ? ymd8_seconds(text) : decimal_time_seconds(text);
        if (!secs || !out.put_time(*col, r, ymd8 ? kFormYmd8 : kFormDecimal, *secs, units)) return std::nullopt;
      } else if (std::optional<double> v = plain_float(text)) {
        col->values[r] = *v;
      } else {
        // cell() has already marked this row as filled, so row_complete accepts it while the value
        // is still 0.0. The caller must read item i and store the number before using the column.
        out.pending.push_back({static_cast<std::uint32_t>(col - out.columns.data()), static_cast<std::uint32_t>(r), i});
      }
    }
    // cell() catches a field that is new or doubled, and this catches one that is absent: if row 0
    // has Ids 1 and 4 and row 1 only Id 1, the column of 4 still has last_row 0.
    if (!out.row_complete(r)) return std::nullopt;
  }
  return out;
}

}  // namespace orbisk
