// Trade statistics of a real-time run: the trade log turned into per-instrument
// profit (booked each time a position comes back to exactly zero), shown as a
// frame with Chinese titles and as a profit curve with its largest drawdown.
#include <cmath>
#include <vector>

#include "pybridge/classes.h"
#include "pybridge/frames.h"
#include "pybridge/libs.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.liverun.statistics";
// The libraries' names as the module's own, and its own profit view, read at each
// use; the plotting library is loaded by the first chart.
const Export g_itertools("itertools", "itertools");
const Export g_np("np", "numpy");
const Export g_pd("pd", "pandas");
const Export g_ordered_dict("OrderedDict", "collections:OrderedDict");
const Export g_defaultdict("defaultdict", "collections:defaultdict");
const ModuleGlobal g_profit_proxy(kModule, "_ProfitProxy");
const Imported g_pyplot("matplotlib.pyplot");

const Signature kCalcuMaxDrawdown("_calcu_max_drawdown", {"df_cum"});
const Signature kCalcuSymbolProfit("calcu_symbol_profit", {"with_init_position=True"});

// Row keys and their column titles, in column order.
struct Column {
  // `key` finds the cell in a log row and `title` names the frame's column.
  Name key;
  const char* title;
};
// The last two keys are not part of a logged trade: calcu_symbol_profit writes them into each row
// before the proxy reads it.
const Column kColumns[] = {
    {Name("asset_code"), "代码"},   {Name("dt"), "时间"},         {Name("operation_type"), "操作"},
    {Name("trade_amount"), "数量"}, {Name("trade_price"), "价格"}, {Name("commissions"), "手续费"},
    {Name("cost"), "税费"},         {Name("day_profit"), "盈亏"},  {Name("total_profit"), "总盈亏"},
};
constexpr std::size_t kColumnCount = sizeof(kColumns) / sizeof(kColumns[0]);
constexpr Name kNetPosition("net_position"), kLastValue("last_value"), kDayProfit("day_profit"),
    kTotalProfit("total_profit"), kTradeValue("trade_value"), kColumnsField("_columns"), kData("_data"),
    kCapitalAsset("capital_asset");

// These four repeat titles of kColumns and are used to index the frame, so a title changed in one
// place must be changed in the other.
const char* const kCode = "代码";
const char* const kTime = "时间";
const char* const kProfit = "盈亏";
const char* const kTotal = "总盈亏";

// The three helpers use Python's own arithmetic, so ints stay ints and a position kept in whole
// numbers returns to exactly zero.
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }

py::list titles() {
  py::list out;
  for (const Column& c : kColumns) out.append(py::str(c.title));
  return out;
}

// ---------------------------------------------------------------------------
// _ProfitProxy

// A column of numbers (Python ints and floats, None or missing counting as NaN)
// goes straight into a float64 array, or an int64 one when it holds ints only:
// what pandas infers for such a column.  Any other column is a list that pandas
// infers itself, with NaN where a row lacks the key, as it fills records.
py::object column_of(const std::vector<PyObject*>& cells) {
  // An empty object as the result means "not a plain number column"; proxy_init then tries
  // time_column and finally a list.
  bool has_float = false, has_int = false, has_gap = false;
  for (PyObject* v : cells) {
    if (!v || v == Py_None) {
      // The type tests are exact, so a bool, which is a subclass of int, or a numpy scalar ends in
      // the last branch and its column is left to pandas.
      has_gap = true;
    } else if (PyFloat_CheckExact(v)) {
      has_float = true;
    } else if (PyLong_CheckExact(v)) {
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(v, &overflow);
      // An int outside 64 bits fits neither array type, so the whole column goes to pandas.
      if (overflow) return py::object();
      has_int = true;
    } else {
      return py::object();
    }
  }
  // A column with no rows, or with gaps only, has no number to settle its type.
  if (!has_float && !has_int) return py::object();
  // One gap is enough for float64, as int64 has no NaN: 1, 2 gives int64, while 1, None gives 1.0,
  // NaN and 1, 2.5 gives 1.0, 2.5.
  bool ints = has_int && !has_float && !has_gap;
  py::object array = call_method(numpy(), ORBISK_NAME("empty"), py::int_(cells.size()),
                                 py::str(ints ? "int64" : "float64"));
  py::buffer_info info = py::buffer(array).request(true);
  if (ints) {
    auto* out = static_cast<long long*>(info.ptr);
    for (std::size_t i = 0; i < cells.size(); ++i) out[i] = PyLong_AsLongLong(cells[i]);
  } else {
    auto* out = static_cast<double*>(info.ptr);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      PyObject* v = cells[i];
      out[i] = (!v || v == Py_None) ? kNaN : PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : PyLong_AsDouble(v);
    }
  }
  // The conversions report failure through the interpreter's error state, so one check after the
  // loops covers every cell.
  if (PyErr_Occurred()) throw py::error_already_set();
  return array;
}

