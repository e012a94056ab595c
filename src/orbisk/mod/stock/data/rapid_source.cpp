// The one data source of a process: the store table over the column stores,
// routing by instrument kind, the trading calendar, instrument lookups, bars and
// history windows, daily prices and flags, trading minutes, ticks and the extra
// tables.  Calendar stepping, the close walk-back and the trading-minute window
// run as typed searches over int64 / float64 arrays.
#include "native/civil_time.h"
#include "pybridge/classes.h"
#include "pybridge/columns.h"
#include "pybridge/frames.h"
#include "pybridge/frequency.h"
#include "pybridge/functions.h"
#include "pybridge/module.h"

#include <datetime.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace orbisk {
namespace {

// The module name under which column_labels_g finds the label table; the module's init stores that
// table as _COLUMN_LABELS, so the two names must agree.
constexpr const char* kModule = "orbisk.mod.stock.data.rapid_source";
constexpr std::int64_t kMinuteNs = 60LL * 1000000000LL;
constexpr std::int64_t kHourNs = 60 * kMinuteNs;
constexpr std::int64_t kDayNs = 24 * kHourNs;
// The smallest int64 is the integer numpy and pandas keep for NaT. It is a mark and not a time, so
// it has to be tested for before any day arithmetic.
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
// Days since the epoch of the first and last midnight that int64 nanoseconds hold
// (1677-09-22, 2262-04-11): every calendar member lies between them, and a day
// beyond them steps to the calendar's end like any day outside the calendar.
constexpr std::int64_t kFirstDay = -106751;
// 106751 days are 9223286400000000000 nanoseconds, just under the int64 maximum of
// 9223372036854775807; one more day would pass it.
constexpr std::int64_t kLastDay = 106751;

// Components under this module's own names, read from its namespace at each use
// (as a Python module reads its globals), so a replaced name takes effect.
const Export g_os("os", "os");
const Export g_re("re", "re");
const Export g_datetime("datetime", "datetime");
const Export g_np("np", "numpy");
const Export g_pd("pd", "pandas");
const Export g_setting("setting", "orbisk.mod.talvo.setting");
const Export g_base_data_source("BaseDataSource", "pellix.data.base_data_source:BaseDataSource");
const Export g_instrument_store("InstrumentStore", "orbisk.mod.talvo.data.instrument_store:InstrumentStore");
const Export g_trading_dates_store("TradingDatesStore", "orbisk.mod.talvo.data.trading_dates_store:TradingDatesStore");
const Export g_lazy_property("lazy_property", "orbisk.mod.talvo.utils.deco_utils:lazy_property");
const Export g_ttllazyval("ttllazyval", "orbisk.mod.talvo.utils.deco_utils:ttllazyval");
const Export g_activedictval("activedictval", "orbisk.mod.talvo.utils.deco_utils:activedictval");
const Export g_ensure_divider_fdx("ensure_divider_fdx", "orbisk.mod.talvo.data._calendar_adapter:ensure_divider_fdx");
const Export g_history_loader("HistoryLoader", "orbisk.mod.stock.data.history_loader:HistoryLoader");
const Export g_dividend_store("DividendStore", "orbisk.mod.stock.data.dividend_store:DividendStore");
const Export g_instrument("Instrument", "orbisk.mod.stock.model:Instrument");
const Export g_instrument_type("INSTRUMENT_TYPE", "orbisk.mod.stock.model:INSTRUMENT_TYPE");
const Export g_future_kinds("INST_TYPE_IN_FUTURE_ACCOUNT", "orbisk.mod.stock.model:INST_TYPE_IN_FUTURE_ACCOUNT");
const Export g_option_kinds("INST_TYPE_IN_OPTION_ACCOUNT", "orbisk.mod.stock.model:INST_TYPE_IN_OPTION_ACCOUNT");
// The first string is the name looked up in this module, the second the place the object comes
// from. They may differ, as here, where StockBarColumnStore is known locally as EquityBarStore.
const Export g_equity_bar_store("EquityBarStore", "orbisk.mod.stock.data.equity_bar_store:StockBarColumnStore");
const Export g_tick_store("StockTickBcolzStore", "orbisk.mod.stock.data.equity_bar_store:StockTickBcolzStore");
const Export g_extra_store("ExtraBcolzStore", "orbisk.mod.talvo.data.extra_bcolz_store:ExtraBcolzStore");
// The module's own table of column labels.
const ModuleGlobal column_labels_g(kModule, "_COLUMN_LABELS");
// The bar store's own row rule and clock, and the dataset accessor's search and
// row read, as those modules hold them now.
const ModuleGlobal store_divider_g("orbisk.mod.talvo.data.bar_column_store", "get_divider_fdx");
// The clock by which close_walk decides what "today" is. Reading it from the store's module keeps
// both on the same day, also when that clock is replaced.
const ModuleGlobal store_now_g("orbisk.mod.stock.data.equity_bar_store", "_now");
const ModuleGlobal tl_searchsorted_g("orbisk.mod.talvo.utils.tlbcolz", "searchsorted");
const ModuleGlobal tl_read_rows_g("orbisk.mod.talvo.utils.tlbcolz", "read_rows");
// Compared by identity with the divider the bar store holds now. While they are the same object,
// close_walk may use its own search; once they differ, it has to call the store's divider.
const Imported plain_divider("orbisk.mod.talvo.data._calendar_bisect", "get_divider_fdx");
const Imported timestamp_type("pandas", "Timestamp");
const Imported not_a_time("pandas", "NaT");


// ---------------------------------------------------------------------------

std::int64_t floor_day(std::int64_t ns) { return ns - (((ns % kDayNs) + kDayNs) % kDayNs); }

// The type check comes first because the tzinfo macro reads the object's C fields directly and is
// valid only for date-time objects. Time stamps pass it as well, being a subclass of datetime.
bool is_naive_datetime(py::handle v) {
  if (!PyDateTime_Check(v.ptr())) return false;
  return PyDateTime_DATE_GET_TZINFO(v.ptr()) == Py_None;
}

// An exact type test: a subclass of Timestamp fails it, and so does NaT, whose type is a different
// one. Both then take the slower paths that go through Python methods.
bool is_timestamp(py::handle v) { return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(timestamp_type().ptr()); }

// A time stamp comes back as the same object. Other values go through the Timestamp constructor,
// which reads an integer as nanoseconds since the epoch and turns None into NaT.
py::object to_timestamp(py::handle v) {
  if (is_timestamp(v)) return borrow(v);
  return get(g_pd(), ORBISK_NAME("Timestamp"))(v);
}

// A date-time whose fields are its calendar date: a datetime or a pandas time
// stamp other than NaT (subclasses and NaT answer through their own date()).
bool plain_datetime(py::handle v) {
  // The exact check keeps out datetime subclasses, which may override date(), so that calendar_day
  // asks them instead of reading their fields.
  if (PyDateTime_CheckExact(v.ptr())) return true;
  return is_timestamp(v);
}

// Nanoseconds of pd.Timestamp(v); NaT gives its integer.
std::int64_t ns_of(py::handle v) {
  // A naive value counts its wall-clock fields as if they were UTC, which is the scale of the
  // calendar midnights; an aware one gives its true UTC nanoseconds.
  py::object ts = to_timestamp(v);
  return get(ts, ORBISK_NAME("value")).cast<std::int64_t>();
}

// Days since the epoch of the calendar date of `trading_dt`, read through its
// date accessor: a date-time (or pandas time stamp); anything else must offer
// .date().
std::int64_t calendar_day(py::handle trading_dt) {
  // Holds the result of date() for the rest of the function. The raw pointer d may point into it,
  // so this object must outlive the last field read.
  py::object date;
  PyObject* d = trading_dt.ptr();
  if (!plain_datetime(trading_dt)) {
    date = get(trading_dt, ORBISK_NAME("date"))();
    d = date.ptr();
    // The year, month and day macros do no checking of their own, so a date() that returns some
    // other object has to be stopped here.
    if (!PyDate_Check(d)) throw py::type_error("date() did not give a date");
  }
  // NaT is a date-time by type but holds no date.
  if (d == not_a_time().ptr()) throw py::value_error("NaT has no calendar date");
  // Only the calendar date counts and the time of day is dropped: 2024-01-02 09:30 and 2024-01-02
  // 00:00 both give 19724. An aware value gives its local date, not its UTC date.
  return days_from_civil(PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d));
}

// Normalisers: "d" midnight of the value's date, "m" the value itself.
py::object normal_minute(py::object value) {
  // None becomes NaT's integer, so a missing date, such as history_bars' default adjust_orig,
  // reaches the loader as an integer and not as None.
  if (value.is_none()) return py::int_(kNaT);
  return py::int_(ns_of(value));
}

py::object normal_day(py::object value) {
  if (value.is_none()) return py::int_(kNaT);
  // The short path for a naive time stamp, whose value can be floored with integer arithmetic
  // alone. An aware one must not take it, because its value is in UTC and flooring would find UTC
  // midnight.
  if (is_timestamp(value) && get(value, ORBISK_NAME("value")).cast<std::int64_t>() != kNaT &&
      is_naive_datetime(value)) {
    // For 2024-01-02 14:30 this gives 1704153600000000000, the midnight of that day. floor_day
    // corrects the negative remainder C++ gives before 1970, so one nanosecond before the epoch
    // floors to 1969-12-31 and not to 1970-01-01.
    return py::int_(floor_day(get(value, ORBISK_NAME("value")).cast<std::int64_t>()));
  }
  // Whatever else arrives, such as strings, plain dates, datetimes and aware time stamps, is
  // parsed by pandas and cut to midnight in its own time zone.
  py::object ts = get(g_pd(), ORBISK_NAME("Timestamp"))(value);
  return get(call_method(ts, ORBISK_NAME("normalize")), ORBISK_NAME("value"));
}

// ---------------------------------------------------------------------------
// The trading calendar as midnight nanoseconds, derived from the store's
// calendar object and kept on the instance while the store returns that object.

struct Days {
  std::vector<std::int64_t> midnights;  // members at midnight, ascending
  std::int64_t first = 0, last = 0;     // calendar[0], calendar[-1]
  // Counts every calendar member, including those left out of midnights, so it may be larger than
  // midnights.size().
  std::size_t size = 0;
};

// Runs when the last reference to the capsule goes. The name must be the one the capsule was made
// with, or PyCapsule_GetPointer returns null and the Days would not be freed.
void free_days(PyObject* capsule) {
  delete static_cast<Days*>(PyCapsule_GetPointer(capsule, "orbisk.rapid_source.days"));
}

// The two raw pointers are borrowed from the tuple in cache, so they may be used only while this
// view, or another holder of that tuple, is alive.
struct CalendarView {
  py::object cache;  // (calendar, capsule of Days, list of stamps): keeps the two below alive
  // Owned by the capsule in cache; never delete it through this pointer.
  Days* days;
  PyObject* stamps;  // list: one time stamp or None per midnight
};

