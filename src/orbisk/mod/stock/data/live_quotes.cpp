// Live minute and daily bars of one stock, futures contract or option from the
// platform's quote services: the request objects, the quote time codes, the XML
// and JSON reply readers and the fetcher with its attempts and cache hooks.
//
// The typed work (the XML reader, the time codes, the value readers and the
// trading-hour rules) lives in native/; this module binds it.  A clean reply
// (every bar holds every field, every value readable) gets its columns built
// directly as typed arrays; anything else goes through the row dictionaries and
// pandas, so the frame is always the one that pandas makes of those rows.
#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/quote_reply.h"
#include "native/quote_values.h"
#include "native/text.h"
#include "native/trading_hours.h"
#include "pybridge/classes.h"
#include "pybridge/frames.h"
#include "pybridge/libs.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// The field tables declared below are looked up under this dotted name, so it has to stay equal to
// the path the module is imported by. The tables themselves are set in the module body at the end.
constexpr const char* kModule = "orbisk.mod.stock.data.live_quotes";
// Counts every try, the first included: lq_request_data lets the failure out when the attempt
// number reaches 3, so a request is repeated at most twice.
constexpr int kAttempts = 3;

// What the module takes from other modules.  The module's imports are its names
// too, as a Python module's would be; the quote client and the engine's logger
// are read through them at each use, so a replacement is followed.
const Export g_pd("pd", "pandas");
const Export g_et("ET", "xml.etree.ElementTree");
const Export g_json("json", "json");
const Export g_time("time", "time");
const Export g_sys("sys", "sys");
const Export g_system_log("system_log", "pellix.utils.logger:system_log");
const Export g_tl_api("tl_api", "orbisk.mod.talvo.utils.tlrpc:tl_api");
const Imported pd_timestamp("pandas", "Timestamp");
const Imported pd_dataframe("pandas", "DataFrame");
const Imported json_loads("json", "loads");
const Imported json_dumps("json", "dumps");
const Imported parse_error("xml.etree.ElementTree", "ParseError");
const Imported getsizeof("sys", "getsizeof");
const Imported api_exception("orbisk.utils.exception", "APIException");
const Imported builtin_super("builtins", "super");
const Imported object_type("builtins", "object");
// The module's own field tables, read at each use.
const ModuleGlobal future_fields_remote(kModule, "FUTURE_FIELDS_REMOTE");
const ModuleGlobal future_fields_id(kModule, "FUTURE_FIELDS_ID");
const ModuleGlobal future_daily_remote(kModule, "FUTURE_DAILY_REMOTE");
const ModuleGlobal future_daily_remote_id(kModule, "FUTURE_DAILY_REMOTE_ID");
const ModuleGlobal stock_fields_remote(kModule, "STOCK_FIELDS_REMOTE");
const ModuleGlobal stock_fields_remote_id(kModule, "STOCK_FIELDS_REMOTE_ID");
const ModuleGlobal option_fields_remote(kModule, "OPTION_FIELDS_REMOTE");
const ModuleGlobal option_fields_remote_id(kModule, "OPTION_FIELDS_REMOTE_ID");

// What each function takes: its binder and what inspect.signature shows.
const Signature kConvertDt("_convert_dt", {"date_obj", "binary=0"});
// A left-out extra_params is a new empty mapping per request; None stands for it.
const Signature kBaseInit("__init__", {"instrument", "extra_params=None", "data_fix_fn=None"});
const Signature kSetStart("set_start", {"start"});
const Signature kSetEnd("set_end", {"end"});
const Signature kHandleDaily("handle_daily", {});
const Signature kHandleMinute("handle_minute", {});
const Signature kTransTalvoCode("trans_talvo_code", {"instrument", "with_market=False"});
// The stock and option kinds hand their whole call to the base's constructor.
const Signature kKindInit("__init__", {"*args", "**kwargs"});
const Signature kStockHandleMinute("handle_minute", {"freq='m'"});
const Signature kFutureInit("__init__", {"instrument", "extra_params=None", "**kwargs"});
const Signature kDepotQuota("depot_quota", {"freq", "**params"});
const Signature kGenParams("gen_params", {"fre_type"});
const Signature kParseResult("parse_result", {"return_data"});
const Signature kBase("base", {"**params"});
const Signature kIsValidStockDate("is_valid_stock_date", {"now"});
const Signature kIsValidFutureDate("is_valid_future_date", {"now"});
const Signature kLiveQuotesInit("__init__", {"logger", "request"});
const Signature kGetLiveQuotes("get_live_quotes", {"start", "end", "date_type"});
const Signature kRequestDailyData("request_daily_data", {});
const Signature kRequestMinuteData("request_minute_data", {});
const Signature kRequestData("request_data", {"type"});
const Signature kGetCacheData("get_cache_data", {"key"});
const Signature kSetCacheData("set_cache_data", {"key", "data"});
const Signature kTransferData("transfer_data", {"raw_data"});

// ---------------------------------------------------------------------------
// Interned attribute names.

constexpr Name n_instrument{"instrument"}, n_extra_params{"extra_params"}, n_symbol{"symbol"},
    n_data_fix_fn{"data_fix_fn"}, n_start_date{"start_date"}, n_end_dates{"end_dates"},
    n_type{"type"}, n_tl_api{"tl_api"}, n_fields{"fields"}, n_fields_id{"fields_id"},
    n_symbol_hq{"symbol_hq"}, n_order_book_id{"order_book_id"}, n_market_hq{"market_hq"},
    n_request{"request"}, n_logger{"logger"}, n_key_format{"key_format"},
    n_cache_support{"cache_support"}, n_depot_request{"depot_request"}, n_info{"info"},
    n_warn{"warn"}, n_strftime{"strftime"}, n_handle_minute{"handle_minute"},
    n_handle_daily{"handle_daily"}, n_gen_params{"gen_params"}, n_base{"base"},
    n_parse_result{"parse_result"}, n_depot_quota{"depot_quota"}, n_set_start{"set_start"},
    n_set_end{"set_end"}, n_request_data{"request_data"},
    n_request_daily_data{"request_daily_data"}, n_request_minute_data{"request_minute_data"},
    n_load{"load"}, n_store{"store"}, n_year{"year"}, n_month{"month"}, n_day{"day"},
    n_hour{"hour"}, n_minute{"minute"}, n_replace{"replace"}, n_weekday{"weekday"},
    n_empty{"empty"}, n_copy{"copy"}, n_tolist{"tolist"}, n_to_dict{"to_dict"},
    n_init{"__init__"}, n_items{"items"}, n_split{"split"}, n_index{"index"}, n_join{"join"},
    n_decode{"decode"}, n_encode{"encode"}, n_debug{"debug"};


bool compare_int(py::handle a, long b, int op) { return compare(a, py::int_(b), op); }

// Seconds since the epoch as a double. Two readings are subtracted for the log only; the system
// clock can be stepped meanwhile, so the difference is no basis for a timeout or any other
// decision.
double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

py::object strftime(py::handle ts, const char* format) { return call_method(ts, n_strftime, py::str(format)); }

// ---------------------------------------------------------------------------
// Quote time codes (native/quote_values.h), with the interpreter's readings
// where the typed ones decline.

py::object int_of(py::handle text, int base) {
  return steal(PyLong_FromUnicodeObject(text.ptr(), base));
}
py::object format_bits(py::handle value, int width) {
  // The width is a minimum and pads with zeros: 5 in width 8 becomes 00000101, while a value that
  // needs more digits keeps all of them.
  std::string spec = "0" + std::to_string(width) + "b";
  return steal(PyObject_Format(value.ptr(), py::str(spec).ptr()));
}

// The view points into the UTF-8 buffer that the str object itself holds, so the caller must keep
// that object alive as long as the view is used. Text with a lone surrogate has no UTF-8 form and
// raises.
std::string_view utf8_of(py::handle text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) throw py::error_already_set();
  return std::string_view(s, static_cast<std::size_t>(n));
}

