// What a strategy reads on every bar: BarObject, one instrument's bar with its
// derived prices, flags, statistics and text form, and BarMap, the universe's
// bars at the engine's current bar time.
//
// Both are interpreter types with their fields in C slots: `bar_map[k]` is a
// mapping-subscript slot that serves a key already resolved at this bar time
// from a memo, and the record reads (`close`, ...) are getset slots, so the
// strategy's hot path never goes through a binding's argument dispatch.
#include <Python.h>
#include <datetime.h>
#include <structmember.h>

#include <cstdint>
#include <string>

#include "native/civil_time.h"
#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"
#include "pybridge/slots.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.stock.bar";

// ---------------------------------------------------------------------------
// Interned names.

#define BAR_NAMES(X)                                                                     \
  X(open) X(close) X(low) X(high) X(settle) X(high_limit) X(low_limit) X(volume)         \
  X(turnover) X(discount_rate) X(acc_net_value) X(unit_net_value) X(open_interest)       \
  X(basis_spread) X(prev_settle) X(datetime) X(prev_close) X(trade_date) X(date) X(is_st) \
  X(is_paused) X(get_instance) X(config) X(base) X(frequency) X(run_type) X(calendar_dt)  \
  X(data_proxy) X(get_bar) X(get_prev_close) X(get_prev_settlement) X(order_book_id)      \
  X(symbol) X(enum_type) X(type) X(underlying_symbol) X(PAPER_TRADING) X(_data) X(get)    \
  X(daily_bar) X(INDEX_MAP) X(_data_source) X(raza_history) X(get_previous_trading_date)  \
  X(instruments) X(mean) X(sum) X(phase) X(BEFORE_TRADING) X(get_universe) X(exception)   \
  X(keys) X(dtype) X(names) X(avg_price) X(__name__) X(format) X(dot)     \
  X(ERROR) X(LIMIT_UP) X(LIMIT_DOWN) X(NORMAL) X(futures) X(IF) X(IH) X(IC) X(Environment)   \
  X(INST_TYPE_IN_OPTION_ACCOUNT)

struct Names {
#define DECLARE(n) PyObject* n = nullptr;
  BAR_NAMES(DECLARE)
#undef DECLARE
  PyObject* day = nullptr;     // "1d"
  PyObject* minute = nullptr;  // "1m"
  PyObject* day_alias = nullptr;
  PyObject* minute_alias = nullptr;
  PyObject* zero = nullptr;  // int 0
  PyObject* one = nullptr;   // int 1
};
Names N;

void init_names() {
#define INTERN(n) N.n = intern(#n);
  BAR_NAMES(INTERN)
#undef INTERN
  N.day = intern("1d");
  N.minute = intern("1m");
  N.day_alias = intern("day");
  N.minute_alias = intern("minute");
  N.zero = PyLong_FromLong(0);
  N.one = PyLong_FromLong(1);
}

// The record's keys in the order of the module table NAMES.
PyObject* const* names_table[] = {&N.open, &N.close, &N.low, &N.high, &N.settle, &N.high_limit,
                                  &N.low_limit, &N.volume, &N.turnover, &N.discount_rate,
                                  &N.acc_net_value, &N.unit_net_value, &N.open_interest,
                                  &N.basis_spread, &N.prev_settle, &N.datetime};

PyObject* g_nandict = nullptr;  // NANDict, shared by every placeholder bar

// Module globals, read at call time (tests and callers may replace them).
ModuleGlobal g_environment(kModule, "Environment");
ModuleGlobal g_execution_context(kModule, "ExecutionContext");
ModuleGlobal g_execution_phase(kModule, "EXECUTION_PHASE");
ModuleGlobal g_run_type(kModule, "RUN_TYPE");
ModuleGlobal g_bar_status(kModule, "BAR_STATUS");
ModuleGlobal g_future_types(kModule, "INST_TYPE_IN_FUTURE_ACCOUNT");
ModuleGlobal g_stock_types(kModule, "INST_TYPE_IN_STOCK_ACCOUNT");
ModuleGlobal g_patch_user_exc(kModule, "patch_user_exc");
ModuleGlobal g_system_log(kModule, "system_log");
ModuleGlobal g_gettext(kModule, "_");
ModuleGlobal g_np(kModule, "np");

py::object ga(py::handle o, PyObject* name) { return getattr_interned(o, name); }

py::object env() { return ga(g_environment(), N.get_instance)(); }

// The per-bar reads below use plain references: they run for every instrument
// on every bar.  Module globals are read at call time, as ModuleGlobal does.
PyObject* g_module_dict = nullptr;  // the module's namespace, kept for the process
PyObject* g_nan = nullptr;          // float NaN, shared

Ref global_ref(PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(g_module_dict, name);
  if (v == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
  }
  return Ref::borrow(v);
}
Ref env_ref() {
  Ref environment = global_ref(N.Environment);
  return Ref::take(PyObject_CallMethodNoArgs(environment.get(), N.get_instance));
}
bool daily_run(PyObject* e) {
  Ref config = ref_attr(e, N.config);
  Ref base = ref_attr(config.get(), N.base);
  Ref frequency = ref_attr(base.get(), N.frequency);
  return ref_eq(frequency.get(), N.day);
}
py::object run_frequency(py::handle e) { return ga(ga(ga(e, N.config), N.base), N.frequency); }
bool is_daily_run(py::handle e) { return py_eq(run_frequency(e), N.day); }

// ---------------------------------------------------------------------------
// BarObject

struct BarObj {
  PyObject_HEAD
  PyObject* dt;
  PyObject* data;
  PyObject* prev_close;
  PyObject* prev_settlement;
  PyObject* basis_spread;
  PyObject* limit_up;
  PyObject* limit_down;
  PyObject* internal_limit_up;
  PyObject* internal_limit_down;
  PyObject* instrument;
  PyObject* dict;
  PyObject* weakrefs;
};

