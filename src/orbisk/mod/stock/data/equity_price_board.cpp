// EquityPriceBoard: the engine's price board.  It answers from the engine's bar
// dictionary at the board time and, for the opening-auction, opening-bar and
// next-bar prices, from the bars stored in the data source.  It keeps no state.
#include <optional>

#include "native/bar_rules.h"
#include "native/civil_time.h"
#include "pybridge/classes.h"
#include "pybridge/module.h"

#include <datetime.h>

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.stock.data.equity_price_board";

const ModuleGlobal g_base(kModule, "BarDictPriceBoard");

constexpr Name kBarDict("_bar_dict"), kEnv("_env"), kDt("dt"), kBarName("bar_name"), kOpen("open"),
    kClose("close"), kDaily("1d"), kMinutely("1m"), kOpenAuction("open_auction");

py::object nan_object() { return py::float_(kNaN); }

// The board time's bar_name, or None when it carries none.
py::object bar_name_of(py::handle when) {
  py::object name = get_optional(when, kBarName);
  return name ? name : py::none();
}

py::object run_frequency(py::handle self) {
  return get(get(get(get(self, kEnv), ORBISK_NAME("config")), ORBISK_NAME("base")), ORBISK_NAME("frequency"));
}

py::object data_source(py::handle self) {
  return get(get(get(self, kEnv), ORBISK_NAME("data_proxy")), ORBISK_NAME("_data_source"));
}

void require_datetime(py::handle when) {
  if (!PyDateTime_Check(when.ptr())) {
    raise_format(PyExc_TypeError, "the board time must be a datetime, not %s", Py_TYPE(when.ptr())->tp_name);
  }
}

// Wall-clock nanoseconds of a date-time, its time zone left aside, as a pandas
// time stamp of the naive time counts them.
py::object wall_clock_ns(py::handle when) {
  require_datetime(when);
  PyObject* p = when.ptr();
  CivilTime t{PyDateTime_GET_YEAR(p),          PyDateTime_GET_MONTH(p),         PyDateTime_GET_DAY(p),
              PyDateTime_DATE_GET_HOUR(p),     PyDateTime_DATE_GET_MINUTE(p),   PyDateTime_DATE_GET_SECOND(p),
              PyDateTime_DATE_GET_MICROSECOND(p)};
  std::optional<std::int64_t> ns = ns_from_civil(t);
  if (!ns) raise(PyExc_OverflowError, "the board time lies outside the nanosecond range");
  return steal(PyLong_FromLongLong(*ns));
}

// `field` of the stored row that the data source gives for the time; without an
// offset the source's own default applies.
py::object offset_field(py::handle source, py::handle order_book_id, py::handle when, py::handle frequency,
                        const Name& field, py::handle offset = py::handle()) {
  static constexpr Name kGetOffsetBars("get_offset_bars");
  py::object ns = wall_clock_ns(when);
  py::object row = offset ? call_method(source, kGetOffsetBars, order_book_id, ns, frequency, offset)
                          : call_method(source, kGetOffsetBars, order_book_id, ns, frequency);
  return item(row, field);
}

// The minute bar whose close stands for the opening bar.
py::object opening_bar_time(py::handle when) {
  require_datetime(when);
  int shift = opening_bar_shift_minutes(PyDateTime_DATE_GET_MINUTE(when.ptr()));
  py::object delta = steal(PyDelta_FromDSU(0, shift * 60, 0));
  return steal(PyNumber_Add(when.ptr(), delta.ptr()));
}

// The one argument of the readers, by position or by name.
template <const char* Op>
py::handle order_book_id_of(const FastArgs& a) {
  static const Signature sig(Op, {"order_book_id"});
  py::handle order_book_id;
  sig.bind(a, &order_book_id);
  return order_book_id;
}

// One of the six bar readers: NaN without a board time, else the property.
template <const char* Op, const Name& Property>
py::object bar_reader(py::handle self, FastArgs a) {
  py::handle order_book_id = order_book_id_of<Op>(a);
  py::object bar_dict = get(self, kBarDict);
  if (get(bar_dict, kDt).is_none()) return nan_object();
  return get(item(bar_dict, order_book_id), Property);
}

// The level-one quote of the bar record; missing, None or NaN give 0.
template <const char* Op, const Name& Key>
py::object best_quote(py::handle self, FastArgs a) {
  py::handle order_book_id = order_book_id_of<Op>(a);
  py::object bar_dict = get(self, kBarDict);
  if (get(bar_dict, kDt).is_none()) return py::int_(0);
  py::object record = get(item(bar_dict, order_book_id), ORBISK_NAME("_data"));
  py::object value = call_method(record, ORBISK_NAME("get"), Key);
  if (value.is_none() || is_nan(value)) return py::int_(0);
  return value;
}

constexpr char kGetNextOpen[] = "get_next_open";
py::object get_next_open(py::handle self, FastArgs a) {
  py::handle order_book_id = order_book_id_of<kGetNextOpen>(a);
  py::object source = data_source(self);
  py::object frequency = run_frequency(self);
  py::object when = get(get(self, kBarDict), kDt);
  py::object name = bar_name_of(when);
  if (when.is_none()) return nan_object();
  if (equals(frequency, kDaily)) {
    // Through the object, so that a derived board's open is used.
    return call_method(self, ORBISK_NAME("get_open_price"), order_book_id);
  }
  if (equals(name, kOpenAuction)) return offset_field(source, order_book_id, when, kDaily, kOpen);
  return offset_field(source, order_book_id, when, frequency, kOpen, py::int_(1));
}

