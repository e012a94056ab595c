// Trading-calendar questions per market: all trading days, the day before or after
// a moment, whether a day trades or the market has opened, and trading days between
// two dates or counted from one.  The calendar comes from the research module,
// fetched once per market and argument list and handed out as copies.
#include <datetime.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "native/civil_time.h"
#include "native/trade_days.h"
#include "pybridge/classes.h"
#include "pybridge/functions.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.modules.kdcelery_utils.tradingday_util";
constexpr const char* kDayFormat = "%Y%m%d";
constexpr int kOpeningTime = 930;  // hours * 100 + minutes

// The module's names, read at each use as the module's own code would: the
// functions reach one another, the table and the clock through its namespace.
const Export datetime_mod("datetime", "datetime");
const Export lru_cache("lru_cache", "cachetools.func:lru_cache");
const Export copy_val("copy_val", "orbisk.mod.talvo.utils.deco_utils:copy_val");
const Export get_all_trade_days("get_all_trade_days", "orbisk.mod.talvo.research.lab_api:get_all_trade_days");
const Imported lru_type("cachetools", "LRUCache");
const Imported datetime_index("pandas", "DatetimeIndex");
const Imported timestamp("pandas", "Timestamp");
const ModuleGlobal calendar_api("orbisk.mod.talvo.modules.kdcelery_utils.tradingday_util", "Market_Calendar_API");
const ModuleGlobal raw_days_fn("orbisk.mod.talvo.modules.kdcelery_utils.tradingday_util", "getRawTradeDays");
const ModuleGlobal all_days_fn("orbisk.mod.talvo.modules.kdcelery_utils.tradingday_util", "getAllTradeDays");
const ModuleGlobal judge_fn("orbisk.mod.talvo.modules.kdcelery_utils.tradingday_util", "judgeTradeDay");

py::object now() { return call_method(get(datetime_mod(), ORBISK_NAME("datetime")), ORBISK_NAME("now")); }

// A false moment (None, "") stands for now.
py::object moment_or_now(py::handle my_time) { return truthy(my_time) ? borrow(my_time) : now(); }

std::string day_text(py::handle moment) {
  PyObject* m = moment.ptr();
  // The standard types format in C++ (years from 1000 on, which strftime pads alike).
  if ((PyDateTime_CheckExact(m) || PyDate_CheckExact(m)) && PyDateTime_GET_YEAR(m) >= 1000) {
    // Digit by digit: this runs on every question, and printf's parsing costs more
    // than the search that follows.
    int year = PyDateTime_GET_YEAR(m), month = PyDateTime_GET_MONTH(m), day = PyDateTime_GET_DAY(m);
    char text[8] = {char('0' + year / 1000), char('0' + year / 100 % 10), char('0' + year / 10 % 10),
                    char('0' + year % 10),   char('0' + month / 10),      char('0' + month % 10),
                    char('0' + day / 10),    char('0' + day % 10)};
    return std::string(text, sizeof text);
  }
  py::object text = call_method(moment, ORBISK_NAME("strftime"), ORBISK_NAME(kDayFormat));
  if (!PyUnicode_Check(text.ptr())) {
    raise_format(PyExc_TypeError, "strftime gave %s, not text", Py_TYPE(text.ptr())->tp_name);
  }
  return text.cast<std::string>();
}

std::vector<std::string> all_days(py::handle market) {
  return call(all_days_fn(), market).cast<std::vector<std::string>>();
}

// The calendar source of the market, called without arguments.
py::object market_calendar(py::handle market) { return call(item(calendar_api(), market)); }

const Signature kRawTradeDays("getRawTradeDays", {"market='A'"});
py::object raw_trade_days(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle market;
  kRawTradeDays.bind(args.ptr(), kwargs.ptr(), &market);
  return market_calendar(market);
}