// The values are cast to nanoseconds first, as they may come in another unit such as days, and
// only then viewed as int64. The returned vector is a copy, independent of the numpy memory.
std::vector<std::int64_t> nanos_of_calendar(py::handle calendar) {
  py::object values = get(g_np(), ORBISK_NAME("asarray"))(get(calendar, ORBISK_NAME("values")));
  py::object times = call_method(values, ORBISK_NAME("astype"), ORBISK_NAME("datetime64[ns]"));
  py::object ns = call_method(times, ORBISK_NAME("view"), ORBISK_NAME("int64"));
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> arr(ns);
  return std::vector<std::int64_t>(arr.data(), arr.data() + arr.size());
}

// Derives the sorted midnights once and reuses them while the same calendar object comes back. The
// test is identity, so a calendar edited in place keeps its old days and only a new object causes
// a rebuild. The cached tuple holds a reference to the calendar, so its address cannot pass to
// another object meanwhile.
CalendarView calendar_view(py::handle self, py::handle calendar) {
  py::object held = get_optional(self, ORBISK_NAME("_trading_calendar_days"));
  if (held) {
    PyObject* cached = held.ptr();
    // Anything else under the name (a foreign value) is rebuilt over.
    if (PyTuple_CheckExact(cached) && PyTuple_GET_SIZE(cached) == 3 &&
        PyTuple_GET_ITEM(cached, 0) == calendar.ptr() &&
        PyCapsule_IsValid(PyTuple_GET_ITEM(cached, 1), "orbisk.rapid_source.days") &&
        PyList_CheckExact(PyTuple_GET_ITEM(cached, 2))) {
      auto* days = static_cast<Days*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(cached, 1), "orbisk.rapid_source.days"));
      if (!days) throw py::error_already_set();
      // The list can be changed from Python. If it no longer has one slot per midnight, its
      // indexes cannot be relied on and the whole cache is built again.
      if (PyList_GET_SIZE(PyTuple_GET_ITEM(cached, 2)) == static_cast<Py_ssize_t>(days->midnights.size())) {
        return {held, days, PyTuple_GET_ITEM(cached, 2)};
      }
    }
  }
  auto owned = std::make_unique<Days>();
  std::vector<std::int64_t> all = nanos_of_calendar(calendar);
  owned->size = all.size();
  if (!all.empty()) {
    // Taken by position before any sorting, so these are the calendar's own first and last entries
    // and not necessarily the smallest and largest. pre_index and after_index use them as the
    // limits of their steps.
    owned->first = all.front();
    owned->last = all.back();
  }
  for (std::int64_t v : all) {
    // The NaT test has to come first, because flooring the smallest int64 would overflow. Members
    // with a time of day are dropped: stepping goes from midnight to midnight and would not meet
    // them.
    if (v != kNaT && floor_day(v) == v) owned->midnights.push_back(v);
  }
  // The binary searches need ascending order, and with duplicates gone each index names exactly
  // one day, which the stamps list relies on.
  std::sort(owned->midnights.begin(), owned->midnights.end());
  owned->midnights.erase(std::unique(owned->midnights.begin(), owned->midnights.end()), owned->midnights.end());
  Days* days = owned.get();
  // From here the capsule owns the Days; the plain pointer taken above stays valid for as long as
  // the capsule lives.
  py::capsule capsule(owned.release(), "orbisk.rapid_source.days", &free_days);
  py::list stamps(days->midnights.size());
  // A list made with a size has empty slots that Python code must never see, so each is filled at
  // once. PyList_SET_ITEM takes over a reference, hence the new one to None. The stamps themselves
  // are made on demand in stamp_at.
  for (std::size_t i = 0; i < days->midnights.size(); ++i) PyList_SET_ITEM(stamps.ptr(), i, Py_NewRef(Py_None));
  py::tuple cache = py::make_tuple(borrow(calendar), capsule, stamps);
  // Kept on the instance (seen by the collector through its dictionary); a data
  // source without one still answers, from this call's own copy.
  if (PyObject_SetAttr(self.ptr(), ORBISK_NAME("_trading_calendar_days").ptr(), cache.ptr()) != 0) {
    // Only an object that refuses the attribute is tolerated; any other failure is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return {cache, days, stamps.ptr()};
}

// Gives the time stamp of midnight i, making it at the first request and keeping it in the shared
// list, so repeated steps over the same days return the same object.
py::object stamp_at(const CalendarView& view, std::size_t i) {
  // The list is reachable from Python: check its size and what it holds each time.
  Py_ssize_t at = static_cast<Py_ssize_t>(i);
  if (PyList_GET_SIZE(view.stamps) > at) {
    PyObject* s = PyList_GET_ITEM(view.stamps, at);
    if (is_timestamp(s)) return borrow(s);
  }
  py::object ts = get(g_pd(), ORBISK_NAME("Timestamp"))(py::int_(view.days->midnights[i]));
  // The size is checked a second time because the constructor call above ran Python code, which
  // may have shortened the list. PyList_SetItem consumes the extra reference, also when it fails.
  if (PyList_GET_SIZE(view.stamps) > at && PyList_SetItem(view.stamps, at, Py_NewRef(ts.ptr())) != 0) {
    throw py::error_already_set();
  }
  return ts;
}

// Tests size and not midnights: a calendar whose members all carry a time of day is not empty, it
// merely has no day to step to.
void require_not_empty(const CalendarView& view) {
  if (view.days->size == 0) throw py::index_error("the trading calendar is empty");
}

// Index of the latest midnight member strictly before `day`, or -1.  Equal to the
// day-by-day walk down to calendar[0].
std::ptrdiff_t pre_index(const Days& d, std::int64_t day) {
  // No midnight before such a day fits int64, so no member can precede it.
  if (day <= kFirstDay) return -1;
  day = std::min(day, kLastDay + 1);
  std::int64_t candidate = day * kDayNs - kDayNs;
  // The walk this replaces stops at calendar[0], so a day whose predecessor lies before the
  // calendar has no earlier trading date.
  if (candidate < d.first) return -1;
  // upper_bound finds the first member after the candidate, so the one before it is the latest at
  // or before it. With Friday 2024-01-05 and Monday 2024-01-08 as members, Monday gives Sunday as
  // candidate and Friday as answer.
  auto it = std::upper_bound(d.midnights.begin(), d.midnights.end(), candidate);
  if (it == d.midnights.begin()) return -1;
  --it;
  // Can be true only if calendar[0] is not the smallest member; such smaller members are out of
  // bounds for the walk.
  if (*it < d.first) return -1;
  return it - d.midnights.begin();
}

// The mirror of pre_index: the earliest midnight member strictly after the day, or -1. With
// members 2024-01-05 and 2024-01-08, the 5th gives the 6th as candidate and the 8th as answer.
std::ptrdiff_t after_index(const Days& d, std::int64_t day) {
  // From kLastDay on, the next midnight no longer fits int64, so no member can follow.
  if (day >= kLastDay) return -1;
  day = std::max(day, kFirstDay - 1);
  std::int64_t candidate = day * kDayNs + kDayNs;
  if (candidate > d.last) return -1;
  auto it = std::lower_bound(d.midnights.begin(), d.midnights.end(), candidate);
  // The second test matters when calendar[-1] is not the largest member: members beyond it do not
  // count as reachable.
  if (it == d.midnights.end() || *it > d.last) return -1;
  return it - d.midnights.begin();
}

// Asks for the calendar through the instance's attribute, so an override of get_trading_calendar
// is honoured, and refuses an empty one. The calendar is also handed back through the reference
// parameter.
CalendarView current_calendar(py::handle self, py::object& calendar) {
  calendar = get(self, ORBISK_NAME("get_trading_calendar"))();
  CalendarView view = calendar_view(self, calendar);
  require_not_empty(view);
  return view;
}

// The day itself is never the answer, even when it is a trading day, and its time of day plays no
// part. None means that no earlier trading date exists in the calendar.
py::object get_pre_trade_date(py::object self, py::object trading_dt) {
  py::object calendar;
  CalendarView view = current_calendar(self, calendar);
  std::ptrdiff_t i = pre_index(*view.days, calendar_day(trading_dt));
  return i < 0 ? py::object(py::none()) : stamp_at(view, static_cast<std::size_t>(i));
}

py::object get_after_trade_date(py::object self, py::object trading_dt) {
  py::object calendar;
  CalendarView view = current_calendar(self, calendar);
  std::ptrdiff_t i = after_index(*view.days, calendar_day(trading_dt));
  return i < 0 ? py::object(py::none()) : stamp_at(view, static_cast<std::size_t>(i));
}

// Reads the fields directly, so the argument must already be known to be a date or date-time
// object.
py::object date_of(py::handle dt) {
  PyObject* d = dt.ptr();
  return steal(PyDate_FromDate(PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d)));
}

// Assigns a moment to its trading date: an evening time belongs to the next trading day, any other
// time to its own calendar date, which is returned without consulting the calendar.
py::object get_trading_date(py::object self, py::object trading_dt) {
  py::object t = to_timestamp(trading_dt);
  // Must precede the hour and minute reads, since NaT has no meaningful time fields.
  if (get(t, ORBISK_NAME("value")).cast<std::int64_t>() == kNaT) throw py::value_error("NaT has no trading date");
  int hour = PyDateTime_DATE_GET_HOUR(t.ptr());
  int minute = PyDateTime_DATE_GET_MINUTE(t.ptr());
  // The evening starts at 20:01: 20:00:59 still belongs to its own day, while 20:01 on Friday
  // 2024-01-05 gives Monday 2024-01-08 if that is the next trading day.
  if (hour > 20 || (hour == 20 && minute > 0)) {
    py::object next = get_after_trade_date(self, trading_dt);
    // get_after_trade_date answers None at the calendar's end; here that is an error, since the
    // caller expects a date and date_of could not read None.
    if (next.is_none()) throw py::value_error("no trading date after the calendar's last date");
    return date_of(next);
  }
  // The date is taken from the caller's value and not from the converted time stamp, so a type
  // with its own date() keeps its own answer.
  if (plain_datetime(trading_dt)) return date_of(trading_dt);
  return get(trading_dt, ORBISK_NAME("date"))();
}

py::object get_trading_calendar(py::object self) {
  return get(get(self, ORBISK_NAME("_trading_dates")), ORBISK_NAME("get_trading_calendar"))();
}

// Every calendar member as int64 nanoseconds in the calendar's own order. Unlike Days, nothing is
// sorted or dropped, so entries with a time of day stay in.
py::object trading_calendar_nano(py::object self) {
  py::object calendar = get(get(self, ORBISK_NAME("_trading_dates")), ORBISK_NAME("get_trading_calendar"))();
  py::object values = get(g_np(), ORBISK_NAME("asarray"))(get(calendar, ORBISK_NAME("values")));
  py::object times = call_method(values, ORBISK_NAME("astype"), ORBISK_NAME("datetime64[ns]"));
  return call_method(times, ORBISK_NAME("astype"), ORBISK_NAME("int64"));
}

