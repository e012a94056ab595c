// The measure engine: an asset curve against benchmark indexes.  `ReturnsGauge`
// loads the benchmarks' closes, aligns a curve with each benchmark's trading days
// and runs the measures with one memo per benchmark.
//
// The class is an ordinary Python class (instances keep their fields in __dict__,
// subclasses override hooks and measures) whose functions are C++.  Measures reach
// one another through the object, so an override counts; when the method found is
// the class's own, the call stays in C++ and works on the typed curve of
// native/gauge_curve (values converted once, the facts they decide made once,
// a load's benchmark facts shared by every curve on its dates); the composite
// scores are the table of native/gauge_scores.  A curve handed in by a caller
// must have rising dates: any other gets (False, a message naming the first
// offending date) from whatever reads it.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native/gauge_curve.h"
#include "native/gauge_formulas.h"
#include "native/gauge_scores.h"
#include "native/returns_math.h"
#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/libs.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

using gauge::SeriesPtr;
using gauge::Vec;

// Names the module takes from others, read at each use: a caller or a test may
// replace them.
const Export copy_mod("copy", "copy");
const Export traceback_mod("traceback", "traceback");
const Export math_mod("math", "math");
const Export g_system_log("system_log", "pellix.utils.logger:system_log");
const Export g_get_all_trade_days("getAllTradeDays",
                                  "orbisk.mod.talvo.modules.kdcelery_utils.tradingday_util:getAllTradeDays");
const Export g_get_price("get_price", "orbisk.mod.talvo.research.lab_api:get_price");
const Imported format_exception("traceback", "format_exception");
const Imported deepcopy("copy", "deepcopy");
const Imported date_type("datetime", "date");
const Imported float64_class("numpy", "float64");  // NumPy is loaded by the first call that needs it

// Fields of the object.
constexpr Name kLogger("logger");
constexpr Name kCalendarDays("calendarDays");
constexpr Name kRiskFreeRate("risk_free_rate");
constexpr Name kIndexCodeList("index_code_list");
constexpr Name kDefaultIndex("default_index");
constexpr Name kCalculateNoIndex("calculate_no_index");
constexpr Name kMeasureList("measure_list");
constexpr Name kMeasureFunction("measure_function");
constexpr Name kMarketRatioDict("market_ratio_dict");
constexpr Name kMarketPriceDict("market_price_dict");
constexpr Name kMarketPriceList("market_price_list");
constexpr Name kMarketValueList("market_value_list");
constexpr Name kMarketRatioList("market_ratio_list");
constexpr Name kDateList("date_list");
constexpr Name kMarketRatioDictDict("market_ratio_dict_dict");
constexpr Name kMarketPriceDictDict("market_price_dict_dict");
constexpr Name kMarketPriceListDict("market_price_list_dict");
constexpr Name kMarketValueListDict("market_value_list_dict");
constexpr Name kMarketRatioListDict("market_ratio_list_dict");
constexpr Name kDateListDict("date_list_dict");

// ---------------------------------------------------------------------------
// Small helpers over the interpreter's calls.

void check(int rc) {
  if (rc < 0) throw py::error_already_set();
}
bool is_false(py::handle o) { return o.ptr() == Py_False; }

py::object pyfloat(double v) { return steal(PyFloat_FromDouble(v)); }
PyTypeObject* float64_type() { return reinterpret_cast<PyTypeObject*>(float64_class().ptr()); }
py::object np_float(double v) {
  py::object f = pyfloat(v);
  return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(float64_type()), f.ptr()));
}
// NumPy's float64: a float whose value and text are the float's own.
bool is_np_float64(py::handle o) { return Py_TYPE(o.ptr()) == float64_type(); }
// seq[i], i < 0 counting from the end.
py::object at_index(py::handle seq, Py_ssize_t i) { return steal(PySequence_GetItem(seq.ptr(), i)); }
Py_ssize_t length(py::handle o) {
  Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}
// "%s" % value, the interpreter's own formatting.
py::object percent_s(const char* fmt, py::handle value) {
  return steal(PyUnicode_Format(py::str(fmt).ptr(), value.ptr()));
}

// The failure text: what traceback.format_exc() gives for the caught error.
py::object failure_text(const py::error_already_set& e) {
  py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
  py::object lines = format_exception.call(e.type(), e.value(), tb);
  return steal(PyUnicode_Join(py::str("").ptr(), lines.ptr()));
}

void warn(py::handle self, py::handle text) { call_method(get(self, kLogger), ORBISK_NAME("warn"), text); }
void warn(py::handle self, const char* text) { warn(self, py::str(text)); }

// ---------------------------------------------------------------------------
// Curve values as numbers.  A value that is no float or int runs its own code
// to become one; while an outermost call of the engine lasts (a batch, a
// measure called by a caller), each such value is converted once and its
// outcome, number or failure, answers every later use.

struct Conversions {
  struct Outcome {
    py::object value;    // holds the key alive
    double number;
    py::object failure;  // the exception of a failed conversion
  };
  std::unordered_map<PyObject*, Outcome> seen;
};
thread_local Conversions* t_conversions = nullptr;

// Opens the conversions of an outermost call; inner calls share them.
class ConversionScope {
 public:
  ConversionScope() {
    if (!t_conversions) {
      t_conversions = &own_;
      owner_ = true;
    }
  }
  ~ConversionScope() {
    if (owner_) t_conversions = nullptr;
  }
  ConversionScope(const ConversionScope&) = delete;
  ConversionScope& operator=(const ConversionScope&) = delete;

 private:
  Conversions own_;
  bool owner_ = false;
};

// The value as a double, as PyFloat_AsDouble reads it.
double number_of(PyObject* value) {
  if (PyFloat_Check(value)) return PyFloat_AS_DOUBLE(value);
  Conversions* seen = t_conversions;
  if (!seen || PyLong_CheckExact(value)) return as_double(value);
  auto found = seen->seen.find(value);
  if (found != seen->seen.end()) {
    if (found->second.failure) raise_instance(found->second.failure);
    return found->second.number;
  }
  // The conversion may call the engine again, which adds to the same table: the
  // outcome is added once it is known.
  try {
    double number = as_double(value);
    seen->seen.emplace(value, Conversions::Outcome{borrow(value), number, py::object()});
    return number;
  } catch (py::error_already_set& e) {
    if (is_answerable(e)) seen->seen.emplace(value, Conversions::Outcome{borrow(value), 0.0, exception_of(e)});
    throw;
  }
}

// float(value).  Where float() and PyFloat_AsDouble call the same slot of the
// value's type (every value but texts, buffers and float subclasses), one
// conversion serves both.
double float_number_of(PyObject* value) {
  PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
  bool alike = PyFloat_CheckExact(value) || (!PyFloat_Check(value) && nb && (nb->nb_float || nb->nb_index));
  return alike ? number_of(value) : float_of(value);
}

// ---------------------------------------------------------------------------
// Measure results.

struct Res {
  py::object flag;
  py::object payload;
};
Res ok(py::object v) { return {borrow(Py_True), std::move(v)}; }
Res fail(py::object payload) { return {borrow(Py_False), std::move(payload)}; }
Res fail(const char* text) { return fail(py::str(text)); }
Res fail_none() { return fail(py::none()); }
py::object as_tuple(const Res& r) { return py::make_tuple(r.flag, r.payload); }

// `first, second = value` with the interpreter's messages.
Res unpack(py::handle value) {
  PyObject* v = value.ptr();
  if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2) {
    return {borrow(PyTuple_GET_ITEM(v, 0)), borrow(PyTuple_GET_ITEM(v, 1))};
  }
  PyObject* it = PyObject_GetIter(v);
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(v)->tp_name);
    }
    throw py::error_already_set();
  }
  py::object iter = steal(it);
  std::vector<py::object> got;
  while (PyObject* x = PyIter_Next(it)) {
    got.push_back(steal(x));
    if (got.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  if (got.size() < 2) {
    raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zu)", got.size());
  }
  return {got[0], got[1]};
}

// Runs `body` under the measure guard: an Exception (a C++ failure of the formulas
// as the interpreter's exception of the same kind) becomes (False, failure text),
// or (False, None) with `none_on_error`.  A RecursionError or MemoryError is no
// measure's failure: it goes on to the caller.
template <typename F>
Res under_guard(F&& body, bool none_on_error = false) {
  return answer_failure([&] { return python_errors(body); },
                        [&](const py::error_already_set& e) { return none_on_error ? fail_none() : fail(failure_text(e)); });
}

// ---------------------------------------------------------------------------
// Memo.

bool memo_has(py::handle memo, py::handle key) { return !memo.is_none() && contains(memo, key); }
py::object memo_get(py::handle memo, py::handle key) { return item(memo, key); }
void memo_put(py::handle memo, py::handle key, py::handle value) {
  if (!memo.is_none()) check(PyObject_SetItem(memo.ptr(), key.ptr(), value.ptr()));
}

// ---------------------------------------------------------------------------
// Curves.

// `item` as a (date, value) tuple, unpacked with the interpreter's messages.
py::object as_pair(PyObject* item) {
  if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) return borrow(item);
  Res pair = unpack(item);
  return py::make_tuple(pair.flag, pair.payload);
}

// The items of a list or tuple (borrowed, in place).
PyObject** items_of(py::handle list_or_tuple) { return PySequence_Fast_ITEMS(list_or_tuple.ptr()); }
// True when `list` is a list holding exactly the objects `objs`, one by one.
bool list_holds(py::handle list, PyObject* const* objs, std::size_t n) {
  if (!PyList_CheckExact(list.ptr()) || static_cast<std::size_t>(PyList_GET_SIZE(list.ptr())) != n) return false;
  return n == 0 || std::memcmp(items_of(list), objs, n * sizeof(PyObject*)) == 0;
}

// The bytes of an ASCII text object, or false for any other object.
inline bool ascii_of(PyObject* o, std::string_view& text) {
  if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_COMPACT_ASCII(o)) return false;
  text = std::string_view(static_cast<const char*>(PyUnicode_DATA(o)), PyUnicode_GET_LENGTH(o));
  return true;
}

// Equal texts (false for anything that is not an exact text).
bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return PyUnicode_CheckExact(a);
  std::string_view ta, tb;
  if (ascii_of(a, ta) && ascii_of(b, tb)) return ta == tb;
  if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
  return equals(a, b);
}
// a < b by the interpreter's order.
bool less(PyObject* a, PyObject* b) {
  std::string_view ta, tb;
  if (ascii_of(a, ta) && ascii_of(b, tb)) return ta < tb;
  int r = PyObject_RichCompareBool(a, b, Py_LT);
  check(r);
  return r != 0;
}

// How date a compares with date b: below 0, 0 or above 0 (the interpreter's
// order; texts of plain ASCII byte by byte).
int compare_dates(PyObject* a, PyObject* b) {
  std::string_view ta, tb;
  if (ascii_of(a, ta) && ascii_of(b, tb)) return ta.compare(tb);
  if (less(a, b)) return -1;
  return equals(a, b) ? 0 : 1;
}

// The key of a date text of the form "yyyyMMdd" (gauge::date_key); false for any
// other object.
inline bool date_key(PyObject* o, std::uint64_t& key) {
  std::string_view text;
  return ascii_of(o, text) && gauge::date_key(text, key);
}

// ---------------------------------------------------------------------------
// What a load built for one benchmark, by position in its date list, so that a
// batch over a curve on exactly those dates need not look each date up again.  It
// holds while both dictionaries are unchanged since (their stamps) and the date
// list holds the same text objects; elsewhere the dictionaries are asked.

struct LoadIndex {
  std::vector<py::object> dates;  // texts only: they cannot hold anything alive
  std::vector<PyObject*> date_ptrs;  // the same, to compare a list's items with
  bool dates_ascending = false;   // each date text after the one before it
  DictStamp ratios_stamp, prices_stamp;
  Vec ratio_at;  // ratio of dates[k], k >= 1
  // The ratios after the first date and what they decide, shared by every curve
  // on these dates.
  std::shared_ptr<gauge::Benchmark> bench;
  Vec price_at;  // close of dates[k]
  // The (date, ratio) pairs of the ratio list as loaded (pairs of a text and a
  // float: nothing they hold can lead back to them) and their ratios.
  std::vector<py::object> ratio_pairs;
  std::vector<PyObject*> ratio_pair_ptrs;  // the same, to compare a list's items with
  SeriesPtr pair_ratio;

  // The ratios of `list` when it still holds exactly the loaded pairs.
  SeriesPtr ratios_of_list(py::handle list) const {
    if (ratio_pairs.empty() || !list_holds(list, ratio_pair_ptrs.data(), ratio_pair_ptrs.size())) return nullptr;
    return pair_ratio;
  }
  bool ratios_hold(py::handle dict) const { return ratios_stamp.holds(dict); }
  bool prices_hold(py::handle dict) const { return prices_stamp.holds(dict); }
};

// The last few indexes made, newest last.  A stamp of a dictionary since freed
// can never hold for another.  Never destroyed: its texts must not be released
// after the interpreter is gone.
const KeptState<std::vector<std::shared_ptr<LoadIndex>>> g_load_indexes;
constexpr std::size_t kLoadIndexes = 32;

void remember_load(py::handle dates, py::handle ratios, py::handle prices, py::handle ratio_list) {
  DictStamp ratios_stamp(ratios), prices_stamp(prices);
  if (!ratios_stamp.holds(ratios) || !prices_stamp.holds(prices) || !PyList_CheckExact(dates.ptr())) return;
  auto index = std::make_shared<LoadIndex>();
  Py_ssize_t n = PyList_GET_SIZE(dates.ptr());
  index->ratio_at.assign(n, 0.0);
  index->price_at.assign(n, 0.0);
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* date = PyList_GET_ITEM(dates.ptr(), k);
    if (!PyUnicode_CheckExact(date)) return;
    index->dates.push_back(borrow(date));
    index->date_ptrs.push_back(date);
    PyObject* price = PyDict_GetItemWithError(prices.ptr(), date);
    PyObject* ratio = k > 0 ? PyDict_GetItemWithError(ratios.ptr(), date) : nullptr;
    if (!price || (k > 0 && !ratio) || !PyFloat_CheckExact(price) || (ratio && !PyFloat_CheckExact(ratio))) {
      PyErr_Clear();
      return;
    }
    index->price_at[k] = PyFloat_AS_DOUBLE(price);
    if (ratio) index->ratio_at[k] = PyFloat_AS_DOUBLE(ratio);
  }
  if (PyList_CheckExact(ratio_list.ptr())) {
    Py_ssize_t m = PyList_GET_SIZE(ratio_list.ptr());
    Vec pair_ratio;
    for (Py_ssize_t i = 0; i < m; ++i) {
      PyObject* pair = PyList_GET_ITEM(ratio_list.ptr(), i);
      if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(pair, 0)) ||
          !PyFloat_CheckExact(PyTuple_GET_ITEM(pair, 1))) {
        index->ratio_pairs.clear();
        index->ratio_pair_ptrs.clear();
        pair_ratio.clear();
        break;
      }
      index->ratio_pairs.push_back(borrow(pair));
      index->ratio_pair_ptrs.push_back(pair);
      pair_ratio.push_back(PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(pair, 1)));
    }
    index->pair_ratio = std::make_shared<const Vec>(std::move(pair_ratio));
  }
  index->bench = std::make_shared<gauge::Benchmark>(
      std::make_shared<const Vec>(n > 0 ? index->ratio_at.begin() + 1 : index->ratio_at.end(), index->ratio_at.end()));
  // The list holds the very ratios of the dictionary: one series serves both.
  if (index->pair_ratio && gauge::same_bits(*index->pair_ratio, *index->bench->ratios())) {
    index->pair_ratio = index->bench->ratios();
  }
  index->dates_ascending = true;
  for (std::size_t k = 1; k < index->date_ptrs.size() && index->dates_ascending; ++k) {
    index->dates_ascending = less(index->date_ptrs[k - 1], index->date_ptrs[k]);
  }
  index->ratios_stamp = ratios_stamp;
  index->prices_stamp = prices_stamp;
  if (g_load_indexes->size() >= kLoadIndexes) g_load_indexes->erase(g_load_indexes->begin());
  g_load_indexes->push_back(std::move(index));
}

