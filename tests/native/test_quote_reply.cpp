/*
 * Tests the path of a quote reply from XML text to typed columns. read_quote_xml parses the text
 * into flat arrays of codes, records and items, or reports a parser error or a refusal.
 * quote_xml_columns then turns a clean reply into time and number columns, and returns nothing
 * when the reply is irregular, so the caller can fall back to reading rows. Separate checks bound
 * the byte size of replies and the number of bars in JSON ones before parsing.
 */
#include <gtest/gtest.h>

#include <expat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/quote_reply.h"

using orbisk::QuoteColumns;
using orbisk::QuoteReply;
using orbisk::QuoteTimeReader;
using orbisk::QuoteTimeUnits;
using orbisk::QuoteXmlRead;
using orbisk::read_quote_xml;

namespace {

// The value goes in unescaped, so markup characters in it would become part of the XML.
std::string item(const std::string& id, const std::string& value) {
  return "<Item Id=\"" + id + "\"><Value>" + value + "</Value></Item>";
}

// A reply of one CodeIndex per code, each Record the given items.
std::string reply_of(const std::vector<std::pair<std::string, std::vector<std::string>>>& codes) {
  // The Source element ahead of DataResult makes the reader pass over another child before it
  // finds the result.
  std::string out = "<?xml version=\"1.0\"?><Quote><Source>x</Source><DataResult>";
  for (const auto& [code, records] : codes) {
    out += "<CodeIndex Code=\"" + code + "\">";
    for (const std::string& r : records) out += "<Record>" + r + "</Record>";
    out += "</CodeIndex>";
  }
  return out + "</DataResult></Quote>";
}

// Items hold an offset and a length rather than text, so they can be resolved only through the
// reply that owns them.
std::string value_of(const QuoteReply& r, std::size_t i) { return std::string(r.text(r.items[i].off, r.items[i].len)); }

// Every form in one column type of nanoseconds, as pandas stores them.
QuoteTimeUnits nanoseconds() {
  // per_second is the number of column ticks in a second, with 0 meaning no typed column. Equal
  // same_type_as entries let forms share a column; here each form names kFormDecimal.
  QuoteTimeUnits u;
  for (int f = 0; f < orbisk::kFormCount; ++f) {
    u.per_second[f] = 1000000000;
    u.same_type_as[f] = orbisk::kFormDecimal;
  }
  return u;
}

}  // namespace

TEST(QuoteXml, ReadsTheResultIntoFlatArrays) {
  QuoteXmlRead read = read_quote_xml(
      "<Quote><DataResult>"
      "<CodeIndex Code=\"SZ(000001)\">"
      "<Record>" + item("1", "2908211430") + item("7", "10.5") + "<Item Id=\"5\"><Value>\xE5\xB9\xB3</Value></Item>" +
      "</Record>"
      "<Record><Item Id=\"7\"><Value/></Item><Item Id=\"7\"/><Item><Value>a<b/>c</Value><Value>2nd</Value></Item>"
      "</Record>"
      "</CodeIndex>"
      "<CodeIndex/>"
      "<Other><Record>" + item("9", "1") + "</Record></Other>"
      "</DataResult><DataResult><CodeIndex Code=\"late\"/></DataResult></Quote>");
  ASSERT_FALSE(read.refused);
  ASSERT_FALSE(read.error);
  const QuoteReply& r = read.reply;
  EXPECT_TRUE(r.has_result && r.result_has_child);
  // Each distinct Id is listed once, in order of first appearance, and an item's slot is its index
  // here. The repeated 7 adds nothing, and 9 is absent because its Record lies outside a
  // CodeIndex.
  EXPECT_EQ(r.ids, (std::vector<std::string>{"1", "7", "5"}));
  ASSERT_EQ(r.codes.size(), 2u);  // the second DataResult is not read
  EXPECT_TRUE(r.codes[0].has_code);
  EXPECT_EQ(r.text(r.codes[0].off, r.codes[0].len), "SZ(000001)");
  EXPECT_FALSE(r.codes[1].has_code);
  // Each code owns the half-open range from rec_begin to rec_end in the shared records array.
  EXPECT_EQ(r.codes[0].rec_end - r.codes[0].rec_begin, 2u);
  // A CodeIndex without records still gets an entry, with an empty range.
  EXPECT_EQ(r.codes[1].rec_end, r.codes[1].rec_begin);
  ASSERT_EQ(r.records.size(), 2u);  // not the Record outside a CodeIndex
  ASSERT_EQ(r.items.size(), 6u);
  EXPECT_EQ(value_of(r, 0), "2908211430");
  // The one character is three UTF-8 bytes and comes through unchanged.
  EXPECT_EQ(value_of(r, 2), "\xE5\xB9\xB3");
  EXPECT_EQ(r.items[2].slot, 2);
  EXPECT_TRUE(r.items[3].has_value);  // an empty Value: no text
  EXPECT_FALSE(r.items[3].has_text);
  EXPECT_FALSE(r.items[4].has_value);  // no Value at all
  EXPECT_EQ(r.items[5].slot, -1);      // no Id
  EXPECT_EQ(value_of(r, 5), "a");      // the text before the Value's first child, of the first Value
}