// The answer does not depend on frequency: it runs from 2005-01-01 to 31 December of the current
// year, so the end moves on with the clock.
py::object available_data_range(py::object self, py::object frequency) {
  py::object date = get(g_datetime(), ORBISK_NAME("date"));
  py::object today = get(date, ORBISK_NAME("today"))();
  py::object last = call_method(today, ORBISK_NAME("replace"), "month"_kw = 12, "day"_kw = 31);
  return py::make_tuple(date(2005, 1, 1), last);
}

py::object is_live_quotes(py::object self, py::object end_dt) {
  py::object now = call_method(get(g_pd(), ORBISK_NAME("Timestamp")), ORBISK_NAME("now"));
  py::object end = get(g_pd(), ORBISK_NAME("Timestamp"))(end_dt);
  return py::bool_(compare(now, end, Py_GT));
}

// ---------------------------------------------------------------------------
// Construction.

py::object new_source(py::object cls, py::args args, py::kwargs kwargs) {
  // The first call builds the one instance; later calls return it, and their arguments have no
  // effect.
  if (!has(cls, ORBISK_NAME("_instance"))) {
    // object.__new__ is taken directly, because the class's own __new__ is this very function and
    // would call itself.
    py::object base_new = get(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)), ORBISK_NAME("__new__"));
    py::object bare = call(base_new, cls);
    // What is stored is the return value of _init, so _init, and any override of it, must return
    // the finished object.
    py::object made = get(bare, ORBISK_NAME("_init"))(*args, **kwargs);
    // Another caller may have finished its construction meanwhile: the first one
    // stored stays the one instance, so every caller gets the same object.
    if (!has(cls, ORBISK_NAME("_instance"))) set(cls, ORBISK_NAME("_instance"), made);
  }
  return get(cls, ORBISK_NAME("_instance"));
}

// Python calls __init__ after every RapidSource(...), also when __new__ hands back the existing
// instance. It accepts any arguments and does nothing, so the shared instance is never set up
// twice.
void init_nothing(py::object, py::args, py::kwargs) {}

// Each row holds the routing key, the sort of store and the table name given to it. The key is a
// kind name, an underscore and a date type, exactly as store_key spells it. Only stock has a "_k"
// row, so ticks of other kinds find no store. Stock and fund minutes share the table "minute".
const char* const kStoreTable[][3] = {
    {"stock_d", "bar", "daily"},         {"stock_m", "bar", "minute"},
    {"stock_k", "tick", "tick"},         {"futures_d", "bar", "daily_futures"},
    {"futures_m", "bar", "minute_futures"}, {"fund_d", "bar", "daily_fund"},
    {"fund_m", "bar", "minute"},         {"repo_d", "bar", "daily_repo"},
    {"repo_m", "bar", "minute_repo"},    {"option_d", "bar", "daily_option"},
    {"option_m", "bar", "minute_option"},
};
// Each name is both the key in _extra_reader and the argument of its store, so a new table needs
// only an entry here.
const char* const kExtraTables[] = {"index_stocks", "symbol_industry", "concept_stocks", "industry_stocks",
                                    "index_weight", "mtss",           "money_flow",     "fund_net_value"};

// Filled when the module is initialised and read by init_source, so all lookups share the same two
// normaliser functions.
const Kept normal_d_fn;
const Kept normal_m_fn;

// Sets up every store on the instance. The order matters: _path comes first because the instrument
// getters build their file name from it, the bar stores come before the loaders that wrap them,
// and so does the dividend store the loaders share.
py::object init_source(py::object self, py::object path) {
  py::object os_path = get(g_os(), ORBISK_NAME("path"));
  py::object root = get(os_path, ORBISK_NAME("join"))(get(g_setting(), ORBISK_NAME("INFO_PATH")), path);
  set(self, ORBISK_NAME("_path"), root);
  if (!truthy(call_method(os_path, ORBISK_NAME("isdir"), root))) {
    // exist_ok covers the case where another process creates the directory between the check and
    // this call.
    call_method(g_os(), ORBISK_NAME("makedirs"), root, "exist_ok"_kw = true);
  }
  py::object file = get(os_path, ORBISK_NAME("join"))(get(self, ORBISK_NAME("_path")), "trading_dates.bcolz");
  set(self, ORBISK_NAME("_trading_dates"), g_trading_dates_store()(file, path));
  // Later calls look their store up here by the key that routed() builds from instrument kind and
  // date type.
  py::dict bars;
  for (const auto& row : kStoreTable) {
    py::object view = get(self, ORBISK_NAME("_instruments_dict"));
    py::object cls = std::string(row[1]) == "tick" ? g_tick_store() : g_equity_bar_store();
    bars[row[0]] = cls(row[2], view);
  }
  set(self, ORBISK_NAME("_frequncy_bars"), bars);
  // Only daily and minute times have a normaliser. normaliser() looks up by frequency letter, so
  // another letter fails there with a KeyError.
  py::dict normal;
  normal["d"] = normal_d_fn();
  normal["m"] = normal_m_fn();
  set(self, ORBISK_NAME("_frequncy_dt_normal"), normal);
  set(self, ORBISK_NAME("_dividends"), g_dividend_store()());
  py::dict loaders;
  py::object dividends = get(self, ORBISK_NAME("_dividends"));
  // One loader per bar store under the same key, so routed() works alike on either table. All
  // loaders use the same dividend store.
  for (auto item : bars) loaders[item.first] = g_history_loader()(item.second, dividends);
  set(self, ORBISK_NAME("_frequncy_loader"), loaders);
  py::dict extra;
  for (const char* table : kExtraTables) extra[table] = g_extra_store()(table);
  set(self, ORBISK_NAME("_extra_reader"), extra);
  // new_source stores this return value as the class's single instance.
  return self;
}

// ---------------------------------------------------------------------------
// Instrument lookups.

py::object instruments_getter(py::object self) {
  // Needs _path, which _init sets, and opens the instrument file in that directory, with
  // Instrument passed along as the record class.
  py::object os_path = get(g_os(), ORBISK_NAME("path"));
  py::object root = get(self, ORBISK_NAME("_path"));
  py::object file = call_method(os_path, ORBISK_NAME("join"), root, ORBISK_NAME("instruments.pk"));
  return call(g_instrument_store(), file, ORBISK_NAME("stock"), g_instrument());
}

py::object instrument_dict_getter(py::object self) {
  py::dict out;
  for (py::handle ins : call_method(self, ORBISK_NAME("get_all_instruments"))) {
    // Should two instruments share an order_book_id, the later one replaces the earlier.
    out[get(ins, ORBISK_NAME("order_book_id"))] = ins;
  }
  return out;
}

py::object instruments_dict_getter(py::object self) { return get(self, ORBISK_NAME("instrument_dict")); }

// One row per instrument, built from its attribute dictionary, so the columns are the union of all
// attribute names. Where an instrument lacks an attribute, pandas fills in NaN.
py::object instruments_df_getter(py::object self) {
  py::list rows;
  for (py::handle ins : get(get(self, ORBISK_NAME("_instruments")), ORBISK_NAME("get_all_instruments"))()) {
    rows.append(py::dict(get(ins, ORBISK_NAME("__dict__"))));
  }
  return get(g_pd(), ORBISK_NAME("DataFrame"))(rows);
}

py::object get_de_list_date(py::object self, py::object trading_date) {
  py::object sentinel = call_method(get(g_datetime(), ORBISK_NAME("datetime")), ORBISK_NAME("strptime"),
                                    py::str("2200-01-01 00:00:00"), py::str("%Y-%m-%d %H:%M:%S"));
  // This one date is handed back unchanged. Stepping it like the others would replace it with the
  // last calendar member before it, turning a far-off date into an ordinary trading day.
  if (equals(trading_date, sentinel)) return trading_date;
  return get_pre_trade_date(self, trading_date);
}

// Changes target_dict in place and returns it. Only the keys of target_mapping are touched; their
// values there are the fallbacks. With a fallback of 0, "12" becomes 12 and "n/a" becomes 0.
py::object convert_int(py::object self, py::object target_dict, py::object target_mapping) {
  py::object int_type = borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
  for (py::handle key : target_mapping) {
    // Read outside the try block, so a key missing from target_dict is an error and does not
    // receive the fallback.
    py::object current = target_dict[key];
    try {
      target_dict[key] = int_type(current);
    } catch (py::error_already_set& e) {
      // Only a value that cannot be parsed gets the fallback. None raises TypeError and infinity
      // OverflowError, and both go to the caller.
      if (!e.matches(PyExc_ValueError)) throw;
      target_dict[key] = target_mapping[key];
    }
  }
  return target_dict;
}

// Works in place like convert_int, but each mapping value is a pair of fallback and divisor. With
// (0, 100), "5" becomes 0.05 and "n/a" becomes 0.
py::object convert_percentage(py::object self, py::object target_dict, py::object target_mapping) {
  py::object float_type = borrow(reinterpret_cast<PyObject*>(&PyFloat_Type));
  for (py::handle key : target_mapping) {
    py::object pair = target_mapping[key];
    py::object current = target_dict[key];
    try {
      target_dict[key] = float_type(current) / pair[py::int_(1)];
    } catch (py::error_already_set& e) {
      // Text that is no number gets the fallback, whereas a zero divisor or a None value still
      // raises.
      if (!e.matches(PyExc_ValueError)) throw;
      target_dict[key] = pair[py::int_(0)];
    }
  }
  return target_dict;
}

// Both ends are inclusive: an instrument counts on its listing date and on its de-listing date.
py::object date_instryments(py::object self, py::object date) {
  py::object df = get(self, ORBISK_NAME("instruments_df"));
  py::object listed = compare_object(df[py::str("listed_date")], date, Py_LE);
  py::object still = compare_object(df[py::str("de_listed_date")], date, Py_GE);
  return df[listed & still];
}

// Finds a full identifier from a loose one. The first run of digits, with any letters directly
// before it, is the code: "600000.SH" gives "600000", and the first listed identifier containing
// that text is returned.
py::object normalize_instryment(py::object self, py::object order_book_id, py::object ty) {
  py::object match = get(g_re(), ORBISK_NAME("search"))("[a-z,A-Z]*\\d+", order_book_id);
  py::object code = get(match, ORBISK_NAME("group"))();  // AttributeError on None, as a loose code without digits
  py::object df = get(self, ORBISK_NAME("instruments_df"));
  py::object types = df[py::str("type")];
  // Without a type, futures and indexes are left out, so a bare code shared by a stock and an
  // index cannot resolve to the index. A given type selects exactly that type.
  py::object mask = ty.is_none() ? py::object(compare_object(types, ORBISK_NAME("FUTURE"), Py_NE) &
                                             compare_object(types, ORBISK_NAME("INDX"), Py_NE))
                                 : compare_object(types, ty, Py_EQ);
  py::object ids = call_method(item(item(df, mask), ORBISK_NAME("order_book_id")), ORBISK_NAME("tolist"));
  // Containment is tested, not equality, so if several identifiers contain the code, the order of
  // the instrument frame decides. With no match the input comes back unchanged.
  for (py::handle id : ids) {
    if (contains(id, code)) return borrow(id);
  }
  return order_book_id;
}