// A column of naive time stamps only: pandas makes the same column from its own
// time index of them, without inferring the kind of every cell.
py::object time_column(const std::vector<PyObject*>& cells) {
  if (cells.empty()) return py::object();
  py::object stamp_type = get(pandas(), ORBISK_NAME("Timestamp"));
  py::list list(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    PyObject* v = cells[i];
    // The exact type is required: a missing cell, None or NaT, whose type is not Timestamp, sends
    // the column to the list path.
    if (!v || reinterpret_cast<PyObject*>(Py_TYPE(v)) != stamp_type.ptr()) return py::object();
    if (!get(v, ORBISK_NAME("tzinfo")).is_none()) return py::object();
    // The cell is borrowed and PyList_SET_ITEM takes over a reference, so one is added first. An
    // early return in a later round is fine, as a list may be released with slots still unset.
    Py_INCREF(v);
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), v);
  }
  return call(get(pandas(), ORBISK_NAME("DatetimeIndex")), list);
}

// Turns the rows grouped by instrument into one frame: the groups are flattened, the cells are
// sorted by column, and each column is built in the cheapest form that fits it.
void proxy_init(py::object self, py::object data, py::object capital_asset) {
  py::object columns = g_ordered_dict()();
  for (const Column& c : kColumns) put(columns, c.key, py::str(c.title));
  // The cells are borrowed from the rows, which `rows_held` keeps alive.
  py::list rows_held;
  // Rows keep the order of the mapping, so those of one instrument stand together rather than in
  // time order; proxy_df groups by time where that matters.
  for (py::handle rows : call_method(data, ORBISK_NAME("values"))) {
    for (py::handle row : rows) rows_held.append(row);
  }
  std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(rows_held.ptr()));
  // Indexed by column, then row; a null cell means that the row lacks the key, which is different
  // from a key holding None.
  std::vector<std::vector<PyObject*>> cells(kColumnCount, std::vector<PyObject*>(n, nullptr));
  py::list values_held;  // values made by a lookup that is not a plain dict's
  for (std::size_t r = 0; r < n; ++r) {
    py::handle row(PyList_GET_ITEM(rows_held.ptr(), static_cast<Py_ssize_t>(r)));
    for (std::size_t i = 0; i < kColumnCount; ++i) {
      if (PyDict_CheckExact(row.ptr())) {
        // The lookup returns a borrowed cell, and null both for a missing key and for an error,
        // hence the second test.
        cells[i][r] = PyDict_GetItemWithError(row.ptr(), kColumns[i].key.ptr());
        if (!cells[i][r] && PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      py::object value = item_or(row, kColumns[i].key, [](py::handle) { return py::object(); });
      if (value) {
        cells[i][r] = value.ptr();
        // Such a value may have no other owner, so the list keeps it alive until the columns are
        // built.
        values_held.append(value);
      }
    }
  }
  py::dict frame_columns;
  py::object nan = py::float_(kNaN);
  for (std::size_t i = 0; i < kColumnCount; ++i) {
    py::object column = column_of(cells[i]);
    if (!column) column = time_column(cells[i]);
    if (!column) {
      py::list list(n);
      for (std::size_t r = 0; r < n; ++r) {
        // Only a missing key becomes NaN here; a None stored in the row goes to pandas as None.
        PyObject* v = cells[i][r] ? cells[i][r] : nan.ptr();
        Py_INCREF(v);
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(r), v);
      }
      column = list;
    }
    frame_columns[py::str(kColumns[i].title)] = column;
  }
  py::dict kw;
  // Naming the columns fixes their order in the frame to that of kColumns.
  kw["columns"] = titles();
  py::object frame = call_with(get(pandas(), ORBISK_NAME("DataFrame")), py::make_tuple(frame_columns), kw);
  set(self, kColumnsField, columns);
  set(self, kData, frame);
  set(self, kCapitalAsset, capital_asset);
}

