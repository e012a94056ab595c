// The research notebook's data functions: futures and stock prices, candles of
// minutes, days, weeks, months and years, ticks, securities, futures contracts,
// dominant contracts, option codes and dividends, over the one data source.
// Calendar windows, candle folding and stamp moves run in typed C++ over column
// arrays; frames are built from NumPy arrays in one call.
#include "native/candles.h"
#include "native/research_dates.h"
#include "pybridge/frames.h"
#include "pybridge/frequency.h"
#include "pybridge/members.h"
#include "pybridge/module.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <tuple>
#include <utility>
#include <vector>

namespace orbisk {
namespace {

// Answers research queries for bars, candles, contracts, securities, dividends, option codes and
// ticks by asking the data proxy or its data source and reshaping the replies into pandas objects.
// Times travel between the functions as int64 nanoseconds and turn into time stamps, indexes or
// texts where Python needs them. Week, month and year candles start from a list of calendar
// windows: one daily price query covers them, FoldSource exposes its columns as raw doubles, and
// fold_day_windows turns the rows of each window into a Candle. Minute candles join closed bars
// with a bar still open. The setup at the end has to run first, since it creates data_proxy and
// keeps the function objects that the number-only candle path compares against.
constexpr const char* kModule = "orbisk.mod.stock.lab_api";

// Names read from this module's namespace at each use, so a replaced one (a
// scripted get_price, another data_proxy) takes effect at once: those it takes
// from other modules, then its own.
const Export g_re("re", "re");
const Export g_six("six", "six");
const Export g_pd("pd", "pandas");
const Export g_datetime("datetime", "datetime");
const Export g_np("np", "numpy");
const Export g_data_proxy_class("DataProxy", "orbisk.mod.stock.data.data_proxy:DataProxy");
const Export g_rapid_source("RapidSource", "orbisk.mod.stock.data.rapid_source:RapidSource");
const Export g_invalid("TLInvalidArgument", "pellix.utils.exception:TLInvalidArgument");
const Export g_panel("pd_Panel", "orbisk.mod.talvo.utils.compat:pd_Panel");
const Export g_accepts("accepts", "orbisk.mod.talvo.utils.pyvalid:accepts");
const Export g_date_validator("DateValidator", "orbisk.mod.talvo.utils.pyvalid:DateValidator");
// The candle functions rely on this giving one frame for a single security and a dict of frames,
// keyed by security, for a list. A replacement has to keep that shape, because the dict is read
// without a type check.
const Export g_get_price("get_price", "orbisk.mod.talvo.research.lab_api:get_price");
const Export g_get_trade_days("get_trade_days", "orbisk.mod.talvo.research.lab_api:get_trade_days");
const Export g_daily_fields("FUTURES_DAILY_FIELDS", "orbisk.mod.stock.utils.const:FUTURES_DAILY_FIELDS");
const Export g_minute_fields("FUTURES_MINUTE_FIELDS", "orbisk.mod.stock.utils.const:FUTURES_MINUTE_FIELDS");
const Export g_environment("Environment", "pellix.environment:Environment");
const Export g_gettext("_", "orbisk.mod.stock.utils.i18n:gettext");
const ModuleGlobal data_proxy_g(kModule, "data_proxy");
const ModuleGlobal get_trade_minutes_g(kModule, "get_trade_minutes");
const ModuleGlobal day_step_process_g(kModule, "day_step_process");
const ModuleGlobal operate_index_g(kModule, "operate_index");
const ModuleGlobal get_wek_g(kModule, "get_wek_interval");
const ModuleGlobal get_mon_g(kModule, "get_mon_interval");
const ModuleGlobal get_yea_g(kModule, "get_yea_interval");
const ModuleGlobal get_future_code_g(kModule, "get_future_code");
const ModuleGlobal get_price_future_g(kModule, "get_price_future");
const ModuleGlobal calendar_date_of_row_g(kModule, "calendar_date_of_row");
const ModuleGlobal column_labels_g(kModule, "_COLUMN_LABELS");
// The research module's own trading-day function, and the days it answers from.
const ModuleGlobal research_trade_days_g("orbisk.mod.talvo.research.lab_api", "get_trade_days");
// Called after the installed get_trade_days has proved, by identity, to be the research module's
// own function. A replaced function may know other days than these.
const ModuleGlobal research_day_nanos_g("orbisk.mod.talvo.research.lab_api", "trade_day_nanos");
const Imported instrument_model("orbisk.mod.stock.model", "Instrument");

// Subclasses of str pass as well. day_step_process tests for exact str instead before it reads
// window bounds itself.
bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }
bool is_list(py::handle v) { return PyList_Check(v.ptr()); }

py::object timestamp(py::handle v) { return get(g_pd(), ORBISK_NAME("Timestamp"))(v); }
py::object now() { return get(get(g_pd(), ORBISK_NAME("Timestamp")), ORBISK_NAME("now"))(); }
py::object source() { return get(data_proxy_g(), ORBISK_NAME("_data_source")); }
// For a naive stamp this is wall-clock time counted as if it were UTC, the same scale index_nanos
// and datetime_index use, so bounds and rows can be compared as integers.
std::int64_t ns_of(py::handle ts) { return get(ts, ORBISK_NAME("value")).cast<std::int64_t>(); }

// Being noreturn, it may end a function or a lambda that has to return a value, as in
// get_futures_info and the step check of get_price_future. The exception class is looked up when
// raising, so a replaced one is honoured.
[[noreturn]] void invalid(const std::string& message) {
  py::object exc_type = g_invalid();
  raise(exc_type, message);
}

// int(v)
// "{}".format(value).
std::string fill(const std::string& pattern, py::handle value) {
  // The pattern goes through Python's str.format, so it needs one {} and no other braces. A list
  // shows as Python prints it: an unknown name abc gives "Unknown fields: ['abc']".
  return py::str(pattern).attr("format")(value).cast<std::string>();
}

// In the manner of pandas' Panel, the minor orientation makes the frames' columns the items and
// the mapping's keys the minor axis.
py::object from_panel(py::handle mapping) {
  return call_method(g_panel(), ORBISK_NAME("from_dict"), mapping, "orient"_kw = "minor");
}

// The execution day before the engine's trading time (or now), at midnight.
py::object default_day() {
  py::object env = get(g_environment(), ORBISK_NAME("_env"));
  py::object base = env.is_none() ? now() : timestamp(get(env, ORBISK_NAME("trading_dt")));
  return get(get(data_proxy_g(), ORBISK_NAME("previous_execution_day"))(base), ORBISK_NAME("normalize"))();
}

// Nanoseconds of each index value of a frame (naive scale).
std::vector<std::int64_t> index_nanos(py::handle frame) {
  py::object index = get(frame, ORBISK_NAME("index"));
  py::object dti = get(g_pd(), ORBISK_NAME("DatetimeIndex"))(index);
  // An index may count in seconds or microseconds, and asi8 gives the raw counts of whatever unit
  // it has. Converted to ns first, 2020-01-02 is 1577923200000000000, where an index in seconds
  // would give 1577923200 and fail every comparison made here.
  py::object asi8 = get(call_method(dti, ORBISK_NAME("as_unit"), ORBISK_NAME("ns")), ORBISK_NAME("asi8"));
  py::array_t<std::int64_t> a = py::array_t<std::int64_t>::ensure(asi8);
  if (!a) throw py::error_already_set();
  std::vector<std::int64_t> out(static_cast<std::size_t>(a.size()));
  auto r = a.unchecked<1>();
  for (py::ssize_t i = 0; i < a.size(); ++i) out[static_cast<std::size_t>(i)] = r(i);
  return out;
}

py::object datetime_index(const std::vector<std::int64_t>& nanos) {
  py::array_t<std::int64_t> a(static_cast<py::ssize_t>(nanos.size()));
  std::copy(nanos.begin(), nanos.end(), a.mutable_data());
  // The view reads the same eight bytes per entry as datetime64[ns] without converting anything,
  // so the numbers passed in must already be nanoseconds.
  return get(g_pd(), ORBISK_NAME("DatetimeIndex"))(get(a, ORBISK_NAME("view"))(ORBISK_NAME("datetime64[ns]")));
}

py::array_t<double> float_column(py::handle frame, py::handle name) {
  py::object col = frame[name];
  py::object values = call_method(col, ORBISK_NAME("to_numpy"), "dtype"_kw = ORBISK_NAME("float64"));
  // Callers walk the result through a bare pointer, so it has to be contiguous. A column taken out
  // of a two-dimensional block can be strided, and c_style makes a packed copy in that case.
  py::array_t<double> a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
  if (!a) throw py::error_already_set();
  return a;
}

// ---------------------------------------------------------------------------
// Calendar date of a bar row.

py::object calendar_date_of_row(py::object row) {
  py::object t = row[ORBISK_NAME("trade_date")];
  py::object array = call(get(g_np(), ORBISK_NAME("asarray")), t);
  // The cast takes a plain integer as nanoseconds and leaves a datetime64 at its moment. Indexing
  // a zero-dimensional array with the empty tuple takes its scalar out.
  py::object dt = item(call_method(array, ORBISK_NAME("astype"), ORBISK_NAME("datetime64[ns]")), py::tuple());
  return get(source(), ORBISK_NAME("get_trading_date"))(timestamp(dt));
}

// The trading dates of bar times in one pass: a bar from 20:01 on belongs to the
// data source's next trading date (asked once per such day), any other bar to
// its own calendar date.
py::object calendar_dates(py::handle trade_dates) {
  // The counts are divided by nanoseconds per day below, so trade_date has to hold integers in
  // nanoseconds or datetime64[ns] values.
  py::array_t<std::int64_t> nanos = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
      call_method(call(get(g_np(), ORBISK_NAME("asarray")), trade_dates), ORBISK_NAME("astype"), ORBISK_NAME("int64")));
  if (!nanos) throw py::error_already_set();
  const py::ssize_t count = nanos.size();
  py::list out(static_cast<std::size_t>(count));
  py::object date_type = get(g_datetime(), ORBISK_NAME("date"));
  py::object get_trading_date = get(source(), ORBISK_NAME("get_trading_date"));
  // One answer per day number, in two maps because the same day gives one date before the cut and
  // may give another after it. A year of minute bars then costs one call to the data source per
  // evening, not one per bar.
  std::unordered_map<std::int64_t, py::object> plain, late;
  const std::int64_t* t = nanos.data();
  for (py::ssize_t i = 0; i < count; ++i) {
    const std::int64_t day = floor_div(t[i], kNanosPerDay);
    const std::int64_t tod = t[i] - day * kNanosPerDay;
    // Whole minutes are compared: 20:00:59 is minute 1200 and stays on its own date, while
    // 20:01:00 is minute 1201 and counts as late.
    const bool after_cut = tod / kNanosPerMinute > 20 * 60;
    py::object value;
    if (after_cut) {
      // The rule keeps the seconds on both sides, so only the minute decides; the
      // answer depends on the day alone.
      auto it = late.find(day);
      if (it == late.end()) {
        py::object ts = timestamp(py::int_(t[i]));
        it = late.emplace(day, get_trading_date(ts)).first;
      }
      value = it->second;
    } else {
      auto it = plain.find(day);
      if (it == plain.end()) {
        CivilDate c = civil_from_days(day);
        it = plain.emplace(day, date_type(c.year, c.month, c.day)).first;
      }
      value = it->second;
    }
    // PyList_SET_ITEM takes over the reference, hence the release. The map keeps a reference of
    // its own, so a date shared by many rows stays alive.
    PyList_SET_ITEM(out.ptr(), i, value.release().ptr());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Futures prices.

const char* const kHalvingExchanges[] = {"上海期货交易所", "郑州商品交易所", "大连商品交易所"};
// These are halved in rows before kHalvingCut when the contract's exchange is one of those above
// and fq is "pre". Price columns stay as the source gave them.
const char* const kHalvedFields[] = {"volume", "turnover", "open_interest", "pos_change"};
constexpr std::int64_t kHalvingCut = 1577923200LL * 1000000000LL;  // 2020-01-02 00:00

// Rows are judged by the frame's index, not by its trade_date column. A volume of 10 stamped
// 2020-01-01 15:00 becomes 5, and one stamped 2020-01-02 00:00 stays 10. None for fields means no
// work, but get_price_future has put the standard fields in its place before calling.
void halve_before_cut(py::object frame, py::handle fields) {
  std::vector<py::object> cols;
  if (!fields.is_none()) {
    for (const char* name : kHalvedFields) {
      py::str key(name);
      if (contains(fields, key) && contains(get(frame, ORBISK_NAME("columns")), key)) cols.push_back(key);
    }
  }
  if (cols.empty()) return;
  std::vector<std::int64_t> t = index_nanos(frame);
  for (auto& key : cols) {
    py::array_t<double> a = float_column(frame, key);
    // float_column may hand back memory the frame still shares, so the results go into a new array
    // and the source's values are not changed underneath it.
    py::array_t<double> copy(a.size());
    const double* src = a.data();
    double* dst = copy.mutable_data();
    for (std::size_t i = 0; i < t.size(); ++i) dst[i] = t[i] < kHalvingCut ? src[i] / 2 : src[i];
    set_column(frame, key, copy);
  }
}

py::object get_price_future(py::object symbol_list, py::object start_date, py::object end_date, py::object fre_step,
                            py::object fields, py::object skip_paused, py::object fq, py::object bar_count,
                            py::object is_panel) {
  py::str calendar_key("calendar_date");
  // calendar_date is computed here, not asked of the source. It leaves the list before the names
  // are checked against the standard fields and returns as a column at the end. Asked for alone,
  // it leaves an empty list, which is refused as soon as a symbol is reached. The caller's own
  // list is not modified.
  const bool with_calendar = truthy(fields) && is_list(fields) && contains(fields, calendar_key);
  if (with_calendar) {
    py::list kept;
    for (py::handle f : fields)
      if (!equals(f, calendar_key)) kept.append(f);
    fields = kept;
  }
  bool listed = true;
  if (is_text(symbol_list)) {
    py::list one;
    one.append(symbol_list);
    symbol_list = one;
    // Remembers that one symbol came as text, so that the caller gets a bare frame back and not a
    // dict of one.
    listed = false;
  } else if (!is_list(symbol_list)) {
    invalid(fill("Unknown symbol_list type: {}", symbol_list));
  }
  const FrequencyArg frequency(fre_step);
  py::object fre = frequency.letter();
  const bool daily = equals(fre, ORBISK_NAME("d"));
  if (!daily && !equals(fre, ORBISK_NAME("m"))) invalid(fill("Unsupported fre_step: {}", fre_step));
  py::object start = truthy(start_date) ? get(timestamp(start_date), ORBISK_NAME("value")) : py::none();
  py::object end = truthy(end_date) ? get(timestamp(end_date), ORBISK_NAME("value")) : py::none();
  {
    // A count that is no whole number is the step refused.
    py::object step = answer_failure([&] { return frequency.step(); },
                                     [](const py::error_already_set& e) { return e.matches(PyExc_ValueError); },
                                     [&]() -> py::object { invalid(fill("Unsupported fre_step: {}", fre_step)); });
    // A count of zero or less is refused in the same words as an unreadable one, before any symbol
    // is looked up.
    if (step.cast<long long>() <= 0) invalid(fill("Unsupported fre_step: {}", fre_step));
  }
  py::object standard = daily ? g_daily_fields() : g_minute_fields();
  py::object proxy = data_proxy_g();
  py::object ds = get(proxy, ORBISK_NAME("_data_source"));
  py::dict data;
  py::str trade_key("trade_date");
  for (py::handle inst_id : py::list(symbol_list)) {
    py::object instrument = get(proxy, ORBISK_NAME("instruments"))(inst_id);
    if (instrument.is_none()) invalid(fill("Unknown symbol_list: {}", inst_id));
    // This runs again for each symbol with what the previous pass left in fields. None becomes the
    // standard fields on the first pass; a list is checked and rebuilt, and rebuilding an already
    // rebuilt list changes nothing.
    if (fields.is_none()) {
      fields = standard;
    } else if (is_list(fields)) {
      py::set known(standard);
      py::list diff;
      py::set seen;
      for (py::handle f : fields) {
        // The second test keeps a name given twice from being reported twice. The message lists
        // unknown names in the order they were asked for.
        if (!contains(known, f) && !contains(seen, f)) {
          seen.add(f);
          diff.append(f);
        }
      }
      if (py::len(diff)) invalid(fill("Unknown fields: {}", diff));
      if (!py::len(fields)) invalid("fields can not be empty");
      // trade_date is forced to the front whether asked for or not, because the code below reads
      // that column and then deletes it. For example, ["close", "trade_date"] becomes
      // ["trade_date", "close"].
      py::list rebuilt;
      rebuilt.append(trade_key);
      for (py::handle f : fields)
        if (!equals(f, trade_key)) rebuilt.append(f);
      fields = rebuilt;
    }
    py::object frame = call_method(ds, ORBISK_NAME("history_window"), get(instrument, ORBISK_NAME("order_book_id")),
                                   end, bar_count, fre_step, fields, skip_paused, fq, start);
    if (equals(fq, py::str("pre"))) {
      py::object exchange = get(instrument, ORBISK_NAME("exchange"));
      for (const char* name : kHalvingExchanges) {
        if (equals(exchange, py::str(name))) {
          halve_before_cut(frame, fields);
          break;
        }
      }
    }
    if (with_calendar) {
      // An object column of dates, also when there is no row.
      py::object dates = calendar_dates(item(frame, trade_key));
      set_column(frame, calendar_key, call_method(g_np(), ORBISK_NAME("array"), dates, "dtype"_kw = "O"));
    }
    // This has to come after calendar_dates, which reads the column. A frame without trade_date
    // raises KeyError here.
    if (PyObject_DelItem(frame.ptr(), trade_key.ptr()) < 0) throw py::error_already_set();
    data[inst_id] = frame;
  }
  // A symbol given as text gets its frame whatever is_panel says; the panel is built for a list
  // alone.
  if (!listed) return data[py::list(symbol_list)[0]];
  if (truthy(is_panel)) return from_panel(data);
  return data;
}

// ---------------------------------------------------------------------------
// Stock prices.

py::object get_price_stock(py::object inst_id_list, py::object start_date, py::object end_date, py::object fre_step,
                           py::object fields, py::object bar_count, py::object fq) {
  if (is_text(inst_id_list)) {
    py::list one;
    one.append(inst_id_list);
    inst_id_list = one;
  } else if (!is_list(inst_id_list)) {
    invalid(fill("Unknown inst_id_list type: {}", inst_id_list));
  }
  // No standard fields are filled in here, unlike for futures, so a caller has to name them
  // although the parameter defaults to None.
  if (fields.is_none()) invalid(fill("Unknown fields: {}", fields));
  {
    // A unit no store keeps ("1day", "1D", "daily") fails as the data source
    // would (it keeps a loader for no such letter), but saying what to give.
    const FrequencyArg frequency(fre_step);
    // The three tests together pick out a text step whose unit was read but has no date type. A
    // step that is no text, or a text without a unit, goes on to history_window.
    if (frequency.is_text() && !frequency.parsed().letter.empty() && !frequency.date_type()) {
      raise(PyExc_NotImplementedError,
            "fre_step " + std::string(py::repr(fre_step)) +
                " is not a bar step of the data source: give a count and the unit 'd' (days) or 'm' (minutes), "
                "as '1d' or '5m'");
    }
  }
  py::dict out;
  py::object start = truthy(start_date) ? get(timestamp(start_date), ORBISK_NAME("value")) : py::none();
  py::object end = truthy(end_date) ? get(timestamp(end_date), ORBISK_NAME("value")) : py::none();
  py::object window = get(source(), ORBISK_NAME("history_window"));
  for (py::handle id : py::list(inst_id_list)) {
    // The false stands in the skip_paused place. The start bound comes last, after fq, and the end
    // bound second, as in the call get_price_future makes. A dict comes back even for one
    // instrument given as text.
    out[id] = window(id, end, bar_count, fre_step, fields, false, fq, start);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Calendar windows.

CivilDate parse_end_date(py::handle dtstr) {
  if (is_text(dtstr)) {
    // Eight digits that split into a real date read the same as "%Y%m%d" does.
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(dtstr.ptr(), &size);
    if (!s) throw py::error_already_set();
    if (auto date = compact_date(std::string_view(s, static_cast<std::size_t>(size)))) return *date;
  }
  std::size_t len = py::len(dtstr);
  py::object text = borrow(dtstr);
  // Text longer than a date keeps its first eight characters, so "20200308 15:00" reads as
  // 20200308. "2020-03-08" is cut to "2020-03-", which strptime refuses with ValueError.
  if (len != 8) text = text[py::slice(py::none(), py::int_(8), py::none())];
  py::object d = call_method(get(g_datetime(), ORBISK_NAME("datetime")), ORBISK_NAME("strptime"), text,
                             ORBISK_NAME("%Y%m%d"));
  return CivilDate{get(d, ORBISK_NAME("year")).cast<int>(), get(d, ORBISK_NAME("month")).cast<int>(),
                   get(d, ORBISK_NAME("day")).cast<int>()};
}

long long window_count(py::handle count) {
  // A bool passes, being an int in Python. A float is refused even when whole, so 3.0 raises the
  // TypeError below.
  if (!PyLong_Check(count.ptr())) {
    raise_format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer", Py_TYPE(count.ptr())->tp_name);
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
  // On overflow the conversion returns -1 and sets no exception, so the limit has to replace it. A
  // count of 10**30 becomes the largest long long and keeps its sign for calendar_windows.
  if (overflow > 0) v = std::numeric_limits<long long>::max();
  if (overflow < 0) v = std::numeric_limits<long long>::min();
  // A count of -1 is also a legal result, so the pending exception has to be asked for as well.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// The windows come oldest first. calendar_candles walks them from the back, and the text path
// reverses its list before day_step_process sees it.
std::vector<CalendarWindow> windows_made(CalendarPeriod period, py::handle dtstr, py::handle count) {
  CivilDate end = parse_end_date(dtstr);
  long long k = window_count(count);
  try {
    // calendar_windows reports a date outside its range with a C++ exception, translated below
    // into the OverflowError that Python's own date arithmetic raises.
    return calendar_windows(period, end, k);
  } catch (const std::out_of_range&) {
    raise(PyExc_OverflowError, "date value out of range");
  }
}

py::list windows_of(CalendarPeriod period, py::handle dtstr, py::handle count) {
  std::vector<CalendarWindow> ws = windows_made(period, dtstr, count);
  py::list out(ws.size());
  for (std::size_t i = 0; i < ws.size(); ++i) {
    const auto& w = ws[i];
    // Each window runs from midnight of its first day to 23:59:59 of its last, so daily bars
    // stamped at any whole second of either day fall inside. day_step_process reads these two
    // items by position and leaves the third alone.
    py::tuple window = py::make_tuple(py::str(format_day_time(w.first, 0, 0, 0)),
                                      py::str(format_day_time(w.last, 23, 59, 59)), py::int_(w.span));
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), window.release().ptr());
  }
  return out;
}

py::object get_wek_interval(py::object dtstr, py::object count) {
  return windows_of(CalendarPeriod::kWeek, dtstr, count);
}
py::object get_mon_interval(py::object dtstr, py::object count) {
  return windows_of(CalendarPeriod::kMonth, dtstr, count);
}
py::object get_yea_interval(py::object dtstr, py::object count) {
  return windows_of(CalendarPeriod::kYear, dtstr, count);
}

// ---------------------------------------------------------------------------
// Candle folding.

// The names of `fields` that have a rule, first appearance kept; for None every
// rule column that `frame` has, in rule order.
std::vector<std::pair<py::object, FoldRule>> candle_columns(py::handle frame, py::handle fields) {
  std::vector<std::pair<py::object, FoldRule>> out;
  if (fields.is_none()) {
    static const char* const kOrder[] = {"open",   "close",    "settle", "open_interest",
                                         "volume", "turnover", "high",   "low"};
    py::object columns = get(frame, ORBISK_NAME("columns"));
    for (const char* name : kOrder) {
      py::str key(name);
      if (contains(columns, key)) out.emplace_back(key, fold_rule(name));
    }
    return out;
  }
  // Names that are no text or have no rule are dropped without an error, so the result can be
  // empty. The frame is not consulted here: a named column it lacks survives this loop and raises
  // KeyError when FoldSource::resolve looks it up.
  for (py::handle f : fields) {
    if (!is_text(f)) continue;
    FoldRule rule = fold_rule(f.cast<std::string>());
    if (rule == FoldRule::kNone) continue;
    bool seen = false;
    for (auto& c : out) seen = seen || equals(c.first, f);
    if (!seen) out.emplace_back(borrow(f), rule);
  }
  return out;
}

// One frame's folding inputs, read once: every column as float64 in one call when
// the frame converts whole, else column by column.
struct FoldSource {
  // Set by the owner before resolve, which fills the members below but does not touch this one.
  // fold_rows needs both.
  std::vector<std::int64_t> times;
  std::vector<std::pair<py::object, FoldRule>> columns;
  // Holds either one block with all the frame's columns or one array per folded column. It is what
  // keeps the pointers in data valid.
  std::vector<py::array_t<double>> values;
  // One pointer per entry of columns, in the same order, each to a contiguous run with one double
  // per row. Moving a FoldSource does not move the array buffers, so the pointers survive it.
  std::vector<const double*> data;
  bool resolved = false;

  void resolve(py::handle frame, py::handle fields) {
    // Set at the very end of the work, so a call that throws halfway leaves it false and the next
    // call starts again with both vectors cleared.
    if (resolved) return;
    columns = candle_columns(frame, fields);
    data.clear();
    values.clear();
    py::object labels = get(frame, ORBISK_NAME("columns"));
    // get_loc gives an integer position when labels are unique; with repeated labels it can give a
    // slice or a mask, from which no pointer can be computed.
    bool unique = get(labels, ORBISK_NAME("is_unique")).cast<bool>();
    if (unique && !columns.empty()) {
      // The whole frame as float64 in one call, when it converts; else column by
      // column.  Only values that are no numbers (a text column the candles never
      // read) take the column-by-column way; any other failure goes on.
      py::object converted = answer_failure(
          [&] {
            py::object whole = call_method(frame, ORBISK_NAME("to_numpy"));
            // Transposed, the block has one row per frame column, and the C order demanded below
            // lays each of those rows out contiguously, as fold_column's pointer needs.
            return get(call_method(whole, ORBISK_NAME("astype"), ORBISK_NAME("float64")), ORBISK_NAME("T"));
          },
          [](const py::error_already_set& e) {
            return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError);
          },
          [] { return py::object(); });
      // Null (the error cleared) when the values are no float64 block.
      auto rows = converted ? py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(converted)
                            : py::array_t<double, py::array::c_style | py::array::forcecast>();
      if (converted && rows) {
        values.push_back(rows);
        for (auto& c : columns) {
          py::object at = call_method(labels, ORBISK_NAME("get_loc"), c.first);  // a missing one: KeyError
          // shape(1) is the number of bars after the transpose. With 240 bars, the column at
          // position 2 starts at element 480.
          data.push_back(rows.data() + at.cast<py::ssize_t>() * rows.shape(1));
        }
        resolved = true;
        return;
      }
      data.clear();
      values.clear();
    }
    for (auto& c : columns) {
      values.push_back(float_column(frame, c.first));  // a missing one: KeyError
      data.push_back(values.back().data());
    }
    resolved = true;
  }
};

// values has one number per entry of FoldSource::columns, in that order, and stays empty when no
// column has a rule. The stamp is still set then, which is how frames with rows but no columns
// come about.
struct Candle {
  std::int64_t stamp;
  std::vector<double> values;
};

// Takes the half-open rows [begin, end) and needs at least one, since the stamp is read from end -
// 1: rows 5 to 10 are stamped with times[9]. The callers check for an empty range first.
Candle fold_rows(const FoldSource& src, std::size_t begin, std::size_t end) {
  Candle c{src.times[end - 1], {}};
  c.values.reserve(src.columns.size());
  for (std::size_t j = 0; j < src.columns.size(); ++j)
    c.values.push_back(fold_column(src.data[j], begin, end, src.columns[j].second));
  return c;
}


// Candles (oldest first) as one frame; no candle gives a frame without rows and columns.
py::object candle_frame(const std::vector<Candle>& candles, const FoldSource& src) {
  if (candles.empty()) return get(g_pd(), ORBISK_NAME("DataFrame"))();
  std::vector<std::int64_t> stamps;
  stamps.reserve(candles.size());
  for (const auto& c : candles) stamps.push_back(c.stamp);
  const std::size_t width = src.columns.size();
  const std::size_t rows = candles.size();
  // One block of columns x rows, handed over transposed so the frame keeps it as it is.
  py::array_t<double> values({static_cast<py::ssize_t>(width), static_cast<py::ssize_t>(rows)});
  double* p = values.mutable_data();
  // Values move from one vector per candle to one run per column. With 2 columns and 3 candles,
  // column 1 of candle 2 lands at p[1 * 3 + 2], the last element.
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < width; ++j) p[j * rows + i] = candles[i].values[j];
  py::tuple names(width);
  for (std::size_t j = 0; j < width; ++j) names[j] = src.columns[j].first;
  py::object labels = orbisk::column_labels(column_labels_g(), names, g_pd());
  return call_method(g_pd(), ORBISK_NAME("DataFrame"), get(values, ORBISK_NAME("T")),
                     "index"_kw = datetime_index(stamps), "columns"_kw = labels, "copy"_kw = false);
}

py::object generate_pd_data(py::object orgin_data, py::object show_fields) {
  // Returns before folding because fold_rows needs a row. Otherwise the whole frame becomes a
  // single candle, however many bars it holds.
  if (py::len(orgin_data) == 0) return get(g_pd(), ORBISK_NAME("DataFrame"))();
  FoldSource src;
  src.times = index_nanos(orgin_data);
  src.resolve(orgin_data, show_fields);
  std::vector<Candle> one{fold_rows(src, 0, src.times.size())};
  py::object frame = candle_frame(one, src);
  // The label is the last row's own index value.
  py::object index = get(orgin_data, ORBISK_NAME("index"));
  // A slice from -1 stays an index of one entry and carries the original's name and time zone,
  // which the index rebuilt from bare nanoseconds does not have.
  frame.attr("index") = index[py::slice(py::int_(-1), py::none(), py::none())];
  return frame;
}

// Nanoseconds of a window bound: "%Y-%m-%d %H:%M:%S" read directly, anything else
// through the time-stamp constructor.

std::int64_t bound_nanos(py::handle text) {
  if (is_text(text)) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!s) throw py::error_already_set();
    if (auto ns = day_time_nanos(std::string_view(s, static_cast<std::size_t>(size)))) return *ns;
  }
  return ns_of(timestamp(text));
}