// A field of a time stamp as the packed code writes it in `width` binary digits:
// what is no integer (NaT's fields are floats) gets the formatter's own error.
int64_t code_field(py::handle value, int width) {
  // The formatted text is thrown away; the call is made for its error. Formatting a float with the
  // binary code raises ValueError, so a NaT stops here with the message the interpreter gives.
  if (!PyLong_Check(value.ptr())) format_bits(value, width);
  py::object index = steal(PyNumber_Index(value.ptr()));
  long long v = PyLong_AsLongLong(index.ptr());
  // -1 is both a legal value and the error mark of the conversion, so only the pending exception
  // tells the two apart.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// Time text -> packed minute code.
py::object encode_minute(py::handle text) {
  // Timestamp does the parsing, so any text form it accepts can be encoded. Only five fields are
  // taken over: seconds are dropped, and 14:30:00 and 14:30:59 give the same code.
  py::object ts = pd_timestamp()(text);
  QuoteMinute t;
  t.year = code_field(get(ts, n_year), 8);
  t.month = code_field(get(ts, n_month), 4);
  t.day = code_field(get(ts, n_day), 5);
  t.hour = code_field(get(ts, n_hour), 5);
  t.minute = code_field(get(ts, n_minute), 6);
  if (std::optional<uint64_t> code = packed_minute_code(t)) {
    return steal(PyLong_FromUnsignedLongLong(*code));
  }
  // A year before 1900 writes a sign into the digits: int()'s own error.
  return int_of(py::str(packed_minute_digits(t)), 2);
}

// Packed minute code -> Timestamp.
py::object decode_packed(py::handle code) {
  // The quick road takes exact, non-negative ints that fit 64 bits. Negative or larger ints, bools
  // and integer types of other libraries fall through to the binary digits below, where the
  // interpreter decides what they mean or raises.
  if (PyLong_CheckExact(code.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow && v >= 0) return pd_timestamp()(packed_time_text(packed_code_minute(static_cast<uint64_t>(v))));
  }
  py::object digits = steal(PyNumber_ToBase(code.ptr(), 2));  // bin(): TypeError for non-integers
  std::string_view text = utf8_of(digits);
  // bin() starts with "0b", and these two characters are cut off before the digits are split. For
  // a negative number the text starts with "-0b", so a "b" stays in the digits and reaches the
  // field reader.
  std::array<CodeField, 5> fields = packed_code_fields(text.substr(std::min<std::size_t>(2, text.size())));
  QuoteMinute t;
  int64_t* out[5] = {&t.year, &t.month, &t.day, &t.hour, &t.minute};
  // The pointers above are in the order of the fields: year, month, day, hour, minute. A field
  // without a typed value is read again by int() in base 2, which either accepts the text or
  // raises the error the caller sees.
  for (int i = 0; i < 5; ++i) {
    *out[i] = fields[i].value ? *fields[i].value : int_of(py::str(fields[i].text), 2).cast<int64_t>();
  }
  // The digits hold the year as an offset, so the base is added once all five fields are read and
  // before the text for Timestamp is made.
  t.year += kPackedYearBase;
  return pd_timestamp()(packed_time_text(t));
}

// Decimal time form (year offset from 1990, then MMDDHHMM) -> Timestamp: the
// text of the value (of an integer, its digits) cut from its end.
py::object decode_decimal(py::handle value) {
  std::string digits;
  py::object text_obj;
  std::string_view text;
  // Starts at 1 so that a value that is no exact int takes the str() road below. For an exact int
  // the conversion overwrites it, with 0 when the number fits 64 bits.
  int overflow = 1;
  if (PyLong_CheckExact(value.ptr())) {
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The view is set on `digits`, not on the temporary, so `digits` has to outlive `text`. On the
    // other road `text_obj` plays the same part for the view into its buffer.
    if (!overflow) text = digits = std::to_string(v);
  }
  if (overflow) {
    text_obj = py::str(value);
    text = utf8_of(text_obj);
  }
  // Cutting from the end lets the year offset have any number of digits. 2908211430 gives 1430,
  // then 0821, and leaves 29; 1990 + 29 is 2019, so Timestamp reads "20190821 1430".
  DecimalTimeParts parts = decimal_time_parts(text);
  if (parts.year.value) return pd_timestamp()(decimal_time_text(*parts.year.value, parts.mmdd, parts.hhmm));
  // A year the typed reader declines is added up as a Python integer, which cannot overflow. An
  // empty or non-numeric year text raises int()'s ValueError here.
  py::object year = int_of(py::str(parts.year.text), 10) + py::int_(kDecimalYearBase);
  return pd_timestamp()(py::str("{}{} {}").format(year, py::str(parts.mmdd), py::str(parts.hhmm)));
}

// The type of the value alone picks the direction: text is encoded, anything else is decoded, and
// `binary` has no effect on text. Encoding makes the packed form while decoding defaults to the
// decimal one, so reading back a code made here needs binary=1.
py::object convert_date(py::handle date_obj, bool binary) {
  if (PyUnicode_Check(date_obj.ptr())) return encode_minute(date_obj);
  if (binary) return decode_packed(date_obj);
  return decode_decimal(date_obj);
}

py::object convert_dt(py::handle, FastArgs a) {
  py::handle arg[2];
  kConvertDt.bind(a, arg);
  return convert_date(arg[0], truthy(arg[1]));
}

// Column dtypes that pandas gives rows of Timestamps read from each time form;
// the typed path builds its time columns in them.
const Kept g_time_dtype[kFormCount];
QuoteTimeUnits g_time_units;                                         // per_second 0: no typed path

// Asks the installed pandas instead of assuming a resolution: a one-row frame is built from a
// Timestamp of each form and its column dtype is read back. A form that is skipped keeps
// per_second at 0, which keeps its times off the typed path.
void probe_time_dtypes() {
  // The place of a sample is its form index, so the order here has to follow the form constants of
  // the native header.
  static const char* kSamples[kFormCount] = {"20190821 1430", "20190821", "2019-8-21 14:30"};
  py::handle np = numpy();
  for (int f = 0; f < kFormCount; ++f) {
    py::dict row;
    row["t"] = pd_timestamp()(kSamples[f]);
    py::list rows;
    rows.append(row);
    py::object dtype = item(get(get(pd_dataframe()(rows), ORBISK_NAME("dtypes")), ORBISK_NAME("iloc")), py::int_(0));
    // Only a plain numpy datetime64 dtype (kind "M") can be laid over an int64 array later. An
    // extension dtype is not a numpy dtype and leaves the form without a typed path.
    if (!py::isinstance(dtype, get(np, ORBISK_NAME("dtype"))) || !equals(get(dtype, ORBISK_NAME("kind")), ORBISK_NAME("M"))) {
      continue;
    }
    py::tuple info = call_method(np, ORBISK_NAME("datetime_data"), dtype);
    std::string unit = py::str(info[0]);
    // datetime_data gives a unit and a count, such as ("ns", 1). The scale below is ticks per
    // second for a count of one, so a dtype that counts in larger steps is passed over.
    if (!py::int_(info[1]).equal(py::int_(1))) continue;
    int64_t scale = unit == "s" ? 1 : unit == "ms" ? 1000 : unit == "us" ? 1000000 : unit == "ns" ? 1000000000 : 0;
    if (!scale) continue;
    // A form whose dtype equals that of an earlier one takes over the same dtype object and the
    // same same_type_as entry, which marks the two as one column type. The search ends at the
    // first equal form.
    for (int g = 0; g < f; ++g) {
      if (g_time_dtype[g].is_set() && dtype.equal(g_time_dtype[g]())) {
        dtype = borrow(g_time_dtype[g]());
        g_time_units.same_type_as[f] = g_time_units.same_type_as[g];
        break;
      }
    }
    g_time_dtype[f].keep(dtype);
    g_time_units.per_second[f] = scale;
  }
}

// ---------------------------------------------------------------------------
// Reply size and the XML reply read into flat arrays (native/quote_reply.h).

Py_ssize_t reply_length(py::handle reply) {
  // Subclasses are accepted too. A str is measured in code points, not in encoded bytes, and -1
  // stands for a type that has no length here.
  if (PyBytes_Check(reply.ptr())) return PyBytes_GET_SIZE(reply.ptr());
  if (PyByteArray_Check(reply.ptr())) return PyByteArray_GET_SIZE(reply.ptr());
  if (PyUnicode_Check(reply.ptr())) return PyUnicode_GET_LENGTH(reply.ptr());
  return -1;
}

void check_reply_size(py::handle reply) {
  Py_ssize_t n = reply_length(reply);
  // A reply of another type passes unmeasured; the decoding or parsing step that follows has to
  // deal with it.
  if (n < 0) return;
  if (std::optional<std::string> refused = quote_reply_size_refusal(static_cast<std::size_t>(n))) {
    raise(PyExc_ValueError, *refused);
  }
}

// The futures reply is counted before it is parsed: each bar is one JSON object.
void check_reply_bars(py::handle reply) {
  std::string_view text;
  if (PyBytes_Check(reply.ptr())) {
    text = std::string_view(PyBytes_AS_STRING(reply.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(reply.ptr())));
  } else if (PyByteArray_Check(reply.ptr())) {
    text = std::string_view(PyByteArray_AS_STRING(reply.ptr()),
                            static_cast<std::size_t>(PyByteArray_GET_SIZE(reply.ptr())));
  } else if (PyUnicode_Check(reply.ptr())) {
    text = utf8_of(reply);
  } else {
    return;  // the JSON reader refuses it
  }
  std::optional<std::string> refused;
  {
    // The count touches only the characters, so other Python threads may run meanwhile. The inner
    // block ends before raise() because creating an exception needs the interpreter lock again.
    py::gil_scoped_release nogil;
    refused = quote_json_bars_refusal(text);
  }
  if (refused) raise(PyExc_ValueError, *refused);
}

[[noreturn]] void raise_parse_error(const QuoteXmlError& err) {
  // Builds the exception as Python's own XML parser does, with "message: line L, column C" as text
  // and the `code` and `position` attributes set, so a handler written for ElementTree's
  // ParseError can read the same fields. `code` is None when the native reader gives none.
  py::object exc = parse_error()(err.message + ": line " + std::to_string(err.line) + ", column " +
                                 std::to_string(err.column));
  set(exc, ORBISK_NAME("code"), err.code ? py::object(py::int_(*err.code)) : py::object(py::none()));
  set(exc, ORBISK_NAME("position"), py::make_tuple(err.line, err.column));
  raise_instance(exc);
}

// Decodes the GB2312 reply and reads it.
QuoteReply read_reply(py::handle raw) {
  // The size is tested before decoding, so an oversized reply is refused before a second copy of
  // it is made as UTF-8.
  check_reply_size(raw);
  std::string utf8;
  bool decoded = false;
  // Only exact bytes take the native decoder. A subclass could bring its own decode(), and that
  // one is honoured by the call further down.
  if (PyBytes_CheckExact(raw.ptr())) {
    std::string_view data(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
    py::gil_scoped_release nogil;
    decoded = gb2312_to_utf8(data, &utf8);
  }
  // Reached for other types and for bytes the native decoder declines. The whole reply is decoded
  // again by Python, so bad input raises the codec's usual error, and assign() replaces anything
  // already written to `utf8`.
  if (!decoded) {
    // The interpreter's codec: its error (or its text, for what is not bytes).
    py::object text = call_method(raw, n_decode, ORBISK_NAME("gb2312"));
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "the decoded quote reply is not text");
    utf8.assign(utf8_of(text));
  }
  QuoteXmlRead read;
  {
    py::gil_scoped_release nogil;
    read = read_quote_xml(utf8);
  }
  // A refusal is a limit of the reader and becomes a ValueError; malformed XML becomes a
  // ParseError. Both end the read before the reply's arrays are handed on.
  if (read.refused) raise(PyExc_ValueError, *read.refused);
  if (read.error) raise_parse_error(*read.error);
  return std::move(read.reply);
}

// ---------------------------------------------------------------------------
// Rows of the XML readers.

struct Tables {
  // Parallel sequences: fields[i] is the column name of fields_id[i]. They stay Python objects
  // because they are attributes of the request, which its owner may replace by other sequences.
  py::object fields, fields_id;
  // Left empty by resolve_ids and filled by rows_frame at the first use of a slot, so a name is
  // fetched only for an id that occurs in a record.
  std::vector<py::object> id_names;  // per reply id slot: the field name
  std::vector<int32_t> id_pos;       // per reply id slot: position, -1 not found, -2 skipped ("5")
  bool simple = true;                // ids and names exact distinct texts, none "ticker"
};

// Resolves every Id of the reply against the request's tables, as list.index would.
Tables resolve_ids(py::handle request, const QuoteReply& reply) {
  Tables t{get(request, n_fields), get(request, n_fields_id), {}, {}, true};
  std::vector<std::string> table;
  py::list ids = py::list(t.fields_id);
  for (py::handle id : ids) {
    if (!PyUnicode_CheckExact(id.ptr())) {
      t.simple = false;
      // An empty placeholder keeps `table` in step with the id list, so that an index into one is
      // valid for the other.
      table.emplace_back();
      continue;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(id.ptr(), &n);
    if (!s) {
      PyErr_Clear();
      t.simple = false;
      table.emplace_back();
      continue;
    }
    table.emplace_back(s, static_cast<std::size_t>(n));
  }
  for (const std::string& id : reply.ids) {
    // Id "5" is paired with "ticker" in the stock tables. The ticker of a row comes from its Code
    // element instead, so such items are marked -2 and skipped whatever table the request holds.
    if (id == "5") {
      t.id_pos.push_back(-2);
      t.id_names.emplace_back();
      continue;
    }
    int32_t pos = -1;
    // The first match wins, as with list.index: against the stock ids "5", "1", "7" and so on, the
    // reply id "7" gets position 2, whose name is "open". If the table is not simple, the other
    // ids stay at -1 and rows_frame asks the Python list about each item.
    if (t.simple) {
      for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i] == id) {
          pos = static_cast<int32_t>(i);
          break;
        }
      }
    }
    t.id_pos.push_back(pos);
    // One entry is added for each reply id, skipped ones included, because id_names and id_pos are
    // both indexed by the slot.
    t.id_names.emplace_back();
  }
  return t;
}