// The newest index made over exactly the items of `dates`.
const LoadIndex* load_index_of_dates(py::handle dates) {
  for (auto it = g_load_indexes->rbegin(); it != g_load_indexes->rend(); ++it) {
    const LoadIndex& index = **it;
    if (list_holds(dates, index.date_ptrs.data(), index.date_ptrs.size())) return &index;
  }
  return nullptr;
}

// The index of `ratios` when `dates` is still the list it was made over.
std::shared_ptr<LoadIndex> load_index_for(py::handle dates, py::handle ratios) {
  for (auto it = g_load_indexes->rbegin(); it != g_load_indexes->rend(); ++it) {
    const auto& index = *it;
    if (!index->ratios_hold(ratios)) continue;
    return list_holds(dates, index->date_ptrs.data(), index->date_ptrs.size()) ? index : nullptr;
  }
  return nullptr;
}

// A curve whose dates do not rise one after the other: every operation that
// reads it answers (False, this message), which names the first offending date.
struct BadCurve {
  py::object message;
};

// A curve read once: dates and value objects (borrowed from what `keep` and `refs`
// hold alive, so nothing a method does meanwhile can free them) around its typed
// core (values, the facts they decide and the current benchmark's side).
// Borrowed objects; resize() leaves new entries unset.
using Ptrs = std::vector<PyObject*, gauge::Unset<PyObject*>>;

struct Curve {
  py::object keep;                // a tuple of the caller's pairs, or the parent curve's
  std::vector<py::object> refs;   // pairs unpacked from non-tuples, values looked up
  Ptrs dates;
  Ptrs objs;                      // null where the value is known as a double only
  // The original pair of entry i, when the curve came from one (else null).
  Ptrs pair_objs;
  // A sub-curve: entry k is entry parent_index[k] of the parent.
  std::shared_ptr<Curve> parent;
  std::vector<std::size_t> parent_index;
  gauge::Curve core;
  py::object ratio_dict;          // where the core's benchmark ratios were looked up
  bool plain = false;             // every entry a pair read as such, of a plain number
  // Set when the curve's dates are, one by one, the dates of a load's index.
  std::shared_ptr<LoadIndex> index;

  std::size_t size() const { return dates.size(); }

  const Vec& vals() {
    if (!core.has_values()) {
      Vec v(objs.size());
      for (std::size_t i = 0; i < objs.size(); ++i) v[i] = number_of(objs[i]);
      core.set_values(std::move(v));
    }
    return core.values();
  }

  // Daily ratios and money changes of the values, made once.
  const SeriesPtr& ratio_series() {
    vals();
    return core.ratios();
  }
  const SeriesPtr& change_series() {
    vals();
    return core.changes();
  }
  const Vec& step_ratios() { return *ratio_series(); }
  // The core with its values read.
  gauge::Curve& valued() {
    vals();
    return core;
  }
  bool own_ratios(const SeriesPtr& s) const { return core.is_own_ratios(s); }
  bool own_changes(const SeriesPtr& s) const { return core.is_own_changes(s); }

  // The benchmark ratio of every date after the first, from `dict` (KeyError for a
  // missing date), made the core's benchmark.
  const Vec& bench_ratios(py::handle dict) {
    if (ratio_dict && ratio_dict.ptr() == dict.ptr()) return *core.benchmark();
    if (index && index->ratios_hold(dict)) {
      core.set_benchmark(index->bench);  // the load's own, with what it decided already
    } else {
      Vec out(size() > 0 ? size() - 1 : 0);
      if (parent && parent->ratio_dict && parent->ratio_dict.ptr() == dict.ptr()) {
        const Vec& known = *parent->core.benchmark();
        for (std::size_t k = 1; k < size(); ++k) {
          std::size_t at = parent_index[k];
          out[k - 1] = at == 0 ? lookup(dict, dates[k]) : known[at - 1];
        }
      } else {
        for (std::size_t k = 1; k < size(); ++k) out[k - 1] = lookup(dict, dates[k]);
      }
      core.set_benchmark(std::make_shared<const Vec>(std::move(out)));
    }
    ratio_dict = borrow(dict.ptr());
    return *core.benchmark();
  }

  static double lookup(py::handle dict, PyObject* date) { return as_double(item(dict, date)); }

  void add(PyObject* date, PyObject* value, PyObject* pair = nullptr) {
    dates.push_back(date);
    objs.push_back(value);
    pair_objs.push_back(pair);
  }

  // True when `list` still holds the very pairs this curve was read from, each
  // of a plain number: what was derived from them holds for it too.
  bool reads_same(py::handle list) const {
    if (!plain || !keep || parent || !PyTuple_CheckExact(keep.ptr())) return false;
    if (static_cast<std::size_t>(PyTuple_GET_SIZE(keep.ptr())) != size()) return false;
    return list_holds(list, items_of(keep), size());
  }

  // True when `list` holds, one by one, this curve's own date objects.
  bool dates_are(py::handle list) const { return list_holds(list, dates.data(), size()); }

  // The curve for the batch's next benchmark: this one without its benchmark's
  // parts, reused when nothing else holds it.
  static std::shared_ptr<Curve> next_benchmark(std::shared_ptr<Curve> c) {
    if (c.use_count() != 1) return c->for_next_benchmark();
    c->ratio_dict = py::object();
    c->core.clear_benchmark();
    c->index.reset();
    return c;
  }

  // A copy without the benchmark's parts (its ratios, its load index).
  std::shared_ptr<Curve> for_next_benchmark() const {
    auto c = std::make_shared<Curve>();
    c->keep = keep;
    c->refs = refs;
    c->dates = dates;
    c->objs = objs;
    c->pair_objs = pair_objs;
    c->core = core.for_next_benchmark();
    c->plain = plain;
    return c;
  }

  // Reads a sequence of (date, value) pairs in one pass; with `checked`, BadCurve
  // when its dates do not rise (the message names the first offending date).
  // Values that are all floats are taken as doubles at once; any other kind is
  // converted when a measure first needs the values, so that a curve of values
  // no measure reads is still read.
  static std::shared_ptr<Curve> read(py::handle seq_obj, bool checked = false) {
    auto c = std::make_shared<Curve>();
    c->keep = steal(PySequence_Tuple(seq_obj.ptr()));
    std::size_t n = static_cast<std::size_t>(PyTuple_GET_SIZE(c->keep.ptr()));
    c->dates.resize(n);
    c->objs.resize(n);
    c->pair_objs.resize(n);
    Vec values(n);
    bool floats = true, plain = true;
    // Dates of the form "yyyyMMdd" are checked by their keys while they last;
    // the dates before `from` are known to rise.
    bool keyed = checked;
    std::size_t from = 1;
    std::uint64_t prev_key = 0;
    gauge::DateFault fault;
    PyObject** items = items_of(c->keep);
    for (std::size_t i = 0; i < n; ++i) {
      // The pairs ahead, and the members of those nearer, on their way to the cache.
      if (i + 16 < n) __builtin_prefetch(items[i + 16]);
      if (i + 8 < n && PyTuple_CheckExact(items[i + 8]) && PyTuple_GET_SIZE(items[i + 8]) == 2) {
        __builtin_prefetch(PyTuple_GET_ITEM(items[i + 8], 0));
        __builtin_prefetch(PyTuple_GET_ITEM(items[i + 8], 1));
      }
      PyObject* pair = items[i];
      if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
        c->refs.push_back(as_pair(pair));
        pair = c->refs.back().ptr();
        plain = false;
      }
      PyObject* date = PyTuple_GET_ITEM(pair, 0);
      PyObject* value = PyTuple_GET_ITEM(pair, 1);
      c->dates[i] = date;
      c->objs[i] = value;
      c->pair_objs[i] = pair;
      if (PyFloat_CheckExact(value)) {
        values[i] = PyFloat_AS_DOUBLE(value);
      } else {
        floats = false;
        plain = plain && PyLong_CheckExact(value);
      }
      std::uint64_t key;
      if (!keyed) continue;
      if (!date_key(date, key)) {
        keyed = false;
      } else if (i > 0 && key <= prev_key) {
        fault.at = i;
        fault.repeated = key == prev_key;
        keyed = false;
      } else {
        prev_key = key;
        from = i + 1;
      }
    }
    c->plain = plain;
    if (floats) c->core.set_values(std::move(values));
    if (checked && !fault) {
      fault = gauge::first_date_fault(
          n, [&c](std::size_t i) { return compare_dates(c->dates[i - 1], c->dates[i]); }, from);
    }
    if (fault) {
      throw BadCurve{percent_s(fault.repeated ? "curve date %s repeated" : "curve date %s out of order",
                               py::make_tuple(borrow(c->dates[fault.at])))};
    }
    return c;
  }

  // Reads a caller's curve: BadCurve when its dates do not rise.
  static std::shared_ptr<Curve> read_checked(py::handle seq_obj) { return read(seq_obj, true); }
};

// A curve as the measures see it: the caller's object, read into a typed Curve on
// first need (its dates checked then, when it comes from a caller); or a typed
// curve made here, turned into a list of pairs only when a replaced method asks
// for it.
class CurveRef {
 public:
  explicit CurveRef(py::handle obj) : obj_(borrow(obj.ptr())) {}
  explicit CurveRef(std::shared_ptr<Curve> typed) : typed_(std::move(typed)) {}
  CurveRef(py::handle obj, std::shared_ptr<Curve> typed) : obj_(borrow(obj.ptr())), typed_(std::move(typed)) {}
  // A curve handed in by a caller: its dates must rise.
  static CurveRef from_caller(py::handle obj) {
    CurveRef c(obj);
    c.checked_ = true;
    return c;
  }

  py::object py() {
    if (!obj_) {
      py::list out(typed_->size());
      const Vec* values = typed_->core.has_values() ? &typed_->core.values() : nullptr;
      for (std::size_t i = 0; i < typed_->size(); ++i) {
        PyObject* pair = typed_->pair_objs[i];
        PyObject* value = typed_->objs[i];
        out[i] = pair ? borrow(pair)
                      : py::object(py::make_tuple(borrow(typed_->dates[i]),
                                                  value ? borrow(value) : pyfloat((*values)[i])));
      }
      obj_ = out;
    }
    return obj_;
  }

  Curve& typed() {
    if (!typed_) typed_ = checked_ ? Curve::read_checked(obj_) : Curve::read(obj_);
    return *typed_;
  }
  std::shared_ptr<Curve> shared() {
    typed();
    return typed_;
  }
  std::shared_ptr<Curve> typed_or_null() const { return typed_; }

  Py_ssize_t size() {
    if (checked_) typed();
    if (typed_) return static_cast<Py_ssize_t>(typed_->size());
    return length(obj_);
  }
  // The date (0) or value (1) of pair i, i < 0 counting from the end, read by index.
  py::object at(Py_ssize_t i, Py_ssize_t member) {
    if (checked_) typed();
    if (typed_) {
      Py_ssize_t n = static_cast<Py_ssize_t>(typed_->size());
      Py_ssize_t j = i < 0 ? i + n : i;
      if (j < 0 || j >= n) raise(PyExc_IndexError, "list index out of range");
      if (member == 1 && !typed_->objs[j]) return pyfloat(typed_->core.values()[j]);
      return borrow(member == 0 ? typed_->dates[j] : typed_->objs[j]);
    }
    return at_index(at_index(obj_, i), member);
  }

 private:
  py::object obj_;
  std::shared_ptr<Curve> typed_;
  bool checked_ = false;
};