// item k of a window (a tuple, a list or any sequence).
py::object nth(py::handle seq, Py_ssize_t k) {
  return steal(PySequence_GetItem(seq.ptr(), k));
}

// What one security gathers while the windows are walked. key stays null when a single security
// was asked for, and times is read as soon as the frame arrives, while the columns wait for the
// first window with rows.
struct SecurityCandles {
  py::object key;
  py::object frame;
  FoldSource src;
  std::vector<Candle> candles;  // newest first while gathering
  bool started = false;
};

// Candles of calendar windows (newest first), for `securities` over their daily
// bars from `first` to `last` (texts): `each_window(visit)` calls visit(lo, hi)
// with the nanosecond bounds of each window that holds a trading day, in order,
// until visit answers false.  Windows known to come newest first without
// overlapping (`ordered`) find their rows back from the newer window's.
template <typename EachWindow>
py::object fold_day_windows(EachWindow&& each_window, bool ordered, py::handle first, py::handle last,
                            py::handle securities, py::handle fields, py::handle skip_paused, py::handle fq,
                            py::handle bar_count, py::handle is_panel) {
  // One query spans from the start of the oldest window to the end of the newest, and each window
  // is then cut out of it by row numbers.
  py::object all = call(g_get_price(), securities, first, last, "1d", fields, skip_paused, fq, "bar_count"_kw = 0);
  const bool as_dict = is_list(securities);
  std::vector<SecurityCandles> parts;
  if (as_dict) {
    for (auto item : py::reinterpret_borrow<py::dict>(all)) {
      SecurityCandles s;
      s.key = borrow(item.first);
      s.frame = borrow(item.second);
      parts.push_back(std::move(s));
    }
  } else {
    SecurityCandles s;
    s.frame = all;
    parts.push_back(std::move(s));
  }
  std::vector<BackwardCut> cuts;
  for (auto& p : parts) {
    // The cut is given a bare pointer into times, so the parts are complete before this loop and
    // times must not be resized afterwards.
    p.src.times = index_nanos(p.frame);
    cuts.emplace_back(p.src.times.data(), p.src.times.size());
  }
  const long long wanted = py::int_(borrow(bar_count)).cast<long long>();
  bool enough = false;
  bool keyed = false;           // the mapping has its keys
  bool single_has_rows = false; // one security: the result has rows and columns
  std::int64_t single_stamp = 0;
  bool single_bare = false;     // one security, no rule column: the last row seen
  std::vector<std::pair<bool, Candle>> made;
  made.reserve(parts.size());
  each_window([&](std::int64_t lo_ns, std::int64_t hi_ns) {
    made.clear();
    for (std::size_t k = 0; k < parts.size(); ++k) {
      auto& p = parts[k];
      const auto& t = p.src.times;
      std::size_t b = 0, e = 0;
      if (ordered) {
        std::tie(b, e) = cuts[k].rows(lo_ns, hi_ns);
      } else {
        // Both bounds are inclusive and the times must be ascending. With daily bars at midnight
        // of 1 to 5 March and a window from 2 March 00:00 to 4 March 23:59:59, b is 1 and e is 4,
        // which selects three rows.
        b = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), lo_ns) - t.begin());
        e = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), hi_ns) - t.begin());
      }
      if (e > b) {
        // The columns are read when a window first has rows, so a field missing from the frame
        // raises nothing as long as each window is empty.
        p.src.resolve(p.frame, fields);
        made.emplace_back(true, fold_rows(p.src, b, e));
      } else {
        // A placeholder keeps made in step with parts, since both are indexed by the same number
        // below.
        made.emplace_back(false, Candle{0, {}});
      }
    }
    if (as_dict) {
      if (!keyed) {
        // The first window visited sets this and is not compared with the count. With no
        // securities it stays false, and the walk runs through the remaining windows.
        keyed = !parts.empty();
        for (std::size_t i = 0; i < parts.size(); ++i)
          if (made[i].first) parts[i].candles.push_back(std::move(made[i].second));
      } else {
        for (std::size_t i = 0; i < parts.size(); ++i) {
          if (made[i].first) parts[i].candles.push_back(std::move(made[i].second));
          // One security reaching the count ends the walk for the others too, so one with gaps in
          // its bars can finish with fewer candles.
          if (static_cast<long long>(parts[i].candles.size()) >= wanted) enough = true;
        }
      }
    } else {
      auto& p = parts[0];
      const bool has_cols = made[0].first && !p.src.columns.empty();
      if (!single_has_rows) {
        // An empty result takes this window's candle row, whatever it holds.
        p.candles.clear();
        // When no field has a rule, single_has_rows stays false and each window overwrites the
        // stamp. As windows come newest first, the oldest one visited decides; if it has no rows
        // the flag is false again and an empty frame is returned.
        single_bare = made[0].first && p.src.columns.empty();
        single_stamp = made[0].second.stamp;
        if (has_cols) p.candles.push_back(std::move(made[0].second));
        single_has_rows = has_cols;
      } else {
        if (has_cols) p.candles.push_back(std::move(made[0].second));
        if (static_cast<long long>(p.candles.size()) >= wanted) enough = true;
      }
    }
    return !enough;
  });
  auto frame_of = [](SecurityCandles& p) {
    // Candles were gathered newest first, while candle_frame wants them oldest first. The reversal
    // is in place, so this must run once per part.
    std::reverse(p.candles.begin(), p.candles.end());
    return candle_frame(p.candles, p.src);
  };
  if (!as_dict) {
    auto& p = parts[0];
    if (single_bare) {
      // A candle row without columns, labelled with its window's last bar.
      return call_method(g_pd(), ORBISK_NAME("DataFrame"), "index"_kw = datetime_index({single_stamp}));
    }
    return frame_of(p);
  }
  py::dict out;
  for (auto& p : parts) {
    // columns is empty both when no field has a rule and when no window had rows. Only the first
    // case leaves candles behind, and it gets a frame of stamps alone, walked in reverse to come
    // out oldest first.
    if (p.src.columns.empty() && !p.candles.empty()) {
      std::vector<std::int64_t> stamps;
      for (auto it = p.candles.rbegin(); it != p.candles.rend(); ++it) stamps.push_back(it->stamp);
      out[p.key] = call_method(g_pd(), ORBISK_NAME("DataFrame"), "index"_kw = datetime_index(stamps));
    } else {
      out[p.key] = frame_of(p);
    }
  }
  if (truthy(is_panel)) return from_panel(out);
  return out;
}

