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

// What the board takes from other modules: its base, a name of this module too.
const Export g_base("BarDictPriceBoard", "pellix.core.bar_dict_price_board:BarDictPriceBoard");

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
py::handle order_book_id_of(const FastArgs& a, const Signature& sig) {
  py::handle order_book_id;
  sig.bind(a, &order_book_id);
  return order_book_id;
}

// One of the six bar readers: NaN without a board time, else the property.
template <const Signature& kSig, const Name& Property>
py::object bar_reader(py::handle self, FastArgs a) {
  py::handle order_book_id = order_book_id_of(a, kSig);
  py::object bar_dict = get(self, kBarDict);
  if (get(bar_dict, kDt).is_none()) return nan_object();
  return get(item(bar_dict, order_book_id), Property);
}

// The level-one quote of the bar record; missing, None or NaN give 0.
template <const Signature& kSig, const Name& Key>
py::object best_quote(py::handle self, FastArgs a) {
  py::handle order_book_id = order_book_id_of(a, kSig);
  py::object bar_dict = get(self, kBarDict);
  if (get(bar_dict, kDt).is_none()) return py::int_(0);
  py::object record = get(item(bar_dict, order_book_id), ORBISK_NAME("_data"));
  py::object value = call_method(record, ORBISK_NAME("get"), Key);
  if (value.is_none() || is_nan(value)) return py::int_(0);
  return value;
}

const Signature kGetNextOpen("get_next_open", {"order_book_id"});
py::object get_next_open(py::handle self, FastArgs a) {
  py::handle order_book_id = order_book_id_of(a, kGetNextOpen);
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

const Signature kGetClosePrice("get_close_price", {"order_book_id"});
py::object get_close_price(py::handle self, FastArgs a) {
  py::handle order_book_id = order_book_id_of(a, kGetClosePrice);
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

const Signature kIsExistBar("is_exist_bar", {"order_book_id", "frequency"});
py::object is_exist_bar(py::handle self, FastArgs a) {
  py::handle arg[2];
  kIsExistBar.bind(a, arg);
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

const Signature kGetLastPrice("get_last_price", {"order_book_id"}),
    kGetOpenPrice("get_open_price", {"order_book_id"}), kGetPrevClosePrice("get_prev_close_price", {"order_book_id"}),
    kGetSettlePrice("get_settle_price", {"order_book_id"}), kGetLimitUp("get_limit_up", {"order_book_id"}),
    kGetLimitDown("get_limit_down", {"order_book_id"}), kGetA1("get_a1", {"order_book_id"}),
    kGetB1("get_b1", {"order_book_id"});
constexpr Name kLast("last"), kPrevClose("prev_close"), kSettle("settle"), kHighLimit("high_limit"),
    kLowLimit("low_limit"), kA1("a1_p"), kB1("b1_p");

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(equity_price_board, m) {
  using namespace orbisk;
  m.doc() = "EquityPriceBoard: the engine's price board over the bar map and the data source.";
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  py::object base = g_base();

  ClassBuilder cls(m, "EquityPriceBoard",
                   "Last, open, next open, close, previous close, settlement, limit and best "
                   "quote prices per instrument at the time of the engine's bar dictionary.",
                   py::make_tuple(base));
  cls.def("__init__", [](py::object self) { g_base().attr("__init__")(self); }, py::arg("self"));
  // The engine asks the board for every instrument on every bar: the methods
  // cost no more than a Python method's call.  In class order.
  cls.method<bar_reader<kGetLastPrice, kLast>>(kGetLastPrice, "The last price, or NaN.")
      .method<bar_reader<kGetOpenPrice, kOpen>>(kGetOpenPrice, "The open price, or NaN.")
      .method<get_next_open>(kGetNextOpen,
                             "The control price: the open of the next bar in minute runs, of the current bar in "
                             "daily runs; NaN without a board time.")
      .method<get_close_price>(kGetClosePrice, "The close price, or NaN.")
      .method<bar_reader<kGetPrevClosePrice, kPrevClose>>(kGetPrevClosePrice, "The previous close, or NaN.")
      .method<bar_reader<kGetSettlePrice, kSettle>>(kGetSettlePrice, "The settlement price, or NaN.")
      .method<is_exist_bar>(kIsExistBar, "Whether the instrument has a bar at the board time in `frequency`.")
      .method<bar_reader<kGetLimitUp, kHighLimit>>(kGetLimitUp, "The upper limit, or NaN.")
      .method<bar_reader<kGetLimitDown, kLowLimit>>(kGetLimitDown, "The lower limit, or NaN.")
      .method<best_quote<kGetA1, kA1>>(kGetA1, "The best ask price, or 0.")
      .method<best_quote<kGetB1, kB1>>(kGetB1, "The best bid price, or 0.")
      .finish();
}