// The first instrument with the given variety code supplies the whole record, so the figures are
// those of that one contract. symbol_date has no influence, and an unknown symbol gives None, not
// an error.
py::object get_futures_info(py::object self, py::object symbol, py::object symbol_date) {
  for (py::handle ins : get(self, ORBISK_NAME("get_all_instruments"))()) {
    // Not every instrument need carry this attribute; one without it is compared as None instead
    // of raising.
    py::object c = get_optional(ins, ORBISK_NAME("futures_variety_code"));
    if (!c) c = py::none();
    if (!equals(c, symbol)) continue;
    py::dict out;
    out["symbol"] = c;
    out["name"] = get(ins, ORBISK_NAME("futures_variety_name"));
    out["commission"] = get(ins, ORBISK_NAME("transaction_fee"));
    out["margin_rate"] = get(ins, ORBISK_NAME("margin"));
    out["contract_multiplier"] = get(ins, ORBISK_NAME("contract_multiplier"));
    out["exchange"] = get(ins, ORBISK_NAME("exchange"));
    out["unit"] = get(ins, ORBISK_NAME("min_price_change"));
    return out;
  }
  return py::none();
}

// The instrument has a single margin figure, so the long and short ratios are the same object.
py::object get_margin_info(py::object self, py::object instrument) {
  py::dict out;
  out["margin_type"] = get(instrument, ORBISK_NAME("account_type"));
  py::object margin = get(instrument, ORBISK_NAME("margin"));
  out["long_margin_ratio"] = margin;
  out["short_margin_ratio"] = margin;
  return out;
}

// ---------------------------------------------------------------------------
// Classification and routing.

// `type in [m.value for m in members]`, stopping at the first equal value
// (identity first, then ==, as a list compares).
bool kind_in(py::handle type, py::handle members) {
  for (py::handle m : members) {
    py::object value = get(m, ORBISK_NAME("value"));
    const int r = PyObject_RichCompareBool(value.ptr(), type.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    if (r) return true;
  }
  return false;
}

constexpr Name kFundPrefixes[] = {Name("5"), Name("15"), Name("16"), Name("18")};

// `order_book_id.startswith(prefix)`; a plain str is matched without a call.
bool starts_with(py::handle order_book_id, const Name& prefix) {
  // The last argument, -1, asks for a match at the start of the string, where 1 would match at the
  // end. An object that is not exactly a str answers through its own startswith method.
  if (PyUnicode_CheckExact(order_book_id.ptr())) {
    const Py_ssize_t r = PyUnicode_Tailmatch(order_book_id.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  return truthy(get(order_book_id, ORBISK_NAME("startswith"))(prefix));
}

// The five groups the stores are divided into; kind_name and store_key must cover each of them.
enum class Kind { kFutures, kOption, kFund, kRepo, kStock };

// These words are the first half of the store keys, so changing one here without changing
// kStoreTable would cut that kind off from its stores.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kFutures: return "futures";
    case Kind::kOption: return "option";
    case Kind::kFund: return "fund";
    case Kind::kRepo: return "repo";
    case Kind::kStock: break;
  }
  return "stock";
}

// The instrument's record; an identifier the instrument list does not hold is
// named, with what is expected in its place.
py::object instrument_record(py::handle self, py::handle order_book_id) {
  py::object instruments = get(self, ORBISK_NAME("_instruments_dict"));
  PyObject* record = PyObject_GetItem(instruments.ptr(), order_book_id.ptr());
  if (record) return steal(record);
  // Only a missing key is reworded into the longer message; any other failure of the lookup, such
  // as an unhashable identifier, passes through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  raise_format(PyExc_KeyError,
               "unknown order_book_id %R: the data source's instrument list holds no such instrument "
               "(an identifier of the list is expected, such as '600000.XSHG' or '000001.XSHE')",
               order_book_id.ptr());
}

// The order of the tests decides. Futures and options are recognised by type and must come before
// the prefixes, which look only at the identifier's text. A code like "510050.XSHG" is a fund by
// its "5" whatever its type says, unless that type is a futures or option one. Repo comes next,
// and the rest is stock.
Kind rough_kind(py::handle self, py::handle order_book_id) {
  py::object record = instrument_record(self, order_book_id);
  py::object type = get(record, ORBISK_NAME("type"));
  if (kind_in(type, g_future_kinds())) return Kind::kFutures;
  if (kind_in(type, g_option_kinds())) return Kind::kOption;
  for (const Name& prefix : kFundPrefixes) {
    if (starts_with(order_book_id, prefix)) return Kind::kFund;
  }
  if (equals(type, get(get(g_instrument_type(), ORBISK_NAME("REPO")), ORBISK_NAME("value")))) return Kind::kRepo;
  return Kind::kStock;
}

py::object get_symbol_type_rough(py::object self, py::object order_book_id) {
  return py::str(kind_name(rough_kind(self, order_book_id)));
}

// The store key of a kind and one of the date types 'd', 'm', 'k': made once.
const Name& store_key(Kind k, char type) {
  // Any type other than 'd' or 'm' counts as ticks here, so callers must pass only 'd', 'm' or
  // 'k'. A key such as futures_k can be formed although kStoreTable has no row for it; the lookup
  // then finds nothing.
  switch (k) {
    case Kind::kFutures:
      return type == 'd' ? ORBISK_NAME("futures_d") : type == 'm' ? ORBISK_NAME("futures_m") : ORBISK_NAME("futures_k");
    case Kind::kOption:
      return type == 'd' ? ORBISK_NAME("option_d") : type == 'm' ? ORBISK_NAME("option_m") : ORBISK_NAME("option_k");
    case Kind::kFund:
      return type == 'd' ? ORBISK_NAME("fund_d") : type == 'm' ? ORBISK_NAME("fund_m") : ORBISK_NAME("fund_k");
    case Kind::kRepo:
      return type == 'd' ? ORBISK_NAME("repo_d") : type == 'm' ? ORBISK_NAME("repo_m") : ORBISK_NAME("repo_k");
    case Kind::kStock:
      break;
  }
  return type == 'd' ? ORBISK_NAME("stock_d") : type == 'm' ? ORBISK_NAME("stock_m") : ORBISK_NAME("stock_k");
}