// Whether a window holds a trading day: the research module's own trading-day
// function answers from one calendar with no other effect, so its days are
// bisected here; any other is asked window by window.
struct TradingDays {
  py::object ask = g_get_trade_days();
  // Members are initialised in the order they are declared, so ask has to stay above this one.
  bool direct = ask.ptr() == research_trade_days_g().ptr();
  std::vector<std::int64_t> calendar;

  TradingDays() {
    if (!direct) return;
    py::array_t<std::int64_t> days = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        research_day_nanos_g()());
    if (!days) throw py::error_already_set();
    // Copied into a vector because the NumPy array goes away when the constructor ends.
    calendar.assign(days.data(), days.data() + days.size());
  }
  bool in(std::int64_t lo_ns, std::int64_t hi_ns) const {
    // Counts calendar entries within the inclusive bounds; the calendar must be ascending. For a
    // window of Saturday 00:00 to Sunday 23:59:59 with no trading day between, both searches stop
    // at the same place and the difference is 0.
    return std::upper_bound(calendar.begin(), calendar.end(), hi_ns) -
               std::lower_bound(calendar.begin(), calendar.end(), lo_ns) > 0;
  }
  // The same for windows that come newest first without overlapping.
  bool in_ordered(std::int64_t lo_ns, std::int64_t hi_ns) {
    // Made on first use over the calendar's own memory, which is not changed after construction.
    // One instance serves the whole walk and each search starts from the previous one, so the
    // windows have to keep moving back in time.
    if (!back) back = std::make_unique<BackwardCut>(calendar.data(), calendar.size());
    const auto rows = back->rows(lo_ns, hi_ns);
    return rows.second > rows.first;
  }
  std::unique_ptr<BackwardCut> back;
  // Asks the installed function with the bounds just as they were given; a result of non-zero
  // length counts as a trading day.
  bool in(py::handle lo, py::handle hi) const { return py::len(call(ask, lo, hi)) != 0; }
};