PyTypeObject* g_bar_type = nullptr;

BarObj* as_bar(PyObject* self) { return reinterpret_cast<BarObj*>(self); }
py::handle or_none(PyObject* p) { return p ? py::handle(p) : py::handle(Py_None); }
// Owned references: a read may run code that replaces the bar's fields.
py::object record(PyObject* self) {
  return py::reinterpret_borrow<py::object>(or_none(as_bar(self)->data));
}
py::object instrument_of(PyObject* self) {
  return py::reinterpret_borrow<py::object>(or_none(as_bar(self)->instrument));
}
bool unset(PyObject* p) { return p == nullptr || p == Py_None; }
void set_field(PyObject*& slot, py::handle value) {
  PyObject* old = slot;
  slot = value.inc_ref().ptr();
  Py_XDECREF(old);
}

PyObject* record_lookup(py::handle data, PyObject* key) { return lookup_item(data.ptr(), key); }

py::object record_item(PyObject* self, PyObject* key) {
  PyObject* v = record_lookup(record(self), key);
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// The record's value for `key`, or `fallback` when it has none: a mapping
// through its `get`, a record with declared field names through those names.
py::object record_get(py::handle data, PyObject* key, py::handle fallback) {
  if (PyDict_Check(data.ptr())) {
    PyObject* v = PyDict_GetItemWithError(data.ptr(), key);
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v ? v : fallback.ptr());
  }
  if (PyObject_HasAttr(data.ptr(), N.get) && !PyObject_HasAttr(data.ptr(), N.dtype)) {
    return ga(data, N.get)(py::handle(key), fallback);
  }
  py::object names = ga(ga(data, N.dtype), N.names);
  if (!names.is_none() && py_contains(names, key)) {
    PyObject* v = record_lookup(data, key);
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }
  return py::reinterpret_borrow<py::object>(fallback);
}

// The field names of the record in its own order.
py::object record_names(py::handle data) {
  if (PyDict_Check(data.ptr())) return py::reinterpret_borrow<py::object>(data);
  if (PyObject_HasAttr(data.ptr(), N.keys)) return ga(data, N.keys)();
  return ga(ga(data, N.dtype), N.names);
}

