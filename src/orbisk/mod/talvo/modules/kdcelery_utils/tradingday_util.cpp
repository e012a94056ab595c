// Trading-calendar questions per market: all trading days, the day before or after
// a moment, whether a day trades or the market has opened, and trading days between
// two dates or counted from one.  The calendar comes from the research module,
// fetched once per market and argument list and handed out as copies.
#include <limits>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "native/trade_days.h"
#include "pybridge/bridge.h"

namespace orbisk {
namespace {

constexpr const char* kDayFormat = "%Y%m%d";
constexpr int kOpeningTime = 930;  // hours * 100 + minutes

// The module object: functions reach one another, the table and the clock through
// its namespace, as the module's own code would.
PyObject* g_module = nullptr;

py::object global(const char* name) { return py::handle(g_module).attr(name); }

bool truthy(py::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

py::object now() { return global("datetime").attr("datetime").attr("now")(); }

// A false moment (None, "") stands for now.
py::object moment_or_now(py::object my_time) { return truthy(my_time) ? my_time : now(); }

std::string day_text(py::handle moment) {
  py::object text = moment.attr("strftime")(kDayFormat);
  if (!PyUnicode_Check(text.ptr())) {
    raise(PyExc_TypeError, std::string("strftime gave ") + Py_TYPE(text.ptr())->tp_name + ", not text");
  }
  return text.cast<std::string>();
}

std::vector<std::string> all_days(py::handle market) {
  return global("getAllTradeDays")(market).cast<std::vector<std::string>>();
}

py::object raw_trade_days(py::object market) { return global("Market_Calendar_API")[market](); }

py::object all_trade_days(py::object market) {
  py::object calendar = global("Market_Calendar_API")[market]();
  return py::list(calendar.attr("strftime")(kDayFormat));
}

py::object prev_trade_day(py::object my_time, py::object market) {
  my_time = moment_or_now(my_time);
  py::object index = global("getRawTradeDays")(market);
  long long at = index.attr("searchsorted")(my_time).cast<long long>() - 1;
  // Nothing earlier: the first day, as at the other edge of the calendar.
  return index[py::int_(at < 0 ? 0 : at)];
}

py::object next_trade_day(py::object my_time, py::object market) {
  my_time = moment_or_now(my_time);
  py::object index = global("getRawTradeDays")(market);
  return index[index.attr("searchsorted")(my_time, py::arg("side") = "right")];
}

bool judge_trade_day(py::object my_time, py::object market) {
  py::str text(day_text(moment_or_now(my_time)));
  return global("getAllTradeDays")(market).contains(text);
}

bool is_market_open(py::object my_time, py::object market) {
  my_time = moment_or_now(my_time);
  if (!truthy(global("judgeTradeDay")(my_time, market))) return false;
  // Seconds play no part and there is no closing time.
  return py::int_(my_time.attr("strftime")("%H%M")).cast<long long>() >= kOpeningTime;
}

std::string get_last_trade_day(py::object my_time, py::object market) {
  std::string text = day_text(moment_or_now(my_time));
  std::vector<std::string> days = all_days(market);
  py::gil_scoped_release release;
  return last_trade_day(std::move(days), text);
}

std::vector<std::string> get_date_range(py::object start_time, py::object end_time, py::object market) {
  std::vector<std::string> days = all_days(market);
  std::string start = day_text(start_time), end = day_text(end_time);
  py::gil_scoped_release release;
  return trade_days_between(std::move(days), start, end);
}

std::vector<std::string> get_date_count(py::object start_time, py::object count, py::object market) {
  std::vector<std::string> days = all_days(market);
  std::string start = day_text(start_time);
  py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(count.ptr()));
  if (!whole) throw py::error_already_set();
  // A count beyond the range of long long reaches past either end of any calendar,
  // as a slice with it would: the extreme value gives the same window.
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
  if (overflow > 0) n = std::numeric_limits<long long>::max();
  if (overflow < 0) n = std::numeric_limits<long long>::min();
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  py::gil_scoped_release release;
  return trade_days_counted(std::move(days), start, n);
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(tradingday_util, m) {
  using namespace orbisk;
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Trading-calendar helpers per market.";
  g_module = m.ptr();

  m.attr("datetime") = py::module_::import("datetime");
  py::object lru_cache = py::module_::import("cachetools.func").attr("lru_cache");
  m.attr("lru_cache") = lru_cache;
  py::object copy_val = py::module_::import("orbisk.mod.talvo.utils.deco_utils").attr("copy_val");
  m.attr("copy_val") = copy_val;
  py::object source = py::module_::import("orbisk.mod.talvo.research.lab_api").attr("get_all_trade_days");
  m.attr("get_all_trade_days") = source;

  // Every market reads the same calendar; the table's size bounds each cache.
  py::dict table;
  table[py::none()] = source;
  for (const char* market : {"A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"}) table[market] = source;
  m.attr("Market_Calendar_API") = table;
  py::object cached = lru_cache(py::arg("maxsize") = py::len(table));

  m.attr("getRawTradeDays") = copy_val(cached(py::cpp_function(
      &raw_trade_days, py::name("getRawTradeDays"), py::scope(m), py::arg("market") = "A",
      "获取所有交易日,DatetimeIndex")));
  m.def("prev_trade_day", &prev_trade_day, py::arg("myTime") = py::none(), py::arg("market") = "A",
        "获取今天(或myTime)的前一个交易日期");
  m.def("next_trade_day", &next_trade_day, py::arg("myTime") = py::none(), py::arg("market") = "A",
        "获取今天(或myTime)的下一个交易日期");
  // A cache of its own (one lru_cache call makes one cache): the day texts are not
  // derived through getRawTradeDays.
  py::object cached_days = lru_cache(py::arg("maxsize") = py::len(table));
  m.attr("getAllTradeDays") = copy_val(cached_days(py::cpp_function(
      &all_trade_days, py::name("getAllTradeDays"), py::scope(m), py::arg("market") = "A",
      "获取所有交易日,str形式")));
  m.def("judgeTradeDay", &judge_trade_day, py::arg("myTime") = py::none(), py::arg("market") = "A",
        "判断今天或者传入的日期是否为交易日");
  m.def("isMarketOpen", &is_market_open, py::arg("myTime") = py::none(), py::arg("market") = "A",
        "判断当前时间是否在开盘之后");
  m.def("getLastTradeDay", &get_last_trade_day, py::arg("myTime") = py::none(), py::arg("market") = "A",
        "获取今天(或myTime)的前一个交易日期");
  m.def("getDateRange", &get_date_range, py::arg("startTime"), py::arg("endTime"), py::arg("market") = "A",
        "获取开始和结束时间中的所有时间点");
  m.def("getDateCount", &get_date_count, py::arg("startTime"), py::arg("count"), py::arg("market") = "A",
        "获取开始和结束时间中的所有时间点");
}