py::object day_step_process(py::object frequency, py::object date_list, py::object securities, py::object fields,
                            py::object skip_paused, py::object fq, py::object bar_count, py::object is_panel) {
  (void)frequency;
  // The list comes newest first, so its last entry holds the earliest bound and its first entry
  // the latest. An empty list raises IndexError here, before any price is asked for.
  py::object first = date_list[py::int_(-1)];
  py::object last = date_list[py::int_(0)];
  py::object first_lo = first[py::int_(0)], last_hi = last[py::int_(1)];
  auto each_window = [&](auto&& visit) {
    TradingDays days;
    for (py::handle window : date_list) {
      py::object lo = nth(window, 0);
      py::object hi = nth(window, 1);
      std::int64_t lo_ns = 0, hi_ns = 0;
      // Bounds that are exact text are read once and bisected as numbers. Anything else goes to
      // the trading-day function unchanged, because it decides how it reads such an object.
      if (days.direct && PyUnicode_CheckExact(lo.ptr()) && PyUnicode_CheckExact(hi.ptr())) {
        lo_ns = bound_nanos(lo);
        hi_ns = bound_nanos(hi);
        if (!days.in(lo_ns, hi_ns)) continue;
      } else {
        // Asked before the bounds are converted, so a window without a trading day is skipped
        // without its bounds having to be readable as times.
        if (!days.in(lo, hi)) continue;
        lo_ns = bound_nanos(lo);
        hi_ns = bound_nanos(hi);
      }
      if (!visit(lo_ns, hi_ns)) break;
    }
  };
  // The windows come from the caller and may overlap or be out of order, so the false makes each
  // one search its rows from scratch.
  return fold_day_windows(each_window, false, first_lo, last_hi, securities, fields, skip_paused, fq, bar_count,
                          is_panel);
}