const Signature kAllTradeDays("getAllTradeDays", {"market='A'"});
py::object all_trade_days(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle market;
  kAllTradeDays.bind(args.ptr(), kwargs.ptr(), &market);
  py::object calendar = market_calendar(market);
  return py::list(call_method(calendar, ORBISK_NAME("strftime"), ORBISK_NAME(kDayFormat)));
}

// ---------------------------------------------------------------------------
// Fast paths.  While the module's own getRawTradeDays / getAllTradeDays are in
// place, the internal calls read the cached value itself (no copy: it is never
// changed here) and search a typed view of it, kept per cached object: a new
// object (a miss, an eviction, a cleared cache) gets a new view.  A replaced
// function, or a value the view cannot represent exactly, takes the general path.

constexpr size_t kViews = 16;  // a few markets' worth; the cache holds 7 entries

struct RawView {
  py::object index;              // the cached DatetimeIndex
  bool usable = false;           // naive, nanoseconds, ascending, not empty
  std::vector<std::int64_t> ns;  // its values
  std::vector<py::object> boxed; // its elements, made on first use
};

struct DaysView {
  py::object days;  // the cached list of day texts
  bool usable = false;  // texts, strictly ascending, not empty
  std::vector<std::string> text;
};

// Shared: a view stays alive for a call that holds it while Python code runs.
using RawViewPtr = std::shared_ptr<RawView>;
using DaysViewPtr = std::shared_ptr<const DaysView>;
const KeptState<std::deque<RawViewPtr>> g_raw_views;
const KeptState<std::deque<DaysViewPtr>> g_days_views;

// Every change of the two caches (a store, an eviction, a clear) moves this
// count: the caches' objects are of a class that counts, made below.
unsigned long long g_cache_epoch = 0;

// A method of the cache's class, called between two moves of the count.
py::object counting_call(const py::tuple& state, const py::args& args, const py::kwargs& kwargs) {
  ++g_cache_epoch;
  try {
    py::object result = call_with(state[0], args, kwargs);
    ++g_cache_epoch;
    return result;
  } catch (...) {
    ++g_cache_epoch;
    throw;
  }
}

// The cache's class with every operation that changes it counted.
py::object counting_class(py::module_& m) {
  py::handle lru = lru_type();
  ClassBuilder cls(m, "LRUCache", nullptr, py::make_tuple(lru));
  cls.unlisted().attr("__doc__", get(lru, ORBISK_NAME("__doc__")));
  for (const char* name : {"__setitem__", "__delitem__", "clear", "pop", "popitem", "setdefault", "update"}) {
    std::string qualname = std::string("LRUCache.") + name;
    cls.attr(name, make_function(&counting_call, py::make_tuple(get(lru, py::str(name))), qualname.c_str(), kModule));
  }
  return cls.finish();
}

// The cache object inside a cachetools function cache, made to count its changes.
// Without it (another cachetools) the module answers through the function cache.
void watch_cache(const Kept& watched, py::handle cached_fn, py::handle counting_class) {
  py::object cache = get_optional(cached_fn, ORBISK_NAME("cache"));
  if (!cache || Py_TYPE(cache.ptr()) != reinterpret_cast<PyTypeObject*>(lru_type().ptr())) return;
  set(cache, ORBISK_NAME("__class__"), counting_class);
  watched.keep(cache);
}

// Values read from a cache while it is unchanged, per market given as text or None.
struct Remembered {
  py::object market;
  unsigned long long epoch;
  py::object value;
};
using Memory = std::vector<Remembered>;

struct Cached {
  Kept public_fn;  // the module's function as this module made it
  Kept cached_fn;  // the cachetools function cache inside it
  Kept cache;      // its cache object, counting its changes (unset for another cachetools)
  Memory memory;
};
const KeptState<Cached> g_raw;
const KeptState<Cached> g_days;

bool same_market(py::handle a, py::handle b) {
  if (a.ptr() == b.ptr()) return true;
  return PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()) && PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
}