py::list to_list(const Vec& v) {
  py::list list = py::reinterpret_borrow<py::list>(steal(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (!f) throw py::error_already_set();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

Vec to_vec(py::handle seq_obj) {
  py::object seq = steal(PySequence_Fast(seq_obj.ptr(), "a series must be a sequence"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  Vec v(n);
  PyObject** items = items_of(seq);
  for (Py_ssize_t i = 0; i < n; ++i) v[i] = as_double(items[i]);
  return v;
}

// The second members of a list of pairs, as doubles.
Vec seconds(py::handle pairs) {
  py::object seq = steal(PySequence_Fast(pairs.ptr(), "a list of pairs is needed"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  Vec v(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* p = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) >= 2) {
      v[i] = as_double(PyTuple_GET_ITEM(p, 1));
    } else {
      v[i] = as_double(at_index(p, 1));
    }
  }
  return v;
}

// ---------------------------------------------------------------------------
// Series a batch keeps typed rather than in its memo while only the class's own
// methods see that memo.  They are written into the memo, as lists and in the
// order they were made, before anything else can look at it.

struct LazySeries {
  PyObject* memo = nullptr;  // the batch's memo, held by the batch
  bool active = false;
  std::vector<std::pair<PyObject*, SeriesPtr>> series;  // interned keys
  LazySeries* outer = nullptr;
};
thread_local LazySeries* t_lazy = nullptr;

LazySeries* lazy_for(py::handle memo) {
  LazySeries* l = t_lazy;
  return l && l->active && l->memo == memo.ptr() ? l : nullptr;
}

SeriesPtr lazy_find(py::handle memo, const Name& key) {
  if (LazySeries* l = lazy_for(memo)) {
    for (const auto& entry : l->series) {
      if (entry.first == key.ptr()) return entry.second;
    }
  }
  return nullptr;
}

// True when a series is kept for `memo` under a key equal to `key`.
bool lazy_holds(py::handle memo, py::handle key) {
  LazySeries* l = lazy_for(memo);
  if (!l || !PyUnicode_CheckExact(key.ptr())) return false;
  for (const auto& entry : l->series) {
    if (same_text(entry.first, key.ptr())) return true;
  }
  return false;
}

// Writes the kept series into their memo and stops keeping any.
void lazy_flush() {
  LazySeries* l = t_lazy;
  if (!l || !l->active) return;
  l->active = false;
  for (auto& entry : l->series) {
    py::list list = to_list(*entry.second);
    check(PyObject_SetItem(l->memo, entry.first, list.ptr()));
  }
  l->series.clear();
}

// Keeps `v` under `key` when the memo is a batch's own; false when it must be stored.
bool lazy_keep(py::handle memo, const Name& key, const SeriesPtr& v) {
  LazySeries* l = lazy_for(memo);
  if (!l) return false;
  l->series.emplace_back(key.ptr(), v);
  return true;
}

// A batch's memo for one benchmark, keeping series typed for its duration.
class LazyScope {
 public:
  explicit LazyScope(py::handle memo) {
    state_.memo = memo.ptr();
    state_.active = true;
    state_.outer = t_lazy;
    t_lazy = &state_;
  }
  ~LazyScope() { t_lazy = state_.outer; }
  LazyScope(const LazyScope&) = delete;
  LazyScope& operator=(const LazyScope&) = delete;

 private:
  LazySeries state_;
};

// ---------------------------------------------------------------------------
// Operations reached through the object.  Each knows the class's own entry and
// function (kept for the process), so that a call finding them stays in C++.

using MeasureImpl = Res (*)(py::handle self, CurveRef& c, py::handle memo);

// A measure of the table: (self, value_list, measure_dict=None), handed the memo.
struct MeasureShape {};
constexpr MeasureShape kMeasure{};
constexpr bool kMemo = true, kNoMemo = false;

struct Op {
  Op(const char* function, bool memo, std::initializer_list<const char*> params)
      : name(function), takes_memo(memo), sig(function, params) {}
  Op(const char* function, MeasureShape) : Op(function, kMemo, {"self", "value_list", "measure_dict=None"}) {}
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  Name name;
  bool takes_memo;             // a replaced method may be handed the batch's memo
  Signature sig;               // what the class's own function binds and shows
  MeasureImpl impl = nullptr;  // a measure's typed body (from the measure table)
  Kept own_entry;  // the class's own entry and its function, kept once the class is made
  Kept own_fn;
};

Op op_shouyi{"getShouyiList", kMemo, {"self", "value_list", "ratio=True", "measure_dict=None"}};
Op op_delta_shouyi{"getDeltaShouyiList", kMemo, {"self", "value_list", "measure_dict=None"}};
Op op_delta_value{"getDeltaValueList", kMemo, {"self", "value_list", "measure_dict=None"}};
Op op_count_days{"countCalendarDays", kNoMemo, {"self", "start_date", "end_date"}};
Op op_risk_free{"getRiskFreeRate", kNoMemo, {"self", "start_date", "end_date"}};
Op op_all_bench_value_list{"getAllBenchMarkValueList", kNoMemo, {"self"}};
Op op_bench_value_list{"getBenchMarkValueList", kNoMemo, {"self"}};
Op op_bench_price_list{"getBenchMarkPriceList", kNoMemo, {"self"}};
Op op_bench_ratio_list{"getBenchMarkRatioList", kNoMemo, {"self"}};
Op op_check_index{"checkAndPreIndexOk", kNoMemo, {"self", "index_code"}};
Op op_white_list{"getWhiteMeasureList", kNoMemo, {"self", "white_list=()", "black_list=()"}};
Op op_filter_items{"filterItemList", kNoMemo, {"self", "value_list", "white_dates"}};
Op op_mod_value_list{"modValueList", kNoMemo, {"self", "value_list"}};
Op op_measure_function{"getMeasureFunction", kNoMemo, {"self", "measure"}};
Op op_all_measures{"getAllMeaureList", kNoMemo, {"self"}};
Op op_init_one{"init_oneIndexData", kNoMemo, {"self"}};
Op op_init_all{"init_allIndexData", kNoMemo, {"self"}};
Op op_init_code{"init_codeIndexData", kNoMemo, {"self", "index_code"}};
Op op_index_price{"get_index_price", kNoMemo, {"self", "symbol", "start_date", "end_date"}};
Op op_all_trade_days{"get_all_trade_days", kNoMemo, {"self"}};
Op op_beta_meta{"_ReturnsGauge__calculateBetaMeta", kNoMemo, {"self", "market_ratio_list", "portfoilo_ratio_list"}};
// Measures of the table.
Op op_standard{"calculateStandard", kMeasure};
Op op_win_rate{"calculateWinRate", kMeasure};
Op op_bench_win_rate{"calculateBenchmarkWinRate", kMeasure};
Op op_annual_yield{"calculateAnnualizedReturns", kMeasure};
Op op_max_drawdown{"calculateMaxDrawdown", kMeasure};
Op op_alpha{"calculateAlpha", kMemo, {"self", "value_list", "market_value_list=None", "measure_dict=None"}};
Op op_asset_win_loss{"calculateAssetWinLossRatio", kMeasure};
Op op_beta{"calculateBeta", kMeasure};
Op op_sharpe{"calculateSharpeRatio", kMeasure};
Op op_information_ratio{"calculateInformationRatio", kMeasure};
Op op_volatility{"calculateVolatility", kMeasure};
Op op_bench_volatility{"calculateBenchmarkVolatility", kMeasure};
Op op_max_volatility{"calculateMaxVolatility", kMeasure};
Op op_trade_times{"calculateTradeTimes", kMeasure};
Op op_win_times{"calculateWinTimes", kMeasure};
Op op_loss_times{"calculateLossTimes", kMeasure};
Op op_average_loss{"calculateAverageLossYield", kMeasure};
Op op_average_win{"calculateAverageWinYield", kMeasure};
Op op_average_win_loss{"calculateAverageWinLossRatio", kMeasure};
Op op_top_percent{"calculateTopPercentIncomeRatio", kMemo, {"self", "value_list", "percent=0.05", "measure_dict=None"}};
Op op_dual_beta{"calculateDualBeta", kMeasure};
Op op_dual_alpha{"calculateDualAlpha", kMeasure};
Op op_treynor{"calculateTreynorRatio", kMeasure};
Op op_kelly{"calculateKellyScore", kMeasure};
Op op_calmar{"calculateCalmarRatio", kMeasure};
Op op_bench_annual{"calculateBenchAnnuaReturns", kMeasure};
Op op_bench_yield{"calculateBenchYield", kMeasure};
Op op_yield{"calculateYield", kMeasure};
Op op_tracking_error{"calculateTrackingError", kMeasure};
Op op_downside_risk{"calculateDownsideRisk", kMeasure};
Op op_sortino{"calculateSortino", kMeasure};
Op op_average_yield{"calculateAverageYield", kMeasure};
Op op_average_extra{"calculateAverage_Extra_Yield", kMeasure};
Op op_exceed_annual{"calcExceedAnnualYield", kMeasure};
Op op_stock_score{"calculateStockScore", kMeasure};
Op op_futures_score{"calculateFuturesScore", kMeasure};


// Memo keys of the derived series.
constexpr Name kRatioListKey("RatioList");
constexpr Name kDetaListKey("DetaList");
constexpr Name kDeltaShouyiKey("DeltaShouyiList");
constexpr Name kDeltaValueKey("DeltaValueList");

// The class's own function behind each measure entry of the table.
std::unordered_map<PyObject*, const Op*> g_op_of_fn;

// The bound operation of `self`; `own` tells whether it is the class's own.
py::object resolve(py::handle self, const Op& op, bool& own) {
  // The class's own method, neither replaced in a subclass nor shadowed on the
  // object, is known without making the bound method.
  if (op.own_entry.is_set() && finds_class_entry(self, op.name, op.own_entry().ptr())) {
    own = true;
    return py::object();
  }
  py::object bound = get(self, op.name);
  PyObject* b = bound.ptr();
  own = PyMethod_Check(b) && PyMethod_GET_SELF(b) == self.ptr() && op.own_fn.is_set() &&
        PyMethod_GET_FUNCTION(b) == op.own_fn().ptr();
  // Another method may be handed the memo: it must find every series there.
  if (!own && op.takes_memo) lazy_flush();
  return bound;
}
bool is_own(py::handle self, const Op& op) {
  bool own;
  resolve(self, op, own);
  return own;
}

// self.<measure>(value_list[, measure_dict=memo]).  With `pass_memo` false the curve
// goes alone.  `private_memo`: a None memo becomes an empty one of this call for a
// replaced method (the class's own needs none, it stores nothing without one).
Res call_measure(py::handle self, const Op& op, CurveRef& c, py::handle memo, bool pass_memo = true,
                 bool private_memo = false) {
  bool own;
  py::object bound = resolve(self, op, own);
  if (own) return op.impl(self, c, pass_memo ? memo : py::handle(Py_None));
  if (!pass_memo) return unpack(call(bound, c.py()));
  py::object m = memo.is_none() && private_memo ? py::object(py::dict()) : borrow(memo.ptr());
  return unpack(call(bound, c.py(), "measure_dict"_kw = m));
}

// The typed result of a measure that yields a series.
SeriesPtr series_of(py::handle list) { return std::make_shared<const Vec>(to_vec(list)); }
// A fact of series `s`: the curve's own, kept on its core (`own(core)`), when `s`
// is the curve's own ratio (or change) series; worked out afresh for any other.
template <typename Own, typename F>
double series_fact(CurveRef& c, const SeriesPtr& s, bool changes, Own&& own, F&& compute) {
  Curve* t = c.typed_or_null().get();
  if (t && (changes ? t->own_changes(s) : t->own_ratios(s))) return own(t->core);
  return compute(*s);
}

// ---------------------------------------------------------------------------
// Derived series.

// getShouyiList; `typed_out` receives the series as doubles when the caller wants them.
Res shouyi_impl(py::handle self, CurveRef& c, bool ratio, py::handle memo, SeriesPtr* typed_out) {
  return under_guard([&]() -> Res {
    const Name& key = ratio ? kRatioListKey : kDetaListKey;
    if (!typed_out) lazy_flush();
    if (SeriesPtr kept = lazy_find(memo, key)) {
      *typed_out = std::move(kept);
      return ok(py::none());
    }
    if (memo_has(memo, key)) {
      py::object stored = memo_get(memo, key);
      if (typed_out) *typed_out = series_of(stored);
      return ok(stored);
    }
    Curve& t = c.typed();
    const SeriesPtr& s = ratio ? t.ratio_series() : t.change_series();
    py::object list;
    if (!lazy_keep(memo, key, s) && (!memo.is_none() || !typed_out)) {
      list = to_list(*s);
      memo_put(memo, key, list);
    }
    if (typed_out) *typed_out = s;
    return ok(list ? list : py::object(py::none()));
  });
}

// self.getShouyiList(value_list[, ratio=False], measure_dict=memo) with the series as doubles.
Res call_shouyi(py::handle self, CurveRef& c, bool ratio, py::handle memo, SeriesPtr& out) {
  bool own;
  py::object bound = resolve(self, op_shouyi, own);
  if (own) return shouyi_impl(self, c, ratio, memo, &out);
  Res r = ratio ? unpack(call(bound, c.py(), "measure_dict"_kw = memo))
                : unpack(call(bound, c.py(), "ratio"_kw = false, "measure_dict"_kw = memo));
  if (!is_false(r.flag)) out = series_of(r.payload);
  return r;
}

// The second members of the benchmark's ratio list; `c`'s load index answers when
// the list still holds the pairs the load made.
SeriesPtr ratio_list_values(py::handle pairs, CurveRef* c) {
  if (c && c->typed_or_null() && c->typed_or_null()->index) {
    if (SeriesPtr known = c->typed_or_null()->index->ratios_of_list(pairs)) return known;
  }
  return std::make_shared<const Vec>(seconds(pairs));
}

SeriesPtr bench_ratio_list(py::handle self, CurveRef* c = nullptr) {
  bool own;
  py::object bound = resolve(self, op_bench_ratio_list, own);
  py::object pairs = own ? get(self, kMarketRatioList) : py::object(bound());
  return ratio_list_values(pairs, c);
}

Res delta_shouyi_impl(py::handle self, CurveRef& c, py::handle memo, SeriesPtr* typed_out) {
  return under_guard([&]() -> Res {
    const Name& key = kDeltaShouyiKey;
    if (!typed_out) lazy_flush();
    if (SeriesPtr kept = lazy_find(memo, key)) {
      *typed_out = std::move(kept);
      return ok(py::none());
    }
    if (memo_has(memo, key)) {
      py::object stored = memo_get(memo, key);
      if (typed_out) *typed_out = series_of(stored);
      return ok(stored);
    }
    SeriesPtr ratios;
    Res r = call_shouyi(self, c, true, memo, ratios);
    if (is_false(r.flag)) return fail("getShouyiList error");
    SeriesPtr bench = bench_ratio_list(self, &c);
    Curve* t = c.typed_or_null().get();
    SeriesPtr delta;
    const SeriesPtr* known = t ? &t->core.benchmark() : nullptr;
    if (t && t->own_ratios(ratios) && *known && (*known == bench || gauge::same_bits(*bench, **known))) {
      delta = t->core.excess();  // the curve's excess over equal benchmark ratios
    } else {
      delta = std::make_shared<const Vec>(gauge::subtract_paired(*ratios, *bench));
    }
    py::object list;
    if (!lazy_keep(memo, key, delta) && (!memo.is_none() || !typed_out)) {
      list = to_list(*delta);
      memo_put(memo, key, list);
    }
    if (typed_out) *typed_out = std::move(delta);
    return ok(list ? list : py::object(py::none()));
  });
}

Res call_delta(py::handle self, CurveRef& c, py::handle memo, SeriesPtr& out) {
  bool own;
  py::object bound = resolve(self, op_delta_shouyi, own);
  if (own) return delta_shouyi_impl(self, c, memo, &out);
  Res r = unpack(call(bound, c.py(), "measure_dict"_kw = memo));
  if (!is_false(r.flag)) out = series_of(r.payload);
  return r;
}

Res delta_value_impl(py::handle self, CurveRef& c, py::handle memo) {
  return under_guard([&]() -> Res {
    const Name& key = kDeltaValueKey;
    if (memo_has(memo, key)) return ok(memo_get(memo, key));
    SeriesPtr delta_s;
    Res r = call_delta(self, c, memo, delta_s);
    if (is_false(r.flag)) return fail("get getDeltaShouyiList error");
    const Vec& delta = *delta_s;
    Curve& t = c.typed();
    if (t.size() == 0) raise(PyExc_IndexError, "list index out of range");
    py::list out;
    out.append(t.pair_objs[0] ? borrow(t.pair_objs[0])
                               : py::object(py::make_tuple(borrow(t.dates[0]), borrow(t.objs[0]))));
    double first = number_of(t.objs[0]);
    std::size_t steps = t.size() - 1;
    if (delta.size() < steps) raise(PyExc_IndexError, "list index out of range");
    Vec values = gauge::compound(first, delta.data(), steps);
    for (std::size_t k = 1; k < t.size(); ++k) out.append(py::make_tuple(borrow(t.dates[k]), pyfloat(values[k - 1])));
    memo_put(memo, key, out);
    return ok(out);
  });
}

// ---------------------------------------------------------------------------
// Trading-day count and risk-free rate.

// Positions of `start` and `end` in a calendar of ASCII texts already in order
// that holds both (gauge::calendar_positions); false for any other calendar.
bool count_in_sorted_calendar(py::handle days, py::handle start, py::handle end, Py_ssize_t& from, Py_ssize_t& to) {
  std::string_view first, last;
  if (!PyList_CheckExact(days.ptr()) || !ascii_of(start.ptr(), first) || !ascii_of(end.ptr(), last)) return false;
  PyObject** items = PySequence_Fast_ITEMS(days.ptr());
  std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(days.ptr())), at_first, at_last;
  // Days of the form "yyyyMMdd" by their keys, any other texts byte by byte.
  std::uint64_t first_key, last_key;
  bool found = gauge::date_key(first, first_key) && gauge::date_key(last, last_key) &&
               gauge::calendar_positions(
                   n, [items](std::size_t i, std::uint64_t& key) { return date_key(items[i], key); }, first_key,
                   last_key, at_first, at_last);
  if (!found) {
    found = gauge::calendar_positions(
        n, [items](std::size_t i, std::string_view& text) { return ascii_of(items[i], text); }, first, last,
        at_first, at_last);
  }
  if (!found) return false;
  from = static_cast<Py_ssize_t>(at_first);
  to = static_cast<Py_ssize_t>(at_last);
  return true;
}

Res count_days_impl(py::handle self, py::handle start, py::handle end) {
  return under_guard([&]() -> Res {
    py::object kept = get(self, kCalendarDays);
    if (!kept.is_none()) return ok(kept);
    bool own;
    py::object hook = resolve(self, op_all_trade_days, own);
    py::object days = call(own ? g_get_all_trade_days() : hook);
    Py_ssize_t from_at, to_at;
    if (count_in_sorted_calendar(days, start, end, from_at, to_at)) {
      Py_ssize_t n = to_at - from_at;
      if (n <= 0) return fail("no trading days");
      py::object count = py::int_(n);
      set(self, kCalendarDays, count);
      return ok(count);
    }
    if (!contains(days, start)) call_method(days, ORBISK_NAME("append"), start);
    if (!contains(days, end)) call_method(days, ORBISK_NAME("append"), end);
    call_method(days, ORBISK_NAME("sort"));
    Py_ssize_t from = call_method(days, ORBISK_NAME("index"), start).cast<Py_ssize_t>();
    Py_ssize_t to = call_method(days, ORBISK_NAME("index"), end).cast<Py_ssize_t>();
    Py_ssize_t n = to - from;
    if (n <= 0) return fail("no trading days");
    py::object count = py::int_(n);
    set(self, kCalendarDays, count);
    return ok(count);
  });
}

Res call_count_days(py::handle self, py::handle start, py::handle end) {
  bool own;
  py::object bound = resolve(self, op_count_days, own);
  if (own) return count_days_impl(self, start, end);
  return unpack(bound(start, end));
}

Res call_risk_free(py::handle self, py::handle start, py::handle end) {
  bool own;
  py::object bound = resolve(self, op_risk_free, own);
  if (own) {
    return under_guard([&]() -> Res { return ok(get(self, kRiskFreeRate)); });
  }
  return unpack(bound(start, end));
}

// base ** (250.0 / days) - 1 (gauge::annual_power), with the interpreter's results
// where a double does not give them (a base at or below zero, an overflow).
py::object annual_power(double base, py::handle days_obj) {
  double days = as_double(days_obj);
  if (days == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
  double out;
  if (gauge::annual_power(base, days, out)) return pyfloat(out);
  py::object p = steal(PyNumber_Power(pyfloat(base).ptr(), pyfloat(gauge::kYearDays / days).ptr(), Py_None));
  return steal(PyNumber_Subtract(p.ptr(), py::int_(1).ptr()));
}

// ---------------------------------------------------------------------------
// The measure frame: memo hit, guard, store on success.

template <typename F>
Res measure(py::handle memo, py::handle key, F&& body, bool none_on_error = false) {
  return under_guard(
      [&]() -> Res {
        if (memo_has(memo, key)) return ok(memo_get(memo, key));
        Res r = body();
        if (r.flag.ptr() == Py_True) memo_put(memo, key, r.payload);
        return r;
      },
      none_on_error);
}

// Value of a result as a double (measures combine the payloads of others).
double num(const Res& r) { return as_double(r.payload); }

// True when every payload is a real number: the formulas then run on doubles.
// A payload such as the complex annual return of a curve that ends below zero
// takes the interpreter's arithmetic instead, as the measure would in Python.
bool all_real(const Res* const* first, const Res* const* last) {
  for (; first != last; ++first) {
    if (PyComplex_Check((*first)->payload.ptr())) return false;
  }
  return true;
}
bool all_real(std::initializer_list<const Res*> results) { return all_real(results.begin(), results.end()); }

// Interpreter arithmetic on objects, for the rare payloads that are not real.
struct Py {
  py::object o;
  Py(py::object v) : o(std::move(v)) {}
  Py(double v) : o(pyfloat(v)) {}
};
Py operator+(const Py& a, const Py& b) { return Py(steal(PyNumber_Add(a.o.ptr(), b.o.ptr()))); }
Py operator-(const Py& a, const Py& b) { return Py(steal(PyNumber_Subtract(a.o.ptr(), b.o.ptr()))); }
Py operator*(const Py& a, const Py& b) { return Py(steal(PyNumber_Multiply(a.o.ptr(), b.o.ptr()))); }
Py operator/(const Py& a, const Py& b) { return Py(steal(PyNumber_TrueDivide(a.o.ptr(), b.o.ptr()))); }

// --- returns, drawdown, volatility ---

Res total_return_of(py::handle first_obj, py::handle last_obj, Py_ssize_t n) {
  double first = float_number_of(first_obj.ptr()), last = float_number_of(last_obj.ptr());
  double y = gauge::total_return(first, last);
  if (n < 2) return ok(pyfloat(0.0));
  return ok(pyfloat(y));
}

Res m_yield(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("yield"), [&]() {
    return total_return_of(c.at(0, 1), c.at(-1, 1), c.size());
  });
}

Res m_bench_yield(py::handle self, CurveRef&, py::handle memo) {
  return measure(memo, ORBISK_NAME("benchmark_yield"), [&]() {
    py::object prices = get(self, kMarketPriceList);
    CurveRef p(prices);
    return total_return_of(p.at(0, 1), p.at(-1, 1), p.size());
  });
}

Res m_max_drawdown(py::handle, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("max_drawdown"), [&]() {
    return ok(pyfloat(c.typed().valued().max_drawdown()));
  });
}

Res m_max_volatility(py::handle, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("max_volatility"), [&]() {
    return ok(pyfloat(c.typed().valued().range_ratio()));
  });
}

Res m_bench_volatility(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("benchmark_volatility"), [&]() {
    SeriesPtr r = ratio_list_values(get(self, kMarketRatioList), &c);
    // The load's ratios: their volatility is the benchmark's own, made once.
    Curve* t = c.typed_or_null().get();
    if (t && t->index && r == t->index->bench->ratios()) return ok(pyfloat(t->index->bench->volatility()));
    return ok(pyfloat(gauge::annual_volatility(*r)));
  });
}

Res m_average_yield(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("average_yield"), [&]() {
    SeriesPtr r;
    if (is_false(call_shouyi(self, c, true, memo, r).flag)) return fail("getShouyiList error");
    return ok(pyfloat(series_fact(
        c, r, false, [](gauge::Curve& k) { return k.ratios_mean(); }, [](const Vec& v) { return gauge::np_mean(v); })));
  });
}