// The same for windows of the module's own calendar periods, made here: their
// bounds as numbers, their texts only where a replaced trading-day function
// asks for them.
py::object calendar_candles(const std::vector<CalendarWindow>& oldest_first, py::handle securities,
                            py::handle fields, py::handle skip_paused, py::handle fq, py::handle bar_count,
                            py::handle is_panel) {
  auto lo_text = [](const CalendarWindow& w) { return py::str(format_day_time(w.first, 0, 0, 0)); };
  auto hi_text = [](const CalendarWindow& w) { return py::str(format_day_time(w.last, 23, 59, 59)); };
  auto each_window = [&](auto&& visit) {
    TradingDays days;
    for (auto w = oldest_first.rbegin(); w != oldest_first.rend(); ++w) {
      const std::int64_t lo_ns = days_from_civil(w->first) * kNanosPerDay;
      // One second short of the next midnight, the same moment hi_text writes as 23:59:59, so the
      // number path and the text path select the same rows.
      const std::int64_t hi_ns = days_from_civil(w->last) * kNanosPerDay + kNanosPerDay - 1000000000LL;
      if (days.direct ? !days.in_ordered(lo_ns, hi_ns) : !days.in(lo_text(*w), hi_text(*w))) continue;
      if (!visit(lo_ns, hi_ns)) break;
    }
  };
  // front and back need at least one window, which get_candle_stick_future checks before calling.
  // The true is allowed because these calendar periods are walked newest first and do not overlap.
  return fold_day_windows(each_window, true, lo_text(oldest_first.front()), hi_text(oldest_first.back()),
                          securities, fields, skip_paused, fq, bar_count, is_panel);
}

// ---------------------------------------------------------------------------
// Minute candles.

py::object get_trade_minutes(py::object symbol, py::object start_date, py::object end_date, py::object count) {
  // For a list, the minutes of its first symbol stand for all the others. An empty list raises
  // IndexError.
  if (is_list(symbol)) symbol = symbol[py::int_(0)];
  py::list open_only;
  open_only.append("open");
  py::object frame;
  // A start date makes the count irrelevant: it is passed on in the other branch alone. Just the
  // open price is asked for, because the index is all that is used.
  if (truthy(start_date)) {
    frame = call(g_get_price(), symbol, start_date, end_date, "1m", open_only, "skip_paused"_kw = false,
                 "fq"_kw = "pre");
  } else {
    frame = call(g_get_price(), symbol, py::none(), end_date, "1m", open_only, "skip_paused"_kw = false,
                 "fq"_kw = "pre", "bar_count"_kw = count);
  }
  // No bars gives None, not an empty list, and minute_nanos turns that None into a TypeError.
  if (py::len(frame) < 1) return py::none();
  return get(get(frame, ORBISK_NAME("index")), ORBISK_NAME("tolist"))();
}

std::vector<std::int64_t> minute_nanos(py::handle minutes) {
  if (minutes.is_none()) raise(PyExc_TypeError, "'NoneType' object is not iterable");
  std::vector<std::int64_t> out;
  PyObject* stamp_type = get(g_pd(), ORBISK_NAME("Timestamp")).ptr();
  for (py::handle m : minutes) {
    // A time stamp already (what the minute listing gives) needs no conversion.
    if (Py_TYPE(m.ptr()) == reinterpret_cast<PyTypeObject*>(stamp_type))
      out.push_back(ns_of(m));
    else
      out.push_back(ns_of(timestamp(m)));
  }
  return out;
}

// The float64 values of a frame with a plain naive nanosecond time index and rows,
// transposed to columns x rows; none for any other frame.
py::object plain_columns(py::handle frame, py::handle frame_type) {
  // An exact type test, so a subclass of DataFrame goes through pandas' concat.
  if (Py_TYPE(frame.ptr()) != reinterpret_cast<PyTypeObject*>(frame_type.ptr())) return py::object();
  py::object index = get(frame, ORBISK_NAME("index"));
  // A name, frequency, time zone or other unit on the index would be lost when concat_rows
  // rebuilds it from bare nanoseconds, so such frames take the general way.
  if (!py::isinstance(index, get(g_pd(), ORBISK_NAME("DatetimeIndex"))) || !get(index, ORBISK_NAME("name")).is_none() ||
      !get(index, ORBISK_NAME("freq")).is_none() || !get(index, ORBISK_NAME("tz")).is_none() ||
      !equals(get(index, ORBISK_NAME("unit")), ORBISK_NAME("ns")))
    return py::object();
  py::array values = py::reinterpret_borrow<py::array>(get(frame, ORBISK_NAME("to_numpy"))());
  // NumPy keeps one object per built-in dtype, so identity is enough to recognise native float64.
  // A text column makes the whole block an object array and fails here.
  if (!py::isinstance<py::array>(values) || values.ndim() != 2 || values.shape(0) == 0 ||
      !values.dtype().is(py::dtype::of<double>()))
    return py::object();
  return get(values, ORBISK_NAME("T"));
}

// The rows of `b` after those of `a`, as pandas' concat joins them; two frames of
// float64 columns under the same labels, each on a plain time index, are joined
// in one block without the general machinery.
py::object concat_rows(py::handle a, py::handle b) {
  py::object frame_type = get(g_pd(), ORBISK_NAME("DataFrame"));
  py::object va = plain_columns(a, frame_type);
  // The second frame is not converted when the first has already ruled the block path out. Null in
  // vb then covers both failures in the test below.
  py::object vb = va ? plain_columns(b, frame_type) : py::object();
  py::object labels = get(a, ORBISK_NAME("columns"));
  py::object b_labels = get(b, ORBISK_NAME("columns"));
  if (vb && get(labels, ORBISK_NAME("is_unique")).cast<bool>() &&
      truthy(call_method(labels, ORBISK_NAME("equals"), b_labels)) &&
      equals(get(labels, ORBISK_NAME("dtype")), get(b_labels, ORBISK_NAME("dtype")))) {
    py::object concatenate = get(g_np(), ORBISK_NAME("concatenate"));
    // Both blocks are columns x rows, so axis 1 is where rows are added. Blocks of 6 x 3 and 6 x 1
    // give 6 x 4, which the transpose below turns into four rows of six columns. Rows keep the
    // given order, with no sorting and no removal of repeated stamps.
    py::object block = call(concatenate, py::make_tuple(va, vb), "axis"_kw = 1);
    py::object stamps = concatenate(py::make_tuple(get(get(a, ORBISK_NAME("index")), ORBISK_NAME("asi8")),
                                                   get(get(b, ORBISK_NAME("index")), ORBISK_NAME("asi8"))));
    py::object times = call_method(stamps, ORBISK_NAME("view"), ORBISK_NAME("datetime64[ns]"));
    py::object index = call(get(g_pd(), ORBISK_NAME("DatetimeIndex")), times);
    // The view is a new Index object over the same labels, so naming the joined frame's columns
    // does not rename those of the first frame.
    return call(frame_type, get(block, ORBISK_NAME("T")), "index"_kw = index,
                "columns"_kw = call_method(labels, ORBISK_NAME("view")), "copy"_kw = false);
  }
  py::list parts;
  parts.append(a);
  parts.append(b);
  return get(g_pd(), ORBISK_NAME("concat"))(parts);
}

// The module's own window makers and candle step, as made at import (kept for
// the process): while the module's names still hold them, the window path runs
// without building the windows' texts.
const Kept own_weeks;
const Kept own_months;
const Kept own_years;
const Kept own_day_step_process;

// Anything other than week or month yields the year maker, so callers must have settled on one of
// the three names before.
const Kept& own_window_maker(const std::string& frequency) {
  return frequency == "week" ? own_weeks : frequency == "month" ? own_months : own_years;
}