bool in_types(py::handle instrument, const ModuleGlobal& types) {
  return py_contains(types(), ga(instrument, N.enum_type));
}
bool is_option(PyObject* self) {
  Ref instrument = Ref::borrow(or_none(as_bar(self)->instrument).ptr());
  Ref kind = ref_attr(instrument.get(), N.enum_type);
  Ref types = global_ref(N.INST_TYPE_IN_OPTION_ACCOUNT);
  int r = PySequence_Contains(types.get(), kind.get());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

template <PyObject* Names::*Key>
PyObject* record_getter(PyObject* self, void*) {
  PyObject* data = as_bar(self)->data;
  return record_lookup(data ? data : Py_None, N.*Key);
}

py::object self_attr(PyObject* self, PyObject* name) { return ga(self, name); }

py::object nan_object() { return py::float_(kNaN); }

// ns since 1970-01-01 (a whole count, integer or float) -> naive datetime, to
// the microsecond, dropping what lies below.
py::object datetime_from_ns(py::handle value) {
  PyObject* as_int = PyNumber_Long(value.ptr());
  if (as_int == nullptr) throw py::error_already_set();
  py::object whole = py::reinterpret_steal<py::object>(as_int);
  int overflow = 0;
  long long ns = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
  if (ns == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) raise(PyExc_ValueError, "time out of range: " + std::string(py::str(value)));
  CivilTime t = civil_from_ns(ns);
  PyObject* dt = PyDateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                            t.microsecond);
  if (dt == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(dt);
}

// --- derived reads ---------------------------------------------------------

Ref bar_daily_bar(PyObject* self) {
  Ref e = env_ref();
  if (daily_run(e.get())) return Ref::borrow(self);
  Ref instrument = Ref::borrow(or_none(as_bar(self)->instrument).ptr());
  Ref obid = ref_attr(instrument.get(), N.order_book_id);
  Ref proxy = ref_attr(e.get(), N.data_proxy);
  Ref when = ref_attr(e.get(), N.calendar_dt);
  return Ref::take(PyObject_CallMethodObjArgs(proxy.get(), N.get_bar, obid.get(), when.get(), N.day,
                                              nullptr));
}

Ref bar_last(PyObject* self) {
  if (is_option(self)) return ref_attr(self, N.open);
  Ref e = env_ref();
  return ref_attr(self, daily_run(e.get()) ? N.open : N.close);
}

Ref zero_as_nan(Ref v) {
  if (ref_eq(v.get(), N.zero)) return Ref::borrow(g_nan);
  return v;
}

// The record's value; on KeyError / ValueError the daily bar record's, 0 when
// it has none.  0 reads as NaN.
template <PyObject* Names::*Key>
Ref bar_limit(PyObject* self) {
  Ref data = Ref::borrow(or_none(as_bar(self)->data).ptr());
  PyObject* v = lookup_item(data.get(), N.*Key);
  if (v != nullptr) return zero_as_nan(Ref::take(v));
  if (!pending_is(PyExc_KeyError, PyExc_ValueError)) throw py::error_already_set();
  py::error_already_set caught;
  HandlingException handling(caught);
  Ref daily = ref_attr(self, N.daily_bar);
  // A minute run without the day's bar has no limit to report.
  if (daily.is_none()) return Ref::borrow(g_nan);
  Ref daily_record = ref_attr(daily.get(), N._data);
  return zero_as_nan(Ref::take(
      PyObject_CallMethodObjArgs(daily_record.get(), N.get, N.*Key, N.zero, nullptr)));
}

// The record's value, else the cache filled from the data proxy.
template <PyObject* Names::*Key, PyObject* BarObj::*Cache>
py::object bar_previous(PyObject* self);
template <PyObject* Names::*Key, PyObject* BarObj::*Cache>
Ref bar_previous_ref(PyObject* self) {
  Ref data = Ref::borrow(or_none(as_bar(self)->data).ptr());
  PyObject* v = lookup_item(data.get(), N.*Key);
  if (v != nullptr) return Ref::take(v);
  return Ref::take(bar_previous<Key, Cache>(self).release().ptr());
}

// The slow half: the pending lookup error leads to the cache.
template <PyObject* Names::*Key, PyObject* BarObj::*Cache>
py::object bar_previous(PyObject* self) {
  if (!pending_is(PyExc_KeyError, PyExc_ValueError)) throw py::error_already_set();
  py::error_already_set caught;
  HandlingException handling(caught);
  if (unset(as_bar(self)->*Cache)) {
    py::object e = env();
    py::object obid = ga(instrument_of(self), N.order_book_id);
    py::object proxy = ga(e, N.data_proxy);
    py::object answer =
        Cache == &BarObj::prev_close
            ? ga(proxy, N.get_prev_close)(obid, ga(e, N.calendar_dt), run_frequency(e))
            : ga(proxy, N.get_prev_settlement)(obid, ga(e, N.calendar_dt));
    set_field(as_bar(self)->*Cache, answer);
  }
  return py::reinterpret_borrow<py::object>(or_none(as_bar(self)->*Cache));
}

py::object bar_basis_spread(PyObject* self) {
  PyObject* v = record_lookup(record(self), N.basis_spread);
  if (v != nullptr) return py::reinterpret_steal<py::object>(v);
  if (!pending_is(PyExc_KeyError, PyExc_ValueError)) throw py::error_already_set();
  py::error_already_set caught;
  py::object instrument = instrument_of(self);
  bool pass_on;
  {
    HandlingException handling(caught);
    pass_on = !py_eq(ga(instrument, N.type), N.futures) ||
              !py_eq(ga(ga(ga(env(), N.config), N.base), N.run_type),
                     ga(g_run_type(), N.PAPER_TRADING));
  }
  if (pass_on) throw caught;
  HandlingException handling(caught);
  if (unset(as_bar(self)->basis_spread)) {
    py::object root = ga(instrument, N.underlying_symbol);
    py::object spread;
    if (py_eq(root, N.IH) || py_eq(root, N.IC) || py_eq(root, N.IF)) {
      py::object index_id = self_attr(self, N.INDEX_MAP)[root];
      py::object index_bar = ga(ga(env(), N.data_proxy), N.get_bar)(index_id, py::none(),
                                                                     py::handle(N.minute));
      // Without a minute bar of the spot index there is no spread to report.
      if (index_bar.is_none()) {
        spread = nan_object();
      } else {
        PyObject* diff = PyNumber_Subtract(self_attr(self, N.close).ptr(),
                                           ga(index_bar, N.close).ptr());
        if (diff == nullptr) throw py::error_already_set();
        spread = py::reinterpret_steal<py::object>(diff);
      }
    } else {
      spread = nan_object();
    }
    set_field(as_bar(self)->basis_spread, spread);
  }
  return py::reinterpret_borrow<py::object>(or_none(as_bar(self)->basis_spread));
}

Ref bar_datetime(PyObject* self) {
  if (!unset(as_bar(self)->dt)) return Ref::borrow(as_bar(self)->dt);
  PyObject* key = N.trade_date;
  if (is_option(self) && daily_run(env_ref().get())) key = N.date;
  return Ref::take(datetime_from_ns(record_item(self, key)).release().ptr());
}

py::object bar_instrument(PyObject* self) { return py::reinterpret_borrow<py::object>(instrument_of(self)); }
py::object bar_symbol(PyObject* self) { return ga(instrument_of(self), N.order_book_id); }
py::object bar_symbol_alias(PyObject* self) { return ga(instrument_of(self), N.symbol); }

py::object bar_is_trading(PyObject* self) {
  py::object volume = record_item(self, N.volume);
  int r = PyObject_RichCompareBool(volume.ptr(), N.zero, Py_GT);
  if (r < 0) throw py::error_already_set();
  return py::bool_(r != 0);
}

py::object bar_avg_price(PyObject* self) {
  py::object volume = self_attr(self, N.volume);
  if (py_eq(volume, N.zero)) return py::int_(0);
  PyObject* turnover = PyNumber_Float(self_attr(self, N.turnover).ptr());
  if (turnover == nullptr) throw py::error_already_set();
  py::object t = py::reinterpret_steal<py::object>(turnover);
  PyObject* r = PyNumber_TrueDivide(t.ptr(), volume.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool int_is_one(py::handle value) {
  PyObject* as_int = PyNumber_Long(value.ptr());
  if (as_int == nullptr) throw py::error_already_set();
  return py_eq(py::reinterpret_steal<py::object>(as_int), N.one);
}

py::object bar_is_paused(PyObject* self) {
  if (in_types(instrument_of(self), g_future_types)) return py::bool_(false);
  return py::bool_(int_is_one(record_get(record(self), N.is_paused, N.zero)));
}

py::object bar_is_st(PyObject* self) {
  py::object e = env();
  py::object instrument = instrument_of(self);
  if (in_types(instrument, g_future_types)) return py::bool_(false);
  if (py_eq(run_frequency(e), N.minute)) {
    PyObject* stamp = record_lookup(record(self), N.trade_date);
    if (stamp == nullptr) {
      // A missing bar's placeholder has no time: it is no special-treatment bar.
      if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return py::bool_(false);
      }
      throw py::error_already_set();
    }
    py::object stamp_obj = py::reinterpret_steal<py::object>(stamp);
    PyObject* ns = PyNumber_Long(stamp_obj.ptr());
    if (ns == nullptr) throw py::error_already_set();
    py::object ns_obj = py::reinterpret_steal<py::object>(ns);
    py::object source = ga(ga(e, N.data_proxy), N._data_source);
    py::object answer = ga(source, N.is_st)(ga(instrument, N.order_book_id), ns_obj);
    return py::bool_(py_eq(answer, N.one));
  }
  return py::bool_(int_is_one(record_get(record(self), N.is_st, N.zero)));
}

bool nan_value(py::handle v) { return is_nan(v); }

py::object bar_status(PyObject* self) {
  py::object status = g_bar_status();
  if (py_truth(self_attr(self, N.is_st)) || nan_value(self_attr(self, N.high_limit))) {
    return ga(status, N.ERROR);
  }
  auto compare = [&](PyObject* other, int op) {
    int r = PyObject_RichCompareBool(self_attr(self, N.close).ptr(), self_attr(self, other).ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
  };
  if (compare(N.high_limit, Py_GE)) return ga(status, N.LIMIT_UP);
  if (compare(N.low_limit, Py_LE)) return ga(status, N.LIMIT_DOWN);
  return ga(status, N.NORMAL);
}

// The mapped frequency and the history's end time of mavg and vwap.
std::pair<py::object, py::object> history_window(py::handle frequency) {
  py::object freq = py::reinterpret_borrow<py::object>(frequency);
  if (py_eq(freq, N.day_alias)) freq = py::reinterpret_borrow<py::object>(N.day);
  if (py_eq(freq, N.minute_alias)) freq = py::reinterpret_borrow<py::object>(N.minute);
  py::object e = env();
  py::object end = ga(e, N.calendar_dt);
  bool previous = py_eq(run_frequency(e), N.minute) && py_eq(freq, N.day);
  if (!previous) {
    previous = py_eq(ga(g_execution_context(), N.phase)(),
                     ga(g_execution_phase(), N.BEFORE_TRADING));
  }
  if (previous) end = ga(ga(e, N.data_proxy), N.get_previous_trading_date)(ga(end, N.date)());
  return {freq, end};
}

void parse_stat_args(PyObject* args, PyObject* kwargs, PyObject** intervals, PyObject** frequency,
                     const char* name) {
  static const char* kw[] = {"intervals", "frequency", nullptr};
  *frequency = N.day;
  std::string fmt = std::string("O|O:") + name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt.c_str(), const_cast<char**>(kw), intervals,
                                   frequency)) {
    throw py::error_already_set();
  }
}

py::object bar_mavg(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject *intervals, *frequency;
  parse_stat_args(args, kwargs, &intervals, &frequency, "mavg");
  auto [freq, end] = history_window(frequency);
  py::object proxy = ga(env(), N.data_proxy);
  py::object history = ga(proxy, N.raza_history)(ga(instrument_of(self), N.order_book_id),
                                                 py::handle(intervals), freq, py::handle(N.close), end);
  return ga(history, N.mean)();
}

py::object bar_vwap(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject *intervals, *frequency;
  parse_stat_args(args, kwargs, &intervals, &frequency, "vwap");
  auto [freq, end] = history_window(frequency);
  py::object proxy = ga(env(), N.data_proxy);
  py::list fields;
  fields.append(py::handle(N.close));
  fields.append(py::handle(N.volume));
  py::object history = ga(proxy, N.raza_history)(ga(instrument_of(self), N.order_book_id),
                                                 py::handle(intervals), freq, fields, end);
  py::object volume = history[py::handle(N.volume)];
  py::object total = ga(volume, N.sum)();
  if (py_eq(total, N.zero)) return py::int_(0);
  py::object weighted = ga(g_np(), N.dot)(history[py::handle(N.close)], volume);
  PyObject* r = PyNumber_TrueDivide(weighted.ptr(), total.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

PyObject* g_show_fields = nullptr;  // frozenset of the names below
const char* const kShowFields[] = {"symbol", "open", "close", "volume", "turnover", "datetime",
                                   "high_limit", "low_limit", "prev_close", "avg_price", "is_st",
                                   "is_paused"};

py::object bar_repr(PyObject* self) {
  py::object e = env();
  py::list pairs;
  auto add = [&](py::handle name, py::handle value) {
    PyObject* text = PyObject_Format(value.ptr(), nullptr);
    if (text == nullptr) throw py::error_already_set();
    pairs.append(py::str(name) + py::str(": ") + py::reinterpret_steal<py::str>(text));
  };
  auto add_repr = [&](PyObject* name) { add(name, py::repr(self_attr(self, name))); };
  for (PyObject* name : {N.symbol, N.datetime, N.high_limit, N.low_limit, N.prev_close, N.avg_price}) {
    add_repr(name);
  }
  py::object proxy = ga(e, N.data_proxy);
  py::object symbol = self_attr(self, N.symbol);
  if (is_daily_run(e) && in_types(ga(proxy, N.instruments)(symbol), g_future_types)) {
    add_repr(N.settle);
    add_repr(N.prev_settle);
  }
  if (in_types(ga(proxy, N.instruments)(symbol), g_stock_types)) {
    add_repr(N.is_st);
    add_repr(N.is_paused);
  }
  bool st = py_truth(self_attr(self, N.is_st));
  if (st) {
    add(py::str("error"), py::repr(py::str("DATA UNAVAILABLE")));
  } else {
    for (py::handle name : record_names(record(self))) {
      if (py_contains(g_show_fields, name)) add(name, ga(self, name.ptr()));
    }
  }
  py::str text = py::str("Bar({})").format(py::str(", ").attr("join")(pairs));
  return st ? py::object(text + py::str(" NaN BAR")) : py::object(text);
}

// Item access: the bar's own fields by name.
struct FieldName {
  const char* name;
  PyObject* BarObj::*slot;
};
const FieldName kFields[] = {
    {"_dt", &BarObj::dt},
    {"_data", &BarObj::data},
    {"_prev_close", &BarObj::prev_close},
    {"_prev_settlement", &BarObj::prev_settlement},
    {"_basis_spread", &BarObj::basis_spread},
    {"_limit_up", &BarObj::limit_up},
    {"_limit_down", &BarObj::limit_down},
    {"_BarObject__internal_limit_up", &BarObj::internal_limit_up},
    {"_BarObject__internal_limit_down", &BarObj::internal_limit_down},
    {"_instrument", &BarObj::instrument},
};
PyObject* g_field_names[10];

PyObject* bar_subscript(PyObject* self, PyObject* key) {
  if (PyUnicode_Check(key)) {
    for (int i = 0; i < 10; ++i) {
      int eq = PyUnicode_Compare(key, g_field_names[i]);
      if (eq == -1 && PyErr_Occurred()) return nullptr;
      if (eq == 0) {
        PyObject* v = as_bar(self)->*kFields[i].slot;
        v = v ? v : Py_None;
        Py_INCREF(v);
        return v;
      }
    }
  }
  // KeyError(key) itself: a tuple or None key must not become its arguments.
  PyObject* exc = PyObject_CallOneArg(PyExc_KeyError, key);
  if (exc == nullptr) return nullptr;
  PyErr_SetObject(PyExc_KeyError, exc);
  Py_DECREF(exc);
  return nullptr;
}

void set_bar_fields(BarObj* bar, py::handle instrument, py::handle data, py::handle dt) {
  // New values first, old ones released last: a finaliser run by a release
  // sees a whole object.
  PyObject* old[10];
  for (int i = 0; i < 10; ++i) old[i] = bar->*kFields[i].slot;
  bar->dt = dt.inc_ref().ptr();
  bar->data = (data.is_none() ? py::handle(g_nandict) : data).inc_ref().ptr();
  bar->prev_close = py::none().release().ptr();
  bar->prev_settlement = py::none().release().ptr();
  bar->basis_spread = py::none().release().ptr();
  bar->limit_up = py::none().release().ptr();
  bar->limit_down = py::none().release().ptr();
  bar->internal_limit_up = py::none().release().ptr();
  bar->internal_limit_down = py::none().release().ptr();
  bar->instrument = instrument.inc_ref().ptr();
  for (PyObject* o : old) Py_XDECREF(o);
}

int bar_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"instrument", "data", "dt", nullptr};
  PyObject *instrument, *data, *dt = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:BarObject", const_cast<char**>(kw),
                                   &instrument, &data, &dt)) {
    return -1;
  }
  set_bar_fields(as_bar(self), instrument, data, dt);
  return 0;
}