// fields_id.index(id): the position, or the list's own ValueError.
Py_ssize_t index_of(const Tables& t, py::handle id) {
  py::object pos = call_method(t.fields_id, n_index, id);
  return pos.cast<Py_ssize_t>();
}

py::object field_name(const Tables& t, Py_ssize_t pos) {
  // A name list shorter than the id list shows up here as an IndexError.
  return steal(PySequence_GetItem(t.fields.ptr(), pos));
}

// The time of a Value text, by the reader's rule.
// int(value): texts by the interpreter's int(), anything else (None) as int() takes it.
py::object int_value(py::handle value) {
  // None raises TypeError; inside read_value that error turns into an empty cell.
  return steal(PyNumber_Long(value.ptr()));
}

// The time of a Value's text (None when the Value has none), by the reader's rule.
py::object read_time(QuoteTimeReader reader, py::handle text) {
  switch (reader) {
    case QuoteTimeReader::kDecimal:
      return decode_decimal(int_value(text));
    case QuoteTimeReader::kDate:
      return pd_timestamp()(text);  // None gives NaT here, as the constructor answers
    case QuoteTimeReader::kByLength: {
      // None has no length, so a Value without text raises here and the cell becomes None, while
      // the kDate reader answers the same input with NaT.
      Py_ssize_t n = PyObject_Length(text.ptr());
      if (n < 0) throw py::error_already_set();
      // Eight characters are a date such as 20190821. The decimal minute form of that day has ten,
      // 2908211430, so the length is enough to tell daily and minute replies apart.
      if (n == 8) return pd_timestamp()(text);
      return decode_decimal(int_value(text));
    }
  }
  return py::none();
}

// A Value as a row holds it: a time, a float or None.
py::object read_value(QuoteTimeReader reader, bool is_time, const QuoteReply& reply, const QuoteReply::Item& item) {
  if (!item.has_value) return py::none();  // no Value element: nothing to read
  // The guard covers a single cell: a number or time that cannot be read gives None there, and the
  // rest of the record is still used.
  return answer_failure(
      [&] {
        // ElementTree's text of an empty Value is None, not "".
        py::object text = item.has_text ? py::object(py::str(reply.text(item.off, item.len))) : py::object(py::none());
        if (is_time) return read_time(reader, text);
        return steal(PyNumber_Float(text.ptr()));
      },
      [] { return py::object(py::none()); });
}

// The reference reading: one dictionary per Record, the hook on each, and pandas.
py::object rows_frame(py::handle request, const QuoteReply& reply, Tables& t, QuoteTimeReader reader) {
  py::object hook = get(request, n_data_fix_fn);
  bool has_hook = truthy(hook);
  py::list rows;
  // Handed to the hook as last_symbol_dict and replaced after each kept row. It is not reset
  // between codes, so the first record of a second code is given the last kept row of the first; a
  // hook that compares rows has to look at the ticker.
  py::object last = py::dict();
  py::str ticker_key("ticker");
  std::vector<py::object> id_objs(reply.ids.size());
  for (const QuoteReply::Code& code : reply.codes) {
    py::object ticker = code.has_code ? py::object(py::str(reply.text(code.off, code.len))) : py::object(py::none());
    for (uint32_t r = code.rec_begin; r < code.rec_end; ++r) {
      const QuoteReply::Record& rec = reply.records[r];
      py::dict row;
      row[ticker_key] = ticker;
      for (uint32_t i = rec.item_begin; i < rec.item_end; ++i) {
        const QuoteReply::Item& item = reply.items[i];
        // Skipped ids are left out before their value is read, so they cost no conversion and
        // cannot touch the ticker already in the row.
        if (item.slot >= 0 && t.id_pos[item.slot] == -2) continue;
        bool is_time = item.slot >= 0 && reply.ids[item.slot] == "1";
        py::object value = read_value(reader, is_time, reply, item);
        py::object name;
        if (item.slot >= 0 && t.id_pos[item.slot] >= 0) {
          if (!t.id_names[item.slot]) t.id_names[item.slot] = field_name(t, t.id_pos[item.slot]);
          name = t.id_names[item.slot];
        } else {
          py::object id = py::none();
          if (item.slot >= 0) {
            if (!id_objs[item.slot]) id_objs[item.slot] = py::str(reply.ids[item.slot]);
            id = id_objs[item.slot];
          }
          // An id outside the table makes list.index raise its ValueError, and an item without an
          // id is looked up as None. This lies outside the cell guard, so an unknown field fails
          // the whole reply instead of leaving a gap.
          name = field_name(t, index_of(t, id));
        }
        // Plain dictionary assignment: if a name occurs twice in one record, the later item
        // replaces the earlier one.
        row[name] = value;
      }
      // A row the hook refuses is left out.
      py::object kept = answer_failure(
          [&] { return has_hook ? call(hook, row, "last_symbol_dict"_kw = last) : py::object(row); },
          [] { return py::object(); });
      // Only a null object marks a failed hook call. Any value the hook returns, None included, is
      // appended and becomes the next `last`; after a failure `last` stays at the previous kept
      // row.
      if (kept) {
        rows.append(kept);
        last = kept;
      }
    }
  }
  return pd_dataframe()(rows);
}