TEST(QuoteXml, EmptyAndNamespacedResults) {
  EXPECT_FALSE(read_quote_xml("<Quote><Source/></Quote>").reply.has_result);
  QuoteXmlRead empty = read_quote_xml("<Quote><DataResult>  </DataResult></Quote>");
  EXPECT_TRUE(empty.reply.has_result);
  // Blank text inside the result is not a child, which keeps an empty result apart from a missing
  // one.
  EXPECT_FALSE(empty.reply.result_has_child);
  // A namespaced element is not the plain one, as ElementTree's find() sees it.
  EXPECT_FALSE(read_quote_xml("<Quote xmlns=\"urn:q\"><DataResult><CodeIndex/></DataResult></Quote>").reply.has_result);
  // The root itself is never the result.
  EXPECT_FALSE(read_quote_xml("<DataResult><CodeIndex/></DataResult>").reply.has_result);
}

// Code, message and place as ElementTree's ParseError gives them for the same text.
TEST(QuoteXml, ParserErrorsAsElementTreeReportsThem) {
  // Lines count from 1 and columns from 0. In the first case the position is that of the
  // mismatched name, after the six characters of the two start tags and the two of "</", so column
  // 8.
  struct Case {
    const char* text;
    int code;
    const char* message;
    long line, column;
  } cases[] = {
      {"<a><b></a>", XML_ERROR_TAG_MISMATCH, "mismatched tag", 1, 8},
      {"<a>", XML_ERROR_NO_ELEMENTS, "no element found", 1, 3},
      {"<a>&foo;</a>", XML_ERROR_UNDEFINED_ENTITY, "undefined entity", 1, 3},
      {"<a></a><b/>", XML_ERROR_JUNK_AFTER_DOC_ELEMENT, "junk after document element", 1, 7},
      {"", XML_ERROR_NO_ELEMENTS, "no element found", 1, 0},
  };
  for (const Case& c : cases) {
    QuoteXmlRead read = read_quote_xml(c.text);
    // The error is optional and read through below, so a missing one must end the test here.
    ASSERT_TRUE(read.error) << c.text;
    EXPECT_EQ(read.error->code, c.code) << c.text;
    EXPECT_EQ(read.error->message, c.message) << c.text;
    EXPECT_EQ(read.error->line, c.line) << c.text;
    EXPECT_EQ(read.error->column, c.column) << c.text;
    // Malformed text is an error and never a refusal in these cases; the two outcomes are reported
    // apart.
    EXPECT_FALSE(read.refused);
  }
}

TEST(QuoteXml, EntitiesAreRefused) {
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE q [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">]>"
      "<q>&lol2;</q>";
  // The first declaration already stops the read, so the message names lol and the nested lol2 is
  // never expanded.
  QuoteXmlRead read = read_quote_xml(laughs);
  ASSERT_TRUE(read.error);
  // The reader raises this error itself, so there is no expat code to report.
  EXPECT_FALSE(read.error->code);
  EXPECT_EQ(read.error->message, "entity declaration 'lol' refused: quote replies may not declare entities");

  read = read_quote_xml("<!DOCTYPE q [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><q>&x;</q>");
  // An entity that points outside is stopped at its declaration too, before the reference to it is
  // reached.
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->message, "entity declaration 'x' refused: quote replies may not declare entities");

  // With an outside DTD expat leaves an entity unexpanded: reported undefined.
  read = read_quote_xml("<!DOCTYPE q SYSTEM \"http://127.0.0.1:9/q.dtd\"><q>&x;</q>");
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->code, XML_ERROR_UNDEFINED_ENTITY);
  // Unlike the plain expat message in the table above, this one names the entity.
  EXPECT_EQ(read.error->message, "undefined entity &x;");

  // A plain DTD without declarations reads.
  EXPECT_FALSE(read_quote_xml("<!DOCTYPE q><q/>").error);
}