py::object new_placeholder(py::handle instrument, py::handle dt) {
  PyObject* obj = g_bar_type->tp_alloc(g_bar_type, 0);
  if (obj == nullptr) throw py::error_already_set();
  py::object bar = py::reinterpret_steal<py::object>(obj);
  set_bar_fields(as_bar(obj), instrument, py::handle(g_nandict), dt);
  return bar;
}

int bar_traverse(PyObject* self, visitproc visit, void* arg) {
  BarObj* b = as_bar(self);
  for (const auto& f : kFields) Py_VISIT(b->*f.slot);
  Py_VISIT(b->dict);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int bar_clear(PyObject* self) {
  BarObj* b = as_bar(self);
  for (const auto& f : kFields) Py_CLEAR(b->*f.slot);
  Py_CLEAR(b->dict);
  return 0;
}

void bar_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_bar(self)->weakrefs) PyObject_ClearWeakRefs(self);
  bar_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char* kStatusDoc =
    "WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！";

#define RECORD_PROP(name) \
  {#name, record_getter<&Names::name>, nullptr, nullptr, nullptr}
#define DERIVED_PROP(name, fn, doc) \
  {name, getset_get<fn>, nullptr, doc, nullptr}
#define HOT_PROP(name, fn) \
  {name, getset_ref<fn>, nullptr, nullptr, nullptr}

PyGetSetDef bar_getset[] = {
    HOT_PROP("daily_bar", bar_daily_bar),
    RECORD_PROP(open),
    RECORD_PROP(close),
    RECORD_PROP(low),
    RECORD_PROP(high),
    HOT_PROP("high_limit", bar_limit<&Names::high_limit>),
    HOT_PROP("low_limit", bar_limit<&Names::low_limit>),
    HOT_PROP("prev_close", (bar_previous_ref<&Names::prev_close, &BarObj::prev_close>)),
    DERIVED_PROP("_bar_status", bar_status, kStatusDoc),
    HOT_PROP("last", bar_last),
    RECORD_PROP(volume),
    RECORD_PROP(turnover),
    RECORD_PROP(discount_rate),
    RECORD_PROP(acc_net_value),
    RECORD_PROP(unit_net_value),
    DERIVED_PROP("basis_spread", bar_basis_spread, nullptr),
    RECORD_PROP(settle),
    HOT_PROP("prev_settle", (bar_previous_ref<&Names::prev_settle, &BarObj::prev_settlement>)),
    RECORD_PROP(open_interest),
    HOT_PROP("datetime", bar_datetime),
    DERIVED_PROP("instrument", bar_instrument, nullptr),
    DERIVED_PROP("symbol", bar_symbol, nullptr),
    DERIVED_PROP("symbol_alias", bar_symbol_alias, nullptr),
    DERIVED_PROP("is_trading", bar_is_trading, nullptr),
    DERIVED_PROP("avg_price", bar_avg_price, nullptr),
    DERIVED_PROP("is_st", bar_is_st, nullptr),
    DERIVED_PROP("is_paused", bar_is_paused, nullptr),
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef bar_members[] = {
    {"_dt", T_OBJECT_EX, offsetof(BarObj, dt), 0, nullptr},
    {"_data", T_OBJECT_EX, offsetof(BarObj, data), 0, nullptr},
    {"_prev_close", T_OBJECT_EX, offsetof(BarObj, prev_close), 0, nullptr},
    {"_prev_settlement", T_OBJECT_EX, offsetof(BarObj, prev_settlement), 0, nullptr},
    {"_basis_spread", T_OBJECT_EX, offsetof(BarObj, basis_spread), 0, nullptr},
    {"_limit_up", T_OBJECT_EX, offsetof(BarObj, limit_up), 0, nullptr},
    {"_limit_down", T_OBJECT_EX, offsetof(BarObj, limit_down), 0, nullptr},
    {"_BarObject__internal_limit_up", T_OBJECT_EX, offsetof(BarObj, internal_limit_up), 0, nullptr},
    {"_BarObject__internal_limit_down", T_OBJECT_EX, offsetof(BarObj, internal_limit_down), 0, nullptr},
    {"_instrument", T_OBJECT_EX, offsetof(BarObj, instrument), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(BarObj, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(BarObj, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef bar_methods[] = {
    {"mavg", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_kw<bar_mavg>)),
     METH_VARARGS | METH_KEYWORDS, "Moving average of the close over `intervals` bars."},
    {"vwap", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_kw<bar_vwap>)),
     METH_VARARGS | METH_KEYWORDS, "Volume-weighted average price over `intervals` bars."},
    {nullptr, nullptr, 0, nullptr},
};

// The strategy's hot reads: on the class itself (a derived class may override
// them), a record field read by its interned name skips the type lookup and the
// descriptor call; every other name takes the interpreter's generic path.
PyObject* const* const kFastReads[] = {&N.close, &N.open, &N.high, &N.low, &N.volume,
                                       &N.turnover, &N.settle, &N.open_interest,
                                       &N.discount_rate, &N.acc_net_value, &N.unit_net_value};

PyObject* bar_getattro(PyObject* self, PyObject* name) {
  if (Py_TYPE(self) == g_bar_type) {
    for (PyObject* const* key : kFastReads) {
      if (name == *key) {
        PyObject* data = as_bar(self)->data;
        return record_lookup(data ? data : Py_None, name);
      }
    }
  }
  return PyObject_GenericGetAttr(self, name);
}

PyObject* bar_repr_slot(PyObject* self) { return guarded([self] { return bar_repr(self); }); }

PyType_Slot bar_slots[] = {
    {Py_tp_doc, const_cast<char*>("One instrument's bar at the current bar time.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(bar_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bar_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(bar_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(bar_clear)},
    {Py_tp_getset, bar_getset},
    {Py_tp_members, bar_members},
    {Py_tp_methods, bar_methods},
    {Py_tp_repr, reinterpret_cast<void*>(bar_repr_slot)},
    {Py_tp_getattro, reinterpret_cast<void*>(bar_getattro)},
    {Py_mp_subscript, reinterpret_cast<void*>(bar_subscript)},
    {0, nullptr},
};

PyType_Spec bar_spec = {"orbisk.mod.stock.bar.BarObject", sizeof(BarObj), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, bar_slots};

// ---------------------------------------------------------------------------
// BarMap

struct MapObj {
  PyObject_HEAD
  PyObject* dt;
  PyObject* data_proxy;
  PyObject* frequency;
  PyObject* cache;  // order_book_id -> bar fetched at dt
  PyObject* memo;   // key as the caller gave it (exact str) -> the cached bar
  PyObject* dict;
  PyObject* weakrefs;
};

MapObj* as_map(PyObject* self) { return reinterpret_cast<MapObj*>(self); }

void require_initialised(PyObject* self) {
  if (as_map(self)->cache == nullptr || as_map(self)->memo == nullptr) {
    raise(PyExc_AttributeError, std::string("'") + Py_TYPE(self)->tp_name +
                                    "' object is not initialised: __init__() was not called");
  }
}

[[noreturn]] void raise_user(PyObject* exc_type, py::handle message) {
  py::object exc = py::reinterpret_steal<py::object>(PyObject_CallOneArg(exc_type, message.ptr()));
  if (!exc) throw py::error_already_set();
  raise_instance(g_patch_user_exc()(exc));
}

py::object map_lookup(PyObject* self, PyObject* key_ptr) {
  require_initialised(self);
  MapObj* m = as_map(self);
  py::handle key(key_ptr);
  if (!PyUnicode_Check(key_ptr)) {
    raise_user(PyExc_ValueError, py::str("invalid key {} (use order_book_id please)").format(key));
  }
  // Own references: the calls below may run code that moves the map on.
  py::object proxy = py::reinterpret_borrow<py::object>(or_none(m->data_proxy));
  py::object dt = py::reinterpret_borrow<py::object>(or_none(m->dt));
  py::object frequency = py::reinterpret_borrow<py::object>(or_none(m->frequency));
  py::object cache = py::reinterpret_borrow<py::object>(m->cache);
  py::object memo = py::reinterpret_borrow<py::object>(m->memo);

  py::object instrument = ga(proxy, N.instruments)(key);
  if (instrument.is_none()) {
    raise_user(PyExc_ValueError, py::str("invalid order book id or symbol: {}").format(key));
  }
  py::object obid = ga(instrument, N.order_book_id);
  PyObject* hit = PyDict_GetItemWithError(cache.ptr(), obid.ptr());
  if (hit == nullptr && PyErr_Occurred()) throw py::error_already_set();
  py::object bar;
  if (hit != nullptr) {
    bar = py::reinterpret_borrow<py::object>(hit);
  } else {
    PyObject* fetched = PyObject_CallMethodObjArgs(proxy.ptr(), N.get_bar, obid.ptr(), dt.ptr(),
                                                   frequency.ptr(), nullptr);
    if (fetched == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      py::error_already_set caught;
      HandlingException handling(caught);
      ga(g_system_log(), N.exception)(caught.value());
      py::object text = g_gettext()(py::str("id_or_symbols {} does not exist"));
      raise_user(PyExc_KeyError, ga(text, N.format)(key));
    }
    bar = py::reinterpret_steal<py::object>(fetched);
    if (bar.is_none()) return new_placeholder(instrument, dt);
    if (PyDict_SetItem(cache.ptr(), obid.ptr(), bar.ptr()) < 0) throw py::error_already_set();
  }
  if (PyUnicode_CheckExact(key_ptr) && PyDict_SetItem(memo.ptr(), key_ptr, bar.ptr()) < 0) {
    throw py::error_already_set();
  }
  return bar;
}

// The strategy's hot path: a key resolved at this bar time comes from the memo.
PyObject* map_subscript(PyObject* self, PyObject* key) {
  PyObject* memo = as_map(self)->memo;
  if (memo != nullptr && PyUnicode_CheckExact(key)) {
    PyObject* bar = PyDict_GetItemWithError(memo, key);
    if (bar != nullptr) {
      Py_INCREF(bar);
      return bar;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return guarded([self, key] { return map_lookup(self, key); });
}

void reset_map(MapObj* m, py::handle dt, py::handle proxy, py::handle frequency, bool all) {
  PyObject* cache = PyDict_New();
  if (cache == nullptr) throw py::error_already_set();
  PyObject* memo = PyDict_New();
  if (memo == nullptr) {
    Py_DECREF(cache);
    throw py::error_already_set();
  }
  PyObject* old[5] = {m->dt, m->cache, m->memo, all ? m->data_proxy : nullptr,
                      all ? m->frequency : nullptr};
  m->dt = dt.inc_ref().ptr();
  m->cache = cache;
  m->memo = memo;
  if (all) {
    m->data_proxy = proxy.inc_ref().ptr();
    m->frequency = frequency.inc_ref().ptr();
  }
  for (PyObject* o : old) Py_XDECREF(o);
}

int map_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"data_proxy", "frequency", nullptr};
  PyObject *proxy, *frequency;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:BarMap", const_cast<char**>(kw), &proxy,
                                   &frequency)) {
    return -1;
  }
  return guarded_int([&] {
    reset_map(as_map(self), py::none(), proxy, frequency, true);
    return 0;
  });
}

py::object map_update_dt(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"dt", nullptr};
  PyObject* dt;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:update_dt", const_cast<char**>(kw), &dt)) {
    throw py::error_already_set();
  }
  require_initialised(self);
  MapObj* m = as_map(self);
  reset_map(m, dt, py::none(), py::none(), false);
  return py::none();
}