// Field names of a typed frame: distinct texts other than "ticker", else the rows decide.
bool distinct_field_names(const std::vector<py::object>& names) {
  // Both frame builders put the columns into one dict keyed by name. A repeated name, or a second
  // "ticker", would silently replace a column there, so such tables are left to the row
  // dictionaries.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!PyUnicode_CheckExact(names[i].ptr()) || equals(names[i], ORBISK_NAME("ticker"))) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (PyUnicode_Compare(names[j].ptr(), names[i].ptr()) == 0) return false;
    }
  }
  return true;
}

// The frame of typed columns, "ticker" first, in one pandas call.
py::object assemble_frame(py::object tickers, const std::vector<py::object>& names,
                          const std::vector<QuoteColumn>& columns, std::size_t n_rows) {
  // A dict keeps insertion order and pandas takes its columns in that order, which is why the
  // ticker goes in before the fields.
  py::dict data;
  data["ticker"] = tickers;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const QuoteColumn& col = columns[c];
    if (col.is_time) {
      py::array_t<int64_t> arr(static_cast<py::ssize_t>(n_rows));
      // Each column must already hold n_rows entries. An int64 tick and a datetime64 value have
      // the same eight bytes, so the view() below only relabels the copied numbers; they must
      // therefore be in the unit that probe_time_dtypes found for this form.
      std::memcpy(arr.mutable_data(), col.times.data(), n_rows * sizeof(int64_t));
      data[names[c]] = call_method(arr, ORBISK_NAME("view"), g_time_dtype[col.form]());
    } else {
      py::array_t<double> arr(static_cast<py::ssize_t>(n_rows));
      std::memcpy(arr.mutable_data(), col.values.data(), n_rows * sizeof(double));
      data[names[c]] = arr;
    }
  }
  return pd_dataframe()(data);
}

// The same frame built from typed columns; none when the reply is not clean.
py::object typed_frame(const QuoteReply& reply, Tables& t, QuoteTimeReader reader) {
  if (!t.simple) return py::none();
  std::optional<QuoteColumns> typed;
  {
    py::gil_scoped_release nogil;
    // Works on the flat arrays and positions alone, with no Python object involved, so it can run
    // without the interpreter lock. An empty result sends the caller to rows_frame.
    typed = quote_xml_columns(reply, t.id_pos, reader, g_time_units);
  }
  if (!typed) return py::none();
  // Pending cells are texts that were left to Python's float(). Each one names its item, column
  // and row, so the result is written straight into place; one text that float() refuses gives up
  // the typed frame, and the row reading then decides about that cell.
  for (const QuoteColumns::Pending& p : typed->pending) {
    const QuoteReply::Item& item = reply.items[p.item];
    py::object text = py::str(reply.text(item.off, item.len));
    py::object v = answer_failure([&] { return steal(PyFloat_FromString(text.ptr())); }, [] { return py::object(); });
    if (!v) return py::none();
    typed->columns[p.column].values[p.row] = PyFloat_AS_DOUBLE(v.ptr());
  }
  std::vector<py::object> names;
  // For XML columns `key` is the slot of the id in the reply and has to go through id_pos to reach
  // the table. In typed_json_frame the key is the table position itself.
  for (const QuoteColumn& col : typed->columns) names.push_back(field_name(t, t.id_pos[col.key]));
  if (!distinct_field_names(names)) return py::none();
  const std::size_t n_rows = reply.records.size();
  // The new list has empty slots that must all be filled before Python code sees it. The loops
  // below fill one for each record of each code, so the record ranges of the codes have to add up
  // to n_rows.
  py::object ticker_list = steal(PyList_New(static_cast<Py_ssize_t>(n_rows)));
  PyObject* tickers = ticker_list.ptr();
  Py_ssize_t row = 0;
  for (const QuoteReply::Code& code : reply.codes) {
    if (code.rec_end == code.rec_begin) continue;
    py::object ticker = py::str(reply.text(code.off, code.len));
    for (uint32_t r = code.rec_begin; r < code.rec_end; ++r) {
      PyList_SET_ITEM(tickers, row++, py::object(ticker).release().ptr());  // the list takes it
    }
  }
  return assemble_frame(ticker_list, names, typed->columns, n_rows);
}

py::object xml_frame(py::handle request, py::handle raw, QuoteTimeReader reader) {
  QuoteReply reply = read_reply(raw);
  // A reply without a result, or with an empty one, is a valid answer with no bars and gives a
  // frame without columns. Malformed XML has already raised in read_reply.
  if (!reply.has_result || !reply.result_has_child) return pd_dataframe()();
  Tables t = resolve_ids(request, reply);
  // A hook works on one dictionary per bar, so its presence rules out the typed columns. Without
  // one, the typed frame is tried first and None means that the rows have to be read; the resolved
  // ids serve both.
  if (!truthy(get(request, n_data_fix_fn))) {
    py::object frame = typed_frame(reply, t, reader);
    if (!frame.is_none()) return frame;
  }
  return rows_frame(request, reply, t, reader);
}

// ---------------------------------------------------------------------------
// The quote call shared by the kinds.

py::object quote_call(py::handle request, const char* service, const char* url, py::handle data) {
  // The client is taken from the request, where the base constructor put it, so an owner can give
  // a single request a different one.
  py::object client = get(request, n_tl_api);
  return call_method(client, n_depot_request, "service"_kw = service, "url"_kw = url, "data"_kw = data);
}

void log_quote_end(py::handle request, double started, py::handle reply) {
  // `started` is read just before the call to the service, so the time covers the exchange and not
  // the parsing. If the call raises, this entry is not written.
  double used = wall_clock() - started;
  py::dict extra;
  extra["usetime"] = used;
  // sys.getsizeof counts the Python object with its header, so the logged size is somewhat larger
  // than the number of bytes received.
  extra["size"] = getsizeof()(reply);
  extra["tradeType"] = get(request, n_type);
  log_event(g_system_log(), n_info, "get_live_quotes_end", extra);
}

py::str period_text(const char* period, py::handle start, py::handle end) {
  // For a daily range this gives a text like 16384(20190821-20190823), with both ends written as
  // the caller passes them.
  return py::str("{}({}-{})").format(period, start, end);
}

// Cuts any time of day: "20190821143000" becomes "20190821".
py::object date_text(py::handle value) { return strftime(pd_timestamp()(value), "%Y%m%d"); }

py::object join_ids(py::handle ids) { return call_method(ORBISK_NAME(","), n_join, ids); }

// A code in the form market(symbol) is sent under "codelist", a bare one under "code". Bare codes
// arise when talvo_code falls back to the order_book_id.
bool contains_paren(py::handle symbol) { return contains(symbol, ORBISK_NAME("(")); }

// ---------------------------------------------------------------------------
// BaseDataRequest and trans_talvo_code.

py::object base_init(py::handle self, FastArgs a) {
  py::handle arg[3];
  kBaseInit.bind(a, arg);
  // order_book_id is the one attribute the base constructor needs from the instrument. The stock
  // and futures kinds replace `symbol` and `type` after this has run; the option kind replaces
  // `type` and keeps this `symbol`.
  py::handle instrument = arg[0];
  // Each request gets its own mapping when none is given: a shared default would
  // carry one owner's entries into every other request.
  py::object extra_params = arg[1].is_none() ? py::object(py::dict()) : borrow(arg[1]);
  set(self, n_extra_params, extra_params);
  set(self, n_instrument, instrument);
  set(self, n_symbol, get(instrument, n_order_book_id));
  set(self, n_data_fix_fn, arg[2]);
  set(self, n_start_date, py::none());
  set(self, n_end_dates, py::none());
  set(self, n_type, ORBISK_NAME("default"));
  set(self, n_tl_api, g_tl_api());
  return py::none();
}

// set_start(start), set_end(end): one field of the request.
template <const Signature& kSig, const Name& kField>
py::object set_field(py::handle self, FastArgs a) {
  py::handle value;
  kSig.bind(a, &value);
  set(self, kField, value);
  return py::none();
}