Res m_exceed_annual(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("exceed_annual_yield"), [&]() {
    if (c.size() < 2) return ok(pyfloat(0.0));
    Res y = call_measure(self, op_yield, c, memo, true, true);
    if (is_false(y.flag)) return fail("getcalculateYield error");
    Res b = call_measure(self, op_bench_yield, c, memo, true, true);
    if (is_false(b.flag)) return fail("getBenchYield error");
    Res d = call_count_days(self, c.at(0, 0), c.at(-1, 0));
    if (is_false(d.flag)) return fail("getTradeDays error");
    return ok(annual_power(1.0 + num(y) - num(b), d.payload));
  });
}

// Annualised return of `c` (the curve, or the benchmark's price list).
Res annual_of(py::handle self, CurveRef& c, py::handle memo, const Name& key, const Op& total_op,
              const char* total_error) {
  return measure(memo, key, [&]() {
    if (c.size() < 2) return ok(pyfloat(0.0));
    Res y = call_measure(self, total_op, c, memo, true, true);
    if (is_false(y.flag)) {
      warn(self, total_error);
      return fail(total_error);
    }
    Res d = call_count_days(self, c.at(0, 0), c.at(-1, 0));
    if (is_false(d.flag)) {
      warn(self, "getTradeDays error");
      return fail("getTradeDays error");
    }
    return ok(annual_power(1.0 + num(y), d.payload));
  });
}

Res m_annual_yield(py::handle self, CurveRef& c, py::handle memo) {
  return annual_of(self, c, memo, ORBISK_NAME("annual_yield"), op_yield, "getcalculateYield error");
}

Res m_bench_annual(py::handle self, CurveRef&, py::handle memo) {
  return under_guard([&]() -> Res {
    if (memo_has(memo, ORBISK_NAME("benchmark_annual_yield"))) {
      return ok(memo_get(memo, ORBISK_NAME("benchmark_annual_yield")));
    }
    CurveRef prices(get(self, kMarketPriceList));
    return annual_of(self, prices, memo, ORBISK_NAME("benchmark_annual_yield"), op_bench_yield,
                     "getBenchYield error");
  });
}

Res m_volatility(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("volatility"), [&]() {
    SeriesPtr r;
    if (is_false(call_shouyi(self, c, true, memo, r).flag)) return fail("getShouyiList error");
    return ok(pyfloat(series_fact(
        c, r, false, [](gauge::Curve& k) { return k.volatility(); },
        [](const Vec& v) { return gauge::annual_volatility(v); })));
  });
}

// --- excess returns over the benchmark ---

Res excess_stat(py::handle self, CurveRef& c, py::handle memo, const Name& key, bool deviation) {
  return measure(memo, key, [&]() {
    SeriesPtr d;
    if (is_false(call_delta(self, c, memo, d).flag)) return fail("get getDeltaShouyiList error");
    if (Curve* t = c.typed_or_null().get()) return ok(np_float(deviation ? t->core.std_of(d) : t->core.mean_of(d)));
    return ok(np_float(deviation ? gauge::np_std(*d) : gauge::np_mean(*d)));
  });
}
Res m_standard(py::handle self, CurveRef& c, py::handle memo) {
  return excess_stat(self, c, memo, ORBISK_NAME("standard"), true);
}
Res m_average_extra(py::handle self, CurveRef& c, py::handle memo) {
  return excess_stat(self, c, memo, ORBISK_NAME("average_extra_yield"), false);
}

// The curve's own daily excess over the benchmark ratio of each later date.
SeriesPtr own_excess(py::handle self, Curve& t) {
  t.step_ratios();
  t.bench_ratios(get(self, kMarketRatioDict));
  return t.core.excess();
}

Res tracking_stat(py::handle self, CurveRef& c, py::handle memo, const Name& key, bool ratio) {
  return measure(memo, key, [&]() {
    Curve& t = c.typed();
    SeriesPtr excess = own_excess(self, t);
    Res d = call_count_days(self, c.at(0, 0), c.at(-1, 0));
    if (!truthy(d.flag)) return fail("no trading days");
    double sd = t.core.std_of(excess);
    if (!ratio) return ok(np_float(gauge::tracking_error(sd)));
    return ok(np_float(gauge::information_ratio(t.core.mean_of(excess), sd)));
  });
}
Res m_tracking_error(py::handle self, CurveRef& c, py::handle memo) {
  return tracking_stat(self, c, memo, ORBISK_NAME("tracking_error"), false);
}
Res m_information_ratio(py::handle self, CurveRef& c, py::handle memo) {
  return tracking_stat(self, c, memo, ORBISK_NAME("information_ratio"), true);
}

// --- counts and win rates ---

Res m_trade_times(py::handle, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("trade_times"), [&]() { return ok(py::int_(c.size() - 1)); });
}

Res win_loss_count(py::handle self, CurveRef& c, py::handle memo, const Name& key, bool wins) {
  return measure(memo, key, [&]() {
    // The flag is not looked at: a failure's text is no series and the count fails on it.
    bool own;
    py::object bound = resolve(self, op_shouyi, own);
    SeriesPtr changes;
    if (own) {
      Res r = shouyi_impl(self, c, false, memo, &changes);
      if (is_false(r.flag)) changes = series_of(r.payload);
    } else {
      Res r = unpack(call(bound, c.py(), "ratio"_kw = false, "measure_dict"_kw = memo));
      changes = series_of(r.payload);
    }
    double n = wins ? series_fact(
                          c, changes, true, [](gauge::Curve& k) { return static_cast<double>(k.changes_above_zero()); },
                          [](const Vec& v) { return static_cast<double>(gauge::count_above_zero(v)); })
                    : series_fact(
                          c, changes, true,
                          [](gauge::Curve& k) { return static_cast<double>(k.changes_at_or_below_zero()); },
                          [](const Vec& v) { return static_cast<double>(gauge::count_at_or_below_zero(v)); });
    return ok(py::int_(static_cast<std::size_t>(n)));
  });
}
Res m_win_times(py::handle self, CurveRef& c, py::handle memo) {
  return win_loss_count(self, c, memo, ORBISK_NAME("win_times"), true);
}
Res m_loss_times(py::handle self, CurveRef& c, py::handle memo) {
  return win_loss_count(self, c, memo, ORBISK_NAME("loss_times"), false);
}

Res m_win_rate(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("win_rate"), [&]() {
    SeriesPtr r;
    if (is_false(call_shouyi(self, c, true, memo, r).flag)) return fail("getShouyiList error");
    if (r->empty()) return fail("no shouyi list");
    double up = series_fact(
        c, r, false, [](gauge::Curve& k) { return static_cast<double>(k.ratios_above_zero()); },
        [](const Vec& v) { return static_cast<double>(gauge::count_above_zero(v)); });
    return ok(pyfloat(gauge::win_rate(up, r->size())));
  });
}

Res m_bench_win_rate(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("benchmark_win_rate"), [&]() {
    SeriesPtr d;
    if (is_false(call_delta(self, c, memo, d).flag)) return fail("getDeltaShouyiList error");
    if (d->empty()) return fail("no delta shouyi list");
    return ok(pyfloat(gauge::share_of(gauge::count_above_zero(*d), d->size())));
  });
}

// --- average gains and losses, payoff ratios ---

Res side_mean(py::handle self, CurveRef& c, py::handle memo, const Name& key, bool gains) {
  return measure(memo, key, [&]() {
    SeriesPtr r;
    if (is_false(call_shouyi(self, c, true, memo, r).flag)) {
      warn(self, "getShouyiList error");
      return fail("getShouyiList error");
    }
    return ok(pyfloat(gains ? series_fact(
                                  c, r, false, [](gauge::Curve& k) { return k.ratios_mean_above_zero(); },
                                  [](const Vec& v) { return gauge::mean_above_zero(v); })
                            : series_fact(
                                  c, r, false, [](gauge::Curve& k) { return k.ratios_mean_at_or_below_zero(); },
                                  [](const Vec& v) { return gauge::mean_at_or_below_zero(v); })));
  });
}
Res m_average_win(py::handle self, CurveRef& c, py::handle memo) {
  return side_mean(self, c, memo, ORBISK_NAME("average_win_yield"), true);
}
Res m_average_loss(py::handle self, CurveRef& c, py::handle memo) {
  return side_mean(self, c, memo, ORBISK_NAME("average_loss_yield"), false);
}

Res m_average_win_loss(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("average_win_loss_ratio"), [&]() {
    Res w = call_measure(self, op_average_win, c, memo);
    if (is_false(w.flag)) {
      warn(self, "calculateAverageWinYield error");
      return fail("calculateAverageWinYield error");
    }
    Res l = call_measure(self, op_average_loss, c, memo);
    if (is_false(l.flag)) {
      warn(self, "calculateAverageLossYield error");
      return fail("calculateAverageLossYield error");
    }
    return ok(pyfloat(gauge::average_win_loss_ratio(num(w), num(l))));
  });
}

Res m_asset_win_loss(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("win_loss_ratio"), [&]() {
    SeriesPtr d;
    if (is_false(call_shouyi(self, c, false, memo, d).flag)) {
      warn(self, "getShouyiList error");
      return fail("getShouyiList error");
    }
    double up = series_fact(
        c, d, true, [](gauge::Curve& k) { return k.changes_sum_above_zero(); },
        [](const Vec& v) { return gauge::sum_above_zero(v); });
    double down = series_fact(
        c, d, true, [](gauge::Curve& k) { return k.changes_sum_at_or_below_zero(); },
        [](const Vec& v) { return gauge::sum_at_or_below_zero(v); });
    return ok(pyfloat(gauge::win_loss_ratio(up, down)));
  });
}

Res m_kelly(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("kelly_score"), [&]() {
    Res p = call_measure(self, op_win_rate, c, memo);
    if (is_false(p.flag)) {
      warn(self, "calculateWinRate error");
      return fail("calculateWinRate error");
    }
    Res b = call_measure(self, op_average_win_loss, c, memo);
    if (is_false(b.flag)) {
      warn(self, "calculateAverageWinLossRatio error");
      return fail("calculateAverageWinLossRatio error");
    }
    double pv = num(p), bv = num(b);
    if (bv == 0.0) return fail_none();
    return ok(pyfloat(gauge::kelly(pv, bv)));
  });
}

// --- concentration of gains and losses ---

Res top_percent_impl(py::handle self, CurveRef& c, py::handle percent, py::handle memo) {
  return under_guard([&]() -> Res {
    int positive = PyObject_RichCompareBool(percent.ptr(), py::int_(0).ptr(), Py_GT);
    check(positive);
    const Name& key = positive ? ORBISK_NAME("top5Win_ratio") : ORBISK_NAME("Low5WinRatio");
    if (memo_has(memo, key)) return ok(memo_get(memo, key));
    SeriesPtr r;
    if (is_false(call_shouyi(self, c, true, memo, r).flag)) {
      warn(self, "getShouyiList error");
      return fail("getShouyiList error");
    }
    double share = as_double(percent);
    bool has_value = false;
    double v;
    Curve* t = c.typed_or_null().get();
    if (t && t->own_ratios(r)) {
      v = t->core.ratios_top_share(positive != 0, share, has_value);
    } else {
      v = gauge::top_share(*r, positive != 0, share, has_value);
    }
    if (!has_value) return fail("No Trade list");
    py::object value = pyfloat(v);
    memo_put(memo, key, value);
    return ok(value);
  });
}
Res m_top_percent(py::handle self, CurveRef& c, py::handle memo) {
  return top_percent_impl(self, c, py::float_(0.05), memo);
}