// The cached value behind the public function `name` when it is still this
// module's own (nullptr otherwise).  While the cache is unchanged, a value read
// from it before is used again without asking it: a store, an eviction or a
// clear is seen at once, and a replaced function or cache goes the general way.
py::object cached_value(const ModuleGlobal& public_fn, Cached& c, py::handle market) {
  py::object fn = public_fn();
  if (fn.ptr() != c.public_fn().ptr()) return py::object();
  bool rememberable = c.cache.is_set() && (market.is_none() || PyUnicode_CheckExact(market.ptr())) &&
                      get_optional(c.cached_fn(), ORBISK_NAME("cache")).ptr() == c.cache().ptr();
  if (rememberable) {
    for (const Remembered& r : c.memory) {
      if (r.epoch == g_cache_epoch && same_market(r.market, market)) return r.value;
    }
  }
  unsigned long long before = g_cache_epoch;
  py::object value = call(c.cached_fn(), market);
  // A value that came with a change (a miss) is remembered at the next read.
  if (rememberable && g_cache_epoch == before) {
    for (auto it = c.memory.begin(); it != c.memory.end();) {
      it = (it->epoch != before || same_market(it->market, market)) ? c.memory.erase(it) : it + 1;
    }
    c.memory.push_back({borrow(market), before, value});
  }
  return value;
}