constexpr char kGetClosePrice[] = "get_close_price";
py::object get_close_price(py::handle self, FastArgs a) {
  py::handle order_book_id = order_book_id_of<kGetClosePrice>(a);
  py::object bar_dict = get(self, kBarDict);
  py::object when = get(bar_dict, kDt);
  if (when.is_none()) return nan_object();
  py::object name = bar_name_of(when);
  if (!name.is_none()) {
    if (equals(name, kOpenAuction)) return offset_field(data_source(self), order_book_id, when, kDaily, kOpen);
    if (equals(name, ORBISK_NAME("open_bar")) && equals(run_frequency(self), kMinutely)) {
      return offset_field(data_source(self), order_book_id, opening_bar_time(when), kMinutely, kClose);
    }
  }
  return get(item(bar_dict, order_book_id), kClose);
}

py::object is_exist_bar(py::handle self, FastArgs a) {
  static const Signature sig("is_exist_bar", {"order_book_id", "frequency"});
  py::handle arg[2];
  sig.bind(a, arg);
  py::handle order_book_id = arg[0], frequency = arg[1];
  py::object bar_dict = get(self, kBarDict);
  py::object when = get(bar_dict, kDt);
  if (has(when, kBarName) || equals(frequency, ORBISK_NAME("tick"))) return py::bool_(true);
  if (when.is_none()) return py::bool_(false);
  py::object bar_time = get(item(bar_dict, order_book_id), ORBISK_NAME("datetime"));
  if (bar_time.is_none()) return py::bool_(false);
  if (equals(frequency, kMinutely)) return py::bool_(equals(when, bar_time));
  py::dict midnight;
  midnight[ORBISK_NAME("hour")] = py::int_(0);
  midnight[ORBISK_NAME("minute")] = py::int_(0);
  return py::bool_(equals(get(when, ORBISK_NAME("replace"))(**midnight), bar_time));
}

constexpr char kGetLastPrice[] = "get_last_price", kGetOpenPrice[] = "get_open_price",
               kGetPrevClosePrice[] = "get_prev_close_price", kGetSettlePrice[] = "get_settle_price",
               kGetLimitUp[] = "get_limit_up", kGetLimitDown[] = "get_limit_down", kGetA1[] = "get_a1",
               kGetB1[] = "get_b1";
constexpr Name kLast("last"), kPrevClose("prev_close"), kSettle("settle"), kHighLimit("high_limit"),
    kLowLimit("low_limit"), kA1("a1_p"), kB1("b1_p");

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(equity_price_board, m) {
  using namespace orbisk;
  py::options options;
  options.disable_function_signatures();
  m.doc() = "EquityPriceBoard: the engine's price board over the bar map and the data source.";
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  py::object base = py::module_::import("pellix.core.bar_dict_price_board").attr("BarDictPriceBoard");
  m.attr("BarDictPriceBoard") = base;

  ClassBuilder cls(m, "EquityPriceBoard",
                   "Last, open, next open, close, previous close, settlement, limit and best "
                   "quote prices per instrument at the time of the engine's bar dictionary.",
                   py::make_tuple(base));
  cls.def("__init__", [](py::object self) { g_base().attr("__init__")(self); }, py::arg("self"));
  // The engine asks the board for every instrument on every bar: the methods
  // cost no more than a Python method's call.  In class order.
  cls.method<bar_reader<kGetLastPrice, kLast>>("get_last_price", "get_last_price(order_book_id)\n\nThe last price, or NaN.")
      .method<bar_reader<kGetOpenPrice, kOpen>>("get_open_price", "get_open_price(order_book_id)\n\nThe open price, or NaN.")
      .method<get_next_open>("get_next_open",
                             "get_next_open(order_book_id)\n\nThe control price: the open of the next bar in minute "
                             "runs, of the current bar in daily runs; NaN without a board time.")
      .method<get_close_price>("get_close_price", "get_close_price(order_book_id)\n\nThe close price, or NaN.")
      .method<bar_reader<kGetPrevClosePrice, kPrevClose>>(
          "get_prev_close_price", "get_prev_close_price(order_book_id)\n\nThe previous close, or NaN.")
      .method<bar_reader<kGetSettlePrice, kSettle>>("get_settle_price",
                                                    "get_settle_price(order_book_id)\n\nThe settlement price, or NaN.")
      .method<is_exist_bar>("is_exist_bar",
                            "is_exist_bar(order_book_id, frequency)\n\nWhether the instrument has a bar at the "
                            "board time in `frequency`.")
      .method<bar_reader<kGetLimitUp, kHighLimit>>("get_limit_up", "get_limit_up(order_book_id)\n\nThe upper limit, or NaN.")
      .method<bar_reader<kGetLimitDown, kLowLimit>>("get_limit_down",
                                                    "get_limit_down(order_book_id)\n\nThe lower limit, or NaN.")
      .method<best_quote<kGetA1, kA1>>("get_a1", "get_a1(order_book_id)\n\nThe best ask price, or 0.")
      .method<best_quote<kGetB1, kB1>>("get_b1", "get_b1(order_book_id)\n\nThe best bid price, or 0.")
      .finish();
}