// Has two shapes of result: with a name, the single rows of that instrument without the code
// column; without one, a row per time stamp with the profit of all instruments and its running
// total.
py::object proxy_df(py::object self, py::object name) {
  py::object data = get(self, kData);
  if (!name.is_none()) {
    py::object mask = call_method(item(data, py::str(kCode)), ORBISK_NAME("__eq__"), name);
    py::object rows = item(data, mask);
    py::dict kw;
    kw["columns"] = py::str(kCode);
    return call_with(get(rows, ORBISK_NAME("drop")), py::tuple(), kw);
  }
  py::list kept;
  kept.append(py::str(kProfit));
  kept.append(py::str(kTotal));
  // Grouping sorts by time, which the running sum below depends on.
  py::object grouped = call_method(data, ORBISK_NAME("groupby"), py::str(kTime));
  py::object sums = call_method(item(grouped, kept), ORBISK_NAME("sum"));
  // Each row's total covers its own instrument only, so adding them up per time gives no running
  // total. If A books 5 at the first time and B books 3 at the second, the summed totals read 5,
  // 3; the running sum of profits gives 5, 8.
  set_column(sums, py::str(kTotal), call_method(item(sums, py::str(kProfit)), ORBISK_NAME("cumsum")));
  // Brings the time back from the index to a column, where proxy_plot selects it.
  return call_method(sums, ORBISK_NAME("reset_index"));
}

// Largest fall of capital + the curve below its running peak (the peak includes
// the current point), rounded to four places as the interpreter rounds floats.
py::object proxy_max_drawdown(py::handle self, FastArgs a) {
  py::handle df_cum;
  kCalcuMaxDrawdown.bind(a, &df_cum);
  py::object capital = get(self, kCapitalAsset);
  py::dict kw;
  kw["dtype"] = get(numpy(), ORBISK_NAME("float64"));
  // The loop below reads raw doubles, so other number types are converted first.
  py::object values = call_with(get(numpy(), ORBISK_NAME("asarray")), py::make_tuple(df_cum), kw);
  py::object flat = call_method(values, ORBISK_NAME("ravel"));
  Py_ssize_t n = py::len(flat);
  if (n == 0) return py::float_(kNaN);
  double base = as_double(capital);
  py::buffer_info info = py::buffer(flat).request();
  const double* xs = static_cast<const double*>(info.ptr);
  // Strides are counted in bytes and the index in doubles: 8 bytes make a step of 1, 16 a step of
  // 2.
  Py_ssize_t stride = info.strides[0] / static_cast<Py_ssize_t>(sizeof(double));
  double peak = xs[0] + base;
  double worst = -INFINITY;
  bool nan = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    double value = xs[i * stride] + base;
    if (value > peak) peak = value;
    // With a capital of 100 and a curve of 0, 20, -10, 5 the values are 100, 120, 90, 105; the
    // falls are 0, 0, 0.25 and 0.125, and the result is 0.25.
    double down = 1 - value * 1.0 / peak;
    // A comparison with NaN is false, so `worst` would pass over it; the flag makes a single NaN
    // decide the result.
    if (std::isnan(down)) nan = true;
    if (down > worst) worst = down;
  }
  if (nan) return py::float_(kNaN);
  return call_method(py::float_(worst), ORBISK_NAME("__round__"), py::int_(4));
}