RawViewPtr raw_view(py::handle index) {
  for (const RawViewPtr& v : *g_raw_views) {
    if (v->index.ptr() == index.ptr()) return v;
  }
  RawView view;
  view.index = borrow(index);
  if (Py_TYPE(index.ptr()) == reinterpret_cast<PyTypeObject*>(datetime_index().ptr()) &&
      get(index, ORBISK_NAME("tz")).is_none() &&
      py::str(get(index, ORBISK_NAME("dtype"))).cast<std::string>() == "datetime64[ns]" &&
      truthy(get(index, ORBISK_NAME("is_monotonic_increasing")))) {
    py::object values = get(index, ORBISK_NAME("asi8"));
    py::buffer_info buf = py::buffer(values).request();
    if (buf.ndim == 1 && buf.itemsize == 8 && buf.size > 0 && buf.strides[0] == 8) {
      const auto* data = static_cast<const std::int64_t*>(buf.ptr);
      view.ns.assign(data, data + buf.size);
      view.boxed.resize(view.ns.size());
      view.usable = true;
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  auto shared = std::make_shared<RawView>(std::move(view));
  if (g_raw_views->size() >= kViews) g_raw_views->pop_front();
  g_raw_views->push_back(shared);
  return shared;
}

// A moment as nanoseconds on the calendar's naive scale: naive datetime.datetime
// and pandas.Timestamp only, inside the nanosecond range; false otherwise.
bool moment_ns(py::handle moment, std::int64_t* out) {
  PyObject* m = moment.ptr();
  if (PyDateTime_CheckExact(m)) {
    if (PyDateTime_DATE_GET_TZINFO(m) != Py_None) return false;
    int year = PyDateTime_GET_YEAR(m);
    if (year < 1700 || year > 2200) return false;
    std::int64_t days = days_from_civil(year, PyDateTime_GET_MONTH(m), PyDateTime_GET_DAY(m));
    std::int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(m) * 3600 +
                           PyDateTime_DATE_GET_MINUTE(m) * 60 + PyDateTime_DATE_GET_SECOND(m);
    *out = seconds * 1000000000 + std::int64_t(PyDateTime_DATE_GET_MICROSECOND(m)) * 1000;
    return true;
  }
  if (Py_TYPE(m) == reinterpret_cast<PyTypeObject*>(timestamp().ptr())) {
    if (PyDateTime_DATE_GET_TZINFO(m) != Py_None) return false;
    py::object value = get(moment, ORBISK_NAME("value"));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    *out = v;
    return true;
  }
  return false;
}

py::object element(RawView& view, size_t i) {
  py::object& slot = view.boxed[i];
  if (!slot) slot = steal(PySequence_GetItem(view.index.ptr(), static_cast<Py_ssize_t>(i)));
  return slot;
}

// prev (side "left", minus one, at least 0) or next (side "right") by binary
// search; nullptr when the general path must answer.
py::object search_raw(py::handle my_time, py::handle market, bool next) {
  py::object index = cached_value(raw_days_fn, *g_raw, market);
  if (!index) return py::object();
  RawViewPtr view = raw_view(index);
  std::int64_t t;
  if (!view->usable || !moment_ns(my_time, &t)) return py::object();
  const std::vector<std::int64_t>& ns = view->ns;
  if (next) {
    size_t i = std::upper_bound(ns.begin(), ns.end(), t) - ns.begin();
    if (i == ns.size()) return py::object();  // the general path raises IndexError
    return element(*view, i);
  }
  size_t i = std::lower_bound(ns.begin(), ns.end(), t) - ns.begin();
  return element(*view, i == 0 ? 0 : i - 1);
}

DaysViewPtr days_view(py::handle days) {
  for (const DaysViewPtr& v : *g_days_views) {
    if (v->days.ptr() == days.ptr()) {
      // The cached list is never changed here; one changed elsewhere is seen again.
      if (PyList_Check(days.ptr()) && PyList_GET_SIZE(days.ptr()) == Py_ssize_t(v->text.size())) return v;
    }
  }
  DaysView view;
  view.days = borrow(days);
  if (PyList_CheckExact(days.ptr()) && PyList_GET_SIZE(days.ptr()) > 0) {
    view.usable = true;
    Py_ssize_t n = PyList_GET_SIZE(days.ptr());
    view.text.reserve(n);
    for (Py_ssize_t i = 0; i < n && view.usable; ++i) {
      PyObject* item = PyList_GET_ITEM(days.ptr(), i);
      Py_ssize_t size;
      const char* utf8 = PyUnicode_CheckExact(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
      if (!utf8) {
        PyErr_Clear();
        view.usable = false;
        break;
      }
      view.text.emplace_back(utf8, size);
      if (i > 0 && !(view.text[i - 1] < view.text[i])) view.usable = false;
    }
    if (!view.usable) view.text.clear();
  }
  for (auto it = g_days_views->begin(); it != g_days_views->end(); ++it) {
    if ((*it)->days.ptr() == days.ptr()) {
      g_days_views->erase(it);
      break;
    }
  }
  auto shared = std::make_shared<const DaysView>(std::move(view));
  if (g_days_views->size() >= kViews) g_days_views->pop_front();
  g_days_views->push_back(shared);
  return shared;
}

// The typed view of the cached day texts, or nullptr for the general path.
DaysViewPtr typed_days(py::handle market) {
  py::object days = cached_value(all_days_fn, *g_days, market);
  if (!days) return nullptr;
  DaysViewPtr view = days_view(days);
  return view->usable ? view : nullptr;
}

py::object slice(const DaysView& view, long long lo, long long hi) {
  long long n = static_cast<long long>(view.text.size());
  lo = std::max(0LL, std::min(lo, n));
  hi = std::max(lo, std::min(hi, n));
  return steal(PyList_GetSlice(view.days.ptr(), lo, hi));
}

long long lower(const DaysView& view, const std::string& text) {
  return std::lower_bound(view.text.begin(), view.text.end(), text) - view.text.begin();
}
long long upper(const DaysView& view, const std::string& text) {
  return std::upper_bound(view.text.begin(), view.text.end(), text) - view.text.begin();
}

// (myTime=None, market='A'), the arguments of five of the functions.
struct MomentArgs {
  py::object moment;  // now when not given or false
  py::handle market;
};
MomentArgs moment_args(const Signature& sig, FastArgs a) {
  py::handle arg[2];
  sig.bind(a, arg);
  return {moment_or_now(arg[0]), arg[1]};
}

const Signature kPrevTradeDay("prev_trade_day", {"myTime=None", "market='A'"});
py::object prev_trade_day(py::handle, FastArgs a) {
  MomentArgs q = moment_args(kPrevTradeDay, a);
  if (py::object found = search_raw(q.moment, q.market, false)) return found;
  py::object index = call(raw_days_fn(), q.market);
  long long at = call_method(index, ORBISK_NAME("searchsorted"), q.moment).cast<long long>() - 1;
  // Nothing earlier: the first day, as at the other edge of the calendar.
  return item(index, py::int_(at < 0 ? 0 : at));
}

const Signature kNextTradeDay("next_trade_day", {"myTime=None", "market='A'"});
py::object next_trade_day(py::handle, FastArgs a) {
  MomentArgs q = moment_args(kNextTradeDay, a);
  if (py::object found = search_raw(q.moment, q.market, true)) return found;
  py::object index = call(raw_days_fn(), q.market);
  return item(index, call_method(index, ORBISK_NAME("searchsorted"), q.moment, "side"_kw = "right"));
}

bool is_trade_day(py::handle moment, py::handle market) {
  std::string day = day_text(moment);
  if (DaysViewPtr view = typed_days(market)) {
    return std::binary_search(view->text.begin(), view->text.end(), day);
  }
  return contains(call(all_days_fn(), market), py::str(day));
}

const Signature kJudgeTradeDay("judgeTradeDay", {"myTime=None", "market='A'"});
py::object judge_trade_day(py::handle, FastArgs a) {
  MomentArgs q = moment_args(kJudgeTradeDay, a);
  return py::bool_(is_trade_day(q.moment, q.market));
}

const Signature kIsMarketOpen("isMarketOpen", {"myTime=None", "market='A'"});
py::object is_market_open(py::handle, FastArgs a) {
  MomentArgs q = moment_args(kIsMarketOpen, a);
  if (!truthy(call(judge_fn(), q.moment, q.market))) return py::bool_(false);
  // Seconds play no part and there is no closing time.
  if (PyDateTime_CheckExact(q.moment.ptr())) {
    return py::bool_(PyDateTime_DATE_GET_HOUR(q.moment.ptr()) * 100 + PyDateTime_DATE_GET_MINUTE(q.moment.ptr()) >=
                     kOpeningTime);
  }
  py::object hhmm = call_method(q.moment, ORBISK_NAME("strftime"), ORBISK_NAME("%H%M"));
  return py::bool_(py::int_(hhmm).cast<long long>() >= kOpeningTime);
}

const Signature kGetLastTradeDay("getLastTradeDay", {"myTime=None", "market='A'"});
py::object get_last_trade_day(py::handle, FastArgs a) {
  MomentArgs q = moment_args(kGetLastTradeDay, a);
  std::string text = day_text(q.moment);
  if (DaysViewPtr view = typed_days(q.market)) {
    long long at = lower(*view, text);
    return borrow(PyList_GET_ITEM(view->days.ptr(), at == 0 ? 0 : at - 1));
  }
  std::vector<std::string> days = all_days(q.market);
  std::string last;
  {
    py::gil_scoped_release release;
    last = last_trade_day(std::move(days), text);
  }
  return py::str(last);
}

const Signature kGetDateRange("getDateRange", {"startTime", "endTime", "market='A'"});
py::object get_date_range(py::handle, FastArgs a) {
  py::handle arg[3];
  kGetDateRange.bind(a, arg);
  py::handle market = arg[2];
  if (DaysViewPtr view = typed_days(market)) {
    std::string start = day_text(arg[0]), end = day_text(arg[1]);
    return slice(*view, lower(*view, start), upper(*view, end));
  }
  std::vector<std::string> days = all_days(market);
  std::string start = day_text(arg[0]), end = day_text(arg[1]);
  std::vector<std::string> between;
  {
    py::gil_scoped_release release;
    between = trade_days_between(std::move(days), start, end);
  }
  return py::cast(between);
}

const Signature kGetDateCount("getDateCount", {"startTime", "count", "market='A'"});
py::object get_date_count(py::handle, FastArgs a) {
  py::handle arg[3];
  kGetDateCount.bind(a, arg);
  py::handle market = arg[2];
  DaysViewPtr view = typed_days(market);
  std::vector<std::string> days;
  if (!view) days = all_days(market);
  std::string start = day_text(arg[0]);
  py::object whole = steal(PyNumber_Index(arg[1].ptr()));
  // A count beyond the range of long long reaches past either end of any calendar,
  // as a slice with it would: the extreme value gives the same window.
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
  if (overflow > 0) n = std::numeric_limits<long long>::max();
  if (overflow < 0) n = std::numeric_limits<long long>::min();
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (view) {
    long long size = static_cast<long long>(view->text.size());
    long long at = lower(*view, start);
    bool found = at < size && view->text[at] == start;
    // Counts beyond the calendar reach its ends; clamped first so nothing overflows.
    long long c = std::max(-size - 1, std::min(n, size + 1));
    if (c > 0) return slice(*view, at, at + c);
    if (c == 0) return py::list();
    long long end = found ? at + 1 : at;
    return slice(*view, end + c, end);
  }
  std::vector<std::string> counted;
  {
    py::gil_scoped_release release;
    counted = trade_days_counted(std::move(days), start, n);
  }
  return py::cast(counted);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(tradingday_util, m) {
  using namespace orbisk;
  m.doc() = "Trading-calendar helpers per market.";

  py::object source = get_all_trade_days();

  // Every market reads the same calendar; the table's size bounds each cache.
  py::dict table;
  table[py::none()] = source;
  for (const char* market : {"A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"}) table[market] = source;
  m.attr("Market_Calendar_API") = table;
  py::object cached = call(lru_cache(), "maxsize"_kw = py::len(table));

  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
  py::object raw_cached = cached(make_function(&raw_trade_days, py::tuple(), "getRawTradeDays", kModule,
                                               "获取所有交易日,DatetimeIndex", &kRawTradeDays));
  py::object raw_public = copy_val()(raw_cached);
  m.attr("getRawTradeDays") = raw_public;
  // The cache objects count their changes: a subclass of the cache's class that
  // adds nothing else.
  py::object counting = counting_class(m);
  g_raw->cached_fn.keep(raw_cached);
  g_raw->public_fn.keep(raw_public);
  watch_cache(g_raw->cache, raw_cached, counting);
  def_function<prev_trade_day>(m, kPrevTradeDay, "获取今天(或myTime)的前一个交易日期");
  def_function<next_trade_day>(m, kNextTradeDay, "获取今天(或myTime)的下一个交易日期");
  // A cache of its own (one lru_cache call makes one cache): the day texts are not
  // derived through getRawTradeDays.
  py::object cached_days = call(lru_cache(), "maxsize"_kw = py::len(table));
  py::object days_cached = cached_days(make_function(&all_trade_days, py::tuple(), "getAllTradeDays", kModule,
                                                     "获取所有交易日,str形式", &kAllTradeDays));
  py::object days_public = copy_val()(days_cached);
  m.attr("getAllTradeDays") = days_public;
  g_days->cached_fn.keep(days_cached);
  g_days->public_fn.keep(days_public);
  watch_cache(g_days->cache, days_cached, counting);
  def_function<judge_trade_day>(m, kJudgeTradeDay, "判断今天或者传入的日期是否为交易日");
  def_function<is_market_open>(m, kIsMarketOpen, "判断当前时间是否在开盘之后");
  def_function<get_last_trade_day>(m, kGetLastTradeDay, "获取今天(或myTime)的前一个交易日期");
  def_function<get_date_range>(m, kGetDateRange, "获取开始和结束时间中的所有时间点");
  def_function<get_date_count>(m, kGetDateCount, "获取开始和结束时间中的所有时间点");
}