template <const Signature& kSig>
py::object not_implemented(py::handle, FastArgs a) {
  // The arguments are checked first, so a call with wrong arguments fails on them and only a
  // well-formed call gets NotImplementedError.
  kSig.bind(a, nullptr);
  raise_bare(PyExc_NotImplementedError);
}

// The truth test of `with_market` is part of the guarded step, so a value whose
// truth test fails takes the bare code too.
py::object talvo_code(py::handle instrument, py::handle with_market) {
  return answer_failure(
      [&] {
        // With the market M and the quote symbol 000001 the result is "M(000001)", without the
        // market it is "000001". If either attribute cannot be read, the handler below takes the
        // part of order_book_id before the first dot, so "000001.AB" also gives "000001".
        if (truthy(with_market)) {
          py::str market(get(instrument, n_market_hq));
          py::str symbol(get(instrument, n_symbol_hq));
          return py::object(market + py::str("(") + symbol + py::str(")"));
        }
        return get(instrument, n_symbol_hq);
      },
      [&] {
        py::object order_book_id = get(instrument, n_order_book_id);
        return item(call_method(order_book_id, n_split, ORBISK_NAME(".")), py::int_(0));
      });
}

py::object trans_talvo_code(py::handle, FastArgs a) {
  py::handle arg[2];
  kTransTalvoCode.bind(a, arg);
  return talvo_code(arg[0], arg[1]);
}

// super(cls, self).__init__(...) with the arguments as they came: the kinds'
// table takes any call, so there is nothing to bind.
void super_init(py::handle cls, py::handle self, FastArgs a) {
  // The class is passed explicitly and is not taken from the object. With type(self), a Python
  // subclass would find the same constructor again and recurse without end.
  py::object init = get(call(builtin_super(), cls, self), n_init);
  steal(PyObject_Vectorcall(init.ptr(), a.args, a.nargs, a.kwnames));
}

// ---------------------------------------------------------------------------
// Stock requests.

// The request classes.
const Kept g_stock_cls;
// The class holders are filled in the module body when each class is finished. The constructors
// read them at call time, and no instance can exist before its class does.
const Kept g_future_cls;
const Kept g_option_cls;

py::object stock_init(py::handle self, FastArgs a) {
  // The base has to run first: it stores the instrument that the symbol below is made from, and it
  // writes default values for `symbol` and `type` that would otherwise replace the ones set here.
  super_init(g_stock_cls(), self, a);
  set(self, n_fields, stock_fields_remote());
  set(self, n_fields_id, stock_fields_remote_id());
  set(self, n_type, ORBISK_NAME("stock"));
  set(self, n_symbol, talvo_code(get(self, n_instrument), Py_True));
  return py::none();
}

py::object stock_handle_minute(py::handle self, FastArgs a) {
  py::handle freq;
  kStockHandleMinute.bind(a, &freq);
  // Any freq other than "m" is handled as daily; stock_handle_daily passes "d". The flag picks the
  // period code, the form of the two dates and the reader of the reply, which have to agree with
  // each other.
  bool minute = equals(freq, ORBISK_NAME("m"));
  const char* period = minute ? "12289" : "16384";
  py::object start_date = get(self, n_start_date), end_dates = get(self, n_end_dates);
  // Text dates become packed codes here, and set_start and set_end must have run because the base
  // leaves both dates at None. The minute reply uses the decimal form instead, hence the kDecimal
  // reader at the end.
  py::object start = minute ? convert_date(start_date, false) : date_text(start_date);
  py::object end = minute ? convert_date(end_dates, false) : date_text(end_dates);
  py::object symbol = get(self, n_symbol);
  py::dict data;
  data["method"] = "quote";
  data[contains_paren(symbol) ? "codelist" : "code"] = symbol;
  data["datetime"] = period_text(period, start, end);
  data["datatype"] = join_ids(get(self, n_fields_id));
  double started = wall_clock();
  py::object reply = quote_call(self, "quotation-level2.quota", "kadren", data);
  // Logged before parsing, so a reply that later fails to parse still leaves its size and duration
  // in the log.
  log_quote_end(self, started, reply);
  return xml_frame(self, reply, minute ? QuoteTimeReader::kDecimal : QuoteTimeReader::kDate);
}

py::object stock_handle_daily(py::handle self, FastArgs a) {
  kHandleDaily.bind(a, nullptr);
  // Goes through the method lookup instead of calling the C++ function, so a subclass that
  // overrides handle_minute also changes its daily requests.
  return call_method(self, n_handle_minute, ORBISK_NAME("d"));
}

// ---------------------------------------------------------------------------
// Futures requests.

py::object future_init(py::handle self, FastArgs a) {
  py::handle arg[2];
  py::dict rest;
  // `instrument` and `extra_params` are bound by name and the remaining keywords are collected in
  // `rest`. They go to the base unchanged, which is how data_fix_fn gets through and how an
  // unknown keyword is still refused there.
  kFutureInit.bind(a, arg, rest);
  py::object init = get(call(builtin_super(), g_future_cls(), self), n_init);
  // A None extra_params (the left-out one) gets a mapping of its own in the base.
  call_with(init, py::make_tuple(arg[0], arg[1]), rest);
  set(self, n_symbol, talvo_code(get(self, n_instrument), Py_True));
  set(self, n_type, ORBISK_NAME("futures"));
  return py::none();
}

py::object future_request(py::handle self, bool minute) {
  py::object start_date = get(self, n_start_date), end_dates = get(self, n_end_dates);
  py::object start = minute ? convert_date(start_date, false) : date_text(start_date);
  py::object end = minute ? convert_date(end_dates, false) : date_text(end_dates);
  py::object symbol = get(self, n_symbol);
  py::dict data;
  data["method"] = "quote";
  data[contains_paren(symbol) ? "codelist" : "code"] = symbol;
  data["datetime"] = period_text(minute ? "12289" : "16384", start, end);
  // The ids asked for here are read again in depot_quota to name the columns. Both places choose
  // by the same minute or daily switch, so a table change has to keep them in step.
  data["datatype"] = join_ids(minute ? future_fields_id() : future_daily_remote_id());
  py::tuple args = py::make_tuple(py::handle(minute ? ORBISK_NAME("m") : ORBISK_NAME("d")));
  // The entries of `data` become keyword arguments, which depot_quota collects and sends as the
  // request body. The method is looked up on the object, so an override in a subclass is used.
  return call_with(get(self, n_depot_quota), args, data);
}

py::object future_handle_minute(py::handle self, FastArgs a) {
  kHandleMinute.bind(a, nullptr);
  return future_request(self, true);
}
py::object future_handle_daily(py::handle self, FastArgs a) {
  kHandleDaily.bind(a, nullptr);
  return future_request(self, false);
}

// Picks the quote service and, for minute bars, the packed time form. The instrument needs a
// market_hq here; the fallback of talvo_code to the bare code does not cover this test.
bool is_ugff(py::handle self) { return equals(get(get(self, n_instrument), n_market_hq), ORBISK_NAME("UGFF")); }

std::string_view utf8_or_empty(PyObject* text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (!s) {
    // The pending error is cleared because the callers only compare or parse the text. For them an
    // empty view means no match, and they then give up the typed path. A returned view lives only
    // as long as the str.
    PyErr_Clear();
    return std::string_view();
  }
  return std::string_view(s, static_cast<std::size_t>(n));
}

// The typed time of a futures bar: a packed code, or YYYYMMDD as a number or text.
std::optional<int64_t> json_time_seconds(PyObject* value, bool packed_times) {
  // The exact test keeps out bools, which are ints to Python. A negative or oversized number gives
  // no typed time, and packed times are accepted as integers only, so a text in their place goes
  // to the row reading.
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    if (overflow || v < 0) return std::nullopt;
    const auto u = static_cast<uint64_t>(v);
    return packed_times ? packed_time_seconds(u) : ymd8_seconds(u);
  }
  if (!packed_times && PyUnicode_CheckExact(value)) return ymd8_seconds(utf8_or_empty(value));
  return std::nullopt;
}