TEST(QuoteXml, BarsAndSizesAreBounded) {
  const std::size_t n = orbisk::kMaxQuoteReplyBars;
  std::string body;
  // Seventeen is the length of "<Record></Record>"; reserving space for one more record avoids
  // regrowing the large string.
  body.reserve((n + 1) * 17);
  for (std::size_t i = 0; i < n; ++i) body += "<Record></Record>";
  auto reply = [](const std::string& records) {
    return "<Quote><DataResult><CodeIndex Code=\"c\">" + records + "</CodeIndex></DataResult></Quote>";
  };
  QuoteXmlRead read = read_quote_xml(reply(body));
  EXPECT_FALSE(read.refused);
  // The limit itself is allowed: 200000 records read, and the next one turns the reply into a
  // refusal.
  EXPECT_EQ(read.reply.records.size(), n);
  read = read_quote_xml(reply(body + "<Record/>"));
  ASSERT_TRUE(read.refused);
  EXPECT_EQ(*read.refused, "quote reply of more than 200000 bars refused");
  EXPECT_FALSE(read.error);

  EXPECT_FALSE(orbisk::quote_reply_size_refusal(orbisk::kMaxQuoteReplyBytes));
  // The byte limit is inclusive as well, so the first refused size is one above it.
  EXPECT_EQ(orbisk::quote_reply_size_refusal(orbisk::kMaxQuoteReplyBytes + 1),
            "quote reply of 268435457 bytes refused: more than 268435456 bytes");
  // The second argument marks a size measured as text, for which twice the bytes are allowed.
  EXPECT_FALSE(orbisk::quote_reply_size_refusal(2 * orbisk::kMaxQuoteReplyBytes, true));
  EXPECT_EQ(orbisk::quote_reply_size_refusal(2 * orbisk::kMaxQuoteReplyBytes + 1, true),
            "quote reply of 536870913 bytes of text refused: more than 536870912 bytes");
}

TEST(QuoteJson, BarsAreCountedBeforeParsing) {
  auto reply = [](std::size_t bars, const std::string& bar) {
    std::string out = "{\"error\": null, \"result\": {\"data\": [{\"4\": \"IF1909\", \"table\": [";
    for (std::size_t i = 0; i < bars; ++i) out += (i ? "," : "") + bar;
    return out + "]}]}}";
  };
  // The envelope takes three objects; sixteen are allowed for it.
  EXPECT_FALSE(orbisk::quote_json_bars_refusal(reply(orbisk::kMaxQuoteReplyBars + 13, "{}")));
  // Three envelope objects and 200014 bars make 200017, one more than the 200016 allowed. The case
  // before, with 13 extra bars, lands exactly on the limit.
  EXPECT_EQ(orbisk::quote_json_bars_refusal(reply(orbisk::kMaxQuoteReplyBars + 14, "{}")),
            "quote reply of more than 200000 bars refused");
  // Braces inside texts are no objects.
  EXPECT_FALSE(orbisk::quote_json_bars_refusal(reply(orbisk::kMaxQuoteReplyBars, "{\"a\": \"{{\\\"{{\"}")));
  // These 400000 braces all sit in one text, so counting them would refuse a reply that holds no
  // object. The case above also needs an escaped quote not to end its text, or the braces after it
  // would count.
  EXPECT_FALSE(orbisk::quote_json_bars_refusal("[\"" + std::string(orbisk::kMaxQuoteReplyBars * 2, '{') + "\"]"));
}

TEST(QuoteColumns, ACleanReplyFillsTypedColumns) {
  QuoteXmlRead read = read_quote_xml(reply_of(
      {{"A", {item("5", "n") + item("1", "2908211430") + item("7", "1.5"),
              item("5", "n") + item("1", "2908211431") + item("7", "nan")}},
       {"B", {item("1", "2908211432") + item("7", "-2e3")}}}));
  ASSERT_FALSE(read.error);
  // Reply ids in order: "5" (skipped), "1" (the time, field 0), "7" (field 1).
  std::optional<QuoteColumns> cols =
      orbisk::quote_xml_columns(read.reply, {-2, 0, 1}, QuoteTimeReader::kDecimal, nanoseconds());
  ASSERT_TRUE(cols);
  // The Id mapped to -2 is skipped without declining the reply, so three Ids give two columns.
  ASSERT_EQ(cols->columns.size(), 2u);
  const orbisk::QuoteColumn& t = cols->columns[0];
  EXPECT_TRUE(t.is_time);
  EXPECT_EQ(t.key, 1);
  EXPECT_EQ(t.form, orbisk::kFormDecimal);
  // Midnight UTC of 21 August 2019 in epoch seconds, plus 14:30, scaled to nanoseconds. The year
  // comes from 29 + 1990, and each following row is a minute later.
  const std::int64_t base = (1566345600LL + 14 * 3600 + 30 * 60) * 1000000000LL;
  EXPECT_EQ(t.times, (std::vector<std::int64_t>{base, base + 60000000000LL, base + 120000000000LL}));
  const orbisk::QuoteColumn& v = cols->columns[1];
  EXPECT_FALSE(v.is_time);
  EXPECT_EQ(v.values[0], 1.5);
  // Rows run on across codes: A fills rows 0 and 1, and B's single record is row 2.
  EXPECT_EQ(v.values[2], -2000.0);
  // "nan" is float()'s to read.
  ASSERT_EQ(cols->pending.size(), 1u);
  // A pending entry names the cell and the item it came from, so the caller can read the text and
  // fill that cell afterwards.
  EXPECT_EQ(cols->pending[0].column, 1u);
  EXPECT_EQ(cols->pending[0].row, 1u);
  EXPECT_EQ(value_of(read.reply, cols->pending[0].item), "nan");
}