// The entry of `table` under the store key of the instrument and the date type:
// `type` one of 'd', 'm', 'k', or 0 with the date type as the caller gave it in
// `letter`, written into the key as text.
py::object routed(py::handle self, const Name& table, py::handle order_book_id, char type, py::handle letter) {
  // Classifying comes first and raises for an identifier the instrument list does not hold, so
  // None from this function means only that the table has no entry for the key.
  const Kind kind = rough_kind(self, order_book_id);
  // The known types use ready-made keys. For others the key is put together as text: a stock with
  // the letter "w" gives "stock_w", which finds nothing unless such an entry has been added.
  py::object key = type ? borrow(store_key(kind, type))
                        : py::object(py::str(kind_name(kind)) + py::str("_") + py::str(letter));
  py::object entries = get(self, table);
  // A plain dict is searched directly, with an absent key answered by None and a real lookup error
  // still raised. Any other mapping goes through its own get method.
  if (PyDict_CheckExact(entries.ptr())) {
    PyObject* found = PyDict_GetItemWithError(entries.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? borrow(found) : py::object(py::none());
  }
  return get(entries, ORBISK_NAME("get"))(key);
}

// The same for a caller's frequency: its letter read before the instrument is classified.
py::object routed(py::handle self, const Name& table, py::handle order_book_id, const FrequencyArg& frequency) {
  // Reading the frequency first means that an unreadable frequency is reported before an unknown
  // instrument.
  const char type = frequency.date_type();
  py::object letter = type ? py::object() : frequency.letter();
  return routed(self, table, order_book_id, type, letter);
}

// Unlike the bar methods, this returns None where no store exists and leaves the reaction to the
// caller.
py::object convert_to_type_bar_obj(py::object self, py::object order_book_id, py::object date_type) {
  return routed(self, ORBISK_NAME("_frequncy_bars"), order_book_id, date_type_of(date_type), date_type);
}

py::object covert_to_type_loader_obj(py::object self, py::object order_book_id, py::object date_type) {
  return routed(self, ORBISK_NAME("_frequncy_loader"), order_book_id, date_type_of(date_type), date_type);
}

// ---------------------------------------------------------------------------
// Bars and windows.

py::object get_bar(py::object self, py::object instrument, py::object dt, py::object frequency) {
  py::object order_book_id = get(instrument, ORBISK_NAME("order_book_id"));
  py::object store = routed(self, ORBISK_NAME("_frequncy_bars"), order_book_id, FrequencyArg(frequency));
  if (store.is_none()) raise_bare(PyExc_NotImplementedError);
  // The time is passed as nanoseconds without being cut to midnight, also for daily bars, so
  // choosing the row is left to the store.
  return get(store, ORBISK_NAME("get_bar"))(order_book_id, py::int_(ns_of(dt)));
}

py::object get_offset_bars(py::object self, py::object order_book_id, py::object index_dt, py::object frequency,
                           py::object offset) {
  py::object store = routed(self, ORBISK_NAME("_frequncy_bars"), order_book_id, FrequencyArg(frequency));
  if (store.is_none()) raise_bare(PyExc_NotImplementedError);
  py::object bars = get(store, ORBISK_NAME("get_bars"))(order_book_id, index_dt);
  py::object fields = get(store, ORBISK_NAME("fields"));
  py::object index = g_ensure_divider_fdx()(bars, index_dt, offset, offset);
  // A negative index would count from the end of the array and give a recent bar for a time before
  // the first one; it is held at the first row.
  if (compare(index, py::int_(0), Py_LT)) index = py::int_(0);
  py::object row;
  try {
    row = dataset_row(bars, index);
  } catch (py::error_already_set& e) {
    // Only an index past the end is answered with the last row; other read failures go to the
    // caller.
    if (!e.matches(PyExc_IndexError)) throw;
    // Past the last row: the last row; an array without rows has none.
    Py_ssize_t rows = PyObject_Length(bars.ptr());
    if (rows < 0) throw py::error_already_set();
    if (rows == 0) throw py::index_error("the bar array has no rows, so no last row");
    row = bars[py::int_(-1)];
  }
  py::dict bar;
  py::iterator names = py::iter(fields);
  py::iterator values = py::iter(row);
  // Names and values are paired by position and the shorter side ends the loop, so the store's
  // field order must be the column order of its rows.
  for (; names != py::iterator::sentinel() && values != py::iterator::sentinel(); ++names, ++values) {
    bar[*names] = *values;
  }
  return bar;
}

// The columns of a mapping of equal-length one-dimensional float64 arrays as one
// block of shape (columns, rows), each column one contiguous row of it, so the
// frame takes the block as it is; none otherwise.
py::object float_block(py::handle data) {
  // An empty object tells history_window to let pandas build the frame from the mapping. That also
  // happens for an empty mapping, for unequal lengths and for any column that is not
  // one-dimensional float64.
  if (!PyDict_CheckExact(data.ptr()) || PyDict_GET_SIZE(data.ptr()) == 0) return py::object();
  py::ssize_t length = -1;
  std::vector<py::array> columns;
  for (auto item : py::reinterpret_borrow<py::dict>(data)) {
    if (!py::isinstance<py::array>(item.second)) return py::object();
    py::array a = py::reinterpret_borrow<py::array>(item.second);
    if (a.ndim() != 1 || !a.dtype().is(py::dtype::of<double>())) return py::object();
    if (length >= 0 && a.shape(0) != length) return py::object();
    length = a.shape(0);
    columns.push_back(a);
  }
  // Two columns of three rows make a block of shape (2, 3): the first three numbers are column
  // one, the next three column two. Its transpose has the (rows, columns) shape a frame needs
  // without moving any data.
  py::array_t<double> block({static_cast<py::ssize_t>(columns.size()), length});
  double* out = block.mutable_data();
  for (const auto& a : columns) {
    const char* src = static_cast<const char*>(a.data());
    // A source column may be a view into a wider row table, so its values are reached by the byte
    // stride and not by simple indexing.
    const py::ssize_t stride = a.strides(0);
    for (py::ssize_t i = 0; i < length; ++i) out[i] = *reinterpret_cast<const double*>(src + i * stride);
    out += length;
  }
  return block;
}

// The column labels of a field list: one label index per distinct list, kept in the
// module's table, handed out as a view (its own name, the lookup table shared).

py::object field_labels(py::handle data) {
  // The key lists the column names in dictionary order, the order in which float_block copies the
  // columns, so labels and data line up. It relies on float_block having accepted the mapping, as
  // the macro used here needs a real dict.
  py::tuple key(PyDict_GET_SIZE(data.ptr()));
  Py_ssize_t k = 0;
  for (auto item : py::reinterpret_borrow<py::dict>(data)) key[k++] = item.first;
  return orbisk::column_labels(column_labels_g(), key, g_pd());
}

// Routes to the loader of the instrument's kind and frequency, then wraps its answer. The times
// here are passed on as given; unlike history_bars, no normaliser is applied.
py::object history_window(py::object self, py::object symbol, py::object end_dt, py::object bar_count,
                          py::object frequency, py::object fields, py::object skip_paused, py::object fq,
                          py::object start_dt, py::object fq_date, py::object df) {
  const FrequencyArg f(frequency);
  py::object loader = routed(self, ORBISK_NAME("_frequncy_loader"), symbol, f);
  if (loader.is_none()) raise_bare(PyExc_NotImplementedError);
  py::object step = f.step();
  py::object result =
      call_method(loader, ORBISK_NAME("history"), symbol, end_dt, bar_count, step, fields, skip_paused, fq, start_dt,
                  fq_date);
  py::object data = item(result, ORBISK_NAME("data"));
  // With df false the caller gets the loader's mapping of columns, without the time index.
  if (!truthy(df)) return data;
  py::object times = call(get(g_np(), ORBISK_NAME("asarray")), item(result, ORBISK_NAME("index")));
  times = call_method(times, ORBISK_NAME("astype"), ORBISK_NAME("datetime64[ns]"));
  py::object index = call(get(g_pd(), ORBISK_NAME("DatetimeIndex")), times);
  py::object frame_type = get(g_pd(), ORBISK_NAME("DataFrame"));
  py::object block = float_block(data);
  if (block) {
    // copy=False lets the frame use the fresh block as its storage. No other reference to it is
    // kept here, so nothing else can change the frame's data.
    return call(frame_type, get(block, ORBISK_NAME("T")), "index"_kw = index, "columns"_kw = field_labels(data),
                "copy"_kw = false);
  }
  return call(frame_type, data, "index"_kw = index);
}

py::object normaliser(py::handle self, const FrequencyArg& frequency) {
  return item(get(self, ORBISK_NAME("_frequncy_dt_normal")), frequency.letter());
}

// Brings both dates to the form the loader expects before asking it: for "1d", 2024-01-02 14:30
// becomes midnight of that day, for minutes the time is kept.
py::object history_bars(py::object self, py::object instrument, py::object bar_count, py::object frequency,
                        py::object fields, py::object dt, py::object skip_suspended, py::object include_now,
                        py::object adjust_type, py::object adjust_orig) {
  py::object order_book_id = get(instrument, ORBISK_NAME("order_book_id"));
  const FrequencyArg f(frequency);
  py::object loader = routed(self, ORBISK_NAME("_frequncy_loader"), order_book_id, f);
  if (loader.is_none()) raise_bare(PyExc_NotImplementedError);
  py::object normal = normaliser(self, f);
  py::object step = f.step();
  return call_method(loader, ORBISK_NAME("history"), order_book_id, normal(dt), bar_count, step, fields, skip_suspended,
                     adjust_type, "fq_date"_kw = normal(adjust_orig), "include_now"_kw = include_now);
}

py::object date_range_bars(py::object self, py::object instrument, py::object start_date, py::object end_date,
                           py::object frequency, py::object fields, py::object skip_suspended,
                           py::object include_now, py::object adjust_type, py::object adjust_orig) {
  py::object order_book_id = get(instrument, ORBISK_NAME("order_book_id"));
  const FrequencyArg f(frequency);
  py::object loader = routed(self, ORBISK_NAME("_frequncy_loader"), order_book_id, f);
  if (loader.is_none()) raise_bare(PyExc_NotImplementedError);
  py::object normal = normaliser(self, f);
  py::object step = f.step();
  py::object start = normal(start_date);
  py::object end = normal(end_date);
  // bar_count is None because the start date bounds the window instead. start sits right after
  // adjust_type, the same position history_window uses for start_dt.
  return call_method(loader, ORBISK_NAME("history"), order_book_id, end, py::none(), step, fields, skip_suspended,
                     adjust_type, start, "fq_date"_kw = adjust_orig);
}

// ---------------------------------------------------------------------------
// Extra tables.

py::object extra_reader(py::handle self, py::handle table) {
  py::object readers = get(self, ORBISK_NAME("_extra_reader"));
  // An unhashable table name leaves an error set and is raised as such; an unknown name sets none
  // and ends as NotImplementedError.
  PyObject* reader = PyDict_Check(readers.ptr()) ? PyDict_GetItemWithError(readers.ptr(), table.ptr()) : nullptr;
  if (!reader) {
    if (PyErr_Occurred()) throw py::error_already_set();
    raise_bare(PyExc_NotImplementedError);
  }
  return borrow(reader);
}

// Puts "date" in front of the requested columns, since dated_frame needs it for the index. A new
// list is built, so the caller's is not altered.
py::list date_and(py::handle fields) {
  // A plain string could also be iterated, and would silently become one column per letter.
  if (!PyList_Check(fields.ptr())) throw py::type_error("fields must be a list of column names");
  py::list columns;
  columns.append(ORBISK_NAME("date"));
  for (py::handle f : fields) columns.append(f);
  return columns;
}

// The reader's mapping as a frame indexed by its `date` entry.
py::object dated_frame(py::object mapping) {
  // pop takes the entry out of the mapping, so the dates become the index and do not appear again
  // as a column.
  py::object dates = get(mapping, ORBISK_NAME("pop"))(ORBISK_NAME("date"));
  py::object arr = get(g_np(), ORBISK_NAME("asarray"))(dates);
  std::string kind = py::str(get(get(arr, ORBISK_NAME("dtype")), ORBISK_NAME("str"))).cast<std::string>();
  // Dates kept as text hold numbers of nanoseconds, which must be parsed as numbers before the
  // cast to times. The step through float64 keeps whole seconds: they are multiples of 512 ns, and
  // doubles near 1.7e18 lie 256 apart.
  if (kind.rfind("<U", 0) == 0) arr = get(arr, ORBISK_NAME("astype"))("float64");
  py::object times = call_method(arr, ORBISK_NAME("astype"), ORBISK_NAME("datetime64[ns]"));
  py::object index = call(get(g_pd(), ORBISK_NAME("DatetimeIndex")), times);
  return call_method(g_pd(), ORBISK_NAME("DataFrame"), mapping, "index"_kw = index);
}

py::object extra_bar(py::object self, py::object table, py::object order_book_id, py::object dt) {
  py::object reader = extra_reader(self, table);
  return get(reader, ORBISK_NAME("get_bar"))(order_book_id, py::int_(ns_of(dt)));
}

py::object extra_bars(py::object self, py::object table, py::object order_book_id, py::object fields) {
  py::object reader = extra_reader(self, table);
  // Without a list of fields every field of the reader is asked for, and those must then include
  // "date" for dated_frame to work.
  py::object columns = PyList_Check(fields.ptr()) ? py::object(date_and(fields)) : get(reader, ORBISK_NAME("fields"));
  return dated_frame(get(reader, ORBISK_NAME("get_bars"))(order_book_id, columns));
}

py::object extra_history_bars(py::object self, py::object table, py::object order_book_id, py::object fields,
                              py::object length, py::object end_date) {
  py::object reader = extra_reader(self, table);
  py::list columns = date_and(fields);
  // Unlike daily bars, the end is not cut to midnight; the reader receives the exact nanoseconds.
  py::int_ end(ns_of(end_date));
  return dated_frame(get(reader, ORBISK_NAME("history_bars"))(order_book_id, columns, length, end));
}

py::object extra_date_range_bars(py::object self, py::object table, py::object order_book_id, py::object fields,
                                 py::object start_date, py::object end_date) {
  py::object reader = extra_reader(self, table);
  py::list columns = date_and(fields);
  py::int_ start(ns_of(start_date));
  py::int_ end(ns_of(end_date));
  return dated_frame(get(reader, ORBISK_NAME("date_range_bars"))(order_book_id, columns, start, end));
}

// Adds one group of methods to the class being built; a turns a name into a pybind11 argument. The
// other define_ functions follow the same pattern.
template <typename B, typename A>
void define_extra_operations(B& cls, A a) {
  cls.def("extra_bar", &extra_bar, a("self"), a("table"), a("order_book_id"), a("dt"))
      .def("extra_bars", &extra_bars, a("self"), a("table"), a("order_book_id"), py::arg("fields") = py::none())
      .def("extra_history_bars", &extra_history_bars, a("self"), a("table"), a("order_book_id"), a("fields"),
           a("length"), a("end_date"))
      .def("extra_date_range_bars", &extra_date_range_bars, a("self"), a("table"), a("order_book_id"),
           a("fields"), a("start_date"), a("end_date"));
}

// ---------------------------------------------------------------------------
// Trading minutes of a day.

// Column 0 of a bar array, read in place (no copy when the array is float64).
struct Column {
  // Holds the array whose memory base points into, so a Column may be returned and copied without
  // its pointer going stale.
  py::object keep;
  const char* base = nullptr;
  py::ssize_t stride = 0, rows = 0;
  // The stride is in bytes and, for a two-dimensional array, spans a whole row, so successive
  // indexes go down column 0. There is no range check; i must be below rows.
  double operator[](py::ssize_t i) const { return *reinterpret_cast<const double*>(base + i * stride); }
};

Column column0(py::handle bars) {
  Column c;
  // Converted again by type: whatever `asarray` gave, the column is read as float64.
  py::array_t<double, py::array::forcecast> a(call_method(g_np(), ORBISK_NAME("asarray"), bars, "dtype"_kw = "float64"));
  c.keep = a;
  // A single number or a table without columns leaves rows at 0, and cut then finds an empty range
  // without touching the null base.
  if (a.ndim() == 0 || (a.ndim() > 1 && a.shape(1) == 0)) return c;
  c.rows = a.shape(0);
  c.stride = a.strides(0);
  c.base = reinterpret_cast<const char*>(a.data());
  return c;
}

// Rows whose time t has lo <= t <= hi, compared as the stores' doubles; times ascending.
std::pair<py::ssize_t, py::ssize_t> cut(const Column& t, double lo, double hi) {
  // Two binary searches: the first finds the first time not below lo, the second the first time
  // above hi. The result is half open: for times 10, 20, 20, 30 and both limits 20 it is {1, 3}.
  py::ssize_t a = 0, b = t.rows;
  while (a < b) {
    py::ssize_t mid = a + (b - a) / 2;
    if (t[mid] < lo) a = mid + 1; else b = mid;
  }
  py::ssize_t first = a;
  b = t.rows;
  // Starts from the first hit and not from zero, so limits in the wrong order give an empty range
  // and never a negative one.
  while (a < b) {
    py::ssize_t mid = a + (b - a) / 2;
    if (t[mid] <= hi) a = mid + 1; else b = mid;
  }
  return {first, a};
}

// `ns` with its hour and minute set, seconds and fractions kept (naive scale).
std::int64_t at_hm(std::int64_t ns, int hour, int minute) {
  // Takes away only the whole minutes of the day, so what remains is midnight plus the seconds:
  // 14:30:05 set to 9:00 becomes 09:00:05.
  std::int64_t in_day = ns - floor_day(ns);
  std::int64_t hm = (in_day / kMinuteNs) * kMinuteNs;
  return ns - hm + hour * kHourNs + minute * kMinuteNs;
}

// The set holds pandas time stamps, as iterating a DatetimeIndex yields them. Duplicates collapse,
// which get_trading_minutes_for relies on when its copied range overlaps the found one.
py::object stamp_set(const std::vector<std::int64_t>& values) {
  if (values.empty()) {
    return steal(PySet_New(nullptr));
  }
  py::array_t<std::int64_t> arr(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), arr.mutable_data());
  py::object times = call_method(arr, ORBISK_NAME("view"), ORBISK_NAME("datetime64[ns]"));
  py::object index = call(get(g_pd(), ORBISK_NAME("DatetimeIndex")), times);
  return steal(PySet_New(index.ptr()));
}

