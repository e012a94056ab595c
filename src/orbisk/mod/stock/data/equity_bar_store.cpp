// The bar store of stocks, funds, repos, options and futures, which completes a
// read that reaches today through the live quotation proxy; the tick store; and
// the latest possible bar time of the stock and futures sessions.
#include <cstdint>
#include <utility>
#include <vector>

#include "native/civil_time.h"
#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.stock.data.equity_bar_store";
// What the stores take from other modules, under the module's own names (read at
// each use, so a replaced one takes effect), and the store's clock.
const Export g_pd("pd", "pandas");
const Export g_datetime("datetime", "datetime");
const Export g_bar_column_store("BarColumnStore", "orbisk.mod.talvo.data.bar_column_store:BarColumnStore");
const Export g_extra_bcolz_store("ExtraBcolzStore", "orbisk.mod.talvo.data.extra_bcolz_store:ExtraBcolzStore");
const Export g_instrument_type("INSTRUMENT_TYPE", "orbisk.mod.stock.model:INSTRUMENT_TYPE");
const Export g_quotation_get_remote("quotation_get_remote", "orbisk.mod.stock.data.real_proxy:quotation_get_remote");
const ModuleGlobal now_g(kModule, "_now");

const Signature kNow("_now", {});
const Signature kGetValidStockDate("get_valid_stock_date", {"now"});
const Signature kGetValidFutureDate("get_valid_future_date", {"now"});

constexpr const char* kTimeFormat = "%Y%m%d %H:%M:%S";
constexpr std::int64_t kDayNs = 86400LL * 1000000000LL;

py::object one_day() { return call_method(g_datetime(), ORBISK_NAME("timedelta"), "days"_kw = 1); }

// ---------------------------------------------------------------------------
// StockBarColumnStore

py::object timestamp_type() { return get(g_pd(), ORBISK_NAME("Timestamp")); }

py::object now(py::handle, FastArgs a) {
  kNow.bind(a, nullptr);
  return call_method(timestamp_type(), ORBISK_NAME("now"));
}

py::object bar_init(py::object self, py::object bar_type, py::object instrument_dict) {
  call(get(g_bar_column_store(), ORBISK_NAME("__init__")), self, bar_type);
  bool daily = contains(bar_type, ORBISK_NAME("daily"));
  set(self, ORBISK_NAME("fre"), py::str(daily ? "1d" : "1m"));
  set(self, ORBISK_NAME("instrument_dict"), instrument_dict);
  return py::none();
}

// The module's own clock and the pandas it reads, as at import.
const Kept own_now;
const Kept own_pandas;

// The store's clock now: its own clock read directly while the module's names
// still hold it and the pandas it asks, else whatever `_now` is now.
std::int64_t wall_clock_ns() {
  py::object clock = now_g();
  if (clock.ptr() == own_now().ptr() && g_pd().ptr() == own_pandas().ptr()) return local_wall_ns();
  return get(clock(), ORBISK_NAME("value")).cast<std::int64_t>();
}

py::object get_bars(py::object self, py::object order_book_id, py::object dt, py::object fields) {
  py::object array = get(self, ORBISK_NAME("_get_bars_base"))(order_book_id);
  // Today's midnight: the clock's wall time (naive nanoseconds) floored to the day,
  // what normalize() gives; the time stamp itself is made only for a fill.
  std::int64_t wall = wall_clock_ns();
  std::int64_t midnight_ns = wall - ((wall % kDayNs) + kDayNs) % kDayNs;
  py::int_ midnight(midnight_ns);
  if (compare(dt, midnight, Py_GE)) {
    Py_ssize_t rows = PyObject_Length(array.ptr());
    if (rows < 0) throw py::error_already_set();
    if (rows == 0 || compare(midnight, array[py::int_(-1)][py::int_(0)], Py_GT)) {
      py::object normal_dt = call(timestamp_type(), midnight);
      array = get(self, ORBISK_NAME("get_real_bars"))(order_book_id, array, dt, normal_dt);
    }
  }
  if (truthy(fields)) return get(self, ORBISK_NAME("slice_fields"))(array, fields);
  return array;
}