py::object universe() { return ga(env(), N.get_universe)(); }

Py_ssize_t map_length(PyObject* self) {
  try {
    Py_ssize_t n = PyObject_Length(universe().ptr());
    if (n < 0) throw py::error_already_set();
    return n;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  }
  return -1;
}

int map_contains(PyObject* self, PyObject* item) {
  return guarded_int([item] { return py_contains(universe(), item) ? 1 : 0; });
}

// The lazy iterators of keys, values and items.
enum IterKind { kKeys = 0, kValues = 1, kItems = 2 };

struct IterObj {
  PyObject_HEAD
  PyObject* map;
  PyObject* source;  // iterator over the universe, made on the first step
  int kind;
  int done;
};

PyTypeObject* g_iter_type = nullptr;
IterObj* as_iter(PyObject* self) { return reinterpret_cast<IterObj*>(self); }

PyObject* iter_next(PyObject* self) {
  IterObj* it = as_iter(self);
  if (it->done || it->map == nullptr) return nullptr;
  PyObject* result = guarded([it]() -> py::object {
    if (it->source == nullptr) {
      py::object source = py::iter(universe());
      if (it->source == nullptr) it->source = source.release().ptr();  // unless set meanwhile
    }
    py::object source = py::reinterpret_borrow<py::object>(it->source);
    PyObject* entry = PyIter_Next(source.ptr());
    if (entry == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object();
    }
    py::object key = py::reinterpret_steal<py::object>(entry);
    if (it->kind == kKeys) return key;
    PyObject* bar = PyObject_GetItem(it->map, key.ptr());
    if (bar == nullptr) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(bar);
    if (it->kind == kValues) return value;
    return py::make_tuple(key, value);
  });
  if (result == nullptr) {
    // Like a generator: exhausted or failed, it yields nothing more.
    it->done = 1;
    Py_CLEAR(it->source);
  }
  return result;
}