// Collects the minutes from the evening before the trading day to its afternoon close. With
// fill_miss, the part not yet present is filled in from the previous trading day. All times are
// naive nanoseconds, so the arithmetic needs no time zone.
py::object get_trading_minutes_for(py::object self, py::object instrument, py::object trading_dt,
                                   py::object fill_miss) {
  py::object t = get(g_pd(), ORBISK_NAME("Timestamp"))(trading_dt);
  std::int64_t t_ns = get(t, ORBISK_NAME("value")).cast<std::int64_t>();
  if (t_ns == kNaT) throw py::value_error("NaT is no trading date");
  py::object calendar;
  CalendarView view = current_calendar(self, calendar);
  const Days& days = *view.days;
  std::ptrdiff_t p = pre_index(days, calendar_day(t));
  // For Monday 2024-01-08 after Friday 2024-01-05 the window opens on Friday at 20:00 and closes
  // on Monday at 15:30. With no earlier trading date there is no night part, and it opens at 9:00
  // of the day itself.
  std::int64_t start = p >= 0 ? days.midnights[p] + 20 * kHourNs : at_hm(t_ns, 9, 0);
  std::int64_t end = at_hm(t_ns, 15, 30);
  py::object order_book_id = get(instrument, ORBISK_NAME("order_book_id"));
  py::object store = routed(self, ORBISK_NAME("_frequncy_bars"), order_book_id, 'm', py::handle());
  py::list fields;
  fields.append(ORBISK_NAME("trade_date"));
  Column times = column0(get(store, ORBISK_NAME("get_bars"))(order_book_id, py::int_(t_ns), fields));
  std::vector<std::int64_t> found;
  // The limits become doubles to match the stored column. Whole minutes survive that exactly,
  // being multiples of 2048 ns where doubles of this size are 256 apart.
  auto [a, b] = cut(times, static_cast<double>(start), static_cast<double>(end));
  for (py::ssize_t i = a; i < b; ++i) found.push_back(static_cast<std::int64_t>(times[i]));
  if (truthy(fill_miss) && p >= 0) {
    // The previous trading day P copied onto this one, each minute keeping its
    // place in its session: P's night (from 20:00 of the trading date before P
    // up to 09:00 of the next calendar day) moves from night start to night
    // start, the rest from 15:30 to 15:30.
    std::int64_t prev = days.midnights[p];
    std::int64_t prev_end = prev + 15 * kHourNs + 30 * kMinuteNs;
    std::int64_t day_shift = end - prev_end;
    // The trading date before P. prev is an exact midnight, so the division gives its day number
    // without rounding.
    std::ptrdiff_t pp = pre_index(days, prev / kDayNs);
    std::int64_t prev_night = pp >= 0 ? days.midnights[pp] + 20 * kHourNs : prev - kDayNs + 20 * kHourNs;
    // With no trading date before P, the night ends where it starts. P then has no night part, and
    // the day shift applies to all its minutes.
    std::int64_t prev_night_end = pp >= 0 ? days.midnights[pp] + kDayNs + 9 * kHourNs : prev_night;
    // Two shifts are needed because weekends stretch the gaps unevenly. For Monday the 8th, P is
    // Friday the 5th and its night began on Thursday: night minutes move by one day, day minutes
    // by three. Thursday 21:00 becomes Friday 21:00, and Friday 10:00 becomes Monday 10:00.
    std::int64_t night_shift = start - prev_night;
    std::int64_t night_end = prev + kDayNs + 9 * kHourNs;  // end of this day's own night part
    std::int64_t copy_from;
    if (found.empty()) {
      // Nothing is there yet for this day, so all of P is copied, from the start of its night.
      copy_from = prev_night;
    } else {
      std::int64_t last = found.back();
      // Maps the last known minute back to its place in P and copies from there. If Monday has
      // minutes up to 10:15, copying starts at Friday 10:15. That minute lands on the existing one
      // again and the set keeps it once.
      copy_from = (pp >= 0 && last < night_end) ? last - night_shift : last - day_shift;
    }
    // The minutes of P come from the column already read, so no second request to the store is
    // made.
    auto [c, d] = cut(times, static_cast<double>(copy_from), static_cast<double>(prev_end));
    for (py::ssize_t i = c; i < d; ++i) {
      std::int64_t v = static_cast<std::int64_t>(times[i]);
      // The shift is chosen per minute by the session it belongs to in P, not by where copying
      // began, so a copy that starts in the night goes on correctly into the day.
      found.push_back(v + ((pp >= 0 && v < prev_night_end) ? night_shift : day_shift));
    }
  }
  return stamp_set(found);
}

template <typename B, typename A>
void define_minute_operations(B& cls, A a) {
  cls.def("get_trading_minutes_for", &get_trading_minutes_for, a("self"), a("instrument"), a("trading_dt"),
          py::arg("fill_miss") = false);
}

// ---------------------------------------------------------------------------
// Daily prices, corporate actions and flags.

py::object get_dividend(py::object self, py::object order_book_id, py::object dt) {
  py::object dividends = get(self, ORBISK_NAME("_dividends"));
  return call_method(dividends, ORBISK_NAME("get_dividends_with_ex_date"), order_book_id, dt);
}

// Returns one factor for the shares held after splits and stock dividends, or None if there is
// neither. A split_ratio of 0.5 alone gives 2, a dividend_ratio of 0.3 alone gives 1.3, and both
// together give 2.3.
py::object get_split(py::object self, py::object order_book_id, py::object dt) {
  py::object dividends = get(self, ORBISK_NAME("_dividends"));
  py::object ratio = py::int_(0);
  py::object split = get(dividends, ORBISK_NAME("get_splits_with_ex_date"))(order_book_id, dt);
  bool has_split = truthy(split);
  if (has_split) ratio = ratio + py::int_(1) / get(split, ORBISK_NAME("split_ratio"));
  py::object stock = get(dividends, ORBISK_NAME("get_stock_dividends_with_ex_date"))(order_book_id, dt);
  if (truthy(stock)) {
    ratio = ratio + get(stock, ORBISK_NAME("dividend_ratio"));
    // A split already accounts for the original shares. Without one they are added here, as the
    // dividend ratio covers only the new shares.
    if (!has_split) ratio = ratio + py::int_(1);
  }
  // The ratio is still 0 when neither event was found, and that is what becomes None.
  return truthy(ratio) ? ratio : py::object(py::none());
}

// Reads one field of the daily bar for one day, with the day brought to midnight first. A record
// without the field gives None.
py::object flag_of(py::handle store, py::handle order_book_id, py::handle normal, py::handle day, const Name& field) {
  py::object record = get(store, ORBISK_NAME("get_bar"))(order_book_id, normal(day));
  return get(record, ORBISK_NAME("get"))(py::handle(field), py::none());
}

py::object is_suspended(py::object self, py::object order_book_id, py::object trading_dates) {
  py::object store = routed(self, ORBISK_NAME("_frequncy_bars"), order_book_id, 'd', py::handle());
  py::object normal = get(self, ORBISK_NAME("_frequncy_dt_normal"))[py::str("d")];
  py::list out;
  // The answers stay in the order of trading_dates, one per entry. The store and normaliser are
  // looked up once, before the loop.
  for (py::handle day : trading_dates) out.append(flag_of(store, order_book_id, normal, day, ORBISK_NAME("is_paused")));
  return out;
}