// The midnight of the weekday before `normal_dt` (Friday's for Saturday to Monday):
// the night session fetched with today's bars began on that evening.
py::object previous_weekday(py::object normal_dt) {
  py::object day = normal_dt;
  do {
    day = day - one_day();
  } while (call_method(day, ORBISK_NAME("weekday")).cast<int>() >= 5);
  return day;
}

bool is_futures(py::handle enum_type) {
  py::object kinds = g_instrument_type();
  for (const Name* member : {&ORBISK_NAME("FUTURES"), &ORBISK_NAME("COM_FUTURES"), &ORBISK_NAME("BOND_FUTURES")}) {
    if (equals(enum_type, get(kinds, *member))) return true;
  }
  return false;
}

py::object get_real_bars(py::object self, py::object order_book_id, py::object last_data,
                         py::object end_dt, py::object normal_dt) {
  py::object instrument = get(get(self, ORBISK_NAME("instrument_dict")), ORBISK_NAME("get"))(order_book_id, py::none());
  if (instrument.is_none()) return last_data;
  py::object end = call(timestamp_type(), end_dt);
  py::object start;
  if (is_futures(get(instrument, ORBISK_NAME("enum_type")))) {
    bool daily = equals(get(self, ORBISK_NAME("fre")), ORBISK_NAME("1d"));
    start = daily ? normal_dt : previous_weekday(normal_dt);
  } else {
    start = normal_dt + call_method(g_pd(), ORBISK_NAME("Timedelta"), "hours"_kw = 9, "minutes"_kw = 30);
  }
  Py_ssize_t rows = PyObject_Length(last_data.ptr());
  if (rows < 0) throw py::error_already_set();
  if (rows > 0) {
    py::object last_time = last_data[py::int_(-1)][py::int_(0)];
    py::object after_last = call(timestamp_type(), last_time + py::float_(1e9));
    if (compare(after_last, start, Py_GT)) start = after_last;
  }
  py::str format(kTimeFormat);
  return g_quotation_get_remote()(instrument, call_method(start, ORBISK_NAME("strftime"), format),
                                  call_method(end, ORBISK_NAME("strftime"), format), last_data,
                                  get(self, ORBISK_NAME("fre")), get(self, ORBISK_NAME("fields")));
}

// The first and last stored bar times, from the stored array alone: the
// completing get_bars needs a time, and the range of what is stored needs none.
py::object get_date_range(py::object self, py::object order_book_id) {
  py::object bars = get(self, ORBISK_NAME("_get_bars_base"))(order_book_id);
  py::object first = bars[py::int_(0)][py::int_(0)];
  py::object last = bars[py::int_(-1)][py::int_(0)];
  return py::make_tuple(first, last);
}

// ---------------------------------------------------------------------------
// StockTickBcolzStore

py::object tick_init(py::object self, py::object bar_type, py::object instrument_dict) {
  call(get(g_extra_bcolz_store(), ORBISK_NAME("__init__")), self, bar_type);
  set(self, ORBISK_NAME("instrument_dict"), instrument_dict);
  return py::none();
}

py::object get_ticks(py::object self, py::object order_book_id, py::object start_date, py::object end_date,
                     py::object fields, py::object bar_count) {
  py::object timestamp = timestamp_type();
  py::object end = timestamp(end_date);
  py::object columns = truthy(fields) ? fields : get(self, ORBISK_NAME("fields"));
  if (!contains(columns, ORBISK_NAME("trade_date"))) {
    py::list lead;
    lead.append(ORBISK_NAME("trade_date").ptr());
    columns = steal(PyNumber_Add(lead.ptr(), columns.ptr()));
  }
  py::object data;
  if (truthy(bar_count)) {
    data = get(self, ORBISK_NAME("history_bars"))(order_book_id, columns, bar_count, get(end, ORBISK_NAME("value")));
  } else {
    py::object start = timestamp(start_date);
    data = call_method(self, ORBISK_NAME("date_range_bars"), order_book_id, columns, get(start, ORBISK_NAME("value")),
                       get(end, ORBISK_NAME("value")));
  }
  const Name& key = ORBISK_NAME("trade_date");
  py::object times = call_method(item(data, key), ORBISK_NAME("astype"), ORBISK_NAME("datetime64[ns]"));
  if (PyObject_SetItem(data.ptr(), key.ptr(), times.ptr()) != 0) throw py::error_already_set();
  return call_method(g_pd(), ORBISK_NAME("DataFrame"), data, "columns"_kw = columns);
}