int iter_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_iter(self)->map);
  Py_VISIT(as_iter(self)->source);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int iter_clear(PyObject* self) {
  Py_CLEAR(as_iter(self)->map);
  Py_CLEAR(as_iter(self)->source);
  return 0;
}

void iter_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  iter_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot iter_slots[] = {
    {Py_tp_doc, const_cast<char*>("A one-pass lazy walk over the universe of a bar map.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iter_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {0, nullptr},
};

PyType_Spec iter_spec = {"orbisk.mod.stock.bar.BarMapIterator", sizeof(IterObj), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         iter_slots};

template <int Kind>
py::object map_iter(PyObject* self) {
  PyObject* obj = PyType_GenericAlloc(g_iter_type, 0);
  if (obj == nullptr) throw py::error_already_set();
  Py_INCREF(self);
  as_iter(obj)->map = self;
  as_iter(obj)->kind = Kind;
  return py::reinterpret_steal<py::object>(obj);
}

py::object map_dt(PyObject* self) { return py::reinterpret_borrow<py::object>(or_none(as_map(self)->dt)); }

py::object map_repr(PyObject* self) {
  py::list entries;
  py::object keys = map_iter<kKeys>(self);
  for (py::handle entry : keys) entries.append(entry);
  Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
  py::object head = entries[py::slice(0, 10, 1)];
  std::string text = py::str(py::str(", ").attr("join")(head));
  if (n > 10) text += " ...";
  py::object name = ga(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self))), N.__name__);
  return py::str("{}({})").format(name, py::str(text));
}

