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

py::object ga(py::handle o, PyObject* name) { return getattr_interned(o, name); }

py::object board_time(py::handle self) { return ga(ga(self, N._bar_dict), N.dt); }

// The board time's bar_name, or None when it carries none.
py::object bar_name_of(py::handle when) {
  PyObject* name = PyObject_GetAttr(when.ptr(), N.bar_name);
  if (name != nullptr) return py::reinterpret_steal<py::object>(name);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

py::object run_frequency(py::handle self) {
  return ga(ga(ga(ga(self, N._env), N.config), N.base), N.frequency);
}

py::object data_source(py::handle self) {
  return ga(ga(ga(self, N._env), N.data_proxy), N._data_source);
}

// Wall-clock nanoseconds of a date-time, its time zone left aside, as a pandas
// time stamp of the naive time counts them.
py::int_ wall_clock_ns(py::handle when) {
  if (!PyDateTime_Check(when.ptr())) {
    raise(PyExc_TypeError, std::string("the board time must be a datetime, not ") +
                               Py_TYPE(when.ptr())->tp_name);
  }
  PyObject* p = when.ptr();
  CivilTime t{PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p),
              PyDateTime_DATE_GET_HOUR(p), PyDateTime_DATE_GET_MINUTE(p),
              PyDateTime_DATE_GET_SECOND(p), PyDateTime_DATE_GET_MICROSECOND(p)};
  auto ns = ns_from_civil(t);
  if (!ns) raise(PyExc_OverflowError, "the board time lies outside the nanosecond range");
  return py::int_(static_cast<long long>(*ns));
}

py::object nan() { return py::float_(kNaN); }

// One of the six bar readers: NaN without a board time, else the property.
template <PyObject* Names::*Prop>
py::object bar_reader(py::object self, py::object order_book_id) {
  py::object bar_dict = ga(self, N._bar_dict);
  if (ga(bar_dict, N.dt).is_none()) return nan();
  return ga(bar_dict[order_book_id], N.*Prop);
}

// The level-one quote of the bar record; missing, None or NaN give 0.
template <PyObject* Names::*Key>
py::object best_quote(py::object self, py::object order_book_id) {
  py::object bar_dict = ga(self, N._bar_dict);
  if (ga(bar_dict, N.dt).is_none()) return py::int_(0);
  py::object value = ga(ga(bar_dict[order_book_id], N._data), N.get)(py::handle(N.*Key));
  if (value.is_none() || is_nan(value)) return py::int_(0);
  return value;
}

// `field` of the stored row that the data source gives for the time; without an
// offset the source's own default applies.
py::object offset_field(py::handle source, py::handle order_book_id, py::handle when,
                        py::handle frequency, PyObject* field, std::optional<int> offset = {}) {
  py::object fetch = ga(source, N.get_offset_bars);
  py::object row = offset ? fetch(order_book_id, wall_clock_ns(when), frequency, *offset)
                          : fetch(order_book_id, wall_clock_ns(when), frequency);
  return row[py::handle(field)];
}

py::object get_next_open(py::object self, py::object order_book_id) {
  py::object source = data_source(self);
  py::object frequency = run_frequency(self);
  py::object when = board_time(self);
  py::object name = bar_name_of(when);
  if (when.is_none()) return nan();
  if (py_eq(frequency, N.day)) return ga(self, N.get_open_price)(order_book_id);
  if (py_eq(name, N.open_auction)) {
    return offset_field(source, order_book_id, when, py::handle(N.day), N.open);
  }
  return offset_field(source, order_book_id, when, frequency, N.open, 1);
}

// The minute bar whose close stands for the opening bar: one minute past the
// next hh:00 or hh:30 mark, staying on a mark the time already stands on.
py::object opening_bar_time(py::handle when) {
  long minute = py::cast<long>(ga(when, N.minute));
  long r = minute % 30 == 0 ? 0 : minute % 30 - 30;  // minute modulo -30
  py::object delta = py::module_::import("datetime").attr("timedelta")(py::arg("minutes") = 1 - r);
  PyObject* moved = PyNumber_Add(when.ptr(), delta.ptr());
  if (moved == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(moved);
}

py::object get_close_price(py::object self, py::object order_book_id) {
  py::object bar_dict = ga(self, N._bar_dict);
  py::object when = ga(bar_dict, N.dt);
  if (when.is_none()) return nan();
  py::object name = bar_name_of(when);
  if (!name.is_none()) {
    if (py_eq(name, N.open_auction)) {
      return offset_field(data_source(self), order_book_id, when, py::handle(N.day), N.open);
    }
    if (py_eq(name, N.open_bar) && py_eq(run_frequency(self), N.one_minute)) {
      return offset_field(data_source(self), order_book_id, opening_bar_time(when),
                          py::handle(N.one_minute), N.close);
    }
  }
  return ga(bar_dict[order_book_id], N.close);
}

py::object is_exist_bar(py::object self, py::object order_book_id, py::object frequency) {
  py::object bar_dict = ga(self, N._bar_dict);
  py::object when = ga(bar_dict, N.dt);
  if (PyObject_HasAttr(when.ptr(), N.bar_name) || py_eq(frequency, N.tick)) return py::bool_(true);
  if (when.is_none()) return py::bool_(false);
  py::object bar_time = ga(bar_dict[order_book_id], N.datetime);
  if (bar_time.is_none()) return py::bool_(false);
  if (py_eq(frequency, N.one_minute)) return py::bool_(py_eq(when, bar_time));
  py::dict midnight;
  midnight[py::handle(N.hour)] = 0;
  midnight[py::handle(N.minute)] = 0;
  return py::bool_(py_eq(ga(when, N.replace)(**midnight), bar_time));
}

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
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(equity_price_board, m) {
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
  auto id = py::arg("order_book_id");
  cls.def("__init__", [](py::object self) { g_base().attr("__init__")(self); }, py::arg("self"));
  cls.def("get_last_price", &bar_reader<&Names::last>, py::arg("self"), id);
  cls.def("get_open_price", &bar_reader<&Names::open>, py::arg("self"), id);
  cls.def("get_next_open", &get_next_open, py::arg("self"), id,
          "The control price: the open of the next bar in minute runs, of the current bar in "
          "daily runs.");
  cls.def("get_close_price", &get_close_price, py::arg("self"), id);
  cls.def("get_prev_close_price", &bar_reader<&Names::prev_close>, py::arg("self"), id);
  cls.def("get_settle_price", &bar_reader<&Names::settle>, py::arg("self"), id);
  cls.def("is_exist_bar", &is_exist_bar, py::arg("self"), id, py::arg("frequency"));
  cls.def("get_limit_up", &bar_reader<&Names::high_limit>, py::arg("self"), id);
  cls.def("get_limit_down", &bar_reader<&Names::low_limit>, py::arg("self"), id);
  cls.def("get_a1", &best_quote<&Names::a1_p>, py::arg("self"), id);
  cls.def("get_b1", &best_quote<&Names::b1_p>, py::arg("self"), id);
  cls.finish();
}