// Unlike is_suspended, trading_dates is a single date here: it is normalised as one value and one
// flag comes back, not a list.
py::object is_st(py::object self, py::object order_book_id, py::object trading_dates) {
  py::object store = routed(self, ORBISK_NAME("_frequncy_bars"), order_book_id, 'd', py::handle());
  py::object normal = get(self, ORBISK_NAME("_frequncy_dt_normal"))[py::str("d")];
  return flag_of(store, order_book_id, normal, trading_dates, ORBISK_NAME("is_st"));
}

py::object nan_object() { return py::float_(kNaN); }

// None and a record of length zero both count as no bar; a record whose length cannot be taken
// raises.
bool empty_record(py::handle record) {
  if (record.is_none()) return true;
  Py_ssize_t size = PyObject_Length(record.ptr());
  if (size < 0) throw py::error_already_set();
  return size == 0;
}

// Goes through the instance's own get_bar, so an override is respected. No bar for the day gives
// NaN, while a bar lacking the settle field raises.
py::object get_settle_price(py::object self, py::object instrument, py::object date) {
  py::object record = get(self, ORBISK_NAME("get_bar"))(instrument, date, "1d");
  if (empty_record(record)) return nan_object();
  return record[ORBISK_NAME("settle")];
}

py::object get_pre_settle_price(py::object self, py::object instrument, py::object trade_date) {
  py::object record = get(self, ORBISK_NAME("get_bar"))(instrument, trade_date, "1d");
  // The day's own bar usually answers through prev_settle. The fallback hands back an empty
  // object, which is different from a Python value: a prev_settle of 0 or NaN still counts as
  // found and is returned.
  py::object settle = answer_failure([&] { return item(record, ORBISK_NAME("prev_settle")); }, [] { return py::object(); });
  if (settle) return settle;
  // Otherwise the settlement price of the previous trading date is used, or NaN if the calendar
  // has none.
  py::object prev = get_pre_trade_date(self, trade_date);
  if (prev.is_none()) return nan_object();
  return get_settle_price(self, instrument, prev);
}

// The store's row rule on one bar array: the row at or before `dt`, a negative row
// counting as 0, a failed search or read giving no row (-1).  Only rows the rule
// lands on are read: from the first row found backwards, in blocks that double,
// as the walk steps back through the calendar.

struct RowRule {
  // Once set, row() hands every search to this function and the block is filled only one row at a
  // time by value().
  py::object custom;  // the store's divider when it is not the plain bisection
  py::object bars;
  // The dataset's own reader when the array is one the accessor opened (rows of
  // float64 values): searched and read without a call through the interpreter.
  std::shared_ptr<ColumnReader> reader;
  py::ssize_t rows = 0, width = 0;  // of the array; `width` the store's fields
  std::vector<double> block;        // rows [lo, hi) read so far
  py::ssize_t lo = 0, hi = 0;

  // Starts on a new bar array. The rows read from the old one must be forgotten, and hi = 0 is the
  // sign by which row() knows that nothing has been searched yet.
  void reset(py::object array, py::ssize_t fields) {
    bars = std::move(array);
    width = fields;
    Py_ssize_t n = PyObject_Length(bars.ptr());
    if (n < 0) throw py::error_already_set();
    rows = n;
    reader = column_reader_of(bars);
    if (reader) {
      const ColumnShape& s = reader->shape();
      // The direct reader copies raw bytes into doubles, so it is kept only if a row is exactly
      // width float64 values; with 6 fields that means 48 bytes. Otherwise the general read, which
      // converts and checks, takes over.
      if (s.kind != 'f' || s.itemsize != 8 || s.layout.atomsize != 8 * width) reader.reset();
    }
    block.clear();
    lo = hi = 0;
  }

  // Rows [a, b) of the array as float64, checked against the store's fields.
  std::vector<double> read(py::ssize_t a, py::ssize_t b) const {
    if (reader) {
      std::vector<double> got(static_cast<std::size_t>((b - a) * width));
      reader->read_rows(a, b, reinterpret_cast<unsigned char*>(got.data()));
      return got;
    }
    py::array_t<double, py::array::c_style | py::array::forcecast> got(tl_read_rows_g()(bars, a, b));
    const py::ssize_t n = got.ndim() >= 1 ? got.shape(0) : 0;
    const py::ssize_t w = got.ndim() >= 2 ? got.shape(1) : 1;
    // The block is addressed as row times width plus column, so an array of another shape would
    // give numbers from the wrong field without any error.
    if (n != b - a || (n > 0 && w != width)) throw py::value_error("daily bar array does not match the store's fields");
    return std::vector<double>(got.data(), got.data() + got.size());
  }

  double value(std::ptrdiff_t r, py::ssize_t column) {
    // Happens after a custom divider, whose rows are not read in advance. The plain search returns
    // rows that are already in the block.
    if (r < lo || r >= hi) {
      block = read(r, r + 1);
      lo = r;
      hi = r + 1;
    }
    return block[static_cast<std::size_t>((r - lo) * width + column)];
  }

  std::ptrdiff_t row(std::int64_t dt) {
    if (rows == 0) return -1;
    if (custom) {
      return answer_failure(
          [&]() -> std::ptrdiff_t {
            long long r = call(custom, bars, py::int_(dt)).cast<long long>();
            // Keeps to the rule that times before the first bar use the first row; a row past the
            // end counts as no row.
            if (r < 0) r = 0;
            return r >= rows ? -1 : static_cast<std::ptrdiff_t>(r);
          },
          [](const py::error_already_set& e) {
            return !e.matches(PyExc_OSError) && !e.matches(PyExc_RuntimeError) && !e.matches(PyExc_ValueError);
          },
          []() -> std::ptrdiff_t { return -1; });
    }
    // Midnights convert to double without loss, so comparing with the stored times is exact.
    const double key = static_cast<double>(dt);
    // The rows read are enough only if their last time lies after the key or they reach the end of
    // the array; otherwise a later row might be the right one.
    if (hi == 0 || (hi < rows && block[static_cast<std::size_t>((hi - 1 - lo) * width)] <= key)) {
      // First search (or a later time than the rows read): over the whole array.
      py::ssize_t found = reader ? reader->search(key, true)
                                 : tl_searchsorted_g()(bars, py::int_(dt), "right").cast<py::ssize_t>();
      // The search counts the rows at or before the key. With 1000 of them, rows 968 to 999 are
      // read and the last is the one wanted. A count of 0 is raised to 1 so that at least row 0 is
      // read.
      hi = std::max<py::ssize_t>(found, 1);
      lo = std::max<py::ssize_t>(hi - 32, 0);
      block = read(lo, hi);
    }
    while (lo > 0 && block[0] > key) {
      // An earlier time: the rows before those read, twice as many as read.
      const py::ssize_t from = std::max<py::ssize_t>(lo - 2 * (hi - lo), 0);
      std::vector<double> more = read(from, lo);
      more.insert(more.end(), block.begin(), block.end());
      block.swap(more);
      lo = from;
    }
    // Bisects within the block for the first row later than the key; the row before it is the
    // answer.
    py::ssize_t a = 0, b = hi - lo;
    while (a < b) {
      const py::ssize_t mid = (a + b) / 2;
      if (block[static_cast<std::size_t>(mid * width)] <= key) a = mid + 1; else b = mid;
    }
    // a is 0 only when even row 0 is later than the key, since the loop above ends with lo at 0 or
    // with a first row not later than the key. Such an early time gets the first row.
    return a == 0 ? lo : lo + a - 1;
  }
};

// Close of the day, else of the nearest earlier trading day with one: one read of
// the daily array, then the store's row rule per trading day stepped back.  With
// `first_index` kUnstepped the calendar (and the date of `first_day`) is read only
// when the first day has no close, as the day-by-day walk does.
constexpr std::ptrdiff_t kUnstepped = -2;

// Looks at first_ns, then at one earlier calendar member per round, and returns the first close
// that is not NaN. first_index is the member to try after first_ns; first_day is read only with
// kUnstepped.
py::object close_walk(py::object self, py::object instrument, std::int64_t first_ns, std::ptrdiff_t first_index,
                      py::handle first_day = py::handle()) {
  py::object order_book_id = get(instrument, ORBISK_NAME("order_book_id"));
  py::object store = routed(self, ORBISK_NAME("_frequncy_bars"), order_book_id, 'd', py::handle());
  if (store.is_none()) raise_bare(PyExc_NotImplementedError);
  py::object calendar;
  std::unique_ptr<CalendarView> view;
  if (first_index != kUnstepped) view = std::make_unique<CalendarView>(current_calendar(self, calendar));
  py::object divider = store_divider_g();
  // While the store still uses the plain bisection, RowRule's block search gives the same rows
  // with far fewer calls; a replaced divider has to be called for each day.
  bool plain = divider.ptr() == plain_divider().ptr();
  std::int64_t today = floor_day(get(store_now_g()(), ORBISK_NAME("value")).cast<std::int64_t>());
  py::object fields = get(store, ORBISK_NAME("fields"));
  py::ssize_t close_col = -1, width = 0;
  for (py::handle f : fields) {
    // Takes the first field named "close" but goes on counting, because width must cover every
    // field.
    if (close_col < 0 && equals(f, ORBISK_NAME("close"))) close_col = width;
    ++width;
  }
  RowRule rule;
  if (!plain) rule.custom = divider;
  auto read = [&](std::int64_t dt) {
    rule.reset(call_method(store, ORBISK_NAME("get_bars"), order_book_id, "dt"_kw = py::int_(dt)), width);
  };
  // Set when the walk starts today or later, the only case in which the first read may differ from
  // one for an earlier day.
  bool completing = first_ns >= today;
  std::int64_t dt = first_ns;
  std::ptrdiff_t index = first_index;
  read(dt);
  for (;;) {
    // Runs at most once: after the second read the flag is cleared, and all earlier days are
    // served from that array.
    if (completing && dt < today) {
      // The first read may hold live bars that a read for an earlier day would not.
      read(dt);
      completing = false;
    }
    // Without a close field every day counts as having none, and the walk ends in NaN.
    std::ptrdiff_t r = close_col < 0 ? -1 : rule.row(dt);
    if (r >= 0) {
      double close = rule.value(r, close_col);
      // Only NaN is unequal to itself, so this skips bars whose close is missing.
      if (close == close) return py::float_(close);
    }
    // Reached at most once, after the first day failed. In the usual case, a close on the day
    // asked for, the calendar is never loaded.
    if (index == kUnstepped) {
      view = std::make_unique<CalendarView>(current_calendar(self, calendar));
      index = pre_index(*view->days, calendar_day(first_day));
    }
    // The calendar is used up and no day had a close.
    if (index < 0) return nan_object();
    dt = view->days->midnights[static_cast<std::size_t>(index)];
    index -= 1;
  }
}