// The futures frame from typed columns; none when the bars are not clean (the
// rows then decide, and raise what they raise).
py::object typed_json_frame(py::handle ticker, py::handle table, py::handle names, py::handle ids,
                            bool packed_times) {
  if (!PyUnicode_CheckExact(ticker.ptr()) || !PyList_CheckExact(table.ptr()) || !PyList_CheckExact(ids.ptr())) {
    return py::none();
  }
  const std::size_t n_rows = static_cast<std::size_t>(PyList_GET_SIZE(table.ptr()));
  // An empty table is left to the row reading, which makes a frame from an empty list and so one
  // without columns.
  if (n_rows == 0) return py::none();
  std::vector<std::string_view> id_texts;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
    PyObject* id = PyList_GET_ITEM(ids.ptr(), i);
    if (!PyUnicode_CheckExact(id)) return py::none();
    id_texts.push_back(utf8_or_empty(id));
  }
  QuoteColumns typed(id_texts.size(), n_rows);
  const int form = packed_times ? kFormPacked : kFormYmd8;
  for (std::size_t r = 0; r < n_rows; ++r) {
    PyObject* bar = PyList_GET_ITEM(table.ptr(), static_cast<Py_ssize_t>(r));
    if (!PyDict_CheckExact(bar)) return py::none();
    Py_ssize_t it = 0;
    PyObject *key, *value;
    // PyDict_Next lends its references and the dict must not change during the walk. That holds
    // because the body converts exact ints, floats and texts only, none of which run code of their
    // own.
    while (PyDict_Next(bar, &it, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return py::none();
      std::string_view k = utf8_or_empty(key);
      if (k == "5") continue;
      auto found = std::find(id_texts.begin(), id_texts.end(), k);
      if (found == id_texts.end()) return py::none();
      // The column is addressed by the position of the key in `ids`, and that position comes back
      // as col.key when the names are looked up below. A null cell ends the typed path.
      QuoteColumn* col = typed.cell(static_cast<int32_t>(found - id_texts.begin()), k == "1", r);
      if (!col) return py::none();
      if (col->is_time) {
        std::optional<int64_t> secs = json_time_seconds(value, packed_times);
        if (!secs || !typed.put_time(*col, r, form, *secs, g_time_units)) return py::none();
      } else if (PyFloat_CheckExact(value)) {
        col->values[r] = PyFloat_AS_DOUBLE(value);
      } else if (PyLong_CheckExact(value) || PyUnicode_CheckExact(value)) {
        if (PyUnicode_CheckExact(value)) {
          // Ordinary decimal texts are parsed natively. What plain_float declines is given to
          // Python's float(), which accepts more spellings.
          if (std::optional<double> v = plain_float(utf8_or_empty(value))) {
            col->values[r] = *v;
            continue;
          }
        }
        // float(value) of an exact int or text; one that is no number ends the typed road.
        py::object f = answer_failure([&] { return steal(PyNumber_Float(value)); }, [] { return py::object(); });
        if (!f) return py::none();
        col->values[r] = PyFloat_AS_DOUBLE(f.ptr());
      } else {
        return py::none();
      }
    }
    // Typed arrays have no mark for a missing field, so a bar that lacks one sends the whole reply
    // to the row reading, where pandas fills the gap.
    if (!typed.row_complete(r)) return py::none();
  }
  std::vector<py::object> column_names;
  for (const QuoteColumn& col : typed.columns) {
    PyObject* name = PySequence_GetItem(names.ptr(), col.key);
    if (!name) {
      // The error is dropped on purpose: the row reading looks up the same name and raises the
      // IndexError itself if a bar really needs it.
      PyErr_Clear();
      return py::none();
    }
    column_names.push_back(py::reinterpret_steal<py::object>(name));
  }
  if (!distinct_field_names(column_names)) return py::none();
  py::object ticker_list = steal(PyList_New(static_cast<Py_ssize_t>(n_rows)));
  PyObject* tickers = ticker_list.ptr();
  for (std::size_t r = 0; r < n_rows; ++r) {
    // The list takes over the reference it is given, so each slot needs its own one to the shared
    // ticker.
    PyList_SET_ITEM(tickers, static_cast<Py_ssize_t>(r), borrow(ticker).release().ptr());
  }
  return assemble_frame(ticker_list, column_names, typed.columns, n_rows);
}

// ids.index(key), answered in C++ for a list of texts; the list's own error otherwise.
Py_ssize_t id_position(py::handle ids, py::handle key) {
  if (PyList_CheckExact(ids.ptr()) && PyUnicode_CheckExact(key.ptr())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
      PyObject* id = PyList_GET_ITEM(ids.ptr(), i);
      // An entry that is not plain text may have its own idea of equality, so the search stops and
      // list.index starts over from the beginning. It also raises the ValueError for a key that is
      // not in the list.
      if (!PyUnicode_CheckExact(id)) break;
      if (PyUnicode_Compare(id, key.ptr()) == 0) return i;
    }
  }
  return call_method(ids, n_index, key).cast<Py_ssize_t>();
}

py::object depot_quota(py::handle self, FastArgs a) {
  py::handle freq;
  py::dict params;
  kDepotQuota.bind(a, &freq, params);
  bool minute = equals(freq, ORBISK_NAME("m"));
  py::object names = minute ? future_fields_remote() : future_daily_remote();
  py::object ids = minute ? future_fields_id() : future_daily_remote_id();
  // Only minute bars of the UGFF market carry packed codes. Other times, daily ones of that market
  // included, are read as date text.
  bool packed_times = minute && is_ugff(self);
  const char* service = is_ugff(self) ? "zubhq-serv-ugf" : "cnfutures.quota";
  py::object reply = quote_call(self, service, "quote", params);
  // Both limits are applied to the raw reply, because json.loads would build a Python object for
  // every bar before anything could be counted.
  check_reply_size(reply);
  check_reply_bars(reply);
  py::object doc = json_loads()(reply);
  // A failure must not read as "no bars": the fetcher retries it.
  if (!PyDict_Check(doc.ptr())) raise(PyExc_ValueError, "futures quote reply is not a JSON object");
  py::dict obj = py::reinterpret_borrow<py::dict>(doc);
  if (!obj.contains("error")) raise(PyExc_ValueError, "futures quote reply has no \"error\" member");
  py::object error = obj["error"];
  // A null "error" member means success. Anything else is raised as an APIException, with a
  // non-text error turned into text first.
  if (!error.is_none()) {
    raise_instance(api_exception()(PyUnicode_Check(error.ptr()) ? error : py::str(error)));
  }
  // Only the first entry of "data" is read, which is the single code asked for. An empty list or a
  // missing member raises here and counts as a failed attempt for the fetcher.
  py::object first = doc["result"]["data"][py::int_(0)];
  py::object ticker = first["4"];
  py::object table = first["table"];
  // The count before parsing bounds the memory; this one is exact.
  if (PyList_Check(table.ptr()) && static_cast<std::size_t>(PyList_GET_SIZE(table.ptr())) > kMaxQuoteReplyBars) {
    raise(PyExc_ValueError, quote_reply_bars_refusal());
  }
  py::object hook = get(self, n_data_fix_fn);
  if (!truthy(hook)) {
    py::object frame = typed_json_frame(ticker, table, names, ids, packed_times);
    if (!frame.is_none()) return frame;
  }
  py::list rows;
  py::str ticker_key("ticker");
  for (py::handle bar : table) {
    py::dict row;
    row[ticker_key] = ticker;
    // The members in the object's order: a dict's own, else its items().
    std::vector<std::pair<py::object, py::object>> members;
    if (PyDict_CheckExact(bar.ptr())) {
      Py_ssize_t it = 0;
      PyObject *key, *value;
      while (PyDict_Next(bar.ptr(), &it, &key, &value)) {
        // Owned references are collected before any conversion, because the values in this path
        // can be of any type and their code may run while the members are worked through.
        members.emplace_back(borrow(key), borrow(value));
      }
    } else {
      for (py::handle member : call_method(bar, n_items)) {
        py::tuple pair = py::tuple(borrow(member));
        if (pair.size() != 2) raise(PyExc_ValueError, "a bar member is not a (key, value) pair");
        members.emplace_back(pair[0], pair[1]);
      }
    }
    for (auto& member : members) {
      // Plain references: clang 14 cannot capture structured bindings in a lambda.
      const py::object& key = member.first;
      const py::object& value = member.second;
      if (equals(key, ORBISK_NAME("5"))) continue;
      py::object cell = answer_failure(
          [&] {
            // The value is turned into text first because Timestamp takes a bare integer as a
            // count of nanoseconds since 1970: 20190821 would land in January 1970, "20190821" on
            // the day itself.
            if (equals(key, ORBISK_NAME("1"))) return packed_times ? decode_packed(value) : pd_timestamp()(py::str(value));
            return steal(PyNumber_Float(value.ptr()));
          },
          [] { return py::object(py::none()); });
      // The name lookup is outside the cell guard. An unreadable value costs one cell, while a key
      // that is missing from the id table fails the whole reply.
      py::object name = steal(PySequence_GetItem(names.ptr(), id_position(ids, key)));
      if (PyDict_SetItem(row.ptr(), name.ptr(), cell.ptr()) < 0) throw py::error_already_set();
    }
    // A row the hook refuses is left out.
    py::object kept = answer_failure([&] { return truthy(hook) ? call(hook, row) : py::object(row); },
                                     [] { return py::object(); });
    // The hook gets the row alone here, without the last_symbol_dict that the XML reading passes,
    // so a hook shared by both kinds of request must treat that argument as optional.
    if (kept) rows.append(kept);
  }
  return pd_dataframe()(rows);
}