TEST(QuoteColumns, TimeReadersAndTheirColumnTypes) {
  QuoteXmlRead read = read_quote_xml(reply_of({{"A", {item("1", "20190821"), item("1", "2908211430")}}}));
  QuoteTimeUnits units = nanoseconds();
  // By length: one of each form, both in one column type.
  std::optional<QuoteColumns> cols = orbisk::quote_xml_columns(read.reply, {0}, QuoteTimeReader::kByLength, units);
  ASSERT_TRUE(cols);
  // Eight characters are taken as a date, which stands for its midnight.
  EXPECT_EQ(cols->columns[0].times[0], 1566345600LL * 1000000000LL);
  // Forms whose column types differ cannot share a column.
  units.same_type_as[orbisk::kFormYmd8] = orbisk::kFormYmd8;
  units.same_type_as[orbisk::kFormDecimal] = orbisk::kFormDecimal;
  // Dates now count in seconds and decimal times in nanoseconds, as two separate types, so one
  // column cannot hold both rows.
  units.per_second[orbisk::kFormYmd8] = 1;
  EXPECT_FALSE(orbisk::quote_xml_columns(read.reply, {0}, QuoteTimeReader::kByLength, units));
  // Pointing the decimal form at the date form's type makes them shareable again, and the date is
  // stored with its own one tick per second.
  units.same_type_as[orbisk::kFormDecimal] = orbisk::kFormYmd8;
  cols = orbisk::quote_xml_columns(read.reply, {0}, QuoteTimeReader::kByLength, units);
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->columns[0].times[0], 1566345600LL);
  // A form without a typed column type.
  units.per_second[orbisk::kFormYmd8] = 0;
  EXPECT_FALSE(orbisk::quote_xml_columns(read.reply, {0}, QuoteTimeReader::kByLength, units));
  // The date reader reads every value as YYYYMMDD.
  EXPECT_FALSE(orbisk::quote_xml_columns(read.reply, {0}, QuoteTimeReader::kDate, nanoseconds()));
}

TEST(QuoteColumns, RepliesThatAreNotCleanAreLeftToTheRows) {
  const std::string a = item("1", "2908211430"), b = item("7", "1.5");
  // Each case departs from a clean reply in one respect, and that alone must make the column path
  // decline.
  struct Case {
    const char* what;
    std::string xml;
  } cases[] = {
      {"a later record lacks a field", reply_of({{"A", {a + b, a}}})},
      {"a later record has a new field", reply_of({{"A", {a, a + b}}})},
      {"a record holds a field twice", reply_of({{"A", {a + item("7", "inf") + b}}})},
      {"an unknown Id", reply_of({{"A", {a + item("99", "1")}}})},
      {"an Item without Id", reply_of({{"A", {a + "<Item><Value>1</Value></Item>"}}})},
      {"an empty Value", reply_of({{"A", {a + item("7", "")}}})},
      {"an Item without Value", reply_of({{"A", {a + "<Item Id=\"7\"/>"}}})},
      {"an unreadable time", reply_of({{"A", {item("1", "2913211430") + b}}})},
      {"a CodeIndex without Code",
       "<Q><DataResult><CodeIndex><Record>" + a + "</Record></CodeIndex></DataResult></Q>"},
      {"no Record", reply_of({{"A", {}}})},
  };
  for (const Case& c : cases) {
    QuoteXmlRead read = read_quote_xml(c.xml);
    ASSERT_FALSE(read.error) << c.what;
    std::vector<std::int32_t> field_of;
    // Here -1 stands for an Id with no known field. It declines the whole reply, unlike the -2
    // that skips an Id.
    for (const std::string& id : read.reply.ids) field_of.push_back(id == "1" ? 0 : id == "7" ? 1 : -1);
    // Declining means no columns at all, not a partial result, so the rows can be read afresh.
    EXPECT_FALSE(orbisk::quote_xml_columns(read.reply, field_of, QuoteTimeReader::kDecimal, nanoseconds())) << c.what;
  }
}