py::object get_close_price(py::object self, py::object instrument, py::object trade_date) {
  // The time of day is kept for the first search; the days stepped back to are midnights.
  return close_walk(self, instrument, ns_of(trade_date), kUnstepped, trade_date);
}

py::object get_pre_close_price(py::object self, py::object instrument, py::object trade_date) {
  py::object calendar;
  CalendarView view = current_calendar(self, calendar);
  std::ptrdiff_t p = pre_index(*view.days, calendar_day(trade_date));
  if (p < 0) return nan_object();
  // p - 1 is the next member to try. As p is at least 0, it is never below -1, which means "none
  // left", and so cannot be mistaken for kUnstepped, which is -2.
  return close_walk(self, instrument, view.days->midnights[p], p - 1);
}

template <typename B, typename A>
void define_day_operations(B& cls, A a) {
  cls.def("get_dividend", &get_dividend, a("self"), a("order_book_id"), a("dt"))
      .def("get_split", &get_split, a("self"), a("order_book_id"), a("dt"))
      .def("is_suspended", &is_suspended, a("self"), a("order_book_id"), a("trading_dates"))
      .def("is_st", &is_st, a("self"), a("order_book_id"), a("trading_dates"))
      .def("get_settle_price", &get_settle_price, a("self"), a("instrument"), a("date"))
      .def("get_close_price", &get_close_price, a("self"), a("instrument"), a("trade_date"))
      .def("get_pre_close_price", &get_pre_close_price, a("self"), a("instrument"), a("trade_date"))
      .def("get_pre_settle_price", &get_pre_settle_price, a("self"), a("instrument"), a("trade_date"));
}

// ---------------------------------------------------------------------------
// Ticks.

py::object tick_store(py::handle self, py::handle order_book_id) {
  // _init creates a tick store for stock only, so an instrument of another kind ends in the
  // NotImplementedError that names it.
  py::object store = routed(self, ORBISK_NAME("_frequncy_bars"), order_book_id, 'k', py::handle());
  if (store.is_none()) raise_format(PyExc_NotImplementedError, "no tick store for %R", order_book_id.ptr());
  return store;
}

py::object get_ticks(py::object self, py::object instrument, py::object start_dt, py::object end_dt,
                     py::object fields) {
  py::object order_book_id = get(instrument, ORBISK_NAME("order_book_id"));
  return get(tick_store(self, order_book_id), ORBISK_NAME("get_ticks"))(order_book_id, start_dt, end_dt, fields);
}

py::object history_ticks(py::object self, py::object instrument, py::object bar_count, py::object fields,
                         py::object dt) {
  py::object order_book_id = get(instrument, ORBISK_NAME("order_book_id"));
  py::object ticks = get(tick_store(self, order_book_id), ORBISK_NAME("get_ticks"));
  // There is no start time; the store receives the count and the end time.
  py::object frame = call(ticks, order_book_id, py::none(), dt, fields, "bar_count"_kw = bar_count);
  py::object negative = -bar_count;
  // Cuts the frame to its last bar_count rows, whatever number the store returned: 5 gives
  // iloc[-5:], and a shorter frame comes back whole.
  return get(frame, ORBISK_NAME("iloc"))[py::slice(negative, py::none(), py::none())];
}

py::object get_merge_ticks(py::object self, py::object order_book_id_list, py::object trading_date,
                           py::object last_dt) {
  // With last_dt the ticks start there, so a caller can ask only for the later part of the day;
  // without it they start at trading_date.
  py::object start = truthy(last_dt) ? last_dt : trading_date;
  py::object day = call(get(g_pd(), ORBISK_NAME("Timestamp")), trading_date);
  // Only hour and minute are replaced, so a trading_date at midnight gives 23:59:00 as the end.
  py::object end = call_method(day, ORBISK_NAME("replace"), "hour"_kw = 23, "minute"_kw = 59);
  py::list frames;
  for (py::handle id : order_book_id_list) {
    py::object frame = get(tick_store(self, id), ORBISK_NAME("get_ticks"))(id, start, end);
    // Marks every tick with its instrument, which could not be told apart once the frames are
    // joined.
    set_column(frame, ORBISK_NAME("order_book_id"), id);
    frames.append(frame);
  }
  // pandas refuses to concatenate an empty list, so an empty list of instruments gets an empty
  // frame directly.
  py::object joined = PyList_GET_SIZE(frames.ptr()) > 0
                          ? call_method(g_pd(), ORBISK_NAME("concat"), frames, "ignore_index"_kw = true)
                          : get(g_pd(), ORBISK_NAME("DataFrame"))();
  // A join without rows may still carry columns; callers get the same bare frame in both empty
  // cases.
  if (truthy(get(joined, ORBISK_NAME("empty")))) return get(g_pd(), ORBISK_NAME("DataFrame"))();
  py::list keys;
  keys.append(ORBISK_NAME("trade_date"));
  keys.append(ORBISK_NAME("order_book_id").ptr());
  // Time comes first and the identifier second, so ticks of different instruments at the same
  // instant appear in identifier order.
  py::object sorted = call_method(joined, ORBISK_NAME("sort_values"), keys, "kind"_kw = "stable");
  // Sorting leaves the old row numbers in mixed order; they are dropped for a fresh count from 0.
  return call_method(sorted, ORBISK_NAME("reset_index"), "drop"_kw = true);
}

template <typename B, typename A>
void define_tick_operations(B& cls, A a) {
  cls.def("get_ticks", &get_ticks, a("self"), a("instrument"), a("start_dt"), a("end_dt"), a("fields"))
      .def("get_merge_ticks", &get_merge_ticks, a("self"), a("order_book_id_list"), a("trading_date"),
           py::arg("last_dt") = py::none())
      .def("history_ticks", &history_ticks, a("self"), a("instrument"), a("bar_count"), a("fields"), a("dt"));
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(rapid_source, m) {
  using namespace orbisk;
  // Loads the C interface of datetime for this source file. All the PyDateTime_ and PyDate_ calls
  // above depend on it, so it must succeed before any function of the module can run.
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
  m.doc() = "The one data source of a process over the local column stores.";

  // Has to exist before the first frame is built, because field_labels looks the table up by this
  // name.
  m.attr("_COLUMN_LABELS") = py::dict();

  // Made before the class can be used, as _init puts these two functions into each instance's
  // normaliser table.
  normal_d_fn.keep(py::cpp_function(&normal_day, py::name("normal_day"), py::arg("value"), guard_c_stack()));
  normal_m_fn.keep(py::cpp_function(&normal_minute, py::name("normal_minute"), py::arg("value"), guard_c_stack()));

  py::object ttl = g_ttllazyval()(28800);
  auto a = [](const char* s) { return py::arg(s); };
  // Collects methods and attributes and makes the class with BaseDataSource as its base. The
  // define_ calls below add to the same builder, so they must come before finish().
  ClassBuilder cls(m, "RapidSource",
                   "The one data source of a process: routes every request to the store of the "
                   "instrument's kind and the frequency.",
                   py::make_tuple(g_base_data_source()));
  // Python treats __new__ as a static method and passes the class itself, hence the explicit first
  // argument cls.
  cls.def_staticmethod("__new__", &new_source, a("cls"))
      .def("__init__", &init_nothing, a("self"))
      .def("_init", &init_source, a("self"), py::arg("path") = "stock")
      .attr("_instruments", ttl(named_getter("_instruments", &instruments_getter)))
      .attr("instrument_dict", g_ttllazyval()(28800)(named_getter("instrument_dict", &instrument_dict_getter)))
      .attr("_instruments_dict",
            g_activedictval()(named_getter("_instruments_dict", &instruments_dict_getter)))
      .def("_get_de_list_date", &get_de_list_date, a("self"), a("trading_date"))
      .def("_convert_int", &convert_int, a("self"), a("target_dict"), a("target_mapping"))
      .def("_convert_percentage", &convert_percentage, a("self"), a("target_dict"), a("target_mapping"))
      .attr("instruments_df", g_lazy_property()(named_getter("instruments_df", &instruments_df_getter)))
      .def("date_instryments", &date_instryments, a("self"), a("date"))
      .def("normalize_instryment", &normalize_instryment, a("self"), a("order_book_id"), py::arg("ty") = py::none())
      .def("get_bar", &get_bar, a("self"), a("instrument"), a("dt"), a("frequency"))
      .def("get_offset_bars", &get_offset_bars, a("self"), a("order_book_id"), a("index_dt"), a("frequency"),
           py::arg("offset") = 0)
      .def("get_futures_info", &get_futures_info, a("self"), a("symbol"), a("symbol_date"))
      .def("get_symbol_type_rough", &get_symbol_type_rough, a("self"), a("order_book_id"))
      .def("_convert_to_type_bar_obj", &convert_to_type_bar_obj, a("self"), a("order_book_id"), a("date_type"))
      .def("_covert_to_type_loader_obj", &covert_to_type_loader_obj, a("self"), a("order_book_id"), a("date_type"))
      .def("history_window", &history_window, a("self"), a("symbol"), a("end_dt"), a("bar_count"), a("frequency"),
           a("fields"), a("skip_paused"), a("fq"), py::arg("start_dt") = py::none(), py::arg("fq_date") = py::none(),
           py::arg("df") = true)
      .def("history_bars", &history_bars, a("self"), a("instrument"), a("bar_count"), a("frequency"), a("fields"),
           a("dt"), py::arg("skip_suspended") = false, py::arg("include_now") = false,
           py::arg("adjust_type") = py::none(), py::arg("adjust_orig") = py::none())
      .def("date_range_bars", &date_range_bars, a("self"), a("instrument"), a("start_date"), a("end_date"),
           a("frequency"), a("fields"), py::arg("skip_suspended") = false, py::arg("include_now") = false,
           py::arg("adjust_type") = py::none(), py::arg("adjust_orig") = py::none());
  define_extra_operations(cls, a);
  cls.def("get_trading_calendar", &get_trading_calendar, a("self"));
  define_minute_operations(cls, a);
  cls.def("get_pre_trade_date", &get_pre_trade_date, a("self"), a("trading_dt"))
      .def("get_after_trade_date", &get_after_trade_date, a("self"), a("trading_dt"))
      .def("get_trading_date", &get_trading_date, a("self"), a("trading_dt"))
      .attr("trading_calendar_nano",
            g_lazy_property()(named_getter("trading_calendar_nano", &trading_calendar_nano)))
      .def("available_data_range", &available_data_range, a("self"), a("frequency"));
  define_day_operations(cls, a);
  cls.def("get_margin_info", &get_margin_info, a("self"), a("instrument"))
      .def("is_live_quotes", &is_live_quotes, a("self"), a("end_dt"));
  define_tick_operations(cls, a);
  cls.finish();
}