int map_traverse(PyObject* self, visitproc visit, void* arg) {
  MapObj* m = as_map(self);
  Py_VISIT(m->dt);
  Py_VISIT(m->data_proxy);
  Py_VISIT(m->frequency);
  Py_VISIT(m->cache);
  Py_VISIT(m->memo);
  Py_VISIT(m->dict);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int map_clear(PyObject* self) {
  MapObj* m = as_map(self);
  Py_CLEAR(m->dt);
  Py_CLEAR(m->data_proxy);
  Py_CLEAR(m->frequency);
  Py_CLEAR(m->cache);
  Py_CLEAR(m->memo);
  Py_CLEAR(m->dict);
  return 0;
}

void map_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_map(self)->weakrefs) PyObject_ClearWeakRefs(self);
  map_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* map_repr_slot(PyObject* self) { return guarded([self] { return map_repr(self); }); }

PyMethodDef map_methods[] = {
    {"update_dt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_kw<map_update_dt>)),
     METH_VARARGS | METH_KEYWORDS, "Moves the map to the bar time `dt`; the bars fetched so far are dropped."},
    {"items", method_noargs<map_iter<kItems>>, METH_NOARGS, "Lazy (entry, bar) pairs over the universe."},
    {"keys", method_noargs<map_iter<kKeys>>, METH_NOARGS, "Lazy entries of the universe."},
    {"values", method_noargs<map_iter<kValues>>, METH_NOARGS, "Lazy bars over the universe."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef map_getset[] = {
    {"dt", getset_get<map_dt>, nullptr, "The current bar time.", nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef map_members[] = {
    {"_dt", T_OBJECT, offsetof(MapObj, dt), READONLY, nullptr},
    {"_data_proxy", T_OBJECT, offsetof(MapObj, data_proxy), READONLY, nullptr},
    {"_frequency", T_OBJECT, offsetof(MapObj, frequency), READONLY, nullptr},
    {"_cache", T_OBJECT, offsetof(MapObj, cache), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(MapObj, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(MapObj, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot map_slots[] = {
    {Py_tp_doc, const_cast<char*>("The universe's bars at the engine's current bar time.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(map_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(map_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(map_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(map_clear)},
    {Py_tp_methods, map_methods},
    {Py_tp_getset, map_getset},
    {Py_tp_members, map_members},
    {Py_tp_repr, reinterpret_cast<void*>(map_repr_slot)},
    {Py_mp_subscript, reinterpret_cast<void*>(map_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(map_length)},
    {Py_sq_contains, reinterpret_cast<void*>(map_contains)},
    {0, nullptr},
};

PyType_Spec map_spec = {"orbisk.mod.stock.bar.BarMap", sizeof(MapObj), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, map_slots};

py::object make_type(PyType_Spec& spec) {
  PyObject* t = PyType_FromSpec(&spec);
  if (t == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(t);
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(bar, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  m.doc() = "Bar objects and the bar map that strategies read.";
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  init_names();
  g_module_dict = py::object(m.attr("__dict__")).release().ptr();
  g_nan = PyFloat_FromDouble(kNaN);
  for (int i = 0; i < 10; ++i) g_field_names[i] = intern(kFields[i].name);

  m.attr("np") = py::module_::import("numpy");
  m.attr("Environment") = py::module_::import("pellix.environment").attr("Environment");
  m.attr("ExecutionContext") = py::module_::import("pellix.execution_context").attr("ExecutionContext");
  py::module_ engine_const = py::module_::import("pellix.const");
  m.attr("EXECUTION_PHASE") = engine_const.attr("EXECUTION_PHASE");
  m.attr("RUN_TYPE") = engine_const.attr("RUN_TYPE");
  m.attr("BAR_STATUS") = engine_const.attr("BAR_STATUS");
  py::module_ model = py::module_::import("orbisk.mod.stock.model");
  m.attr("INST_TYPE_IN_OPTION_ACCOUNT") = model.attr("INST_TYPE_IN_OPTION_ACCOUNT");
  m.attr("INST_TYPE_IN_FUTURE_ACCOUNT") = model.attr("INST_TYPE_IN_FUTURE_ACCOUNT");
  m.attr("INST_TYPE_IN_STOCK_ACCOUNT") = model.attr("INST_TYPE_IN_STOCK_ACCOUNT");
  m.attr("patch_user_exc") = py::module_::import("pellix.utils.exception").attr("patch_user_exc");
  m.attr("system_log") = py::module_::import("pellix.utils.logger").attr("system_log");
  m.attr("_") = py::module_::import("orbisk.mod.stock.utils.i18n").attr("gettext");

  py::list shown;
  for (const char* name : kShowFields) shown.append(py::str(name));
  g_show_fields = py::module_::import("builtins").attr("frozenset")(shown).release().ptr();

  py::list names;
  py::dict nan_dict;
  for (PyObject* const* name : names_table) {
    names.append(py::handle(*name));
    nan_dict[py::handle(*name)] = py::float_(kNaN);
  }
  m.attr("NAMES") = names;
  m.attr("NANDict") = nan_dict;
  g_nandict = nan_dict.inc_ref().ptr();  // kept for the process

  py::object bar_type = make_type(bar_spec);
  py::dict index_map;
  index_map["IF"] = "000300.XSHG";
  index_map["IH"] = "000016.XSHG";
  index_map["IC"] = "000905.XSHG";
  bar_type.attr("INDEX_MAP") = index_map;
  bar_type.attr("__module__") = kModule;
  g_bar_type = reinterpret_cast<PyTypeObject*>(bar_type.inc_ref().ptr());
  m.attr("BarObject") = bar_type;

  py::object iter_type = make_type(iter_spec);
  g_iter_type = reinterpret_cast<PyTypeObject*>(iter_type.inc_ref().ptr());
  py::object map_type = make_type(map_spec);
  map_type.attr("__module__") = kModule;
  m.attr("BarMap") = map_type;
}