// ---------------------------------------------------------------------------
// Option requests.

py::object option_init(py::handle self, FastArgs a) {
  // The quote code goes into symbol_hq on the request and `symbol` keeps the base's order_book_id,
  // so option log entries show the order_book_id.
  super_init(g_option_cls(), self, a);
  set(self, n_symbol_hq, talvo_code(get(self, n_instrument), Py_True));
  set(self, n_fields, option_fields_remote());
  set(self, n_fields_id, option_fields_remote_id());
  set(self, n_type, ORBISK_NAME("option"));
  return py::none();
}

py::object gen_params(py::handle self, FastArgs a) {
  py::handle fre_type;
  kGenParams.bind(a, &fre_type);
  py::object range;
  if (equals(fre_type, ORBISK_NAME("minute"))) {
    py::object start = convert_date(get(self, n_start_date), false);
    py::object end = convert_date(get(self, n_end_dates), false);
    range = period_text("12289", start, end);
  } else if (equals(fre_type, ORBISK_NAME("daily"))) {
    py::object start = date_text(get(self, n_start_date));
    py::object end = date_text(get(self, n_end_dates));
    range = period_text("16384", start, end);
  } else {
    // An unknown period gives empty parameters and no error. The two handlers of this class pass
    // only "daily" and "minute".
    return py::dict();
  }
  py::list ids;
  // Walks ids and names side by side and stops at the shorter one, as zip does, so an id without a
  // name is not requested. An end of the names and an error in their iterator both give null,
  // which is why the pending error is tested.
  py::object names_it = py::iter(get(self, n_fields));
  for (py::handle id : get(self, n_fields_id)) {
    py::object name = py::reinterpret_steal<py::object>(PyIter_Next(names_it.ptr()));
    if (!name) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    ids.append(id);
  }
  py::dict data;
  data["method"] = "quote";
  data["codelist"] = get(self, n_symbol_hq);
  data["datetime"] = range;
  data["datatype"] = join_ids(ids);
  return data;
}

py::object option_parse_result(py::handle self, FastArgs a) {
  py::handle return_data;
  kParseResult.bind(a, &return_data);
  // Daily and minute replies share this parser, which is not told the period, so the form of each
  // time is recognised by its length.
  return xml_frame(self, return_data, QuoteTimeReader::kByLength);
}

py::object option_base(py::handle self, FastArgs a) {
  py::dict params;
  kBase.bind(a, nullptr, params);
  double started = wall_clock();
  py::object reply = quote_call(self, "serv-shoptions.quota", "kadren", params);
  log_quote_end(self, started, reply);
  // Called through the object, so a subclass can change the parsing alone and keep the request and
  // its log entry.
  return call_method(self, n_parse_result, reply);
}

py::object option_handle(py::handle self, const Name& kind) {
  // The chain is gen_params, base, parse_result, each looked up on the object. The dictionary is
  // unpacked into keywords, so an override of gen_params has to return a mapping with text keys.
  py::object params = call_method(self, n_gen_params, kind);
  return get(self, n_base)(**params);
}
py::object option_handle_daily(py::handle self, FastArgs a) {
  kHandleDaily.bind(a, nullptr);
  return option_handle(self, ORBISK_NAME("daily"));
}
py::object option_handle_minute(py::handle self, FastArgs a) {
  kHandleMinute.bind(a, nullptr);
  return option_handle(self, ORBISK_NAME("minute"));
}

// ---------------------------------------------------------------------------
// Trading-hour tests (native/trading_hours.h).

// A field of the moment compared as the interpreter compares it.
struct MomentField {
  // Gives any Python number the operators that the hour rules use, so one rule template serves
  // these fields and plain integers alike. Each comparison calls the interpreter and may raise.
  py::object value;
  bool operator>=(int n) const { return compare_int(value, n, Py_GE); }
  bool operator<(int n) const { return compare_int(value, n, Py_LT); }
  bool operator==(int n) const { return compare_int(value, n, Py_EQ); }
};

bool small_int(py::handle v, long long* out) {
  if (!PyLong_CheckExact(v.ptr())) return false;
  int overflow = 0;
  *out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  // False sends the caller to the interpreter's comparisons, so a number too large for 64 bits is
  // still compared and not cut short.
  return !overflow && !(*out == -1 && PyErr_Occurred());
}

// weekday() first, then the minute, then the hour; plain integers are tested as
// such, anything else by its own comparisons.
template <typename Test>
py::object hours_test(py::handle now, Test test) {
  // Seconds are not read, so the borders of the trading hours are whole minutes: 14:30:00 and
  // 14:30:59 get the same answer. The weekday is asked for by method call and counts from Monday
  // as 0, as Python's does.
  WeekMinute<MomentField> m;
  m.weekday.value = call_method(now, n_weekday);
  m.minute.value = get(now, n_minute);
  m.hour.value = get(now, n_hour);
  WeekMinute<long long> plain;
  // The plain test needs all three fields as small ints. A single other type sends the whole
  // moment through MomentField, so the two kinds are not mixed in one test.
  if (small_int(m.weekday.value, &plain.weekday) && small_int(m.hour.value, &plain.hour) &&
      small_int(m.minute.value, &plain.minute)) {
    return py::bool_(test(plain));
  }
  return py::bool_(test(m));
}

py::object is_valid_stock_date(py::handle, FastArgs a) {
  py::handle now;
  kIsValidStockDate.bind(a, &now);
  return hours_test(now, [](const auto& m) { return in_stock_hours(m); });
}

py::object is_valid_future_date(py::handle, FastArgs a) {
  py::handle now;
  kIsValidFutureDate.bind(a, &now);
  return hours_test(now, [](const auto& m) { return in_futures_hours(m); });
}

// ---------------------------------------------------------------------------
// LiveQuotes.

py::object lq_init(py::handle self, FastArgs a) {
  py::handle arg[2];
  kLiveQuotesInit.bind(a, arg);
  set(self, n_key_format, ORBISK_NAME("real_{date_type}_{symbol}"));
  set(self, n_request, arg[1]);
  set(self, n_logger, arg[0]);
  return py::none();
}

py::object lq_get_live_quotes(py::handle self, FastArgs a) {
  py::handle arg[3];
  kGetLiveQuotes.bind(a, arg);
  py::handle start = arg[0], date_type = arg[2];
  py::object end = borrow(arg[1]);
  if (equals(date_type, ORBISK_NAME("minute"))) {
    // An end at exactly midnight is taken as a date without a time and moved to 23:59 of the same
    // day; otherwise a request ending 2019-08-21 00:00 would leave out that day's bars. An end
    // with any other time is kept.
    if (compare_int(get(end, n_hour), 0, Py_EQ) && compare_int(get(end, n_minute), 0, Py_EQ)) {
      end = call_method(end, n_replace, "hour"_kw = 23, "minute"_kw = 59);
    }
  } else if (equals(date_type, ORBISK_NAME("daily"))) {
    // Daily ends are brought to 00:00 of their day. Seconds are not replaced in either branch.
    end = call_method(end, n_replace, "hour"_kw = 0, "minute"_kw = 0);
  }
  // The dates are stored as 14-digit texts such as 20190821235900. Being text, they make
  // convert_date take its encoding branch when the handlers build a minute range.
  py::object start_text = strftime(start, "%Y%m%d%H%M%S");
  py::object end_text = strftime(end, "%Y%m%d%H%M%S");
  py::object request = get(self, n_request);
  py::object symbol = get(request, n_symbol);
  py::dict extra;
  extra["freType"] = date_type;
  extra["tradeType"] = get(request, n_type);
  extra["getDataWay"] = "http";
  extra["symbol"] = symbol;
  extra["start"] = start_text;
  extra["end"] = end_text;
  // Both dates must be on the request before request_data runs, since the handlers read them from
  // there. The request object therefore carries state between calls and cannot serve two ranges at
  // the same time.
  call_method(request, n_set_start, start_text);
  call_method(request, n_set_end, end_text);
  log_event(get(self, n_logger), n_info, "get_data_real_start", extra);
  py::object result = call_method(self, n_request_data, date_type);
  // None and an empty frame both come back as a new frame without columns, so callers cannot rely
  // on column names when there are no bars. A result that is not a DataFrame is passed on
  // untouched.
  if (result.is_none()) return pd_dataframe()();
  if (py::isinstance(result, pd_dataframe()) && truthy(get(result, n_empty))) return pd_dataframe()();
  return result;
}

py::object lq_request_daily_data(py::handle self, FastArgs a) {
  kRequestDailyData.bind(a, nullptr);
  return call_method(get(self, n_request), n_handle_daily);
}

py::object lq_request_minute_data(py::handle self, FastArgs a) {
  kRequestMinuteData.bind(a, nullptr);
  return call_method(get(self, n_request), n_handle_minute);
}

