// EquityPriceBoard: the engine's price board.  It answers from the engine's bar
// dictionary at the board time and, for the opening-auction, opening-bar and
// next-bar prices, from the bars stored in the data source.  It keeps no state.
#include <Python.h>
#include <datetime.h>

#include <optional>
#include <string>

#include "native/civil_time.h"
#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"
#include "pybridge/slots.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.stock.data.equity_price_board";

struct Names {
  PyObject *_bar_dict, *_env, *dt, *bar_name, *config, *base, *frequency, *data_proxy,
      *_data_source, *get_offset_bars, *get_open_price, *last, *open, *close, *prev_close,
      *settle, *high_limit, *low_limit, *datetime, *_data, *get, *a1_p, *b1_p, *replace, *hour,
      *minute, *open_auction, *open_bar, *day, *one_minute, *tick;
};
Names N;

ModuleGlobal g_base(kModule, "BarDictPriceBoard");

Ref attr(PyObject* o, PyObject* name) { return ref_attr(o, name); }
Ref item(PyObject* o, PyObject* key) { return ref_item(o, key); }
bool equals(PyObject* a, PyObject* b) { return ref_eq(a, b); }

PyObject* g_nan = nullptr;   // float NaN, shared
PyObject* g_zero = nullptr;  // int 0
PyObject* g_one = nullptr;   // int 1
Ref nan() { return Ref::borrow(g_nan); }

// The board time's bar_name, or None when it carries none.
Ref bar_name_of(PyObject* when) {
  PyObject* name = lookup_optional_attr(when, N.bar_name);
  return name ? Ref::take(name) : Ref::borrow(Py_None);
}

Ref run_frequency(PyObject* self) {
  Ref env = attr(self, N._env);
  Ref config = attr(env.get(), N.config);
  Ref base = attr(config.get(), N.base);
  return attr(base.get(), N.frequency);
}

Ref data_source(PyObject* self) {
  Ref env = attr(self, N._env);
  Ref proxy = attr(env.get(), N.data_proxy);
  return attr(proxy.get(), N._data_source);
}

// Wall-clock nanoseconds of a date-time, its time zone left aside, as a pandas
// time stamp of the naive time counts them.
void require_datetime(PyObject* p) {
  if (!PyDateTime_Check(p)) {
    raise(PyExc_TypeError, std::string("the board time must be a datetime, not ") +
                               Py_TYPE(p)->tp_name);
  }
}

Ref wall_clock_ns(PyObject* p) {
  require_datetime(p);
  CivilTime t{PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p),
              PyDateTime_DATE_GET_HOUR(p), PyDateTime_DATE_GET_MINUTE(p),
              PyDateTime_DATE_GET_SECOND(p), PyDateTime_DATE_GET_MICROSECOND(p)};
  auto ns = ns_from_civil(t);
  if (!ns) raise(PyExc_OverflowError, "the board time lies outside the nanosecond range");
  return Ref::take(PyLong_FromLongLong(*ns));
}

// One of the six bar readers: NaN without a board time, else the property.
template <PyObject* Names::*Prop>
Ref bar_reader(PyObject* self, PyObject* const* args) {
  Ref bar_dict = attr(self, N._bar_dict);
  if (attr(bar_dict.get(), N.dt).is_none()) return nan();
  Ref bar = item(bar_dict.get(), args[0]);
  return attr(bar.get(), N.*Prop);
}

// The level-one quote of the bar record; missing, None or NaN give 0.
template <PyObject* Names::*Key>
Ref best_quote(PyObject* self, PyObject* const* args) {
  Ref bar_dict = attr(self, N._bar_dict);
  if (attr(bar_dict.get(), N.dt).is_none()) return Ref::borrow(g_zero);
  Ref bar = item(bar_dict.get(), args[0]);
  Ref record = attr(bar.get(), N._data);
  Ref value = Ref::take(PyObject_CallMethodOneArg(record.get(), N.get, N.*Key));
  if (value.is_none() || is_nan(py::handle(value.get()))) return Ref::borrow(g_zero);
  return value;
}

// `field` of the stored row that the data source gives for the time; without an
// offset the source's own default applies.
Ref offset_field(PyObject* source, PyObject* order_book_id, PyObject* when, PyObject* frequency,
                 PyObject* field, PyObject* offset = nullptr) {
  Ref ns = wall_clock_ns(when);
  Ref row = offset ? Ref::take(PyObject_CallMethodObjArgs(source, N.get_offset_bars, order_book_id,
                                                          ns.get(), frequency, offset, nullptr))
                   : Ref::take(PyObject_CallMethodObjArgs(source, N.get_offset_bars, order_book_id,
                                                          ns.get(), frequency, nullptr));
  return item(row.get(), field);
}

