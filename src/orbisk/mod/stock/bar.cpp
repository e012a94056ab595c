// What a strategy reads on every bar: BarObject, one instrument's bar with its
// derived prices, flags, statistics and text form, and BarMap, the universe's
// bars at the engine's current bar time.
//
// Both are typed cores.  `bar_map[k]` serves a key already resolved at this bar
// time from a memo, and the bar's record reads (`close`, ...) are served by its
// attribute slot by interned name, so the strategy's hot path never goes
// through a binding's argument dispatch.
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "native/bar_rules.h"
#include "native/civil_time.h"
#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/engine.h"
#include "pybridge/libs.h"
#include "pybridge/module.h"

#include <datetime.h>

namespace orbisk {
namespace {

// What the bars take from other modules: names of this module too, read at each
// use (tests and callers may replace them).
const Export g_environment("Environment", "pellix.environment:Environment");
const Export g_execution_context("ExecutionContext", "pellix.execution_context:ExecutionContext");
const Export g_execution_phase("EXECUTION_PHASE", "pellix.const:EXECUTION_PHASE");
const Export g_run_type("RUN_TYPE", "pellix.const:RUN_TYPE");
const Export g_bar_status("BAR_STATUS", "pellix.const:BAR_STATUS");
const Export g_option_types("INST_TYPE_IN_OPTION_ACCOUNT", "orbisk.mod.stock.model:INST_TYPE_IN_OPTION_ACCOUNT");
const Export g_future_types("INST_TYPE_IN_FUTURE_ACCOUNT", "orbisk.mod.stock.model:INST_TYPE_IN_FUTURE_ACCOUNT");
const Export g_stock_types("INST_TYPE_IN_STOCK_ACCOUNT", "orbisk.mod.stock.model:INST_TYPE_IN_STOCK_ACCOUNT");
const Export g_patch_user_exc("patch_user_exc", "pellix.utils.exception:patch_user_exc");
const Export g_system_log("system_log", "pellix.utils.logger:system_log");
const Export g_gettext("_", "orbisk.mod.stock.utils.i18n:gettext");
Member g_paper_trading(g_run_type, "PAPER_TRADING"), g_before_trading(g_execution_phase, "BEFORE_TRADING");
Member g_status_error(g_bar_status, "ERROR"), g_limit_up(g_bar_status, "LIMIT_UP"),
    g_limit_down(g_bar_status, "LIMIT_DOWN"), g_status_normal(g_bar_status, "NORMAL");

// Record keys and attribute names read in several places.
constexpr Name kOpen("open"), kClose("close"), kLow("low"), kHigh("high"), kSettle("settle"),
    kHighLimit("high_limit"), kLowLimit("low_limit"), kVolume("volume"), kTurnover("turnover"),
    kDiscountRate("discount_rate"), kAccNetValue("acc_net_value"), kUnitNetValue("unit_net_value"),
    kOpenInterest("open_interest"), kBasisSpread("basis_spread"), kPrevClose("prev_close"),
    kPrevSettle("prev_settle"), kIsSt("is_st"), kIsPaused("is_paused"), kTradeDate("trade_date"),
    kOrderBookId("order_book_id"), kDataProxy("data_proxy"), kCalendarDt("calendar_dt"), kGetBar("get_bar"),
    kDaily("1d"), kMinutely("1m");

// The bar fields of NAMES and NANDict, in their order.
constexpr const char* kNames[] = {"open",          "close",          "low",           "high",
                                  "settle",        "high_limit",     "low_limit",     "volume",
                                  "turnover",      "discount_rate",  "acc_net_value", "unit_net_value",
                                  "open_interest", "basis_spread",   "prev_settle",   "datetime"};

// The record fields that the text form may list.
constexpr const char* kShowFields[] = {"symbol",     "open",      "close",      "volume",    "turnover", "datetime",
                                       "high_limit", "low_limit", "prev_close", "avg_price", "is_st",    "is_paused"};

const Kept g_nandict;      // NANDict, shared by every placeholder bar
const Kept g_show_fields;  // frozenset of kShowFields

// ---------------------------------------------------------------------------
// The running environment, asked anew at every use.

py::object environment() { return engine_environment(g_environment()); }

py::object run_frequency(py::handle env) {
  return get(get(get(env, ORBISK_NAME("config")), ORBISK_NAME("base")), ORBISK_NAME("frequency"));
}
bool daily_run(py::handle env) { return equals(run_frequency(env), kDaily); }
bool minute_run(py::handle env) { return equals(run_frequency(env), kMinutely); }

bool kind_in(py::handle instrument, const Export& kinds) {
  return contains(kinds(), get(instrument, ORBISK_NAME("enum_type")));
}

// ---------------------------------------------------------------------------
// BarObject

struct Bar {
  py::object dt, data, prev_close, prev_settlement, basis_spread, limit_up, limit_down, internal_limit_up,
      internal_limit_down, instrument;
  template <typename F>
  void for_each_object(F f);
};

// The bar's own fields, by the names item access and the field descriptors use.
struct BarField {
  const char* name;
  py::object Bar::*field;
};
constexpr BarField kBarFields[] = {
    {"_dt", &Bar::dt},
    {"_data", &Bar::data},
    {"_prev_close", &Bar::prev_close},
    {"_prev_settlement", &Bar::prev_settlement},
    {"_basis_spread", &Bar::basis_spread},
    {"_limit_up", &Bar::limit_up},
    {"_limit_down", &Bar::limit_down},
    {"_BarObject__internal_limit_up", &Bar::internal_limit_up},
    {"_BarObject__internal_limit_down", &Bar::internal_limit_down},
    {"_instrument", &Bar::instrument},
};

template <typename F>
void Bar::for_each_object(F f) {
  for (const BarField& field : kBarFields) f(this->*field.field);
}

// A bar over `data` (NANDict for None); the caches start empty.
Bar make_bar(py::handle instrument, py::handle data, py::handle dt) {
  Bar bar;
  for (const BarField& field : kBarFields) bar.*field.field = py::none();
  bar.dt = borrow(dt);
  bar.data = borrow(data.is_none() ? g_nandict() : data);
  bar.instrument = borrow(instrument);
  return bar;
}

// Held copies: a read may run code that replaces the bar's fields.
py::object record_of(py::handle self) { return inline_value<Bar>(self).data; }
py::object instrument_of(py::handle self) { return inline_value<Bar>(self).instrument; }

bool is_option(py::handle self) { return kind_in(instrument_of(self), g_option_types); }

py::object nan_object() { return py::float_(kNaN); }

// The record's value for `key`, or `fallback` when it has none: a mapping
// through its `get`, a record with declared field names through those names.
py::object record_get(py::handle data, const Name& key, py::handle fallback) {
  if (PyDict_Check(data.ptr())) {
    PyObject* v = PyDict_GetItemWithError(data.ptr(), key.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return borrow(v ? v : fallback.ptr());
  }
  if (has(data, ORBISK_NAME("get")) && !has(data, ORBISK_NAME("dtype"))) {
    return call_method(data, ORBISK_NAME("get"), key, fallback);
  }
  py::object names = get(get(data, ORBISK_NAME("dtype")), ORBISK_NAME("names"));
  if (!names.is_none() && contains(names, key)) return item(data, key);
  return borrow(fallback);
}

// The field names of the record in its own order.
py::object record_names(py::handle data) {
  if (PyDict_Check(data.ptr())) return borrow(data);
  if (has(data, ORBISK_NAME("keys"))) return call_method(data, ORBISK_NAME("keys"));
  return get(get(data, ORBISK_NAME("dtype")), ORBISK_NAME("names"));
}

// ns since 1970-01-01 (a whole count, integer or float) -> naive datetime, to
// the microsecond, dropping what lies below.
py::object datetime_from_ns(py::handle value) {
  py::object whole = steal(PyNumber_Long(value.ptr()));
  int overflow = 0;
  long long ns = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
  if (ns == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) raise_format(PyExc_ValueError, "time out of range: %S", value.ptr());
  CivilTime t = civil_from_ns(ns);
  return steal(PyDateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond));
}

// --- record reads ------------------------------------------------------------

template <const Name& Key>
py::object record_read(py::handle self) {
  return item(inline_value<Bar>(self).data, Key);
}

// The strategy's hot reads: on the class itself (a derived class may override
// them), a record field read by its interned name skips the type lookup and the
// descriptor call; every other name takes the interpreter's generic path.
const Name* const kFastReads[] = {&kClose,  &kOpen,         &kHigh,          &kLow,         &kVolume,
                                  &kTurnover, &kSettle,     &kOpenInterest,  &kDiscountRate,
                                  &kAccNetValue, &kUnitNetValue};

py::object bar_getattr(py::handle self, py::handle name) {
  if (Py_TYPE(self.ptr()) == inline_type<Bar>()) {
    for (const Name* key : kFastReads) {
      if (name.ptr() == key->ptr()) return item(inline_value<Bar>(self).data, name);
    }
  }
  return generic_getattr(self, name);
}

// --- derived reads -------------------------------------------------------------

py::object bar_daily_bar(py::handle self) {
  py::object env = environment();
  if (daily_run(env)) return borrow(self);
  py::object order_book_id = get(instrument_of(self), kOrderBookId);
  return call_method(get(env, kDataProxy), kGetBar, order_book_id, get(env, kCalendarDt), kDaily);
}

py::object bar_last(py::handle self) {
  if (is_option(self)) return get(self, kOpen);
  return get(self, daily_run(environment()) ? kOpen : kClose);
}

// A limit of 0 is no limit.
py::object zero_as_nan(py::object value) { return equals(value, py::int_(0)) ? nan_object() : value; }

// The record's value; on KeyError / ValueError the daily bar record's, 0 when
// it has none.
template <const Name& Key>
py::object bar_limit(py::handle self) {
  return zero_as_nan(item_or(record_of(self), Key, [self](py::handle) {
    py::object daily = get(self, ORBISK_NAME("daily_bar"));
    // A minute run without the day's bar has no limit to report.
    if (daily.is_none()) return py::object(py::int_(0));
    return call_method(get(daily, ORBISK_NAME("_data")), ORBISK_NAME("get"), Key, py::int_(0));
  }));
}

// The record's value, else the cache filled from the data proxy (asked again
// while it answers None).
py::object ask_prev_close(py::handle env, py::handle order_book_id) {
  return call_method(get(env, kDataProxy), ORBISK_NAME("get_prev_close"), order_book_id, get(env, kCalendarDt),
                     run_frequency(env));
}
py::object ask_prev_settlement(py::handle env, py::handle order_book_id) {
  return call_method(get(env, kDataProxy), ORBISK_NAME("get_prev_settlement"), order_book_id,
                     get(env, kCalendarDt));
}

template <const Name& Key, py::object Bar::*Cache, py::object (*Ask)(py::handle, py::handle)>
py::object bar_previous(py::handle self) {
  return item_or(record_of(self), Key, [self](py::handle) {
    if ((inline_value<Bar>(self).*Cache).is_none()) {
      py::object env = environment();
      py::object answer = Ask(env, get(instrument_of(self), kOrderBookId));
      inline_value<Bar>(self).*Cache = answer;
    }
    return inline_value<Bar>(self).*Cache;
  });
}

py::object bar_basis_spread(py::handle self) {
  return item_or(record_of(self), kBasisSpread, [self](py::handle caught) {
    py::object instrument = instrument_of(self);
    if (!equals(get(instrument, ORBISK_NAME("type")), ORBISK_NAME("futures")) ||
        !equals(get(get(get(environment(), ORBISK_NAME("config")), ORBISK_NAME("base")), ORBISK_NAME("run_type")),
                g_paper_trading())) {
      raise_instance(caught);
    }
    if (inline_value<Bar>(self).basis_spread.is_none()) {
      py::object root = get(instrument, ORBISK_NAME("underlying_symbol"));
      py::object spread;
      if (equals(root, ORBISK_NAME("IH")) || equals(root, ORBISK_NAME("IC")) || equals(root, ORBISK_NAME("IF"))) {
        py::object index_id = item(get(self, ORBISK_NAME("INDEX_MAP")), root);
        py::object index_bar =
            call_method(get(environment(), kDataProxy), kGetBar, index_id, py::none(), kMinutely);
        // Without a minute bar of the spot index there is no spread to report.
        if (index_bar.is_none()) {
          spread = nan_object();
        } else {
          spread = steal(PyNumber_Subtract(get(self, kClose).ptr(), get(index_bar, kClose).ptr()));
        }
      } else {
        spread = nan_object();
      }
      inline_value<Bar>(self).basis_spread = spread;
    }
    return inline_value<Bar>(self).basis_spread;
  });
}

py::object bar_datetime(py::handle self) {
  py::object dt = inline_value<Bar>(self).dt;
  if (!dt.is_none()) return dt;
  bool by_date = is_option(self) && daily_run(environment());
  return datetime_from_ns(item(record_of(self), by_date ? ORBISK_NAME("date") : kTradeDate));
}

py::object bar_instrument(py::handle self) { return instrument_of(self); }
py::object bar_symbol(py::handle self) { return get(instrument_of(self), kOrderBookId); }
py::object bar_symbol_alias(py::handle self) { return get(instrument_of(self), ORBISK_NAME("symbol")); }

py::object bar_is_trading(py::handle self) {
  return py::bool_(compare(item(record_of(self), kVolume), py::int_(0), Py_GT));
}

py::object bar_avg_price(py::handle self) {
  py::object volume = get(self, kVolume);
  if (equals(volume, py::int_(0))) return py::int_(0);
  py::object turnover = steal(PyNumber_Float(get(self, kTurnover).ptr()));
  return steal(PyNumber_TrueDivide(turnover.ptr(), volume.ptr()));
}

// --- flags, status, statistics, text form ----------------------------------------

// A flag stored as a number is set when its integer part is 1.
bool flag_set(py::handle value) {
  py::object whole = steal(PyNumber_Long(value.ptr()));
  return equals(whole, py::int_(1));
}

py::object bar_is_paused(py::handle self) {
  if (kind_in(instrument_of(self), g_future_types)) return py::bool_(false);
  return py::bool_(flag_set(record_get(record_of(self), kIsPaused, py::int_(0))));
}

py::object bar_is_st(py::handle self) {
  py::object env = environment();
  py::object instrument = instrument_of(self);
  if (kind_in(instrument, g_future_types)) return py::bool_(false);
  if (!minute_run(env)) return py::bool_(flag_set(record_get(record_of(self), kIsSt, py::int_(0))));
  // Minute records carry no flag: the data source has the day's.
  bool timed = true;
  py::object stamp = item_or(record_of(self), kTradeDate, [&timed](py::handle caught) {
    // A missing bar's placeholder has no time: it is no special-treatment bar.
    if (!PyErr_GivenExceptionMatches(caught.ptr(), PyExc_KeyError)) raise_instance(caught);
    timed = false;
    return py::object();
  });
  if (!timed) return py::bool_(false);
  py::object ns = steal(PyNumber_Long(stamp.ptr()));
  py::object source = get(get(env, kDataProxy), ORBISK_NAME("_data_source"));
  py::object answer = call_method(source, kIsSt, get(instrument, kOrderBookId), ns);
  return py::bool_(equals(answer, py::int_(1)));
}

// The values the status decision reads, each through its property when asked.
struct StatusReads {
  py::handle self;
  bool is_st() { return truthy(get(self, kIsSt)); }
  double close() { return as_double(get(self, kClose)); }
  double high_limit() { return as_double(get(self, kHighLimit)); }
  double low_limit() { return as_double(get(self, kLowLimit)); }
};

py::object bar_status_read(py::handle self) {
  StatusReads reads{self};
  BarStatus status = orbisk::bar_status(reads);
  switch (status) {
    case BarStatus::kError:
      return g_status_error();
    case BarStatus::kLimitUp:
      return g_limit_up();
    case BarStatus::kLimitDown:
      return g_limit_down();
    case BarStatus::kNormal:
      break;
  }
  return g_status_normal();
}

// "day" and "minute" name "1d" and "1m"; anything else is passed on as it is.
py::object unalias(py::handle frequency) {
  if (PyUnicode_Check(frequency.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(frequency.ptr(), &size);
    if (text == nullptr) {
      PyErr_Clear();  // not UTF-8 (lone surrogates): no alias either
    } else {
      std::string_view given(text, static_cast<std::size_t>(size));
      std::string_view meant = unalias_frequency(given);
      if (meant.data() != given.data()) return py::str(meant.data(), meant.size());
    }
  }
  return borrow(frequency);
}

// The mapped frequency and the history's end time of mavg and vwap.
std::pair<py::object, py::object> history_window(py::handle frequency) {
  py::object freq = unalias(frequency);
  py::object env = environment();
  py::object end = get(env, kCalendarDt);
  bool previous = minute_run(env) && equals(freq, kDaily);
  if (!previous) {
    previous = equals(call_method(g_execution_context(), ORBISK_NAME("phase")),
                      g_before_trading());
  }
  if (previous) {
    end = call_method(get(env, kDataProxy), ORBISK_NAME("get_previous_trading_date"),
                      call_method(end, ORBISK_NAME("date")));
  }
  return {freq, end};
}

py::object history(py::handle self, py::handle intervals, py::handle frequency, py::handle fields) {
  auto [freq, end] = history_window(frequency);
  py::object proxy = get(environment(), kDataProxy);
  return call_method(proxy, ORBISK_NAME("raza_history"), get(instrument_of(self), kOrderBookId), intervals, freq,
                     fields, end);
}

const Signature kBarMavg("mavg", {"intervals", "frequency='1d'"});
py::object bar_mavg(py::handle self, FastArgs a) {
  py::handle arg[2];
  kBarMavg.bind(a, arg);
  require_record<Bar>(self);
  return call_method(history(self, arg[0], arg[1], kClose), ORBISK_NAME("mean"));
}

const Signature kBarVwap("vwap", {"intervals", "frequency='1d'"});
py::object bar_vwap(py::handle self, FastArgs a) {
  py::handle arg[2];
  kBarVwap.bind(a, arg);
  require_record<Bar>(self);
  py::list fields;
  fields.append(py::handle(kClose));
  fields.append(py::handle(kVolume));
  py::object bars = history(self, arg[0], arg[1], fields);
  py::object volume = item(bars, kVolume);
  py::object total = call_method(volume, ORBISK_NAME("sum"));
  if (equals(total, py::int_(0))) return py::int_(0);
  py::object weighted = call_method(numpy(), ORBISK_NAME("dot"), item(bars, kClose), volume);
  return steal(PyNumber_TrueDivide(weighted.ptr(), total.ptr()));
}

py::object bar_repr(py::handle self) {
  require_record<Bar>(self);
  py::object env = environment();
  py::list pairs;
  auto add = [&](py::handle name, py::handle value) {
    pairs.append(py::str(name) + py::str(": ") + steal(PyObject_Format(value.ptr(), nullptr)));
  };
  auto add_repr = [&](const Name& name) { add(name, py::repr(get(self, name))); };
  for (const Name* name : {&ORBISK_NAME("symbol"), &ORBISK_NAME("datetime"), &kHighLimit, &kLowLimit, &kPrevClose,
                           &ORBISK_NAME("avg_price")}) {
    add_repr(*name);
  }
  py::object proxy = get(env, kDataProxy);
  py::object symbol = get(self, ORBISK_NAME("symbol"));
  if (daily_run(env) && kind_in(call_method(proxy, ORBISK_NAME("instruments"), symbol), g_future_types)) {
    add_repr(kSettle);
    add_repr(kPrevSettle);
  }
  if (kind_in(call_method(proxy, ORBISK_NAME("instruments"), symbol), g_stock_types)) {
    add_repr(kIsSt);
    add_repr(kIsPaused);
  }
  bool st = truthy(get(self, kIsSt));
  if (st) {
    add(py::str("error"), py::repr(py::str("DATA UNAVAILABLE")));
  } else {
    for (py::handle name : record_names(record_of(self))) {
      if (contains(g_show_fields(), name)) add(name, get(self, name));
    }
  }
  py::str text = py::str("Bar({})").format(py::str(", ").attr("join")(pairs));
  return st ? py::object(text + py::str(" NaN BAR")) : py::object(text);
}

// Item access: the bar's own fields by name; any other key fails with KeyError(key).
py::object bar_subscript(py::handle self, py::handle key) {
  Bar& bar = inline_value<Bar>(self);
  if (PyUnicode_Check(key.ptr())) {
    for (const BarField& field : kBarFields) {
      if (PyUnicode_CompareWithASCIIString(key.ptr(), field.name) == 0) return bar.*field.field;
    }
  }
  raise_instance(call(py::handle(PyExc_KeyError), key));
}

const Signature kBarInit("BarObject", {"instrument", "data", "dt=None"});
void bar_init(py::handle, Bar& bar, PyObject* args, PyObject* kwargs) {
  py::handle arg[3];
  kBarInit.bind(args, kwargs, arg);
  Bar fresh = make_bar(arg[0], arg[1], arg[2]);
  std::swap(bar, fresh);
}

py::object new_placeholder(py::handle instrument, py::handle dt) {
  py::object bar = new_inline<Bar>();
  Bar fresh = make_bar(instrument, py::none(), dt);
  std::swap(inline_value<Bar>(bar), fresh);
  return bar;
}

constexpr const char* kStatusDoc =
    "WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！";

template <std::size_t... I>
void def_bar_fields(py::handle cls, std::index_sequence<I...>) {
  (def_field<kBarFields[I].field>(cls, kBarFields[I].name, kReadWrite), ...);
}

// ---------------------------------------------------------------------------
// BarMap

struct BarMapCore {
  py::object dt, data_proxy, frequency;
  py::object cache;  // order_book_id -> bar fetched at dt
  py::object memo;   // key as the caller gave it (exact str) -> the cached bar
  template <typename F>
  void for_each_object(F f) {
    f(dt);
    f(data_proxy);
    f(frequency);
    f(cache);
    f(memo);
  }
};

py::object universe() { return call_method(environment(), ORBISK_NAME("get_universe")); }

[[noreturn]] void raise_user(PyObject* exc_type, py::handle message) {
  py::object exc = call(py::handle(exc_type), message);
  raise_instance(call(g_patch_user_exc(), exc));
}

// The full lookup, kept out of the memo's hot path.
[[gnu::noinline]] py::object map_lookup(py::handle self, py::handle key) {
  // Held: the calls below may run code that moves the map on.
  BarMapCore& core = inline_value<BarMapCore>(self);
  py::object proxy = core.data_proxy, dt = core.dt, frequency = core.frequency, cache = core.cache, memo = core.memo;
  if (!PyDict_CheckExact(cache.ptr()) || !PyDict_CheckExact(memo.ptr())) raise_not_initialised(self);
  if (!PyUnicode_Check(key.ptr())) {
    raise_user(PyExc_ValueError, py::str("invalid key {} (use order_book_id please)").format(key));
  }
  py::object instrument = call_method(proxy, ORBISK_NAME("instruments"), key);
  if (instrument.is_none()) {
    raise_user(PyExc_ValueError, py::str("invalid order book id or symbol: {}").format(key));
  }
  py::object order_book_id = get(instrument, kOrderBookId);
  PyObject* hit = PyDict_GetItemWithError(cache.ptr(), order_book_id.ptr());
  if (hit == nullptr && PyErr_Occurred()) throw py::error_already_set();
  py::object bar;
  if (hit != nullptr) {
    bar = borrow(hit);
  } else {
    bar = answer_failure([&] { return call_method(proxy, kGetBar, order_book_id, dt, frequency); },
                         [&](const py::error_already_set& caught) -> py::object {
                           call_method(g_system_log(), ORBISK_NAME("exception"), caught.value());
                           py::object text = call(g_gettext(), ORBISK_NAME("id_or_symbols {} does not exist"));
                           raise_user(PyExc_KeyError, call_method(text, ORBISK_NAME("format"), key));
                         });
    if (bar.is_none()) return new_placeholder(instrument, dt);
    if (PyDict_SetItem(cache.ptr(), order_book_id.ptr(), bar.ptr()) < 0) throw py::error_already_set();
  }
  if (PyUnicode_CheckExact(key.ptr()) && PyDict_SetItem(memo.ptr(), key.ptr(), bar.ptr()) < 0) {
    throw py::error_already_set();
  }
  return bar;
}

// The strategy's hot path: a key resolved at this bar time comes from the memo.
py::object map_subscript(py::handle self, py::handle key) {
  PyObject* memo = inline_value<BarMapCore>(self).memo.ptr();
  if (PyUnicode_CheckExact(key.ptr()) && PyDict_CheckExact(memo)) {
    PyObject* bar = PyDict_GetItemWithError(memo, key.ptr());
    if (bar != nullptr) return borrow(bar);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return map_lookup(self, key);
}

const Signature kMapInit("BarMap", {"data_proxy", "frequency"});
void map_init(py::handle, BarMapCore& core, PyObject* args, PyObject* kwargs) {
  py::handle arg[2];
  kMapInit.bind(args, kwargs, arg);
  BarMapCore fresh{py::none(), borrow(arg[0]), borrow(arg[1]), py::dict(), py::dict()};
  std::swap(core, fresh);
}

const Signature kMapUpdateDt("update_dt", {"dt"});
py::object map_update_dt(py::handle self, FastArgs a) {
  py::handle dt;
  kMapUpdateDt.bind(a, &dt);
  BarMapCore& core = inline_value<BarMapCore>(self);
  // The old values go last, once the map stands whole at the new time.
  py::object when = borrow(dt), cache = py::dict(), memo = py::dict();
  std::swap(core.dt, when);
  std::swap(core.cache, cache);
  std::swap(core.memo, memo);
  return py::none();
}

Py_ssize_t map_length(py::handle self) {
  require_record<BarMapCore>(self);
  Py_ssize_t n = PyObject_Length(universe().ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

bool map_contains(py::handle self, py::handle value) {
  require_record<BarMapCore>(self);
  return contains(universe(), value);
}

py::object map_dt(py::handle self) { return inline_value<BarMapCore>(self).dt; }

py::object map_repr(py::handle self) {
  require_record<BarMapCore>(self);
  py::list entries;
  for (py::handle entry : py::iter(universe())) entries.append(entry);
  py::object head = entries[py::slice(0, 10, 1)];
  std::string text = py::str(py::str(", ").attr("join")(head));
  if (PyList_GET_SIZE(entries.ptr()) > 10) text += " ...";
  py::object name = get(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), ORBISK_NAME("__name__"));
  return py::str("{}({})").format(name, py::str(text));
}

// The lazy walks of keys, values and items: one pass, reading the universe on
// their first step; exhausted or failed, they yield nothing more.
enum class Walk { kKeys, kValues, kItems };

struct BarMapWalk {
  py::object map, source;
  Walk kind = Walk::kKeys;
  bool done = false;
  template <typename F>
  void for_each_object(F f) {
    f(map);
    f(source);
  }
};

py::object walk_step(BarMapWalk& walk) {
  if (!walk.source) {
    py::object source = py::iter(universe());
    if (!walk.source) walk.source = source;  // unless a step in between made one
  }
  py::object source = walk.source, map = walk.map;
  PyObject* entry = PyIter_Next(source.ptr());
  if (entry == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  py::object key = steal(entry);
  if (walk.kind == Walk::kKeys) return key;
  py::object bar = item(map, key);
  if (walk.kind == Walk::kValues) return bar;
  return py::make_tuple(key, bar);
}

py::object walk_next(py::handle self) {
  BarMapWalk& walk = inline_value<BarMapWalk>(self);
  if (walk.done || !walk.map || walk.map.is_none() || (walk.source && walk.source.is_none())) return py::object();
  py::object result;
  try {
    result = walk_step(walk);
  } catch (...) {
    walk.done = true;
    walk.source = py::object();
    throw;
  }
  if (!result) {
    walk.done = true;
    walk.source = py::object();
  }
  return result;
}

// keys(), values(), items(): a new walk of the map.
template <Walk Kind, const Signature& kSig>
py::object map_walk(py::handle self, FastArgs a) {
  kSig.bind(a, nullptr);
  require_record<BarMapCore>(self);
  py::object walk = new_inline<BarMapWalk>();
  BarMapWalk& w = inline_value<BarMapWalk>(walk);
  w.map = borrow(self);
  w.kind = Kind;
  return walk;
}
const Signature kItems("items", {}), kKeys("keys", {}), kValues("values", {});

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(bar, m) {
  using namespace orbisk;
  m.doc() = "Bar objects and the bar map that strategies read.";
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();

  py::list shown;
  for (const char* name : kShowFields) shown.append(py::str(name));
  g_show_fields.keep(steal(PyFrozenSet_New(shown.ptr())));

  py::list names;
  py::dict nan_dict;
  for (const char* name : kNames) {
    py::str key(name);
    names.append(key);
    nan_dict[key] = py::float_(kNaN);
  }
  m.attr("NAMES") = names;
  m.attr("NANDict") = nan_dict;
  g_nandict.keep(nan_dict);

  // BarObject, its members in the order of the class body.
  TypedClass<Bar> bar(m, "BarObject", "One instrument's bar at the current bar time.");
  py::object bar_cls = bar.init<bar_init>(kBarInit).getattr<bar_getattr>().repr<bar_repr>().subscript<bar_subscript>().finish();
  def_getset<bar_daily_bar>(bar_cls, "daily_bar");
  def_getset<record_read<kOpen>>(bar_cls, "open");
  def_getset<record_read<kClose>>(bar_cls, "close");
  def_getset<record_read<kLow>>(bar_cls, "low");
  def_getset<record_read<kHigh>>(bar_cls, "high");
  def_getset<bar_limit<kHighLimit>>(bar_cls, "high_limit");
  def_getset<bar_limit<kLowLimit>>(bar_cls, "low_limit");
  def_getset<bar_previous<kPrevClose, &Bar::prev_close, ask_prev_close>>(bar_cls, "prev_close");
  def_getset<bar_status_read>(bar_cls, "_bar_status", kStatusDoc);
  def_getset<bar_last>(bar_cls, "last");
  def_getset<record_read<kVolume>>(bar_cls, "volume");
  def_getset<record_read<kTurnover>>(bar_cls, "turnover");
  def_getset<record_read<kDiscountRate>>(bar_cls, "discount_rate");
  def_getset<record_read<kAccNetValue>>(bar_cls, "acc_net_value");
  def_getset<record_read<kUnitNetValue>>(bar_cls, "unit_net_value");
  py::dict index_map;
  index_map["IF"] = "000300.XSHG";
  index_map["IH"] = "000016.XSHG";
  index_map["IC"] = "000905.XSHG";
  bar_cls.attr("INDEX_MAP") = index_map;
  def_getset<bar_basis_spread>(bar_cls, "basis_spread");
  def_getset<record_read<kSettle>>(bar_cls, "settle");
  def_getset<bar_previous<kPrevSettle, &Bar::prev_settlement, ask_prev_settlement>>(bar_cls, "prev_settle");
  def_getset<record_read<kOpenInterest>>(bar_cls, "open_interest");
  def_getset<bar_datetime>(bar_cls, "datetime");
  def_getset<bar_instrument>(bar_cls, "instrument");
  def_getset<bar_symbol>(bar_cls, "symbol");
  def_getset<bar_symbol_alias>(bar_cls, "symbol_alias");
  def_getset<bar_is_trading>(bar_cls, "is_trading");
  def_getset<bar_avg_price>(bar_cls, "avg_price");
  def_getset<bar_is_st>(bar_cls, "is_st");
  def_getset<bar_is_paused>(bar_cls, "is_paused");
  def_method<bar_mavg>(bar_cls, kBarMavg, "Moving average of the close over `intervals` bars.");
  def_method<bar_vwap>(bar_cls, kBarVwap, "Volume-weighted average price over `intervals` bars.");
  def_bar_fields(bar_cls, std::make_index_sequence<std::size(kBarFields)>());

  // The walks of a bar map: made by the map only.
  TypedClass<BarMapWalk> walk(m, "BarMapIterator", "A one-pass lazy walk over the universe of a bar map.");
  walk.made_in_cpp().self_iter().next<walk_next>().finish();

  TypedClass<BarMapCore> map(m, "BarMap", "The universe's bars at the engine's current bar time.");
  py::object map_cls = map.init<map_init>(kMapInit)
                           .subscript<map_subscript>()
                           .length<map_length>()
                           .contains<map_contains>()
                           .repr<map_repr>()
                           .finish();
  def_method<map_update_dt>(map_cls, kMapUpdateDt,
                            "Moves the map to the bar time `dt`; the bars fetched so far are dropped.");
  def_method<map_walk<Walk::kItems, kItems>>(map_cls, kItems, "Lazy (entry, bar) pairs over the universe.");
  def_method<map_walk<Walk::kKeys, kKeys>>(map_cls, kKeys, "Lazy entries of the universe.");
  def_method<map_walk<Walk::kValues, kValues>>(map_cls, kValues, "Lazy bars over the universe.");
  def_getset<map_dt>(map_cls, "dt", "The current bar time.");
  def_field<&BarMapCore::dt>(map_cls, "_dt");
  def_field<&BarMapCore::data_proxy>(map_cls, "_data_proxy");
  def_field<&BarMapCore::frequency>(map_cls, "_frequency");
  def_field<&BarMapCore::cache>(map_cls, "_cache");
}