py::object lq_request_data(py::handle self, FastArgs a) {
  py::handle type;
  kRequestData.bind(a, &type);
  // The attempts follow each other without a pause. Each calls the request method anew, so the
  // reply is fetched again even if only its parsing failed.
  for (int attempt = 1;; ++attempt) {
    py::object result = answer_failure(
        [&] {
          if (equals(type, ORBISK_NAME("daily"))) return call_method(self, n_request_daily_data);
          if (equals(type, ORBISK_NAME("minute"))) return call_method(self, n_request_minute_data);
          // Raised inside the guarded step, so an unknown type is logged and tried again like any
          // other failure, and NotImplementedError reaches the caller after the third attempt.
          raise_bare(PyExc_NotImplementedError);
        },
        [&](const py::error_already_set& e) -> py::object {
          py::dict extra;
          extra["times"] = attempt;
          extra["reason"] = py::str(e.value());
          extra["tradeType"] = get(get(self, n_request), n_type);
          log_event(get(self, n_logger), n_warn, "get_live_quotes_retry", extra);
          if (attempt >= kAttempts) throw;  // the last attempt's failure itself
          // A null object asks for another round. A method that answers None gives a real object,
          // which ends the loop as a result.
          return py::object();
        });
    if (result) return result;
  }
}

py::object lq_get_cache_data(py::handle self, FastArgs a) {
  py::handle key;
  kGetCacheData.bind(a, &key);
  // Stock requests get None without any lookup, so the cache object is not touched for them. For
  // the other types `cache_support` must already be on the object, as the constructor sets only
  // key_format, request and logger.
  if (equals(get(get(self, n_request), n_type), ORBISK_NAME("stock"))) return py::none();
  return call_method(get(self, n_cache_support), n_load, key);
}

py::object lq_set_cache_data(py::handle self, FastArgs a) {
  py::handle arg[2];
  kSetCacheData.bind(a, arg);
  py::handle data = arg[1];
  if (data.is_none()) return py::none();
  Py_ssize_t n = PyObject_Length(data.ptr());
  if (n < 0) throw py::error_already_set();
  // Neither None nor data of length 0 is stored, so an empty answer cannot replace bars cached
  // earlier under the same key.
  if (n == 0) return py::none();
  call_method(get(self, n_cache_support), n_store, arg[0], data);
  return py::none();
}

py::object lq_transfer_data(py::handle self, FastArgs a) {
  py::handle raw_data;
  kTransferData.bind(a, &raw_data);
  // Works on a copy, because the time column is replaced by texts below and the caller's frame has
  // to keep its Timestamps.
  py::object frame = call_method(raw_data, n_copy);
  // tolist() gives Timestamps for a datetime column, and each is written as 14 digits: 2019-08-21
  // 14:30 becomes "20190821143000". JSON has no type for times, so dumps would refuse them as they
  // are.
  py::object times = call_method(item(frame, ORBISK_NAME("trade_date")), n_tolist);
  py::list texts;
  for (py::handle t : times) texts.append(strftime(t, "%Y%m%d%H%M%S"));
  set_column(frame, ORBISK_NAME("trade_date"), texts);
  py::object rows = call_method(frame, n_to_dict, "orient"_kw = "records");
  // One object per bar, in row order. json.dumps is called with its defaults, so a NaN is written
  // as a bare NaN, which strict JSON readers do not accept.
  py::object text = call(json_dumps(), rows);
  return call_method(text, n_encode, ORBISK_NAME("utf-8"));
}

py::list text_list(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* s : items) out.append(py::str(s));
  return out;
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(live_quotes, m) {
  using namespace orbisk;
  m.doc() = "Live minute and daily bars of stocks, futures and options from the platform's quote services.";

  m.attr("FIXED_YEAR") = kPackedYearBase;
  m.attr("FIXED_YEAR_OLD") = kDecimalYearBase;
  // Name and id lists are paired by position: entry 7 here is "turnover" and entry 7 of the id
  // list is "19". A field has to be added or removed at the same place in both.
  m.attr("STOCK_FIELDS_REMOTE") = text_list({"ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"});
  m.attr("STOCK_FIELDS_REMOTE_ID") = text_list({"5", "1", "7", "8", "9", "11", "13", "19"});
  m.attr("FUTURE_FIELDS_REMOTE") = text_list({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                              "out_size", "in_size", "deal_cnt", "open_interest"});
  // The order follows the names above, not the numbers: "19" comes before "14", "15" and "18"
  // because turnover precedes out_size, in_size and deal_cnt.
  m.attr("FUTURE_FIELDS_ID") = text_list({"1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"});
  m.attr("FUTURE_DAILY_REMOTE") = text_list({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                             "open_interest", "settle", "avg_price"});
  m.attr("FUTURE_DAILY_REMOTE_ID") = text_list({"1", "7", "8", "9", "11", "13", "19", "65", "72", "54"});
  m.attr("OPTION_FIELDS_REMOTE") =
      text_list({"trade_date", "open", "high", "low", "close", "volume", "volume_num", "turnover", "settle"});
  // The same id can have another name in another table: "18" is volume_num here and deal_cnt in
  // the futures minute table, so ids must be resolved against the table of their own request.
  m.attr("OPTION_FIELDS_REMOTE_ID") = text_list({"1", "7", "8", "9", "11", "13", "18", "19", "72"});

  // Runs once at import and calls pandas, so importing this module needs a working pandas. Replies
  // read before it has run would find no time units and take the row path.
  probe_time_dtypes();

  def_function<convert_dt>(m, kConvertDt,
                           "Time text -> packed minute code; an integer -> Timestamp (packed code when `binary`, "
                           "else the decimal time form).");

  // Built first because the three request kinds take this class as their base. The two handlers
  // bound here only raise, so a kind is usable once it brings its own.
  py::object base_cls = ClassBuilder(m, "BaseDataRequest", "按合约处理", py::make_tuple(object_type()))
                            .method<base_init>(kBaseInit)
                            .method<set_field<kSetStart, n_start_date>>(kSetStart)
                            .method<set_field<kSetEnd, n_end_dates>>(kSetEnd)
                            .method<not_implemented<kHandleDaily>>(kHandleDaily)
                            .method<not_implemented<kHandleMinute>>(kHandleMinute)
                            .finish();

  def_function<trans_talvo_code>(
      m, kTransTalvoCode,
      "The quote code of an instrument: market(symbol) with `with_market`, else its quote symbol; "
      "the bare code of its order_book_id when it has no quote codes.");

  // Besides the registration in the module, the class is kept for stock_init, which needs it for
  // the super() call; the futures and option kinds do the same.
  g_stock_cls.keep(ClassBuilder(m, "StockBaseDataRequest", nullptr, py::make_tuple(base_cls))
                         .method<stock_init>(kKindInit)
                         .method<stock_handle_minute>(kStockHandleMinute)
                         .method<stock_handle_daily>(kHandleDaily)
                         .finish());

  g_future_cls.keep(ClassBuilder(m, "FutureBaseDataRequest", nullptr, py::make_tuple(base_cls))
                          .method<future_init>(kFutureInit)
                          .method<future_handle_minute>(kHandleMinute)
                          .method<future_handle_daily>(kHandleDaily)
                          .method<depot_quota>(kDepotQuota, "中台获取期货实时行情")
                          .finish());

  g_option_cls.keep(ClassBuilder(m, "OptionBaseDataRequest", nullptr, py::make_tuple(base_cls))
                          .method<option_init>(kKindInit)
                          .method<gen_params>(kGenParams)
                          .method<option_parse_result>(kParseResult)
                          .method<option_base>(kBase)
                          .method<option_handle_daily>(kHandleDaily)
                          .method<option_handle_minute>(kHandleMinute)
                          .finish());

  def_function<is_valid_future_date>(m, kIsValidFutureDate,
                                     "Whether `now` lies in the futures trading hours (Monday to Friday).");
  def_function<is_valid_stock_date>(m, kIsValidStockDate,
                                    "Whether `now` lies in the stock trading hours (Monday to Friday).");

  // The steps are bound as separate methods and call each other through the object, so a subclass
  // can replace a single one, such as request_minute_data, and keep the attempts and the logging.
  ClassBuilder(m, "LiveQuotes", "Fetches live bars through one quote request, with three attempts.",
               py::make_tuple(object_type()))
      .method<lq_init>(kLiveQuotesInit)
      .method<lq_get_live_quotes>(kGetLiveQuotes)
      .method<lq_request_daily_data>(kRequestDailyData)
      .method<lq_request_minute_data>(kRequestMinuteData)
      .method<lq_request_data>(kRequestData)
      .method<lq_get_cache_data>(kGetCacheData)
      .method<lq_set_cache_data>(kSetCacheData)
      .method<lq_transfer_data>(kTransferData)
      .finish();
}