Res income_ratio(py::handle backtest_json, const char* single, const char* average, const char* times) {
  return under_guard(
      [&]() -> Res {
        py::object s = backtest_json[py::str(single)];
        py::object a = backtest_json[py::str(average)];
        py::object t = backtest_json[py::str(times)];
        py::object total = steal(PyNumber_Multiply(a.ptr(), t.ptr()));
        if (total.equal(py::int_(0))) return fail_none();
        py::object scaled = steal(PyNumber_Multiply(s.ptr(), py::float_(100.0).ptr()));
        return ok(steal(PyNumber_TrueDivide(scaled.ptr(), total.ptr())));
      },
      true);
}

// --- beta, alpha, Treynor ---

// What a beta's caller knows already of series of equal lengths: their means and
// the market's squared deviations.
struct BetaKnown {
  double mm, mp, m_squares;
};

Res beta_meta_impl(py::handle market, py::handle portfolio, const Vec* m_typed, const Vec* p_typed,
                   const BetaKnown* known = nullptr) {
  return under_guard(
      [&]() -> Res {
        Vec m_read, p_read;
        if (!m_typed) m_read = to_vec(market);
        if (!p_typed) p_read = to_vec(portfolio);
        const Vec& m = m_typed ? *m_typed : m_read;
        const Vec& p = p_typed ? *p_typed : p_read;
        if (m.size() != p.size()) raise(PyExc_ValueError, "setting an array element with a sequence.");
        return ok(pyfloat(known ? gauge::beta_with(m, p, known->mm, known->mp, known->m_squares) : gauge::beta(m, p)));
      },
      true);
}

Res call_beta_meta(py::handle self, const Vec& m, const Vec& p, const BetaKnown* known = nullptr) {
  bool own;
  py::object bound = resolve(self, op_beta_meta, own);
  if (own) return beta_meta_impl(py::none(), py::none(), &m, &p, known);
  return unpack(bound(to_list(m), to_list(p)));
}

Res m_beta(py::handle self, CurveRef& c, py::handle memo) {
  return measure(
      memo, ORBISK_NAME("beta"),
      [&]() {
        Curve& t = c.typed();
        const Vec& p = t.step_ratios();
        const Vec& m = t.bench_ratios(get(self, kMarketRatioDict));
        BetaKnown known{};
        bool equal = m.size() == p.size();
        if (equal) known = {t.core.benchmark_mean(), t.core.ratios_mean(), t.core.benchmark_ptr()->squares()};
        Res r = call_beta_meta(self, m, p, equal ? &known : nullptr);
        if (is_false(r.flag)) {
          warn(self, "__calculateBetaMeta error");
          return fail("__calculateBetaMeta error");
        }
        return ok(r.payload);
      },
      true);
}

Res dual_beta_impl(py::handle self, CurveRef& c, py::handle memo) {
  return under_guard(
      [&]() -> Res {
        if (memo_has(memo, ORBISK_NAME("beta+")) && memo_has(memo, ORBISK_NAME("beta-"))) {
          return ok(py::make_tuple(memo_get(memo, ORBISK_NAME("beta+")), memo_get(memo, ORBISK_NAME("beta-"))));
        }
        Curve& t = c.typed();
        const Vec& p = t.step_ratios();
        t.bench_ratios(get(self, kMarketRatioDict));
        // The benchmark's side of each group and its mean are the benchmark's own;
        // held here: a replaced method called below may reach this curve again.
        std::shared_ptr<gauge::Benchmark> bench = t.core.benchmark_ptr();
        auto beta_of = [&](bool above) {
          Vec side_p;
          gauge::gather(p, above ? bench->split().above : bench->split().at_or_below, 1, side_p);
          BetaKnown known{bench->side_mean(above), gauge::np_mean(side_p), bench->side_squares(above)};
          return call_beta_meta(self, bench->side(above), side_p, &known);
        };
        Res up = beta_of(true);
        if (is_false(up.flag)) {
          warn(self, "calculateBetaMeta error");
          return fail_none();
        }
        Res low = beta_of(false);
        if (is_false(low.flag)) {
          warn(self, "calculateBetaMeta error");
          return fail_none();
        }
        memo_put(memo, ORBISK_NAME("beta+"), up.payload);
        memo_put(memo, ORBISK_NAME("beta-"), low.payload);
        return ok(py::make_tuple(up.payload, low.payload));
      },
      true);
}

// calculateAlpha with an explicit market curve (None: the field market_price_list).
Res alpha_impl(py::handle self, CurveRef& c, CurveRef* market, py::handle memo) {
  return under_guard([&]() -> Res {
    std::unique_ptr<CurveRef> field;
    if (!market) {
      field.reset(new CurveRef(get(self, kMarketPriceList)));
      market = field.get();
    }
    if (memo_has(memo, ORBISK_NAME("alpha"))) return ok(memo_get(memo, ORBISK_NAME("alpha")));
    Res realized = call_measure(self, op_annual_yield, c, memo);
    if (is_false(realized.flag)) {
      warn(self, "calculateAnnualizedReturns error");
      return fail("calculateAnnualizedReturns error");
    }
    Res market_return = call_measure(self, op_annual_yield, *market, py::none(), false);
    if (is_false(market_return.flag)) {
      warn(self, "calculateAnnualizedReturns error");
      return fail("calculateAnnualizedReturns error");
    }
    Res beta = call_measure(self, op_beta, c, memo);
    if (is_false(beta.flag)) return fail("calculateBeta error");
    py::object rate = get(self, kRiskFreeRate);
    py::object value;
    if (all_real({&realized, &market_return, &beta})) {
      double rf = as_double(rate);
      value = pyfloat(gauge::alpha(num(realized), num(market_return), num(beta), rf));
    } else {
      value = gauge::alpha(Py(realized.payload), Py(market_return.payload), Py(beta.payload), Py(rate)).o;
    }
    memo_put(memo, ORBISK_NAME("alpha"), value);
    return ok(value);
  });
}
Res m_alpha(py::handle self, CurveRef& c, py::handle memo) { return alpha_impl(self, c, nullptr, memo); }

Res call_alpha(py::handle self, CurveRef& c, CurveRef& market) {
  bool own;
  py::object bound = resolve(self, op_alpha, own);
  if (own) return alpha_impl(self, c, &market, py::none());
  return unpack(call(bound, "value_list"_kw = c.py(), "market_value_list"_kw = market.py()));
}

Res m_treynor(py::handle self, CurveRef& c, py::handle memo) {
  return measure(
      memo, ORBISK_NAME("treynor_ratio"),
      [&]() {
        Res realized = call_measure(self, op_annual_yield, c, memo);
        if (is_false(realized.flag)) {
          warn(self, "calculateAnnualizedReturns error");
          return fail("calculateAnnualizedReturns error");
        }
        Res beta = call_measure(self, op_beta, c, memo);
        if (is_false(beta.flag)) return beta;
        py::object rate = get(self, kRiskFreeRate);
        if (!all_real({&realized, &beta})) return ok(gauge::treynor(Py(realized.payload), Py(rate), Py(beta.payload)).o);
        return ok(pyfloat(gauge::treynor(num(realized), as_double(rate), num(beta))));
      },
      true);
}

Res dual_alpha_impl(py::handle self, CurveRef& c, py::handle memo) {
  return under_guard([&]() -> Res {
    if (memo_has(memo, ORBISK_NAME("alpha+")) && memo_has(memo, ORBISK_NAME("alpha-"))) {
      return ok(py::make_tuple(memo_get(memo, ORBISK_NAME("alpha+")), memo_get(memo, ORBISK_NAME("alpha-"))));
    }
    std::shared_ptr<Curve> t = c.shared();
    t->bench_ratios(get(self, kMarketRatioDict));
    // Held here: a replaced method called below may reach this curve again.
    std::shared_ptr<gauge::Benchmark> bench = t->core.benchmark_ptr();
    const gauge::Split& split = bench->split();
    py::object prices = get(self, kMarketPriceDict);
    bool own_alpha = is_own(self, op_alpha);
    // The closes the load indexed serve the class's own alpha; another gets the
    // dictionary's objects.
    const LoadIndex* indexed = own_alpha && t->index && t->index->prices_hold(prices) ? t->index.get() : nullptr;
    // With every method on the way the class's own, a count kept and the closes
    // indexed, a group's alpha comes straight from its points; any point that would
    // take another turn (a zero value, a base of no real power, a value that is no
    // plain number) leaves it to the sub-curves below.
    bool direct = false;
    double days = 0.0, rf = 0.0;
    if (indexed) {
      bool own_all = true;
      for (const Op* op : {&op_annual_yield, &op_yield, &op_count_days, &op_beta, &op_beta_meta}) {
        own_all = own_all && is_own(self, *op);
      }
      py::object kept = get(self, kCalendarDays);
      py::object rate = get(self, kRiskFreeRate);
      if (own_all && PyLong_CheckExact(kept.ptr()) && PyFloat_CheckExact(rate.ptr())) {
        days = as_double(kept);
        rf = PyFloat_AS_DOUBLE(rate.ptr());
        // Values that fail to convert take the general way, which reports them.
        direct = answer_failure(
            [&] {
              t->vals();
              return days != 0.0;
            },
            [] { return false; });
      }
    }
    auto alpha_of = [&](bool above) -> Res {
      const gauge::Positions& group = above ? split.above : split.at_or_below;
      double alpha;
      if (direct && gauge::group_alpha(t->core.values(), indexed->price_at, group, bench->side_after_first(above),
                                       bench->side_after_first_mean(above), bench->side_after_first_squares(above),
                                       days, rf, alpha)) {
        return ok(pyfloat(alpha));
      }
      auto sub = std::make_shared<Curve>();
      auto msub = std::make_shared<Curve>();
      sub->parent = msub->parent = t;   // keeps the borrowed dates and values alive
      for (std::size_t k : group) {
        PyObject* date = t->dates[k];
        sub->add(date, t->objs[k]);
        sub->parent_index.push_back(k);
        msub->parent_index.push_back(k);
        if (indexed) {
          msub->add(date, nullptr);
        } else {
          msub->refs.push_back(steal(PyObject_GetItem(prices.ptr(), date)));
          msub->add(date, msub->refs.back().ptr());
        }
      }
      Vec picked;
      if (t->core.has_values()) {
        gauge::gather(t->core.values(), group, 0, picked);
        sub->core.set_values(std::move(picked));
      }
      if (indexed) {
        gauge::gather(indexed->price_at, group, 0, picked);
        msub->core.set_values(std::move(picked));
      }
      CurveRef s(sub), ms(msub);
      return call_alpha(self, s, ms);
    };
    Res plus = alpha_of(true);
    if (is_false(plus.flag)) {
      warn(self, "calculateAlpha plus error");
      return fail_none();
    }
    Res minus = alpha_of(false);
    if (is_false(minus.flag)) {
      warn(self, "calculateAlpha minus error");
      return fail_none();
    }
    memo_put(memo, ORBISK_NAME("alpha+"), plus.payload);
    memo_put(memo, ORBISK_NAME("alpha-"), minus.payload);
    return ok(py::make_tuple(plus.payload, minus.payload));
  });
}

// --- Sharpe, downside risk, Sortino, Calmar ---

Res m_sharpe(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("sharpe_ratio"), [&]() {
    Res vol = call_measure(self, op_volatility, c, py::none(), false);
    if (is_false(vol.flag)) return fail("calculateVolatility error");
    Res ar = call_measure(self, op_annual_yield, c, py::none(), false);
    if (is_false(ar.flag)) {
      warn(self, "calculateAnnualizedReturns error");
      return fail("calculateAnnualizedReturns error");
    }
    py::object rate = get(self, kRiskFreeRate);
    if (!all_real({&vol, &ar})) return ok(gauge::excess_per_risk(Py(ar.payload), Py(rate), Py(vol.payload)).o);
    double v = num(vol);
    if (v == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
    return ok(pyfloat(gauge::excess_per_risk(num(ar), as_double(rate), v)));
  });
}

Res m_downside_risk(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("downside_risk"), [&]() {
    Curve& t = c.typed();
    t.step_ratios();
    t.bench_ratios(get(self, kMarketRatioDict));
    return ok(pyfloat(t.core.downside_risk()));
  });
}

Res m_sortino(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("sortino"), [&]() {
    Res ar = call_measure(self, op_annual_yield, c, memo);
    if (is_false(ar.flag)) return fail("getAnnualYield error");
    Res rate = call_risk_free(self, c.at(0, 0), c.at(-1, 0));
    if (is_false(rate.flag)) {
      warn(self, "getRiskFreeRate error");
      return fail("getRiskFreeRate error");
    }
    Res dr = call_measure(self, op_downside_risk, c, memo);
    if (is_false(dr.flag)) return fail("getdownside_risk error");
    if (!all_real({&ar, &rate, &dr})) {
      return ok(gauge::excess_per_risk(Py(ar.payload), Py(rate.payload), Py(dr.payload)).o);
    }
    double d = num(dr);
    if (d == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
    return ok(pyfloat(gauge::excess_per_risk(num(ar), num(rate), d)));
  });
}

Res m_calmar(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, ORBISK_NAME("calmar_ratio"), [&]() {
    Res ar = call_measure(self, op_annual_yield, c, memo);
    if (is_false(ar.flag)) {
      warn(self, "calculateAnnualizedReturns error");
      return fail("calculateAnnualizedReturns error");
    }
    Res mdd = call_measure(self, op_max_drawdown, c, memo);
    if (is_false(mdd.flag)) {
      warn(self, "calculateMaxDrawdown error");
      return fail("calculateMaxDrawdown error");
    }
    if (!all_real({&ar, &mdd})) return ok(gauge::calmar(Py(ar.payload), Py(mdd.payload)).o);
    return ok(pyfloat(gauge::calmar(num(ar), num(mdd))));
  });
}

// --- composite scores ---

// The class's own measure of each input of a score.
const Op& op_of(gauge::ScoreInput input) {
  switch (input) {
    case gauge::ScoreInput::kSharpeRatio: return op_sharpe;
    case gauge::ScoreInput::kYield: return op_yield;
    case gauge::ScoreInput::kBenchYield: return op_bench_yield;
    case gauge::ScoreInput::kVolatility: return op_volatility;
    case gauge::ScoreInput::kMaxDrawdown: return op_max_drawdown;
    case gauge::ScoreInput::kAnnualYield: return op_annual_yield;
    case gauge::ScoreInput::kNone: break;
  }
  throw std::logic_error("a score input without a measure");
}

// A score's table as the measures to call, in order, and its memo key.
struct ScorePlan {
  const gauge::Score* score;
  std::vector<gauge::ScoreInput> inputs;
  py::object key;
};
const ScorePlan& plan_of(const gauge::Score& score) {
  static const KeptState<std::vector<ScorePlan>> kept_plans;
  std::vector<ScorePlan>& plans = *kept_plans;
  for (const ScorePlan& p : plans) {
    if (p.score == &score) return p;
  }
  py::str key(std::string(score.key));
  plans.push_back({&score, gauge::score_inputs(score), key});
  return plans.back();
}

// A composite score: each input measured afresh from the curve alone (no memo),
// the first failure ending it with "<method> error", the terms weighed in order.
Res score_impl(py::handle self, CurveRef& c, py::handle memo, const gauge::Score& score) {
  const ScorePlan& plan = plan_of(score);
  return measure(memo, plan.key, [&]() {
    Res got[gauge::kScoreInputs];
    std::vector<const Res*> results;
    for (gauge::ScoreInput input : plan.inputs) {
      const Op& op = op_of(input);
      Res& r = got[static_cast<std::size_t>(input)];
      r = call_measure(self, op, c, py::none(), false);
      if (is_false(r.flag)) return fail((std::string(op.name.c_str()) + " error").c_str());
      results.push_back(&r);
    }
    auto at = [&got](gauge::ScoreInput input) -> const Res& { return got[static_cast<std::size_t>(input)]; };
    if (!all_real(results.data(), results.data() + results.size())) return ok(gauge::weigh<Py>(score, [&](gauge::ScoreInput i) { return Py(at(i).payload); }).o);
    return ok(pyfloat(gauge::weigh<double>(score, [&](gauge::ScoreInput i) { return num(at(i)); })));
  });
}