// Sorts out the step and picks a way: days go straight to get_price, calendar periods are folded
// from daily bars, and minutes either go straight to get_price or are joined from closed bars and
// the latest minute. Cases it does not serve, such as no securities, a negative count or an
// unknown unit, answer None.
py::object get_candle_stick_future(py::object securities, py::object end_date, py::object fre_step, py::object fields,
                                   py::object skip_paused, py::object fq, py::object bar_count, py::object is_panel) {
  if (securities.is_none()) return py::none();
  if (compare(bar_count, py::int_(0), Py_LT)) return py::none();
  std::string frequency;
  long long step = 0;
  // The three period words are compared before any parsing, because the other branch splits a step
  // into a count and a unit.
  if (equals(fre_step, py::str("week")) || equals(fre_step, py::str("month")) || equals(fre_step, py::str("year"))) {
    frequency = fre_step.cast<std::string>();
  } else {
    py::object stripped = get(fre_step, ORBISK_NAME("strip"))();
    // A bare unit means a count of one: " m " is stripped to "m" and travels on as "1m", so
    // get_price always receives a count with it.
    if (py::len(stripped) == 1) {
      step = 1;
      frequency = stripped.cast<std::string>();
      fre_step = py::str("1" + frequency);
    } else {
      const FrequencyArg given(fre_step);
      step = given.step().cast<long long>();
      frequency = py::str(given.letter()).cast<std::string>();
    }
  }
  py::object get_price = g_get_price();
  if (frequency == "d") {
    return call(get_price, securities, py::none(), end_date, fre_step, fields, skip_paused, fq,
                "bar_count"_kw = bar_count, "is_panel"_kw = is_panel);
  }
  if (frequency == "week" || frequency == "month" || frequency == "year") {
    py::object maker = frequency == "week" ? get_wek_g() : frequency == "month" ? get_mon_g() : get_yea_g();
    py::object process = day_step_process_g();
    // Both names have to be untouched. A replaced window maker must be asked for its windows, and
    // a replaced day_step_process must receive windows as texts, so either one sends the call down
    // the general path.
    if (maker.ptr() == own_window_maker(frequency)().ptr() && process.ptr() == own_day_step_process().ptr()) {
      // The module's own windows and candles: the windows stay numbers.
      const CalendarPeriod period =
          frequency == "week" ? CalendarPeriod::kWeek : frequency == "month" ? CalendarPeriod::kMonth : CalendarPeriod::kYear;
      std::vector<CalendarWindow> windows = windows_made(period, end_date, bar_count);
      // No windows falls through to the general path, as calendar_candles reads the first and last
      // entry. There day_step_process meets the empty list and raises IndexError.
      if (!windows.empty()) return calendar_candles(windows, securities, fields, skip_paused, fq, bar_count, is_panel);
    }
    py::list windows = py::list(maker(end_date, bar_count));
    get(windows, ORBISK_NAME("reverse"))();
    return process("d", windows, securities, fields, skip_paused, fq, bar_count, is_panel);
  }
  if (frequency != "m") return py::none();
  // Other minute counts, such as 10, answer None and raise nothing.
  if (step != 1 && step != 5 && step != 15 && step != 30 && step != 60) return py::none();
  py::object current = now();
  if (compare(current, timestamp(end_date), Py_LT)) {
    // An end in the future is pulled back to the current minute with its seconds dropped: at
    // 10:17:42 it becomes 10:17:00 of today.
    end_date = get(current, ORBISK_NAME("strftime"))("%Y%m%d %H:%M:00");
  }
  py::object minutes = get_trade_minutes_g()(securities, py::none(), end_date, step);
  std::vector<std::int64_t> index = minute_nanos(minutes);
  // The result is used below as a position counted back from the newest minute, since index[i] is
  // read after the descending sort. Zero means there is nothing to join, and a plain query is
  // enough.
  std::size_t i = boundary_position(index, static_cast<int>(step));
  if (i == 0) {
    return call(get_price, securities, py::none(), end_date, fre_step, fields, skip_paused, fq,
                "bar_count"_kw = bar_count, "is_panel"_kw = is_panel);
  }
  // With at most one bar wanted there is no room for closed bars, so the latest minute alone is
  // the answer.
  if (compare(bar_count, py::int_(1), Py_LE)) {
    return call(get_price, securities, py::none(), end_date, "1m", fields, skip_paused, fq,
                "bar_count"_kw = bar_count, "is_panel"_kw = is_panel);
  }
  std::sort(index.begin(), index.end(), [](std::int64_t a, std::int64_t b) { return a > b; });
  // A panel is declined in both queries, so that lists come back as dicts and can be joined symbol
  // by symbol.
  py::object e_data = call(get_price, securities, py::none(), end_date, "1m", fields, skip_paused, fq,
                           "bar_count"_kw = 1, "is_panel"_kw = false);
  // The closed bars end at the boundary minute and leave one place for the latest minute: for a
  // count of 10 and a step of 5, nine five-minute bars and one one-minute bar make ten rows.
  py::object data = call(get_price, securities, py::none(), py::str(minute_text(index[i])), fre_step, fields,
                         skip_paused, fq, "bar_count"_kw = bar_count - py::int_(1), "is_panel"_kw = false);
  if (is_list(securities)) {
    for (py::handle symbol : py::list(securities)) {
      const bool in_e = contains(e_data, symbol);
      // A symbol in both answers gets its latest minute appended below the closed bars. One with
      // just the latest minute still appears, and one with just closed bars is left as it is.
      if (in_e && contains(data, symbol)) {
        data[symbol] = concat_rows(data[symbol], e_data[symbol]);
      } else if (in_e) {
        data[symbol] = e_data[symbol];
      }
    }
    if (truthy(is_panel)) data = from_panel(data);
  } else if (is_text(securities)) {
    data = concat_rows(data, e_data);
  }
  return data;
}

py::object operate_index(py::object result_frame, py::object end_dt, py::object oneminute) {
  const std::size_t rows = py::len(get(result_frame, ORBISK_NAME("index")));
  if (rows == 0) return result_frame;
  py::object end = timestamp(end_dt);
  std::vector<std::int64_t> stamps = index_nanos(result_frame);
  std::vector<std::int64_t> moved =
      closing_stamps(stamps, get(end, ORBISK_NAME("hour")).cast<int>(), get(end, ORBISK_NAME("minute")).cast<int>(),
                     truthy(oneminute));
  // Each new label takes the values of the last row at or before it, so a label earlier than the
  // first row comes out as NaN. pandas demands a monotonic index for this.
  py::object reindexed =
      call_method(result_frame, ORBISK_NAME("reindex"), datetime_index(moved), "method"_kw = ORBISK_NAME("pad"));
  // More labels than rows means the list begins with an extra one; it is dropped after the fill,
  // by position.
  if (moved.size() > rows) return get(reindexed, ORBISK_NAME("iloc"))[py::slice(py::int_(1), py::none(), py::none())];
  return reindexed;
}

// Builds the open bar first and the closed ones after it: it walks back from the newest minute to
// a step boundary, asks for a bar of just the minutes passed, then asks for closed bars ending
// before that boundary. The joined rows go through operate_index, which restamps them against
// end_date.
py::object minute_step_process(py::object securities, py::object fre_step, py::object fields, py::object skip_paused,
                               py::object fq, py::object end_date, py::object step, py::object bar_count,
                               py::object frequency, py::object is_panel) {
  py::object trade_minutes = get_trade_minutes_g();
  py::object get_price = g_get_price();
  auto recent_minutes = [&] {
    return call(trade_minutes, securities, py::none(), "end_date"_kw = end_date, "count"_kw = step);
  };
  std::vector<std::int64_t> recent = minute_nanos(recent_minutes());
  const long long step_n = py::int_(step).cast<long long>();
  py::object sdate = end_date;
  py::object data_last = py::none();
  py::object data_list = py::list();
  long long temp_step = 0;
  py::object to_datetime = get(g_pd(), ORBISK_NAME("Timestamp"));
  for (std::size_t k = 0; k < recent.size(); ++k) {
    // Read from the back, so the minute listing has to be in ascending order for this to begin
    // with the newest.
    const std::int64_t minute = recent[recent.size() - 1 - k];
    ++temp_step;
    // The newest minute is passed over even if it lies on a boundary, and a step of zero must not
    // reach the modulo. With step 5 and minutes 10:03 to 10:07, the third minute visited is 10:05,
    // temp_step is 3 and the open bar is asked for as "3m".
    if (k > 0 && step_n != 0 && minute_of_hour(minute) % step_n == 0) {
      sdate = call_method(call(to_datetime, py::int_(minute)), ORBISK_NAME("to_pydatetime"));
      data_list = py::list(recent_minutes());
      py::object temp_sdate = call_method(call(to_datetime, nth(data_list, 0)), ORBISK_NAME("to_pydatetime"));
      py::str partial(std::to_string(temp_step) + py::str(frequency).cast<std::string>());
      data_last = call(get_price, securities, temp_sdate, data_list[py::int_(-1)], partial, fields, skip_paused, fq,
                       "bar_count"_kw = 0);
      // When the open bar has data, the closed bars must end one minute before it, so 10:05
      // becomes 10:04. An empty answer leaves sdate on the boundary itself and the walk goes on.
      if (py::len(data_last) >= 1) {
        sdate = sdate - call_method(g_datetime(), ORBISK_NAME("timedelta"), "seconds"_kw = 60);
        break;
      }
    }
  }
  py::object data_all = call(get_price, securities, py::none(), sdate, fre_step, fields, skip_paused, fq,
                             "bar_count"_kw = bar_count - py::int_(1));
  py::object operate = operate_index_g();
  if (is_list(securities)) {
    if (truthy(data_last)) {
      // For a list, the first security's frame decides whether the open bars are joined at all.
      py::object first_key = borrow(*py::iter(data_last));
      if (py::len(data_last[first_key]) >= 1) {
        // The keys are copied into a list first, so the dict is not walked while its values are
        // being replaced.
        for (py::handle key : py::list(data_all)) {
          data_all[key] = operate(concat_rows(data_all[key], data_last[key]), end_date);
        }
      }
    }
    if (truthy(is_panel)) return from_panel(data_all);
    return data_all;
  }
  if (is_text(securities)) {
    py::object frame = data_all;
    if (py::len(data_list) && !data_last.is_none() && py::len(data_last) >= 1) {
      py::list label;
      // A list of one label makes loc return a frame and not a Series, which concat_rows needs.
      // The row must carry the last listed minute as its label, or loc raises KeyError.
      label.append(data_list[py::int_(-1)]);
      frame = concat_rows(data_all, get(data_last, ORBISK_NAME("loc"))[label]);
    }
    return operate(frame, end_date);
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// Futures contracts, varieties and the dominant contract.

py::object get_future_code(py::object underlying_symbol, py::object date) {
  if (date.is_none()) date = default_day();
  py::object day = get(timestamp(date), ORBISK_NAME("normalize"))();
  return get(data_proxy_g(), ORBISK_NAME("get_future_contracts"))(underlying_symbol, day);
}

py::object get_futures_info(py::object symbol, py::object date) {
  if (date.is_none()) date = default_day();
  py::object day = get(timestamp(date), ORBISK_NAME("normalize"))();
  // The lookup is made in upper case, so "if" finds what "IF" does, while the message for an
  // unknown one shows the symbol as it was typed.
  py::object res = get(data_proxy_g(), ORBISK_NAME("get_futures_info"))(get(symbol, ORBISK_NAME("upper"))(), day);
  if (truthy(res)) return res;
  py::object message = py::str("找不到 ‘%s’ 品种的信息").attr("__mod__")(symbol);
  invalid(text_of(g_gettext()(message)));
}

// Ranks a product's contracts and returns the one at position seq. The contract flagged as main on
// the day comes first, and the rest follow by volume summed over five trading days.
py::object get_futures_dominate(py::object symbol, py::object date, py::object seq) {
  if (compare(seq, py::int_(0), Py_LT)) {
    invalid(text_of(g_gettext()(py::str(fill("seq {} 不合法", seq)))));
  }
  py::object proxy = data_proxy_g();
  if (date.is_none()) date = default_day();
  py::object day = get(proxy, ORBISK_NAME("ensure_execution_day"))(timestamp(date), -1);
  py::object today = get(now(), ORBISK_NAME("normalize"))();
  // Counted from the clock and not from the day asked for, so the volumes are those of the latest
  // finished days even when an older date is given.
  py::object volume_end = today - call_method(g_pd(), ORBISK_NAME("Timedelta"), "days"_kw = 1);
  py::list contracts = py::list(get_future_code_g()(symbol, day));
  const long long seq_n = seq.cast<long long>();
  auto pick = [&](const py::list& ranking) -> py::object {
    // Position 0 is the first contract and 1 the second; a position past the end answers None.
    // Negative ones were refused at the top.
    if (seq_n < static_cast<long long>(ranking.size())) return ranking[static_cast<std::size_t>(seq_n)];
    return py::none();
  };
  // A day after today is answered from the contract listing in its own order, without a price
  // query.
  if (compare(day, today, Py_GT)) return pick(contracts);
  py::object price_future = get_price_future_g();
  py::list flag_fields;
  flag_fields.append(ORBISK_NAME("trade_date"));
  flag_fields.append(ORBISK_NAME("main_contract"));
  py::object flags = price_future(contracts, day, day, "1d", flag_fields);
  py::list ranking;
  py::str main_key("main_contract");
  for (auto item : py::reinterpret_borrow<py::dict>(flags)) {
    if (py::len(item.second) == 0) continue;
    py::object first = get(item.second[main_key], ORBISK_NAME("iloc"))[py::int_(0)];
    if (compare(first, py::int_(0), Py_GT)) {
      // The flagged contract moves from contracts to the ranking, so the volume query below leaves
      // it out and it cannot appear twice. Contracts without a row for the day are passed over,
      // and the search stops at the first flag above zero.
      ranking.append(item.first);
      get(contracts, ORBISK_NAME("remove"))(item.first);
      break;
    }
  }
  py::object days = call(g_get_trade_days(), "end_date"_kw = volume_end, "count"_kw = 5);
  py::list volume_fields;
  volume_fields.append(ORBISK_NAME("trade_date"));
  volume_fields.append(ORBISK_NAME("volume"));
  py::object volumes = price_future(contracts, days[py::int_(0)], days[py::int_(-1)], "1d", volume_fields);
  std::vector<std::pair<double, py::object>> totals;
  py::str volume_key("volume");
  for (auto item : py::reinterpret_borrow<py::dict>(volumes)) {
    double total = 0.0;
    if (py::len(item.second) != 0) {
      py::array_t<double> v = float_column(item.second, volume_key);
      for (py::ssize_t i = 0; i < v.size(); ++i) total += v.data()[i];  // a missing volume makes it NaN
    }
    totals.emplace_back(total, borrow(item.first));
  }
  // NaN has to be handled apart, because comparing it with > would break the ordering the sort
  // relies on. Totals of 300, NaN, 500 and 300 come out as 500, 300, 300, NaN, and the two equal
  // ones keep the order of the volume answer.
  std::stable_sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.first)) return false;
    if (std::isnan(b.first)) return true;
    return a.first > b.first;
  });
  for (auto& t : totals) ranking.append(t.second);
  return pick(ranking);
}