Ref get_next_open(PyObject* self, PyObject* const* args) {
  PyObject* order_book_id = args[0];
  Ref source = data_source(self);
  Ref frequency = run_frequency(self);
  Ref bar_dict = attr(self, N._bar_dict);
  Ref when = attr(bar_dict.get(), N.dt);
  Ref name = bar_name_of(when.get());
  if (when.is_none()) return nan();
  if (equals(frequency.get(), N.day)) {
    // Through the object, so that a derived board's open is used.
    return Ref::take(PyObject_CallMethodOneArg(self, N.get_open_price, order_book_id));
  }
  if (equals(name.get(), N.open_auction)) {
    return offset_field(source.get(), order_book_id, when.get(), N.day, N.open);
  }
  return offset_field(source.get(), order_book_id, when.get(), frequency.get(), N.open, g_one);
}

// The minute bar whose close stands for the opening bar: one minute past the
// next hh:00 or hh:30 mark, staying on a mark the time already stands on.
Ref opening_bar_time(PyObject* when) {
  require_datetime(when);
  long minute = PyDateTime_DATE_GET_MINUTE(when);
  long r = minute % 30 == 0 ? 0 : minute % 30 - 30;  // minute modulo -30
  Ref delta = Ref::take(PyDelta_FromDSU(0, static_cast<int>((1 - r) * 60), 0));
  return Ref::take(PyNumber_Add(when, delta.get()));
}

Ref get_close_price(PyObject* self, PyObject* const* args) {
  PyObject* order_book_id = args[0];
  Ref bar_dict = attr(self, N._bar_dict);
  Ref when = attr(bar_dict.get(), N.dt);
  if (when.is_none()) return nan();
  Ref name = bar_name_of(when.get());
  if (!name.is_none()) {
    if (equals(name.get(), N.open_auction)) {
      return offset_field(data_source(self).get(), order_book_id, when.get(), N.day, N.open);
    }
    if (equals(name.get(), N.open_bar) && equals(run_frequency(self).get(), N.one_minute)) {
      Ref minute_bar = opening_bar_time(when.get());
      return offset_field(data_source(self).get(), order_book_id, minute_bar.get(), N.one_minute,
                          N.close);
    }
  }
  Ref bar = item(bar_dict.get(), order_book_id);
  return attr(bar.get(), N.close);
}

Ref is_exist_bar(PyObject* self, PyObject* const* args) {
  PyObject *order_book_id = args[0], *frequency = args[1];
  Ref bar_dict = attr(self, N._bar_dict);
  Ref when = attr(bar_dict.get(), N.dt);
  bool has_name = PyObject_HasAttr(when.get(), N.bar_name);
  if (has_name || equals(frequency, N.tick)) return Ref::borrow(Py_True);
  if (when.is_none()) return Ref::borrow(Py_False);
  Ref bar = item(bar_dict.get(), order_book_id);
  Ref bar_time = attr(bar.get(), N.datetime);
  if (bar_time.is_none()) return Ref::borrow(Py_False);
  if (equals(frequency, N.one_minute)) {
    return Ref::borrow(equals(when.get(), bar_time.get()) ? Py_True : Py_False);
  }
  Ref replace = attr(when.get(), N.replace);
  PyObject* zeros[2] = {g_zero, g_zero};
  Ref kwnames = Ref::take(PyTuple_Pack(2, N.hour, N.minute));
  Ref midnight = Ref::take(PyObject_Vectorcall(replace.get(), zeros, 0, kwnames.get()));
  return Ref::borrow(equals(midnight.get(), bar_time.get()) ? Py_True : Py_False);
}

// Methods as plain C calls: the engine asks the board for every instrument on
// every bar, so the call must cost no more than a Python method's.
PyObject* g_one_arg[1];  // order_book_id
PyObject* g_two_args[2];  // order_book_id, frequency

using Body = Ref (*)(PyObject*, PyObject* const*);

template <const char* Name, int N_ARGS, Body F>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_ref([=] {
    PyObject* given[2] = {nullptr, nullptr};
    parse_fastcall(Name, N_ARGS == 1 ? g_one_arg : g_two_args, N_ARGS, args, nargs, kwnames, given);
    return F(self, given);
  });
}

#define BOARD_METHOD(name, n, body, doc)                                                     \
  constexpr char k_##name[] = #name;                                                          \
  PyMethodDef def_##name = {#name,                                                            \
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(       \
                                method<k_##name, n, body>)),                                  \
                            METH_FASTCALL | METH_KEYWORDS, doc};