Res m_stock_score(py::handle self, CurveRef& c, py::handle memo) {
  return score_impl(self, c, memo, gauge::kStockScore);
}
Res m_futures_score(py::handle self, CurveRef& c, py::handle memo) {
  return score_impl(self, c, memo, gauge::kFuturesScore);
}

// ---------------------------------------------------------------------------
// Tables.

// The measure table: key, method, its typed body, display name, in the order of
// the measure list.
struct MeasureRow {
  const char* key;
  Op* op;
  MeasureImpl impl;
  const char* name;
};

const MeasureRow kMeasures[] = {
    {"standard", &op_standard, m_standard, "标准差"},
    {"win_rate", &op_win_rate, m_win_rate, "胜率"},
    {"benchmark_win_rate", &op_bench_win_rate, m_bench_win_rate, "相对基准胜率"},
    {"annual_yield", &op_annual_yield, m_annual_yield, "年化收益率"},
    {"max_drawdown", &op_max_drawdown, m_max_drawdown, "历史最大回撤"},
    {"alpha", &op_alpha, m_alpha, "阿尔法"},
    {"win_loss_ratio", &op_asset_win_loss, m_asset_win_loss, "盈亏比"},
    {"beta", &op_beta, m_beta, "贝塔"},
    {"sharpe_ratio", &op_sharpe, m_sharpe, "夏普比率"},
    {"information_ratio", &op_information_ratio, m_information_ratio, "信息比率"},
    {"volatility", &op_volatility, m_volatility, "策略收益波动率"},
    {"benchmark_volatility", &op_bench_volatility, m_bench_volatility, "基准收益波动率"},
    {"max_volatility", &op_max_volatility, m_max_volatility, "区间波动率"},
    {"trade_times", &op_trade_times, m_trade_times, "交易次数"},
    {"win_times", &op_win_times, m_win_times, "盈利次数"},
    {"loss_times", &op_loss_times, m_loss_times, "亏损次数"},
    {"average_loss_yield", &op_average_loss, m_average_loss, "平均亏损率"},
    {"average_win_yield", &op_average_win, m_average_win, "平均盈利率"},
    {"average_win_loss_ratio", &op_average_win_loss, m_average_win_loss, "平均盈亏比"},
    {"top5Win_ratio", &op_top_percent, m_top_percent, "前5%收益占比"},
    {"beta+", &op_dual_beta, dual_beta_impl, "贝塔+"},
    {"beta-", &op_dual_beta, dual_beta_impl, "贝塔-"},
    {"alpha+", &op_dual_alpha, dual_alpha_impl, "阿尔法+"},
    {"alpha-", &op_dual_alpha, dual_alpha_impl, "阿尔法-"},
    {"treynor_ratio", &op_treynor, m_treynor, "特雷诺比率"},
    {"kelly_score", &op_kelly, m_kelly, "科里值"},
    {"calmar_ratio", &op_calmar, m_calmar, "卡马比率"},
    {"benchmark_annual_yield", &op_bench_annual, m_bench_annual, "沪深300基准年收益率"},
    {"benchmark_yield", &op_bench_yield, m_bench_yield, "基准(hs300)收益率"},
    {"yield", &op_yield, m_yield, "策略收益率"},
    {"tracking_error", &op_tracking_error, m_tracking_error, "跟踪误差"},
    {"downside_risk", &op_downside_risk, m_downside_risk, "策略收益下行波动率"},
    {"sortino", &op_sortino, m_sortino, "索提诺比率"},
    {"average_yield", &op_average_yield, m_average_yield, "平均收益率"},
    {"average_extra_yield", &op_average_extra, m_average_extra, "平均超额收益率"},
    {"exceed_annual_yield", &op_exceed_annual, m_exceed_annual, "超额年化收益率"},
    {"stock_score", &op_stock_score, m_stock_score, "股票评分标准"},
    {"futures_score", &op_futures_score, m_futures_score, "期货评分标准"},
};

const char* const kNameOrder[] = {
    "standard", "yield", "annual_yield", "average_yield", "win_rate", "benchmark_win_rate",
    "average_loss_yield", "average_win_yield", "average_win_loss_ratio", "win_times", "loss_times",
    "trade_times", "max_drawdown", "win_loss_ratio", "volatility", "benchmark_volatility",
    "max_volatility", "beta", "beta+", "beta-", "alpha", "alpha+", "alpha-", "treynor_ratio",
    "kelly_score", "information_ratio", "sharpe_ratio", "calmar_ratio", "top5Win_ratio",
    "benchmark_annual_yield", "benchmark_yield", "sortino", "downside_risk", "tracking_error",
    "average_extra_yield", "exceed_annual_yield", "stock_score", "futures_score"};

const char* const kDescriptions[][2] = {
    {"standard", "标准差"},
    {"yield", "策略收益率"},
    {"annual_yield", "年化收益率"},
    {"average_yield", "平均收益率"},
    {"benchmark_yield", "基准(hs300)收益率"},
    {"benchmark_annual_yield", "沪深300基准年收益率"},
    {"win_rate", "胜率"},
    {"benchmark_win_rate", "单日收益率大于单日基准收益率的天数/总天数"},
    {"average_loss_yield", "平均亏损率=总亏损率/亏损次数"},
    {"average_win_yield", "平均盈利率=总盈利率/盈利次数"},
    {"average_win_loss_ratio", "平均盈亏比=平均盈利率/平均亏损率"},
    {"win_times", "盈利次数"},
    {"sortino", "索提诺比率"},
    {"downside_risk", "策略收益下行波动率"},
    {"tracking_error", "跟踪误差"},
    {"loss_times", "亏损次数"},
    {"trade_times", "交易次数"},
    {"max_drawdown", "最大回撤"},
    {"win_loss_ratio", "盈亏比"},
    {"volatility", "策略收益波动率=sqrt( sum( (策略每日收益率 - 策略每日平均收益率)^2 )/(n-1))"},
    {"benchmark_volatility", "基准收益波动率"},
    {"max_volatility", "区间波动率，(最大总资产-最小总资产)/最小总资产"},
    {"beta", "表示投资的系统性风险，反映了策略对大盘变化的敏感性,beta= 策略每日收益与基准每日收益的协方差/基准每日收益的方差"},
    {"beta+", "回测期间，大盘涨的日期，策略的beta值，表示大盘上行时策略与大盘的关系"},
    {"beta-", "回测期间，大盘跌的日期，策略的beta值，表示大盘下行时策略与大盘的关系"},
    {"alpha", "非系统性风险alpha,是投资者获得与市场波动无关的回报，一般用来度量投资者的投资技艺,alpha=策略年化收益率-策略无风险收益-beta*(基准年化收益率-策略无风险收益)"},
    {"alpha+", "回测期间，大盘涨的日期，策略的alpha值"},
    {"alpha-", "回测期间，大盘跌的日期，策略的alpha值"},
    {"treynor_ratio", "含有系统风险的考虑, T = [策略年化收益率 \u2212 策略无风险收益] / beta"},
    {"kelly_score", "一是赢的次数更多，二是每次赢都比输的时候多很多， 公式为: f = p \u2013 q/b 其中 p=胜率, q = 败率 = 1\u2013p, b = 平均获利 / 平均损失"},
    {"information_ratio", "信息率，用以衡量每单位的非系统风险（主动风险）可得到的超额报酬（主动报酬），简言之，就是策略的选股能力, IR=(策略每日收益 \u2212 基准每日收益)的年化均值 / (策略每日收益 \u2212 基准每日收益)的年化标准差"},
    {"sharpe_ratio", "夏普比率。表示每承受一单位总风险，会产生多少的超额报酬，可以同时对策略的收益与风险进行综合考虑.(策略年化收益率-策略无风险收益)/策略收益波动率"},
    {"calmar_ratio", "Calmar比率描述的是收益和最大回撤之间的关系。计算方式为年化收益率与历史最大回撤之间的比率"},
    {"top5Win_ratio", "前5%收益占比, 收益>0且最高的前5%收益和占所有收益>0的收益比例"},
    {"average_extra_yield", "收益率相对于基准的超额收益率的均值"},
    {"exceed_annual_yield", "超额年化收益率"},
    {"stock_score", "股票评分标准0.3夏普比率0.3超额收益率0.15年化波动率0.25最大回撤"},
    {"futures_score", "期货评分标准0.4夏普比率0.4年化收益率0.2最大回撤"},
};

const char* const kPercentKeys[] = {"win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha"};

const char* name_of(const char* key) {
  for (const MeasureRow& row : kMeasures) {
    if (std::strcmp(row.key, key) == 0) return row.name;
  }
  return "";
}

// ---------------------------------------------------------------------------
// Object, loading, alignment and batches.

// self.<operation> (bound).
py::object op_of_object(py::handle self, const Op& op) { return get(self, op.name); }

// What init_codeIndexData files and checkAndPreIndexOk makes current again:
// each current field and the store of it by code.
struct Filed {
  const Name& current;
  const Name& store;
};
constexpr Filed kFiled[] = {{kMarketPriceDict, kMarketPriceDictDict},
                            {kMarketRatioDict, kMarketRatioDictDict},
                            {kMarketPriceList, kMarketPriceListDict},
                            {kMarketRatioList, kMarketRatioListDict},
                            {kDateList, kDateListDict}};

void init_one(py::handle self) {
  set(self, kMarketRatioDict, py::dict());
  set(self, kMarketPriceDict, py::dict());
  for (const Name* field : {&kMarketPriceList, &kMarketValueList, &kMarketRatioList, &kDateList}) {
    set(self, *field, py::list());
  }
}

void init_all(py::handle self) {
  for (const Name* store : {&kMarketRatioDictDict, &kMarketPriceDictDict, &kMarketPriceListDict,
                            &kMarketValueListDict, &kMarketRatioListDict, &kDateListDict}) {
    set(self, *store, py::dict());
  }
}

void init_code(py::handle self, py::handle code) {
  for (const Filed& f : kFiled) {
    py::object store = get(self, f.store);
    check(PyObject_SetItem(store.ptr(), code.ptr(), get(self, f.current).ptr()));
  }
}

void construct(py::handle self) {
  set(self, kIndexCodeList, py::list());
  call(op_of_object(self, op_init_one));
  call(op_of_object(self, op_init_all));
  set(self, ORBISK_NAME("hq_api"), g_get_price());
  set(self, kLogger, g_system_log());
  set(self, ORBISK_NAME("fq"), py::str("post"));
  set(self, kDefaultIndex, py::str("000300.SH"));
  set(self, kCalculateNoIndex, py::bool_(false));
  set(self, kCalendarDays, py::none());
  set(self, kRiskFreeRate, py::float_(0.0325));
  py::list keys;
  py::dict table;
  for (const MeasureRow& row : kMeasures) {
    py::str key(row.key);
    keys.append(key);
    table[key] = get(self, row.op->name);
  }
  set(self, kMeasureList, keys);
  set(self, kMeasureFunction, table);
}

// The code list of a load: one code, a list itself, or the default.
void set_codes(py::handle self, py::handle index_code) {
  py::object code = borrow(index_code.ptr());
  if (code.is_none() || !truthy(code)) code = get(self, kDefaultIndex);
  if (PyList_Check(code.ptr())) {
    set(self, kIndexCodeList, code);
  } else {
    py::list one;
    one.append(code);
    set(self, kIndexCodeList, one);
  }
}

// (False, failure text) for a failure of a load, told to the logger first.
template <typename F>
py::object loading(py::handle self, F&& body) {
  return answer_failure(std::forward<F>(body), [&](const py::error_already_set& e) {
    py::object text = failure_text(e);
    warn(self, text);
    return py::object(py::make_tuple(false, text));
  });
}

py::object load(py::handle self, py::handle start, py::handle end, py::handle index_code) {
  return loading(self, [&]() -> py::object {
    // A new curve: the trading-day count of an earlier one no longer holds.
    set(self, kCalendarDays, py::none());
    set_codes(self, index_code);
    call(op_of_object(self, op_init_all));
    py::object end_day = call_method(call(get(pandas(), ORBISK_NAME("Timestamp")), end), ORBISK_NAME("date"));
    py::object today = call_method(date_type(), ORBISK_NAME("today"));
    if (end_day >= today) set(self, ORBISK_NAME("fq"), py::none());
    py::object codes = get(self, kIndexCodeList);
    for (py::handle code : codes) {
      py::object reply = call(op_of_object(self, op_index_price), code, "start_date"_kw = start, "end_date"_kw = end);
      if (length(reply) == 0 || contains(reply, py::str("error_msg"))) {
        return py::make_tuple(false, percent_s("getTargetIndexDateData wrong code:%s", code));
      }
      py::object trade_days = call(op_of_object(self, op_all_trade_days));
      // Each calendar day to itself: the kept dates are the calendar's own text
      // objects, so the date lists of several benchmarks share them.
      py::dict calendar_days;
      for (py::handle day : trade_days) check(PyDict_SetItem(calendar_days.ptr(), day.ptr(), day.ptr()));
      call(op_of_object(self, op_init_one));
      py::object dates = get(self, kDateList);
      py::object prices = get(self, kMarketPriceDict);
      py::object price_list = get(self, kMarketPriceList);
      py::str fmt("%Y%m%d");
      for (py::handle row : call_method(reply, ORBISK_NAME("items"))) {
        Res pair = unpack(row);
        py::object stamped = call_method(pair.flag, ORBISK_NAME("strftime"), fmt);
        PyObject* day = PyDict_GetItemWithError(calendar_days.ptr(), stamped.ptr());
        if (!day) {
          if (PyErr_Occurred()) throw py::error_already_set();
          continue;
        }
        py::object date = borrow(day);
        call_method(dates, ORBISK_NAME("append"), date);
        check(PyObject_SetItem(prices.ptr(), date.ptr(), pair.payload.ptr()));
        call_method(price_list, ORBISK_NAME("append"), py::make_tuple(date, pair.payload));
      }
      py::object ratios = get(self, kMarketRatioDict);
      py::object ratio_list = get(self, kMarketRatioList);
      py::object one = py::float_(1.0);
      Py_ssize_t n = length(dates);
      for (Py_ssize_t i = 1; i < n; ++i) {
        py::object prev = at_index(dates, i - 1), date = at_index(dates, i);
        py::object p_prev = item(prices, prev);
        py::object p_now = item(prices, date);
        py::object diff = steal(PyNumber_Subtract(p_now.ptr(), p_prev.ptr()));
        py::object scaled = steal(PyNumber_Multiply(diff.ptr(), one.ptr()));
        py::object ratio = steal(PyNumber_TrueDivide(scaled.ptr(), p_prev.ptr()));
        check(PyObject_SetItem(ratios.ptr(), date.ptr(), ratio.ptr()));
        call_method(ratio_list, ORBISK_NAME("append"), py::make_tuple(date, ratio));
      }
      remember_load(dates, ratios, prices, ratio_list);
      call(op_of_object(self, op_init_code), code);
    }
    Res rate = unpack(call(op_of_object(self, op_risk_free), start, end));
    if (is_false(rate.flag)) {
      warn(self, "getRiskFreeRate error");
    } else {
      set(self, kRiskFreeRate, rate.payload);
    }
    return py::make_tuple(true, "load ok");
  });
}

py::object raw_load(py::handle self, py::handle index_code) {
  return loading(self, [&]() -> py::object {
    set(self, kCalendarDays, py::none());
    set_codes(self, index_code);
    call(op_of_object(self, op_init_all));
    for (py::handle code : get(self, kIndexCodeList)) call(op_of_object(self, op_init_code), code);
    set(self, kCalculateNoIndex, py::bool_(true));
    return py::make_tuple(true, "load ok");
  });
}

bool check_index(py::handle self, py::handle code) {
  for (const Name* store : {&kDateListDict, &kMarketPriceDictDict, &kMarketRatioDictDict, &kMarketPriceListDict,
                            &kMarketRatioListDict}) {
    if (!contains(get(self, *store), code)) return false;
  }
  for (const Filed& f : kFiled) set(self, f.current, item(get(self, f.store), code));
  return true;
}