// Draws the running total over time, puts the largest drawdown under the axis and marks the two
// ends of a fall. The data comes from the object's own `df`, so a name restricts the chart to one
// instrument.
void proxy_plot(py::object self, py::object name) {
  py::handle pyplot = g_pyplot();
  call_method(get(pyplot, ORBISK_NAME("style")), ORBISK_NAME("use"), py::str("ggplot"));
  py::list pair;
  pair.append(py::str(kTime));
  pair.append(py::str(kTotal));
  py::object tdf = call_method(item(call_method(self, ORBISK_NAME("df"), name), pair), ORBISK_NAME("set_index"),
                               py::str(kTime));
  py::object series = item(tdf, py::str(kTotal));
  py::object xs = get(series, ORBISK_NAME("values"));
  py::object times = get(tdf, ORBISK_NAME("index"));
  py::handle np = numpy();
  // The first point where running peak / value is largest (NaN, as 0/0, counts
  // as largest); none after the first point means the last one.
  py::object peaks = call_method(get(np, ORBISK_NAME("maximum")), ORBISK_NAME("accumulate"), xs);
  py::object ratios;
  {
    // A curve often starts at or crosses zero; numpy's warnings for those divisions are silenced
    // around this one operation.
    py::dict kw;
    kw["divide"] = "ignore";
    kw["invalid"] = "ignore";
    py::object state = call_with(get(np, ORBISK_NAME("errstate")), py::tuple(), kw);
    call_method(state, ORBISK_NAME("__enter__"));
    ratios = call_method(peaks, ORBISK_NAME("__truediv__"), xs);
    call_method(state, ORBISK_NAME("__exit__"), py::none(), py::none(), py::none());
  }
  Py_ssize_t n = py::len(xs);
  // For a curve of 10, 20, 5, 8 the peaks are 10, 20, 20, 20 and the ratios 1, 1, 4, 2.5, so the
  // end is index 2; the highest point before it, index 1, is the start.
  Py_ssize_t end = call_method(np, ORBISK_NAME("argmax"), ratios).cast<Py_ssize_t>();
  if (end == 0) end = n - 1;
  Py_ssize_t start = 0;
  // With a single point the end stays 0 and there is nothing before it; argmax of an empty array
  // would raise, so the start stays 0 too.
  if (end > 0) {
    py::object before = item(xs, py::slice(0, end, 1));
    start = call_method(np, ORBISK_NAME("argmax"), before).cast<Py_ssize_t>();
  }
  py::dict plot_kw;
  plot_kw["title"] = "盈亏曲线";
  py::object ax = call_with(get(tdf, ORBISK_NAME("plot")), py::tuple(), plot_kw);
  // The curve is passed without the capital, which the method adds itself.
  py::object drawdown = call_method(self, ORBISK_NAME("_calcu_max_drawdown"), xs);
  call_method(ax, ORBISK_NAME("set_xlabel"), py::str("最大回撤: {}").format(drawdown));
  py::list mark_x, mark_y;
  for (Py_ssize_t at : {end, start}) {
    mark_x.append(item(times, py::int_(at)));
    mark_y.append(item(xs, py::int_(at)));
  }
  py::dict mark_kw;
  mark_kw["color"] = "Green";
  mark_kw["markersize"] = 8;
  mark_kw["alpha"] = 0.7;
  mark_kw["label"] = "最大回撤区间";
  call_with(get(ax, ORBISK_NAME("plot")), py::make_tuple(mark_x, mark_y, "v"), mark_kw);
  call_method(pyplot, ORBISK_NAME("show"));
}

// ---------------------------------------------------------------------------
// StatisticsMixin