// ---------------------------------------------------------------------------
// Securities, dividends, option codes and ticks.

py::object get_all_securities(py::object ty, py::object date) {
  if (date.is_none()) date = default_day();
  py::object day = get(timestamp(date), ORBISK_NAME("normalize"))();
  py::object everything = get(source(), ORBISK_NAME("get_all_instruments"))();
  py::list kept;
  const bool by_kind = truthy(ty);
  for (py::handle ins : everything) {
    // An empty or missing kind keeps each instrument, since by_kind is then false.
    if (!by_kind || equals(get(ins, ORBISK_NAME("type")), ty)) kept.append(ins);
  }
  py::list rows;
  for (py::handle ins : kept) rows.append(get(ins, ORBISK_NAME("show_valid_fields"))());
  py::object frame;
  if (py::len(rows) == 0) {
    // No record of the kind: the same empty frame as a kind with nothing listed.
    py::object sample;
    // One instrument's fields are enough to learn the column names. With no instruments at all, a
    // blank Instrument supplies them further down.
    for (py::handle ins : everything) {
      sample = get(ins, ORBISK_NAME("show_valid_fields"))();
      break;
    }
    if (!sample) sample = get(instrument_model()(), ORBISK_NAME("show_valid_fields"))();
    frame = call_method(g_pd(), ORBISK_NAME("DataFrame"), "columns"_kw = py::list(sample));
  } else {
    frame = get(g_pd(), ORBISK_NAME("DataFrame"))(rows);
  }
  frame = get(frame, ORBISK_NAME("set_index"))(ORBISK_NAME("symbol"));
  py::object to_dt = get(g_pd(), ORBISK_NAME("to_datetime"));
  py::object starts = to_dt(frame[ORBISK_NAME("start_date")]);
  py::object ends = to_dt(frame[ORBISK_NAME("end_date")]);
  // Both ends are inclusive, so an instrument counts on its first and its last day. A missing date
  // becomes NaT, compares false and drops the row.
  py::object mask = compare_object(starts, day, Py_LE) & compare_object(ends, day, Py_GE);
  // As a bare array the mask applies row by row, without being aligned on the symbol labels.
  return get(frame, ORBISK_NAME("loc"))[get(mask, ORBISK_NAME("to_numpy"))()];
}

// The order is the layout of a stored record: get_dividend_information reads its nine numbers by
// position, so moving a name here would put it on another column's values. Index 0 becomes the
// frame's index and index 3 gets the transfer formula.
const char* const kDividendColumns[] = {"ex_date", "amount", "dividend_ratio", "split_ratio", "allotment_price",
                                        "allotment_num", "consideration_cash", "consideration_num",
                                        "share_split_num"};

py::object get_dividend_information(py::object symbol, py::object start_date, py::object end_date,
                                    py::object fields) {
  if (is_text(symbol)) {
    py::list one;
    one.append(symbol);
    symbol = one;
  }
  if (fields.is_none()) {
    py::list d;
    d.append("cash_dividends");
    d.append("give_stock");
    d.append("transfer_stock");
    fields = d;
  }
  py::object start = get(timestamp(start_date), ORBISK_NAME("value"));
  py::object end = get(timestamp(end_date), ORBISK_NAME("value"));
  py::object store = get(data_proxy_g(), ORBISK_NAME("_dividends"));
  py::object frame_type = get(g_pd(), ORBISK_NAME("DataFrame"));
  // Every instrument's records gathered first, then one frame built over them all.
  std::vector<double> values;
  py::list ids;
  for (py::handle id : symbol) {
    py::object records = get(store, ORBISK_NAME("get_pre_with_symbol"))(id, start, end);
    if (records.is_none()) continue;
    py::array_t<double, py::array::c_style | py::array::forcecast> rows(
        call_method(g_np(), ORBISK_NAME("asarray"), records, "dtype"_kw = "float64"));
    if (rows.size() == 0) continue;
    // The records are flattened into one vector and later read in strides of nine, so a row of
    // another width would shift each one after it.
    if (rows.ndim() != 2 || rows.shape(1) != 9) {
      raise_format(PyExc_ValueError, "dividend records of %R do not hold nine values each", id.ptr());
    }
    values.insert(values.end(), rows.data(), rows.data() + rows.size());
    // The id is repeated once per record, which keeps ids as long as the value columns.
    for (py::ssize_t i = 0; i < rows.shape(0); ++i) ids.append(id);
  }
  if (!values.empty()) {
    const py::ssize_t count = static_cast<py::ssize_t>(values.size() / 9);
    auto column = [&](std::size_t j, bool transfer) {
      py::array_t<double> out(count);
      double* o = out.mutable_data();
      for (py::ssize_t i = 0; i < count; ++i) {
        const double v = values[static_cast<std::size_t>(i) * 9 + j];
        // Turns a ratio of old to new shares into shares added per share held: 0.5 gives 1, 0.8
        // gives 0.25 and 1 gives 0. A ratio of zero divides to infinity and raises nothing.
        o[i] = transfer ? (1 - v) / v : v;
      }
      return out;
    };
    py::dict data;
    data["symbol"] = ids;
    for (std::size_t j = 1; j < 9; ++j) {
      const char* name = kDividendColumns[j];
      if (std::strcmp(name, "amount") == 0) name = "cash_dividends";
      if (std::strcmp(name, "dividend_ratio") == 0) name = "give_stock";
      if (std::strcmp(name, "split_ratio") == 0) name = "transfer_stock";
      data[name] = column(j, j == 3);
    }
    // The dates passed through float64 with the other values, and to_datetime reads plain numbers
    // as nanoseconds. Midnights survive exactly: a day is a multiple of 65536 ns, while doubles of
    // this size are 256 apart.
    py::object ex_dates = call(get(g_pd(), ORBISK_NAME("to_datetime")), column(0, false));
    py::object index = call_method(g_pd(), ORBISK_NAME("DatetimeIndex"), ex_dates, "name"_kw = "ex_date");
    py::object frame = call(frame_type, data, "index"_kw = index);
    py::list keep;
    keep.append("symbol");
    for (py::handle f : fields) keep.append(f);
    return frame[keep];
  }
  py::list frames;
  py::list pair;
  pair.append("ex_date");
  pair.append("symbol");
  // Known symbols without records still answer with the usual columns and an empty index named
  // ex_date, so callers can select fields as they would from a filled frame.
  if (py::len(symbol)) {
    // No records: the frame of an instrument without any, with its column types.
    py::list cols;
    cols.append("symbol");
    for (const char* c : kDividendColumns) cols.append(c);
    py::dict renames;
    renames["amount"] = "cash_dividends";
    renames["dividend_ratio"] = "give_stock";
    renames["split_ratio"] = "transfer_stock";
    py::object frame = call_method(call(frame_type, "columns"_kw = cols), ORBISK_NAME("rename"), "columns"_kw = renames);
    frames.append(get(frame, ORBISK_NAME("set_index"))(pair));
  }
  if (py::len(frames)) {
    py::object data = get(g_pd(), ORBISK_NAME("concat"))(frames);
    py::object index = get(data, ORBISK_NAME("index"));
    // The symbol went into the index with the date and is copied back as a column before the index
    // is replaced by its date level. index was read beforehand and still holds both levels.
    set_column(data, py::str("symbol"), get(index, ORBISK_NAME("get_level_values"))(1));
    py::list keep;
    keep.append("symbol");
    for (py::handle f : fields) keep.append(f);
    data = data[keep];
    py::object ex = get(index, ORBISK_NAME("get_level_values"))(0);
    ex.attr("name") = "ex_date";
    data.attr("index") = ex;
    return data;
  }
  // With no symbols given the columns come straight from fields, so an unknown name does not raise
  // KeyError as it does in the two branches above.
  py::list cols;
  cols.append("ex_date");
  cols.append("symbol");
  for (py::handle f : fields) cols.append(f);
  return call_method(call(frame_type, "columns"_kw = cols), ORBISK_NAME("set_index"), ORBISK_NAME("ex_date"));
}