py::list filter_items(py::handle value_list, py::handle white_dates) {
  py::list out;
  for (py::handle element : value_list) {
    Res pair = unpack(element);
    if (contains(white_dates, pair.flag)) out.append(py::make_tuple(pair.flag, pair.payload));
  }
  return out;
}

py::object call_filter(py::handle self, py::handle value_list, py::handle white_dates) {
  bool own;
  py::object bound = resolve(self, op_filter_items, own);
  if (own) return filter_items(value_list, white_dates);
  return call(bound, value_list, white_dates);
}

// Curve dates equal to the benchmark's dates, one by one, with no date twice: the
// common dates are then all of both.
bool same_dates(py::handle value_list, py::handle date_list) {
  if (!PyList_CheckExact(value_list.ptr()) || !PyList_CheckExact(date_list.ptr())) return false;
  Py_ssize_t n = PyList_GET_SIZE(value_list.ptr());
  if (n != PyList_GET_SIZE(date_list.ptr())) return false;
  // A list of a load's own dates is known to hold texts in order: a curve date
  // that is the very same object needs no reading.
  const LoadIndex* index = load_index_of_dates(date_list);
  bool known = index && index->dates_ascending;
  PyObject* prev = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* p = PyList_GET_ITEM(value_list.ptr(), i);
    if (!PyTuple_CheckExact(p) || PyTuple_GET_SIZE(p) < 1) return false;
    PyObject* d = PyList_GET_ITEM(date_list.ptr(), i);
    PyObject* date = PyTuple_GET_ITEM(p, 0);
    if (known) {
      if (date != d && !same_text(date, d)) return false;
      continue;
    }
    if (!PyUnicode_CheckExact(d) || !same_text(date, d)) return false;
    if (prev && !less(prev, d)) return false;
    prev = d;
  }
  return true;
}

// How a curve was found to be on the benchmark's dates.
enum class Match { kNo, kCurveDates, kDates };

// `known`: a copy of a date list this very curve was found to match (the batch's
// previous benchmark), or null; `known_curve`: this very curve, read and found
// in order: a date list of its very date objects is its dates, one by one.
py::object mod_value_list(py::handle self, py::handle value_list, Match* matched = nullptr,
                          py::handle known = py::handle(), const Curve* known_curve = nullptr) {
  py::object curve = borrow(value_list.ptr());
  if (truthy(get(self, kCalculateNoIndex))) return curve;
  py::object date_list = get(self, kDateList);
  if (known_curve && known_curve->dates_are(date_list)) {
    if (matched) *matched = Match::kCurveDates;
    return curve;
  }
  if ((known && list_holds(date_list, items_of(known), static_cast<std::size_t>(PyList_GET_SIZE(known.ptr())))) ||
      same_dates(value_list, date_list)) {
    if (matched) *matched = Match::kDates;
    return curve;
  }
  py::list curve_dates;
  for (py::handle element : value_list) curve_dates.append(at_index(element, 0));
  py::object common = steal(PySet_New(curve_dates.ptr()));
  py::object bench = steal(PySet_New(date_list.ptr()));
  common = steal(PyNumber_And(common.ptr(), bench.ptr()));
  Py_ssize_t n = length(common);
  if (n == length(value_list) && n == length(date_list)) return curve;
  set(self, kMarketPriceList, call_filter(self, get(self, kMarketPriceList), common));
  set(self, kMarketRatioList, call_filter(self, get(self, kMarketRatioList), common));
  py::list sorted_dates = py::reinterpret_borrow<py::list>(steal(PySequence_List(common.ptr())));
  check(PyList_Sort(sorted_dates.ptr()));
  set(self, kDateList, sorted_dates);
  return call_filter(self, value_list, common);
}

py::list white_measures(py::handle self, py::handle white_list, py::handle black_list) {
  bool own;
  py::object listing = resolve(self, op_all_measures, own);
  py::object all = own ? get(self, kMeasureList) : call(listing);
  py::object base = length(white_list) > 0 ? borrow(white_list.ptr()) : all;
  py::list out;
  for (py::handle key : base) {
    if (!contains(black_list, key)) out.append(key);
  }
  return out;
}

// A memo value as reported: rounded to four decimals; NaN and infinities None.
py::object reported(py::handle self, py::handle key, py::handle value) {
  bool exact_int = PyLong_CheckExact(value.ptr());
  double as_int = exact_int ? PyLong_AsDouble(value.ptr()) : 0.0;
  if (exact_int && as_int == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();          // too large for a double: reported as the interpreter does
    exact_int = false;
  }
  if (PyFloat_CheckExact(value.ptr()) || exact_int || is_np_float64(value)) {
    double v = exact_int ? as_int : PyFloat_AS_DOUBLE(value.ptr());
    if (!std::isfinite(v)) return py::none();
    double rounded;
    if (gauge::round_to_4_places(v, rounded)) return pyfloat(rounded);
    char* text = PyOS_double_to_string(v, 'f', 4, 0, nullptr);
    if (!text) throw py::error_already_set();
    double r = PyOS_string_to_double(text, nullptr, nullptr);
    PyMem_Free(text);
    return pyfloat(r);
  }
  return answer_failure(
      [&]() -> py::object {
        if (truthy(call(get(numpy(), ORBISK_NAME("isnan")), value)) ||
            truthy(call(get(numpy(), ORBISK_NAME("isinf")), value))) {
          return py::none();
        }
        py::object text = percent_s("%.4f", value);
        return steal(PyNumber_Float(text.ptr()));
      },
      [&](const py::error_already_set& e) -> py::object {
        py::object msg = py::str(e.value());
        warn(self, py::str("convert measure {} fail-warn: {}.").format(key, msg));
        return py::none();
      });
}

// The selection as a set of texts, or the selection itself when it holds a key of
// another kind (asked as a list, it compares as a list does).
py::object selection_set(py::handle selection) {
  py::object selected = steal(PySet_New(nullptr));
  for (py::handle key : selection) {
    if (!PyUnicode_CheckExact(key.ptr())) return borrow(selection.ptr());
    check(PySet_Add(selected.ptr(), key.ptr()));
  }
  return selected;
}

// The measures of one benchmark: the selected keys of its memo, in the memo's
// order, each reported.
py::dict collect(py::handle self, py::handle memo, py::handle selection, py::handle selected) {
  py::dict measures;
  bool plain = PyDict_CheckExact(memo.ptr()) && PyList_CheckExact(selection.ptr());
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (plain && PyDict_Next(memo.ptr(), &pos, &k, &v)) {
    plain = PyUnicode_CheckExact(k) && (PyFloat_CheckExact(v) || PyList_CheckExact(v) || is_np_float64(v) ||
                                        (PyLong_CheckExact(v) && std::fabs(PyLong_AsDouble(v)) < 1e300));
    if (PyErr_Occurred()) {
      PyErr_Clear();
      plain = false;
    }
  }
  if (plain) {
    // Texts, numbers and series only: no code of anyone else runs while reading.
    pos = 0;
    while (PyDict_Next(memo.ptr(), &pos, &k, &v)) {
      if (!contains(selected, k)) continue;
      if (PyList_CheckExact(v)) {
        plain = false;
        break;
      }
      check(PyDict_SetItem(measures.ptr(), k, reported(self, k, v).ptr()));
    }
  }
  if (!plain) {
    measures = py::dict();
    py::object entries = steal(PySequence_List(call_method(memo, ORBISK_NAME("items")).ptr()));
    for (py::handle entry : entries) {
      py::object key = at_index(entry, 0);
      if (contains(selection, key)) measures[key] = reported(self, key, at_index(entry, 1));
    }
  }
  return measures;
}

// (False, failure text) for an operation that catches every failure.
template <typename F>
py::object caught(F&& body) {
  return answer_failure(std::forward<F>(body), [](const py::error_already_set& e) {
    return py::object(py::make_tuple(false, failure_text(e)));
  });
}

py::object batch_measure(py::handle self, py::handle value_list, py::handle white_list, py::handle black_list,
                         py::handle measure_dict) {
  ConversionScope conversions;
  try {
    return caught([&]() -> py::object {
      bool own;
      py::object white = resolve(self, op_white_list, own);
      py::object selection = own ? py::object(white_measures(self, white_list, black_list))
                                 : call(white, white_list, black_list);
      py::dict result;
      // The caller's curve, read once and checked: its dates must rise.
      std::shared_ptr<Curve> previous = Curve::read_checked(value_list);
      py::object known_dates;
      py::object selected;  // the selection as a set of texts
      for (py::handle code : get(self, kIndexCodeList)) {
        py::object code_obj = borrow(code.ptr());
        bool own_check;
        py::object check_op = resolve(self, op_check_index, own_check);
        if (!(own_check ? check_index(self, code_obj) : truthy(call(check_op, code)))) {
          warn(self, percent_s("prepare index not ok,code:%s", code));
          continue;
        }
        bool own_mod;
        py::object mod = resolve(self, op_mod_value_list, own_mod);
        Match matched = Match::kNo;
        bool unchanged = previous && previous->reads_same(value_list);
        py::object aligned =
            own_mod ? mod_value_list(self, value_list, &matched, unchanged ? known_dates : py::handle(),
                                     unchanged ? previous.get() : nullptr)
                    : call(mod, value_list);
        known_dates = py::object();
        py::object memo = measure_dict.is_none() ? py::object(py::dict()) : deepcopy.call(measure_dict);
        LazyScope lazy(memo);
        // The curve read for the previous benchmark serves again when it is unchanged.
        // A replaced alignment's curve is checked as a caller's is.
        CurveRef curve = unchanged && aligned.ptr() == value_list.ptr()
                             ? CurveRef(aligned, Curve::next_benchmark(std::move(previous)))
                             : (previous && previous->reads_same(aligned)
                                    ? CurveRef(aligned, Curve::next_benchmark(std::move(previous)))
                                    : (own_mod ? CurveRef(aligned) : CurveRef::from_caller(aligned)));
        if (matched != Match::kNo) {
          // The curve's dates are the benchmark's: what the load built serves.
          Curve& t = curve.typed();
          py::object date_list = get(self, kDateList);
          py::object ratio_dict = get(self, kMarketRatioDict);
          t.index = load_index_for(date_list, ratio_dict);
          // The benchmark side made now, from the load's own ratios, serves the
          // measures that take the ratio list as well as those that look dates up.
          if (t.index) t.bench_ratios(ratio_dict);
          // The next benchmark's dates are recognised by these objects: the curve's
          // own, or else a copy of this list.
          if (matched != Match::kCurveDates && !t.dates_are(date_list)) {
            known_dates = steal(PySequence_List(date_list.ptr()));
          }
        }
        struct KeepRead {  // remembers the curve as read once this benchmark is done
          CurveRef& curve;
          std::shared_ptr<Curve>& previous;
          ~KeepRead() { previous = curve.typed_or_null(); }
        } keep_read{curve, previous};
        bool own_lookup;
        py::object lookup = resolve(self, op_measure_function, own_lookup);
        py::object table = own_lookup ? get(self, kMeasureFunction) : py::object();
        for (py::handle key : selection) {
          if (contains(memo, key) || lazy_holds(memo, key)) continue;
          py::object method;
          if (own_lookup && PyDict_CheckExact(table.ptr())) {
            PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());
            if (!found && PyErr_Occurred()) throw py::error_already_set();
            method = found ? borrow(found) : py::object(py::none());
          } else if (own_lookup) {
            method = contains(table, key) ? item(table, key) : py::object(py::none());
          } else {
            method = call(lookup, key);
          }
          if (method.is_none()) {
            warn(self, percent_s("unknown function for measure:%s", key));
            continue;
          }
          Res r;
          PyObject* m = method.ptr();
          auto found = PyMethod_Check(m) && PyMethod_GET_SELF(m) == self.ptr()
                           ? g_op_of_fn.find(PyMethod_GET_FUNCTION(m))
                           : g_op_of_fn.end();
          if (found != g_op_of_fn.end()) {
            r = found->second->impl(self, curve, memo);
          } else {
            lazy_flush();
            r = unpack(call(method, aligned, "measure_dict"_kw = memo));
          }
          if (is_false(r.flag)) warn(self, percent_s("calculate measure %s fail-warn", key));
        }
        // A series selected for the report is reported where a memo would hold it.
        if (!selected) selected = selection_set(selection);
        if (LazySeries* kept = lazy_for(memo)) {
          for (const auto& entry : kept->series) {
            if (contains(selected, entry.first)) {
              lazy_flush();
              break;
            }
          }
        }
        py::dict measures = collect(self, memo, selection, selected);
        result[code_obj] = measures;
        result[py::none()] = measures;
      }
      return py::make_tuple(true, result);
    });
  } catch (BadCurve& bad) {
    return py::make_tuple(false, bad.message);
  }
}

py::object simulate_benchmark(py::handle self, py::handle cash, py::handle buy, py::handle sell) {
  return caught([&]() -> py::object {
    py::dict all;
    set(self, kMarketValueListDict, all);
    for (py::handle code : get(self, kIndexCodeList)) {
      if (!truthy(call(op_of_object(self, op_check_index), code))) {
        call_method(get(self, kLogger), ORBISK_NAME("info"), percent_s("prepare index not ok,code:%s", code));
        continue;
      }
      py::list values;
      set(self, kMarketValueList, values);
      py::object dates = get(self, kDateList);
      values.append(py::make_tuple(at_index(dates, 0), cash));
      double start = as_double(cash) * (1.0 - as_double(buy));
      // The ratio list read up to a failure, which is raised once the values of
      // the pairs before it are in the list.
      std::vector<py::object> step_dates;
      Vec ratios;
      auto flush = [&] {
        Vec held = gauge::compound(start, ratios.data(), ratios.size());
        for (std::size_t k = 0; k < held.size(); ++k) values.append(py::make_tuple(step_dates[k], pyfloat(held[k])));
      };
      try {
        for (py::handle pair : get(self, kMarketRatioList)) {
          double ratio = as_double(at_index(pair, 1));
          step_dates.push_back(at_index(pair, 0));
          ratios.push_back(ratio);
        }
      } catch (py::error_already_set&) {
        flush();
        throw;
      }
      flush();
      Py_ssize_t last = PyList_GET_SIZE(values.ptr()) - 1;
      py::object tail = values[last];
      double x = as_double(at_index(tail, 1));
      values[last] = py::make_tuple(at_index(tail, 0), x * (1.0 - as_double(sell)));
      all[borrow(code.ptr())] = values;
    }
    return py::make_tuple(true, all);
  });
}

py::object value_list_from_json(py::handle backtest_json) {
  return caught([&]() -> py::object {
    py::object text = item(backtest_json, py::str("everydayIncomeStr"));
    py::list out;
    for (py::handle piece : call_method(text, ORBISK_NAME("split"), py::str(","))) {
      if (equals(piece, py::str(""))) continue;
      Res parts = unpack(call_method(piece, ORBISK_NAME("split"), py::str(";")));
      out.append(py::make_tuple(parts.flag, float_of(parts.payload)));
    }
    return py::make_tuple(true, out);
  });
}

py::object norm2standar(py::handle date_str) {
  py::object head = at_index(call_method(date_str, ORBISK_NAME("split"), py::str(",")), 0);
  auto part = [&](Py_ssize_t a, Py_ssize_t b) { return steal(PySequence_GetSlice(head.ptr(), a, b)); };
  return part(0, 4) + py::str("-") + part(4, 6) + py::str("-") + part(6, 8) + py::str(" 00:00:00");
}

// ---------------------------------------------------------------------------
// Python surface: functions of the class body, bound as `def`s are.  Each binds
// `self` and its parameters first, with its operation's Signature or its own.

// An operation's answer to a caller: a curve whose dates do not rise gets (False,
// the message that names the first offending date).
template <typename F>
py::object answer(F&& body) {
  ConversionScope conversions;
  try {
    return as_tuple(body());
  } catch (BadCurve& bad) {
    return py::make_tuple(false, bad.message);
  }
}

// self.<measure>(value_list, measure_dict=None) for a measure of the table.
template <Op& op>
py::object measure_entry(py::handle, FastArgs a) {
  py::handle arg[3];
  op.sig.bind(a, arg);
  return answer([&] {
    CurveRef c = CurveRef::from_caller(arg[1]);
    return op.impl(arg[0], c, arg[2]);
  });
}