BOARD_METHOD(get_last_price, 1, bar_reader<&Names::last>, "get_last_price(order_book_id)\n\nThe last price, or NaN.")
BOARD_METHOD(get_open_price, 1, bar_reader<&Names::open>, "get_open_price(order_book_id)\n\nThe open price, or NaN.")
BOARD_METHOD(get_next_open, 1, get_next_open,
             "get_next_open(order_book_id)\n\nThe control price: the open of the next bar in minute "
             "runs, of the current bar in daily runs; NaN without a board time.")
BOARD_METHOD(get_close_price, 1, get_close_price, "get_close_price(order_book_id)\n\nThe close price, or NaN.")
BOARD_METHOD(get_prev_close_price, 1, bar_reader<&Names::prev_close>,
             "get_prev_close_price(order_book_id)\n\nThe previous close, or NaN.")
BOARD_METHOD(get_settle_price, 1, bar_reader<&Names::settle>,
             "get_settle_price(order_book_id)\n\nThe settlement price, or NaN.")
BOARD_METHOD(is_exist_bar, 2, is_exist_bar,
             "is_exist_bar(order_book_id, frequency)\n\nWhether the instrument has a bar at the "
             "board time in `frequency`.")
BOARD_METHOD(get_limit_up, 1, bar_reader<&Names::high_limit>, "get_limit_up(order_book_id)\n\nThe upper limit, or NaN.")
BOARD_METHOD(get_limit_down, 1, bar_reader<&Names::low_limit>,
             "get_limit_down(order_book_id)\n\nThe lower limit, or NaN.")
BOARD_METHOD(get_a1, 1, best_quote<&Names::a1_p>, "get_a1(order_book_id)\n\nThe best ask price, or 0.")
BOARD_METHOD(get_b1, 1, best_quote<&Names::b1_p>, "get_b1(order_book_id)\n\nThe best bid price, or 0.")

// In class order.
PyMethodDef* const kMethods[] = {&def_get_last_price, &def_get_open_price, &def_get_next_open,
                                 &def_get_close_price, &def_get_prev_close_price,
                                 &def_get_settle_price, &def_is_exist_bar, &def_get_limit_up,
                                 &def_get_limit_down, &def_get_a1, &def_get_b1};

void init_names() {
  N._bar_dict = intern("_bar_dict");
  N._env = intern("_env");
  N.dt = intern("dt");
  N.bar_name = intern("bar_name");
  N.config = intern("config");
  N.base = intern("base");
  N.frequency = intern("frequency");
  N.data_proxy = intern("data_proxy");
  N._data_source = intern("_data_source");
  N.get_offset_bars = intern("get_offset_bars");
  N.get_open_price = intern("get_open_price");
  N.last = intern("last");
  N.open = intern("open");
  N.close = intern("close");
  N.prev_close = intern("prev_close");
  N.settle = intern("settle");
  N.high_limit = intern("high_limit");
  N.low_limit = intern("low_limit");
  N.datetime = intern("datetime");
  N._data = intern("_data");
  N.get = intern("get");
  N.a1_p = intern("a1_p");
  N.b1_p = intern("b1_p");
  N.replace = intern("replace");
  N.hour = intern("hour");
  N.minute = intern("minute");
  N.open_auction = intern("open_auction");
  N.open_bar = intern("open_bar");
  N.day = intern("1d");
  N.one_minute = intern("1m");
  N.tick = intern("tick");
  g_one_arg[0] = g_two_args[0] = intern("order_book_id");
  g_nan = PyFloat_FromDouble(kNaN);
  g_zero = PyLong_FromLong(0);
  g_one = PyLong_FromLong(1);
  g_two_args[1] = N.frequency;
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(equity_price_board, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  py::options options;
  options.disable_function_signatures();
  m.doc() = "EquityPriceBoard: the engine's price board over the bar map and the data source.";
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  init_names();
  py::object base = py::module_::import("pellix.core.bar_dict_price_board").attr("BarDictPriceBoard");
  m.attr("BarDictPriceBoard") = base;

  ClassBuilder cls(m, "EquityPriceBoard",
                   "Last, open, next open, close, previous close, settlement, limit and best "
                   "quote prices per instrument at the time of the engine's bar dictionary.",
                   py::make_tuple(base));
  cls.def("__init__", [](py::object self) { g_base().attr("__init__")(self); }, py::arg("self"));
  py::object type = cls.finish();
  for (PyMethodDef* def : kMethods) {
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), def);
    if (descr == nullptr) throw py::error_already_set();
    type.attr(def->ml_name) = py::reinterpret_steal<py::object>(descr);
  }
}