py::object get_option_code(py::object date) {
  py::object env = get(g_environment(), ORBISK_NAME("_env"));
  py::object dt;
  if (!date.is_none())
    dt = timestamp(date);
  else
    dt = env.is_none() ? now() : timestamp(get(env, ORBISK_NAME("trading_dt")));
  py::object ds = source();
  py::object pre_trade_day = get(ds, ORBISK_NAME("get_pre_trade_date"))(dt);
  py::object table = get(ds, ORBISK_NAME("instruments_df"));
  py::object is_option = call_method(item(table, ORBISK_NAME("type")), ORBISK_NAME("__eq__"), ORBISK_NAME("option"));
  py::object options = item(get(table, ORBISK_NAME("loc")), py::make_tuple(is_option, ORBISK_NAME("symbol")));
  py::object symbols = call_method(options, ORBISK_NAME("tolist"));
  // Captures the digits that stand between two letters with more digits after them: a name such as
  // 50ETF3M2300 gives "3".
  py::object pattern = get(g_re(), ORBISK_NAME("compile"))("^\\d+[a-z,A-Z]+[\\d]*[a-z,A-Z]([\\d]+)[a-z,A-Z]\\d+");
  py::object instrument_dict = get(ds, ORBISK_NAME("instrument_dict"));
  py::object get_bar = get(ds, ORBISK_NAME("get_bar"));
  py::list sym_col, month_col;
  py::str date_key("date"), volume_key(ORBISK_NAME("volume"));
  for (py::handle s : symbols) {
    py::object ins = instrument_dict[s];
    py::object bar = get_bar(ins, pre_trade_day, "1d");
    py::object bar_date = bar.is_none() ? py::none() : get(bar, ORBISK_NAME("get"))(date_key, py::none());
    // An option with no bar, or whose latest bar is older than the previous trading day, is left
    // out. The comparison is between nanosecond counts.
    if (!equals(bar_date, get(pre_trade_day, ORBISK_NAME("value")))) continue;
    py::object volume = get(bar, ORBISK_NAME("get"))(volume_key, py::none());
    if (volume.is_none() || !truthy(volume)) continue;
    py::object m = get(pattern, ORBISK_NAME("match"))(get(ins, ORBISK_NAME("name")));
    sym_col.append(s);
    // A traded option whose name does not fit the pattern stays in the list, with None for its
    // month.
    month_col.append(m.is_none() ? py::none() : get(m, ORBISK_NAME("group"))(1));
  }
  py::dict cols;
  cols["symbol"] = sym_col;
  cols["month"] = call_method(g_pd(), ORBISK_NAME("Series"), month_col, "dtype"_kw = "O");  // None stays None
  return call_method(g_pd(), ORBISK_NAME("DataFrame"), cols, "columns"_kw = py::make_tuple("symbol", "month"));
}

py::object get_tick(py::object securities, py::object start_date, py::object end_date, py::object fields) {
  // The bounds are converted together or not at all; if either is missing, both reach get_ticks as
  // they were given.
  if (truthy(start_date) && truthy(end_date)) {
    start_date = timestamp(start_date);
    end_date = timestamp(end_date);
  }
  if (is_text(securities)) {
    py::list one;
    one.append(securities);
    securities = one;
  }
  if (!truthy(securities)) return py::none();
  py::object proxy = data_proxy_g();
  py::dict frames;
  for (py::handle id : securities) {
    py::object frame = get(proxy, ORBISK_NAME("get_ticks"))(id, start_date, end_date, fields);
    frames[id] = get(frame, ORBISK_NAME("set_index"))(ORBISK_NAME("trade_date"));
  }
  py::object names = py::make_tuple("id_stock", "trade_date");
  // The dict's keys become the outer index level, and reset_index then turns both levels into
  // leading columns. Two securities with three ticks each give six rows with id_stock and
  // trade_date in front.
  py::object joined = call_method(g_pd(), ORBISK_NAME("concat"), frames, "names"_kw = names);
  return get(joined, ORBISK_NAME("reset_index"))();
}

}  // namespace
}  // namespace orbisk

// Order matters in this setup: a function is defined, then wrapped by its validators under the
// same name, and the window makers are kept once they are in the module.
ORBISK_MODULE(lab_api, m) {
  using namespace orbisk;
  using py::arg;
  // Built once at import and found through the module attribute by the functions above, so
  // replacing the attribute changes the source for all of them.
  m.attr("data_proxy") = g_data_proxy_class()(g_rapid_source()());
  m.attr("_COLUMN_LABELS") = py::dict();

  // Each function shows its parameters (inspect.signature), so the validators
  // that wrap some of them see the parameters too.
  py::object accepts = g_accepts();
  py::object date_validator = g_date_validator();
  py::object str_t = borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::object list_t = borrow(reinterpret_cast<PyObject*>(&PyList_Type));
  py::object int_t = borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
  py::object text_or_list = py::make_tuple(str_t, list_t);
  // The function `name` of the module, wrapped by the validators of its leading arguments.
  auto validate = [&](py::module_& module, const char* name, py::tuple validators) {
    // Reads the function just defined, wraps it and stores it back, so it has to follow its
    // define. Calls that go through the module's name, such as get_futures_dominate asking for
    // futures prices, meet the validators as well. Arguments beyond the listed ones are not
    // checked.
    module.attr(name) = accepts(*validators)(module.attr(name));
  };
  auto dv = [&] { return date_validator(); };

  define(m, "calendar_date_of_row", &calendar_date_of_row, arg("row"));

  define(m, "get_price_future", &get_price_future, arg("symbol_list"),
         arg("start_date"), arg("end_date"), arg("fre_step"), arg("fields") = py::none(),
         arg("skip_paused") = false, arg("fq") = py::none(), arg("bar_count") = 0,
         arg("is_panel") = 0,
         "获取期货合约的日线或分钟线行情。\n"
         ":param symbol_list: 合约代码，或合约代码列表\n"
         ":param start_date: 开始日期\n"
         ":param end_date: 结束日期\n"
         ":param fre_step: 周期，如'1d'、'5m'\n"
         ":return: 单个合约返回DataFrame，列表返回dict或Panel");
  validate(m, "get_price_future", py::make_tuple(text_or_list, dv(), dv(), str_t));
  define(m, "get_price_stock", &get_price_stock, arg("inst_id_list"),
         arg("start_date"), arg("end_date"), arg("fre_step") = "1d", arg("fields") = py::none(),
         arg("bar_count") = 0, arg("fq") = "pre");
  define(m, "get_candle_stick_future", &get_candle_stick_future, arg("securities"), arg("end_date") = "20180101",
         arg("fre_step") = "1d", arg("fields") = py::none(), arg("skip_paused") = false, arg("fq") = "pre",
         arg("bar_count") = 0, arg("is_panel") = false);
  define(m, "operate_index", &operate_index, arg("result_frame"), arg("end_dt"), arg("oneminute") = false);
  define(m, "minute_step_process", &minute_step_process, arg("securities"),
         arg("fre_step"), arg("fields"), arg("skip_paused"), arg("fq"), arg("end_date"),
         arg("step"), arg("bar_count"), arg("frequency"), arg("is_panel"));
  define(m, "get_trade_minutes", &get_trade_minutes, arg("symbol"), arg("start_date"), arg("end_date"),
         arg("count"));
  define(m, "day_step_process", &day_step_process, arg("frequency"),
         arg("date_list"), arg("securities"), arg("fields"), arg("skip_paused"), arg("fq"),
         arg("bar_count"), arg("is_panel"));
  define(m, "generate_pd_data", &generate_pd_data, arg("orgin_data"), arg("show_fields"));
  define(m, "get_wek_interval", &get_wek_interval, arg("dtstr"), arg("n"));
  define(m, "get_mon_interval", &get_mon_interval, arg("dtstr"), arg("n"));
  define(m, "get_yea_interval", &get_yea_interval, arg("dtstr"), arg("n"));
  // These four must be kept as the module finally holds them. Wrapping one in a validator after
  // this point would make the identity test in get_candle_stick_future fail and send calendar
  // candles down the slower text path.
  own_weeks.keep(m.attr("get_wek_interval"));
  own_months.keep(m.attr("get_mon_interval"));
  own_years.keep(m.attr("get_yea_interval"));
  own_day_step_process.keep(m.attr("day_step_process"));
  define(m, "get_future_code", &get_future_code, arg("underlying_symbol"), arg("date") = py::none(),
         "获取某一期货品种在策略当前日期的可交易合约order_book_id列表。按照到期月份，下标从小到大排列，"
         "返回列表中第一个合约对应的就是该品种的近月合约。\n\n"
         ":param underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
         ":param date: 日期，例如20160101\n"
         ":return: list 合约代码列表");
  validate(m, "get_future_code", py::make_tuple(str_t, dv()));
  define(m, "get_futures_info", &get_futures_info, arg("symbol"), arg("date") = py::none(), "获取合约种类的信息");
  validate(m, "get_futures_info", py::make_tuple(str_t, dv()));
  define(m, "get_futures_dominate", &get_futures_dominate, arg("symbol"), arg("date") = py::none(), arg("seq") = 0,
         "获取期货主力合约、次主力合约等等\n"
         ":param symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
         ":param date: ‘20200308’\n"
         ":param seq: 默认为0表示主力合约，为1表示次主力合约，依次按序列推，超出序列返回None\n"
         ":return: str 期货代码");
  validate(m, "get_futures_dominate", py::make_tuple(str_t, dv(), int_t));
  define(m, "get_all_securities", &get_all_securities, arg("ty") = py::none(), arg("date") = py::none());
  validate(m, "get_all_securities", py::make_tuple(str_t, dv()));
  define(m, "get_dividend_information", &get_dividend_information, arg("symbol"), arg("start_date"), arg("end_date"),
         arg("fields") = py::none());
  validate(m, "get_dividend_information", py::make_tuple(text_or_list, dv(), dv(), list_t));
  define(m, "get_option_code", &get_option_code, arg("date") = py::none(), "获取可交易的50ETF期权代码");
  define(m, "get_tick", &get_tick, arg("securities"), arg("start_date"), arg("end_date"), arg("fields"));
  validate(m, "get_tick", py::make_tuple(text_or_list, dv(), dv(), list_t));

  // Limits what a star import brings in. The others, such as get_price_stock and the window
  // makers, remain reachable by name.
  py::list all;
  for (const char* name : {"get_price_future", "get_candle_stick_future", "get_futures_dominate", "get_futures_info",
                           "get_future_code", "get_all_securities", "get_dividend_information", "get_option_code",
                           "get_tick"})
    all.append(name);
  m.attr("__all__") = all;
}