const Signature kInit("__init__", {"self"});
py::object gauge_init(py::handle, FastArgs a) {
  py::handle self;
  kInit.bind(a, &self);
  construct(self);
  return py::none();
}

py::object gauge_init_all(py::handle, FastArgs a) {
  py::handle self;
  op_init_all.sig.bind(a, &self);
  init_all(self);
  return py::none();
}

py::object gauge_init_one(py::handle, FastArgs a) {
  py::handle self;
  op_init_one.sig.bind(a, &self);
  init_one(self);
  return py::none();
}

py::object gauge_init_code(py::handle, FastArgs a) {
  py::handle arg[2];
  op_init_code.sig.bind(a, arg);
  init_code(arg[0], arg[1]);
  return py::none();
}

py::object gauge_index_price(py::handle, FastArgs a) {
  py::handle arg[4];
  op_index_price.sig.bind(a, arg);
  py::list fields;
  fields.append(py::str("close"));
  py::object frame = call_method(arg[0], ORBISK_NAME("hq_api"), arg[1], "start_date"_kw = arg[2],
                                 "end_date"_kw = arg[3], "fields"_kw = fields, "fq"_kw = get(arg[0], ORBISK_NAME("fq")));
  if (truthy(get(frame, ORBISK_NAME("empty")))) return call(get(pandas(), ORBISK_NAME("Series")));
  return item(frame, py::str("close"));
}

py::object gauge_all_trade_days(py::handle, FastArgs a) {
  py::handle self;
  op_all_trade_days.sig.bind(a, &self);
  return call(g_get_all_trade_days());
}

const Signature kLoad("load", {"self", "start_date_str", "end_date_str", "index_code=None"});
py::object gauge_load(py::handle, FastArgs a) {
  py::handle arg[4];
  kLoad.bind(a, arg);
  return load(arg[0], arg[1], arg[2], arg[3]);
}

const Signature kRawLoad("raw_load", {"self", "index_code=None"});
py::object gauge_raw_load(py::handle, FastArgs a) {
  py::handle arg[2];
  kRawLoad.bind(a, arg);
  return raw_load(arg[0], arg[1]);
}

const Signature kSimulateBenchMark("simulateBenchMark",
                                   {"self", "cache=100000.0", "buy_commission=0.001", "sell_commission=0.001"});
py::object gauge_simulate(py::handle, FastArgs a) {
  py::handle arg[4];
  kSimulateBenchMark.bind(a, arg);
  return simulate_benchmark(arg[0], borrow(arg[1]), borrow(arg[2]), borrow(arg[3]));
}

// The display tables: built anew, kept in their field, the field answered.
py::object keep_in(py::handle self, const Name& field, py::handle table) {
  set(self, field, table);
  return get(self, field);
}

const Signature kGetPercentKeyList("getPercentKeyList", {"self"});
py::object gauge_percent_keys(py::handle, FastArgs a) {
  py::handle self;
  kGetPercentKeyList.bind(a, &self);
  py::list keys;
  for (const char* k : kPercentKeys) keys.append(py::str(k));
  return keep_in(self, ORBISK_NAME("percent_key_list"), keys);
}

const Signature kGetMeasureNameDict("getMeasureNameDict", {"self"});
py::object gauge_name_dict(py::handle, FastArgs a) {
  py::handle self;
  kGetMeasureNameDict.bind(a, &self);
  py::dict names;
  for (const char* k : kNameOrder) names[py::str(k)] = py::str(name_of(k));
  return keep_in(self, ORBISK_NAME("measure_name_dict"), names);
}

const Signature kGetMeasureDescription("getMeasureDescription", {"self"});
py::object gauge_description(py::handle, FastArgs a) {
  py::handle self;
  kGetMeasureDescription.bind(a, &self);
  py::dict descp;
  for (const auto& row : kDescriptions) descp[py::str(row[0])] = py::str(row[1]);
  return keep_in(self, ORBISK_NAME("measure_descp"), descp);
}

py::object gauge_risk_free(py::handle, FastArgs a) {
  py::handle arg[3];
  op_risk_free.sig.bind(a, arg);
  return as_tuple(under_guard([&]() -> Res { return ok(get(arg[0], kRiskFreeRate)); }));
}

py::object gauge_delta_value(py::handle, FastArgs a) {
  py::handle arg[3];
  op_delta_value.sig.bind(a, arg);
  return answer([&] {
    CurveRef c = CurveRef::from_caller(arg[1]);
    return delta_value_impl(arg[0], c, arg[2]);
  });
}

py::object gauge_delta_shouyi(py::handle, FastArgs a) {
  py::handle arg[3];
  op_delta_shouyi.sig.bind(a, arg);
  return answer([&] {
    CurveRef c = CurveRef::from_caller(arg[1]);
    return delta_shouyi_impl(arg[0], c, arg[2], nullptr);
  });
}

// A field of the object, answered as it is.
template <const Op& op, const Name& field>
py::object field_getter(py::handle, FastArgs a) {
  py::handle self;
  op.sig.bind(a, &self);
  return get(self, field);
}

py::object gauge_check_index(py::handle, FastArgs a) {
  py::handle arg[2];
  op_check_index.sig.bind(a, arg);
  return py::bool_(check_index(arg[0], arg[1]));
}

py::object gauge_white_list(py::handle, FastArgs a) {
  py::handle arg[3];
  op_white_list.sig.bind(a, arg);
  return white_measures(arg[0], arg[1], arg[2]);
}

py::object gauge_filter_items(py::handle, FastArgs a) {
  py::handle arg[3];
  op_filter_items.sig.bind(a, arg);
  return filter_items(arg[1], arg[2]);
}

py::object gauge_mod_value_list(py::handle, FastArgs a) {
  py::handle arg[2];
  op_mod_value_list.sig.bind(a, arg);
  return mod_value_list(arg[0], arg[1]);
}

// The empty selections default to (): the class never changes them.
const Signature kBatchMeasure("batchMeasure",
                              {"self", "value_list", "white_list=()", "black_list=()", "measure_dict=None"});
py::object gauge_batch(py::handle, FastArgs a) {
  py::handle arg[5];
  kBatchMeasure.bind(a, arg);
  return batch_measure(arg[0], arg[1], arg[2], arg[3], arg[4]);
}

py::object gauge_measure_function(py::handle, FastArgs a) {
  py::handle arg[2];
  op_measure_function.sig.bind(a, arg);
  py::object table = get(arg[0], kMeasureFunction);
  if (!contains(table, arg[1])) return py::none();
  return item(table, arg[1]);
}

const Signature kClearMeasure("clearMeasure", {"self"});
py::object gauge_clear(py::handle, FastArgs a) {
  py::handle self;
  kClearMeasure.bind(a, &self);
  return py::none();
}

const Signature kGetValueListFromBackTestJson("getValueListFromBackTestJson", {"self", "backtest_json"});
py::object gauge_from_json(py::handle, FastArgs a) {
  py::handle arg[2];
  kGetValueListFromBackTestJson.bind(a, arg);
  return value_list_from_json(arg[1]);
}

py::object gauge_shouyi(py::handle, FastArgs a) {
  py::handle arg[4];
  op_shouyi.sig.bind(a, arg);
  return answer([&] {
    CurveRef c = CurveRef::from_caller(arg[1]);
    return shouyi_impl(arg[0], c, truthy(arg[2]), arg[3], nullptr);
  });
}

py::object gauge_top_percent(py::handle, FastArgs a) {
  py::handle arg[4];
  op_top_percent.sig.bind(a, arg);
  return answer([&] {
    CurveRef c = CurveRef::from_caller(arg[1]);
    return top_percent_impl(arg[0], c, borrow(arg[2]), arg[3]);
  });
}

const Signature kMaxIncomeRatio("maxIncomeRatio", {"self", "backtest_json"});
py::object gauge_max_income(py::handle, FastArgs a) {
  py::handle arg[2];
  kMaxIncomeRatio.bind(a, arg);
  return as_tuple(income_ratio(arg[1], "maxIncome", "averageProfitYield", "profitTimes"));
}

const Signature kMinIncomeRatio("minIncomeRatio", {"self", "backtest_json"});
py::object gauge_min_income(py::handle, FastArgs a) {
  py::handle arg[2];
  kMinIncomeRatio.bind(a, arg);
  return as_tuple(income_ratio(arg[1], "minIncome", "averageLoseYield", "lossesTimes"));
}

const Signature kNorm2standar("norm2standar", {"self", "date_str"});
py::object gauge_norm2standar(py::handle, FastArgs a) {
  py::handle arg[2];
  kNorm2standar.bind(a, arg);
  return norm2standar(arg[1]);
}

py::object gauge_count_days(py::handle, FastArgs a) {
  py::handle arg[3];
  op_count_days.sig.bind(a, arg);
  return as_tuple(count_days_impl(arg[0], arg[1], arg[2]));
}

py::object gauge_beta_meta(py::handle, FastArgs a) {
  py::handle arg[3];
  op_beta_meta.sig.bind(a, arg);
  return as_tuple(beta_meta_impl(arg[1], arg[2], nullptr, nullptr));
}

py::object gauge_alpha(py::handle, FastArgs a) {
  py::handle arg[4];
  op_alpha.sig.bind(a, arg);
  return answer([&] {
    CurveRef c = CurveRef::from_caller(arg[1]);
    if (arg[2].is_none()) return alpha_impl(arg[0], c, nullptr, arg[3]);
    CurveRef market = CurveRef::from_caller(arg[2]);
    return alpha_impl(arg[0], c, &market, arg[3]);
  });
}

// Every operation, in the order of the class body.
void define_class(py::module_& m) {
  ClassBuilder cls(m, "ReturnsGauge", "各类指标计算类");
  cls.function<gauge_init>(kInit)
      .function<gauge_init_all>(op_init_all.sig)
      .function<gauge_init_one>(op_init_one.sig)
      .function<gauge_init_code>(op_init_code.sig)
      .function<gauge_index_price>(op_index_price.sig)
      .function<gauge_all_trade_days>(op_all_trade_days.sig)
      .function<gauge_load>(kLoad)
      .function<gauge_raw_load>(kRawLoad)
      .function<gauge_simulate>(kSimulateBenchMark)
      .function<gauge_percent_keys>(kGetPercentKeyList)
      .function<gauge_name_dict>(kGetMeasureNameDict)
      .function<gauge_description>(kGetMeasureDescription)
      .function<gauge_risk_free>(op_risk_free.sig)
      .function<gauge_delta_value>(op_delta_value.sig)
      .function<gauge_delta_shouyi>(op_delta_shouyi.sig)
      .function<field_getter<op_all_bench_value_list, kMarketValueListDict>>(op_all_bench_value_list.sig)
      .function<field_getter<op_bench_value_list, kMarketValueList>>(op_bench_value_list.sig)
      .function<field_getter<op_bench_price_list, kMarketPriceList>>(op_bench_price_list.sig)
      .function<field_getter<op_bench_ratio_list, kMarketRatioList>>(op_bench_ratio_list.sig)
      .function<gauge_check_index>(op_check_index.sig)
      .function<gauge_white_list>(op_white_list.sig)
      .function<gauge_filter_items>(op_filter_items.sig)
      .function<gauge_mod_value_list>(op_mod_value_list.sig)
      .function<gauge_batch>(kBatchMeasure)
      .function<field_getter<op_all_measures, kMeasureList>>(op_all_measures.sig)
      .function<gauge_measure_function>(op_measure_function.sig)
      .function<measure_entry<op_win_times>>(op_win_times.sig)
      .function<measure_entry<op_loss_times>>(op_loss_times.sig)
      .function<measure_entry<op_trade_times>>(op_trade_times.sig)
      .function<measure_entry<op_max_drawdown>>(op_max_drawdown.sig)
      .function<measure_entry<op_average_loss>>(op_average_loss.sig)
      .function<measure_entry<op_average_win>>(op_average_win.sig)
      .function<measure_entry<op_asset_win_loss>>(op_asset_win_loss.sig)
      .function<measure_entry<op_average_win_loss>>(op_average_win_loss.sig)
      .function<gauge_clear>(kClearMeasure)
      .function<gauge_from_json>(kGetValueListFromBackTestJson)
      .function<gauge_shouyi>(op_shouyi.sig)
      .function<measure_entry<op_calmar>>(op_calmar.sig)
      .function<measure_entry<op_kelly>>(op_kelly.sig)
      .function<gauge_top_percent>(op_top_percent.sig)
      .function<gauge_max_income>(kMaxIncomeRatio)
      .function<gauge_min_income>(kMinIncomeRatio)
      .function<gauge_norm2standar>(kNorm2standar)
      .function<gauge_count_days>(op_count_days.sig)
      .function<measure_entry<op_yield>>(op_yield.sig)
      .function<measure_entry<op_annual_yield>>(op_annual_yield.sig)
      .function<measure_entry<op_bench_yield>>(op_bench_yield.sig)
      .function<measure_entry<op_bench_annual>>(op_bench_annual.sig)
      .function<measure_entry<op_standard>>(op_standard.sig)
      .function<measure_entry<op_win_rate>>(op_win_rate.sig)
      .function<measure_entry<op_bench_win_rate>>(op_bench_win_rate.sig)
      .function<measure_entry<op_information_ratio>>(op_information_ratio.sig)
      .function<measure_entry<op_tracking_error>>(op_tracking_error.sig)
      .function<measure_entry<op_downside_risk>>(op_downside_risk.sig)
      .function<measure_entry<op_sortino>>(op_sortino.sig)
      .function<measure_entry<op_beta>>(op_beta.sig)
      .function<measure_entry<op_dual_beta>>(op_dual_beta.sig)
      .function<measure_entry<op_dual_alpha>>(op_dual_alpha.sig)
      .function<gauge_beta_meta>(op_beta_meta.sig)
      .function<gauge_alpha>(op_alpha.sig)
      .function<measure_entry<op_treynor>>(op_treynor.sig)
      .function<measure_entry<op_volatility>>(op_volatility.sig)
      .function<measure_entry<op_bench_volatility>>(op_bench_volatility.sig)
      .function<measure_entry<op_max_volatility>>(op_max_volatility.sig)
      .function<measure_entry<op_sharpe>>(op_sharpe.sig)
      .function<measure_entry<op_average_yield>>(op_average_yield.sig)
      .function<measure_entry<op_average_extra>>(op_average_extra.sig)
      .function<measure_entry<op_exceed_annual>>(op_exceed_annual.sig)
      .function<measure_entry<op_stock_score>>(op_stock_score.sig)
      .function<measure_entry<op_futures_score>>(op_futures_score.sig);
  py::object type = cls.finish();

  // Each operation's own entry and function, as calls through the object find them.
  py::object ns = get(type, ORBISK_NAME("__dict__"));
  auto own = [&ns](Op& op) {
    PyObject* entry = item(ns, op.name).ptr();
    if (!PyInstanceMethod_Check(entry)) raise_format(PyExc_ImportError, "ReturnsGauge lacks %s", op.name.c_str());
    op.own_entry.keep(borrow(entry));
    op.own_fn.keep(borrow(PyInstanceMethod_GET_FUNCTION(entry)));
  };
  for (Op* op : {&op_shouyi, &op_delta_shouyi, &op_delta_value, &op_count_days, &op_risk_free,
                 &op_bench_ratio_list, &op_check_index, &op_white_list, &op_filter_items, &op_mod_value_list,
                 &op_measure_function, &op_all_measures, &op_init_one, &op_init_all, &op_init_code,
                 &op_index_price, &op_all_trade_days, &op_beta_meta}) {
    own(*op);
  }
  for (const MeasureRow& row : kMeasures) {
    row.op->impl = row.impl;
    if (!row.op->own_entry.is_set()) own(*row.op);
    g_op_of_fn[row.op->own_fn().ptr()] = row.op;
  }
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(ReturnsGauge, m) {
  using namespace orbisk;
  m.doc() = "The measure engine: asset curves against benchmark indexes.";
  define_class(m);
}