py::object calcu_symbol_profit(py::handle self, FastArgs a) {
  // Walks the log once in its order, keeping a list of rows per instrument. The last row of each
  // list carries the running position, open cash balance and total that the next trade continues
  // from, so the log must be in trading order.
  py::handle with_init_position;
  kCalcuSymbolProfit.bind(a, &with_init_position);
  bool with_init = truthy(with_init_position);
  py::object rows = call_method(self, ORBISK_NAME("get_tradelogs"));
  py::dict symbol_profits;
  py::object init_asset = py::int_(0);
  py::object zero = py::int_(0);
  py::object minus_one = py::int_(-1);
  for (py::handle row : rows) {
    // symbol_ty is read only when initial positions are left out; with them included, an INIT row
    // is treated as an ordinary purchase.
    if (!with_init && equals(item(row, ORBISK_NAME("symbol_ty")), ORBISK_NAME("INIT"))) {
      init_asset = add(init_asset, item(row, kTradeValue));
      continue;
    }
    py::object code = item(row, ORBISK_NAME("asset_code"));
    PyObject* found = PyDict_GetItemWithError(symbol_profits.ptr(), code.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object held;
    if (found) {
      held = borrow(found);
    } else {
      held = py::list();
      if (PyDict_SetItem(symbol_profits.ptr(), code.ptr(), held.ptr()) != 0) throw py::error_already_set();
    }
    Py_ssize_t count = PyList_GET_SIZE(held.ptr());
    py::object last_net = zero, last_value = zero, last_total = zero;
    if (count > 0) {
      py::handle last(PyList_GET_ITEM(held.ptr(), count - 1));
      last_net = item(last, kNetPosition);
      last_value = item(last, kLastValue);
      last_total = item(last, kTotalProfit);
    }
    // Amounts and trade values are signed, a sale being negative; otherwise the position could not
    // come back to zero.
    py::object net = add(last_net, item(row, ORBISK_NAME("trade_amount")));
    // The value is the cash balance of the open round. Buying 100 for 1000 with a commission of 5
    // leaves -1005; selling them with a trade value of -1100, a commission of 5 and a cost of 1
    // gives -1005 + 1100 - 5 - 1 = 89.
    py::object value = sub(add(last_value, mul(item(row, kTradeValue), minus_one)), item(row, ORBISK_NAME("commissions")));
    py::object cost = item(row, ORBISK_NAME("cost"));
    // INIT rows are logged with a cost of None, which counts as zero.
    value = sub(value, truthy(cost) ? cost : zero);
    py::object day = zero;
    // In that example the sale brings the position to 0, so 89 is booked as the day's profit and
    // the balance restarts at 0. A partial sale books nothing and stays in the balance. The first
    // row of an instrument has no earlier position to close.
    if (count > 0 && equals(net, zero)) {
      day = value;
      value = zero;
    }
    // The results are written into the rows that get_tradelogs returned, so its caller's objects
    // change; the proxy later reads the two profit keys from them.
    put(row, kNetPosition, net);
    put(row, kLastValue, value);
    put(row, kDayProfit, day);
    put(row, kTotalProfit, add(last_total, day));
    if (PyList_Append(held.ptr(), row.ptr()) != 0) throw py::error_already_set();
  }
  // Initial positions left out of the trades count as capital at their logged value; when they are
  // included, init_asset is still 0.
  py::object capital = add(get(self, ORBISK_NAME("capital_base")), init_asset);
  return call(g_profit_proxy(), symbol_profits, capital);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(statistics, m) {
  using namespace orbisk;
  m.doc() = "Trade statistics of a real-time run.";

  ClassBuilder proxy(m, "_ProfitProxy", "Profit rows of a run as a frame and a profit curve.");
  proxy.def("__init__", &proxy_init, py::arg("self"), py::arg("data"), py::arg("capital_asset"));
  proxy.def("df", &proxy_df, py::arg("self"), py::arg("name") = py::none());
  proxy.method<proxy_max_drawdown>(kCalcuMaxDrawdown);
  proxy.def("plot", &proxy_plot, py::arg("self"), py::arg("name") = py::none());
  proxy.finish();

  // The mixin has no state of its own: the class using it must supply `get_tradelogs` and
  // `capital_base`.
  ClassBuilder mixin(m, "StatisticsMixin", "交易统计提供的方法Mixin");
  mixin.method<calcu_symbol_profit>(kCalcuSymbolProfit);
  mixin.finish();
}