// ---------------------------------------------------------------------------
// Latest possible bar time

using Table = std::vector<std::pair<py::object, py::object>>;

py::object at(py::handle now, int hour, int minute) {
  return call_method(now, ORBISK_NAME("replace"), "hour"_kw = hour, "minute"_kw = minute);
}

// The end of the session before the one at `index`.
py::object get_last_date(const Table& valid_date, std::size_t index) {
  if (index == 0) return valid_date.back().second - one_day();
  return valid_date[index - 1].second;
}

py::object latest(py::object now, const Table& valid_date, bool night_session) {
  py::object result = py::none();
  for (std::size_t index = 0; index < valid_date.size(); ++index) {
    const auto& [start, end] = valid_date[index];
    if (compare(start, now, Py_LE) && compare(now, end, Py_LE)) return now;
    if (compare(now, start, Py_LT)) {
      py::object last = get_last_date(valid_date, index);
      // Until 02:00 the moment lies in the night session begun the evening before.
      if (night_session && index == 0 && compare(now, last, Py_LE)) return now;
      return last;
    }
    if (compare(now, end, Py_GT)) result = end;
  }
  return result;
}

py::object get_valid_stock_date(py::handle, FastArgs a) {
  py::handle arg;
  kGetValidStockDate.bind(a, &arg);
  py::object now = borrow(arg);
  Table valid_date = {{at(now, 9, 31), at(now, 11, 30)}, {at(now, 13, 1), at(now, 15, 0)}};
  return latest(now, valid_date, false);
}

py::object get_valid_future_date(py::handle, FastArgs a) {
  py::handle arg;
  kGetValidFutureDate.bind(a, &arg);
  py::object now = borrow(arg);
  py::object after_date = now + one_day();
  Table valid_date = {{at(now, 9, 1), at(now, 10, 14)},
                      {at(now, 10, 30), at(now, 11, 30)},
                      {at(now, 13, 1), at(now, 15, 0)},
                      {at(now, 21, 1), at(after_date, 2, 0)}};
  return latest(now, valid_date, true);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(equity_bar_store, m) {
  using namespace orbisk;
  m.doc() = "Bar store with live completion, tick store and the latest possible bar times.";
  def_function<now>(m, kNow, "The local wall-clock time as a time stamp without zone: the store's clock.");
  own_now.keep(m.attr("_now"));
  own_pandas.keep(g_pd());

  ClassBuilder(m, "StockBarColumnStore", "\n    行情数据通用读取方式，缓存方式为硬盘\n    ",
               py::make_tuple(g_bar_column_store()))
      .def("__init__", &bar_init, py::arg("self"), py::arg("bar_type"), py::arg("instrument_dict"))
      .def("get_bars", &get_bars, py::arg("self"), py::arg("order_book_id"), py::arg("dt"),
           py::arg("fields") = py::none())
      .def("get_real_bars", &get_real_bars, py::arg("self"), py::arg("order_book_id"), py::arg("last_data"),
           py::arg("end_dt"), py::arg("normal_dt"))
      .def("get_date_range", &get_date_range, py::arg("self"), py::arg("order_book_id"))
      .finish();

  ClassBuilder(m, "StockTickBcolzStore", nullptr, py::make_tuple(g_extra_bcolz_store()))
      .def("__init__", &tick_init, py::arg("self"), py::arg("bar_type"), py::arg("instrument_dict"))
      .def("get_ticks", &get_ticks, py::arg("self"), py::arg("order_book_id"), py::arg("start_date"),
           py::arg("end_date"), py::arg("fields") = py::none(), py::arg("bar_count") = 0)
      .finish();

  def_function<get_valid_stock_date>(m, kGetValidStockDate, "The latest moment a stock bar can exist at `now`.");
  def_function<get_valid_future_date>(m, kGetValidFutureDate, "The latest moment a futures bar can exist at `now`.");
}
