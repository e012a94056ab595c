// The measure engine: an asset curve against benchmark indexes.  `ReturnsGauge`
// loads the benchmarks' closes, aligns a curve with each benchmark's trading days
// and runs the measures with one memo per benchmark.
//
// The class is an ordinary Python class (instances keep their fields in __dict__,
// subclasses override hooks and measures) whose methods are C++.  Measures reach
// one another through the object, so an override counts; when the method found is
// the class's own, the call stays in C++ and works on the typed curve of
// native/gauge_curve (values converted once, the facts they decide made once,
// a load's benchmark facts shared by every curve on its dates); the composite
// scores are the table of native/gauge_scores.  A curve handed in by a caller
// must have rising dates: any other gets (False, a message naming the first
// offending date) from whatever reads it.
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native/gauge_curve.h"
#include "native/gauge_scores.h"
#include "native/returns_math.h"
#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"

namespace orbisk {
namespace {

using gauge::SeriesPtr;
using gauge::Vec;

// ---------------------------------------------------------------------------
// Interned names and texts, made once.

#define INTERNED(text)                                                 \
  ([]() -> PyObject* {                                                 \
    static PyObject* s = PyUnicode_InternFromString(text);             \
    return s;                                                          \
  }())

py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }
py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}
void check(int rc) {
  if (rc < 0) throw py::error_already_set();
}
bool truth(py::handle o) {
  int t = PyObject_IsTrue(o.ptr());
  check(t);
  return t != 0;
}
bool is_false(py::handle o) { return o.ptr() == Py_False; }

py::object getf(py::handle self, PyObject* name) { return steal(PyObject_GetAttr(self.ptr(), name)); }
void setf(py::handle self, PyObject* name, py::handle value) {
  check(PyObject_SetAttr(self.ptr(), name, value.ptr()));
}

py::object pyfloat(double v) { return steal(PyFloat_FromDouble(v)); }
Imported g_float64("numpy", "float64");
py::object np_float(double v) {
  py::object f = pyfloat(v);
  return steal(PyObject_CallOneArg(g_float64.get().ptr(), f.ptr()));
}
// NumPy's float64: a float whose value and text are the float's own.
bool is_np_float64(py::handle o) { return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(g_float64.get().ptr()); }
double as_double(py::handle o) {
  if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
  double v = PyFloat_AsDouble(o.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}
// float(o): also numeric text.
double float_of(py::handle o) {
  if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
  return as_double(steal(PyNumber_Float(o.ptr())));
}
py::object item(py::handle seq, Py_ssize_t i) { return steal(PySequence_GetItem(seq.ptr(), i)); }
Py_ssize_t length(py::handle o) {
  Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}
// "%s" % value, the interpreter's own formatting.
py::object percent_s(const char* fmt, py::handle value) {
  return steal(PyUnicode_Format(py::str(fmt).ptr(), value.ptr()));
}

[[noreturn]] void throw_py(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  throw py::error_already_set();
}

// A C++ failure of the formulas as the interpreter's exception of the same kind.
[[noreturn]] void rethrow_as_python(const std::exception& e) {
  if (dynamic_cast<const DivisionByZero*>(&e)) throw_py(PyExc_ZeroDivisionError, e.what());
  if (dynamic_cast<const std::out_of_range*>(&e)) throw_py(PyExc_IndexError, e.what());
  if (dynamic_cast<const std::overflow_error*>(&e)) throw_py(PyExc_OverflowError, e.what());
  if (dynamic_cast<const std::logic_error*>(&e) || dynamic_cast<const std::domain_error*>(&e))
    throw_py(PyExc_ValueError, e.what());
  throw_py(PyExc_RuntimeError, e.what());
}

// The failure text: what traceback.format_exc() gives for the caught error.
py::object failure_text(py::error_already_set& e) {
  static Imported format_exception("traceback", "format_exception");
  py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
  py::object lines = format_exception.call(e.type(), e.value(), tb);
  return steal(PyUnicode_Join(py::str("").ptr(), lines.ptr()));
}

void warn(py::handle self, py::handle text) { getf(self, INTERNED("logger")).attr("warn")(text); }
void warn(py::handle self, const char* text) { warn(self, py::str(text)); }

// A name of this module's namespace, read at each use.
py::object global(const char* name);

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
py::tuple as_tuple(const Res& r) { return py::make_tuple(r.flag, r.payload); }
// A method's reply unpacked as a pair.
Res unpack(py::handle reply) {
  if (PyTuple_CheckExact(reply.ptr()) && PyTuple_GET_SIZE(reply.ptr()) == 2) {
    return {borrow(PyTuple_GET_ITEM(reply.ptr(), 0)), borrow(PyTuple_GET_ITEM(reply.ptr(), 1))};
  }
  py::object it = steal(PyObject_GetIter(reply.ptr()));
  std::vector<py::object> got;
  while (PyObject* x = PyIter_Next(it.ptr())) {
    got.push_back(steal(x));
    if (got.size() > 2) throw_py(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  if (got.size() < 2) {
    std::string text = "not enough values to unpack (expected 2, got " + std::to_string(got.size()) + ")";
    throw_py(PyExc_ValueError, text.c_str());
  }
  return {got[0], got[1]};
}

// Runs `body` under the measure guard: an Exception becomes (False, failure text),
// or (False, None) with `none_on_error`.
template <typename F>
Res guarded(F&& body, bool none_on_error = false) {
  try {
    try {
      return body();
    } catch (py::error_already_set&) {
      throw;
    } catch (const std::exception& e) {
      rethrow_as_python(e);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (none_on_error) return fail_none();
    return fail(failure_text(e));
  }
}

// ---------------------------------------------------------------------------
// Memo.

bool memo_has(py::handle memo, PyObject* key) {
  if (memo.is_none()) return false;
  int r = PyDict_CheckExact(memo.ptr()) ? PyDict_Contains(memo.ptr(), key)
                                        : PySequence_Contains(memo.ptr(), key);
  check(r);
  return r != 0;
}
py::object memo_get(py::handle memo, PyObject* key) { return steal(PyObject_GetItem(memo.ptr(), key)); }
void memo_put(py::handle memo, PyObject* key, py::handle value) {
  if (!memo.is_none()) check(PyObject_SetItem(memo.ptr(), key, value.ptr()));
}

// ---------------------------------------------------------------------------
// Curves.

// Unpacks `item` into a (date, value) tuple, with the interpreter's messages.
py::object as_pair(PyObject* item) {
  if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) return borrow(item);
  PyObject* it = PyObject_GetIter(item);
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
    }
    throw py::error_already_set();
  }
  py::object iter = steal(it);
  std::vector<py::object> got;
  while (PyObject* x = PyIter_Next(it)) {
    got.push_back(steal(x));
    if (got.size() > 2) throw_py(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  if (got.size() < 2) {
    std::string text = "not enough values to unpack (expected 2, got " + std::to_string(got.size()) + ")";
    throw_py(PyExc_ValueError, text.c_str());
  }
  return py::make_tuple(got[0], got[1]);
}

// The bytes of an ASCII text object, or false for any other object.
inline bool ascii_of(PyObject* o, const char*& data, Py_ssize_t& n) {
  if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_COMPACT_ASCII(o)) return false;
  data = static_cast<const char*>(PyUnicode_DATA(o));
  n = PyUnicode_GET_LENGTH(o);
  return true;
}

// Equal texts (false for anything that is not an exact text).
bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return PyUnicode_CheckExact(a);
  const char *pa, *pb;
  Py_ssize_t na, nb;
  if (ascii_of(a, pa, na) && ascii_of(b, pb, nb)) return na == nb && std::memcmp(pa, pb, na) == 0;
  if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
  int r = PyUnicode_Compare(a, b);
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r == 0;
}
// a < b by the interpreter's order.
bool less(PyObject* a, PyObject* b) {
  const char *pa, *pb;
  Py_ssize_t na, nb;
  if (ascii_of(a, pa, na) && ascii_of(b, pb, nb)) {
    int c = std::memcmp(pa, pb, static_cast<std::size_t>(na < nb ? na : nb));
    return c < 0 || (c == 0 && na < nb);
  }
  int r = PyObject_RichCompareBool(a, b, Py_LT);
  check(r);
  return r != 0;
}

// Equal series, bit for bit (so that any arithmetic on them gives the same).
bool same_values(const Vec& a, const Vec& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// ---------------------------------------------------------------------------
// What a load built for one benchmark, by position in its date list, so that a
// batch over a curve on exactly those dates need not look each date up again.  It
// holds while both dictionaries are unchanged since (their version tags) and the
// date list holds the same text objects; elsewhere the dictionaries are asked.

#if PY_VERSION_HEX < 0x030C0000
constexpr bool kDictVersions = true;
std::uint64_t dict_version(PyObject* d) { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; }
#else
constexpr bool kDictVersions = false;
std::uint64_t dict_version(PyObject*) { return 0; }
#endif


struct LoadIndex {
  std::vector<py::object> dates;  // texts only: they cannot hold anything alive
  std::vector<PyObject*> date_ptrs;  // the same, to compare a list's items with
  bool dates_ascending = false;   // each date text after the one before it
  PyObject* ratio_dict = nullptr;
  std::uint64_t ratio_version = 0;
  PyObject* price_dict = nullptr;
  std::uint64_t price_version = 0;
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
    if (ratio_pairs.empty() || !PyList_CheckExact(list.ptr())) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (static_cast<std::size_t>(n) != ratio_pairs.size()) return nullptr;
    PyObject** items = reinterpret_cast<PyListObject*>(list.ptr())->ob_item;
    if (std::memcmp(items, ratio_pair_ptrs.data(), static_cast<std::size_t>(n) * sizeof(PyObject*)) != 0) return nullptr;
    return pair_ratio;
  }

  bool ratios_hold(py::handle dict) const {
    return dict.ptr() == ratio_dict && dict_version(ratio_dict) == ratio_version;
  }
  bool prices_hold(py::handle dict) const {
    return dict.ptr() == price_dict && dict_version(price_dict) == price_version;
  }
};

// The last few indexes made, newest last.  A version tag is never given twice, so
// an entry of a dictionary since freed can never match another.
// Never destroyed: its texts must not be released after the interpreter is gone.
std::vector<std::shared_ptr<LoadIndex>>& g_load_indexes = *new std::vector<std::shared_ptr<LoadIndex>>();
constexpr std::size_t kLoadIndexes = 32;

void remember_load(py::handle dates, py::handle ratios, py::handle prices, py::handle ratio_list) {
  if (!kDictVersions || !PyList_CheckExact(dates.ptr()) || !PyDict_CheckExact(ratios.ptr()) ||
      !PyDict_CheckExact(prices.ptr())) {
    return;
  }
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
  if (index->pair_ratio && same_values(*index->pair_ratio, *index->bench->ratios())) {
    index->pair_ratio = index->bench->ratios();
  }
  index->dates_ascending = true;
  for (std::size_t k = 1; k < index->date_ptrs.size() && index->dates_ascending; ++k) {
    index->dates_ascending = less(index->date_ptrs[k - 1], index->date_ptrs[k]);
  }
  index->ratio_dict = ratios.ptr();
  index->ratio_version = dict_version(ratios.ptr());
  index->price_dict = prices.ptr();
  index->price_version = dict_version(prices.ptr());
  if (g_load_indexes.size() >= kLoadIndexes) g_load_indexes.erase(g_load_indexes.begin());
  g_load_indexes.push_back(std::move(index));
}

// The newest index made over exactly the items of `dates`.
const LoadIndex* load_index_of_dates(py::handle dates) {
  if (!PyList_CheckExact(dates.ptr())) return nullptr;
  std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(dates.ptr()));
  PyObject** items = reinterpret_cast<PyListObject*>(dates.ptr())->ob_item;
  for (auto it = g_load_indexes.rbegin(); it != g_load_indexes.rend(); ++it) {
    const LoadIndex& index = **it;
    if (index.date_ptrs.size() == n && (n == 0 || std::memcmp(items, index.date_ptrs.data(), n * sizeof(PyObject*)) == 0)) {
      return &index;
    }
  }
  return nullptr;
}

// The index of `ratios` when `dates` is still the list it was made over.
std::shared_ptr<LoadIndex> load_index_for(py::handle dates, py::handle ratios) {
  if (!kDictVersions || !PyList_CheckExact(dates.ptr())) return nullptr;
  for (auto it = g_load_indexes.rbegin(); it != g_load_indexes.rend(); ++it) {
    const auto& index = *it;
    if (!index->ratios_hold(ratios)) continue;
    std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(dates.ptr()));
    if (n != index->date_ptrs.size()) return nullptr;
    PyObject** items = reinterpret_cast<PyListObject*>(dates.ptr())->ob_item;
    if (n > 0 && std::memcmp(items, index->date_ptrs.data(), n * sizeof(PyObject*)) != 0) return nullptr;
    return index;
  }
  return nullptr;
}

// A curve whose dates do not rise one after the other: every operation that
// reads it answers (False, this message), which names the first offending date.
struct BadCurve {
  py::object message;
};

// A date of the form "yyyyMMdd" as eight bytes read as one big-endian number:
// such dates order as their numbers do.  False for any other object.
inline bool date_key(PyObject* o, std::uint64_t& key) {
  if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_COMPACT_ASCII(o) || PyUnicode_GET_LENGTH(o) != 8) return false;
  std::memcpy(&key, PyUnicode_DATA(o), 8);
  key = __builtin_bswap64(key);
  return true;
}

// How date a compares with date b: below 0, 0 or above 0 (the interpreter's
// order; texts of plain ASCII byte by byte).
int compare_dates(PyObject* a, PyObject* b) {
  const char *pa, *pb;
  Py_ssize_t na, nb;
  if (ascii_of(a, pa, na) && ascii_of(b, pb, nb)) {
    int c = std::memcmp(pa, pb, static_cast<std::size_t>(na < nb ? na : nb));
    return c != 0 ? c : (na < nb ? -1 : (na > nb ? 1 : 0));
  }
  if (less(a, b)) return -1;
  int eq = PyObject_RichCompareBool(a, b, Py_EQ);
  check(eq);
  return eq ? 0 : 1;
}

// A curve read once: dates and value objects (borrowed from what `keep` and `refs`
// hold alive, so nothing a method does meanwhile can free them) around its typed
// core (values, the facts they decide and the current benchmark's side).
struct Curve {
  py::object keep;                // a tuple of the caller's pairs, or the parent curve's
  std::vector<py::object> refs;   // pairs unpacked from non-tuples, values looked up
  std::vector<PyObject*> dates;
  std::vector<PyObject*> objs;    // null where the value is known as a double only
  // The original pair of entry i, when the curve came from one (else null).
  std::vector<PyObject*> pair_objs;
  // A sub-curve: entry k is entry parent_index[k] of the parent.
  std::shared_ptr<Curve> parent;
  std::vector<std::size_t> parent_index;
  gauge::Curve core;
  py::object ratio_dict;          // where the core's benchmark ratios were looked up
  int plain = -1;                 // every entry a pair read as such, of a plain number (unknown: -1)
  // Set when the curve's dates are, one by one, the dates of a load's index.
  std::shared_ptr<LoadIndex> index;

  std::size_t size() const { return dates.size(); }

  const Vec& vals() {
    if (!core.has_values()) {
      Vec v(objs.size());
      for (std::size_t i = 0; i < objs.size(); ++i) v[i] = as_double(objs[i]);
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

  // The message for the first date that does not come after the one before it,
  // or a null object.
  py::object date_fault() const {
    std::size_t n = size(), from = 1;
    // Dates of the form "yyyyMMdd" are compared by their keys, each read once,
    // while they last.
    gauge::DateFault f;
    std::uint64_t prev, cur;
    if (n > 1 && date_key(dates[0], prev)) {
      for (; from < n && date_key(dates[from], cur); ++from) {
        if (cur <= prev) {
          f.at = from;
          f.repeated = cur == prev;
          break;
        }
        prev = cur;
      }
    }
    if (!f) {
      f = gauge::first_date_fault(
          n, [this](std::size_t i) { return compare_dates(dates[i - 1], dates[i]); }, from);
    }
    if (!f) return py::object();
    py::tuple args = py::make_tuple(borrow(dates[f.at]));
    py::str fmt(f.repeated ? "curve date %s repeated" : "curve date %s out of order");
    return steal(PyUnicode_Format(fmt.ptr(), args.ptr()));
  }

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
    ratio_dict = py::reinterpret_borrow<py::object>(dict);
    return *core.benchmark();
  }

  static double lookup(py::handle dict, PyObject* date) {
    if (PyDict_CheckExact(dict.ptr())) {
      PyObject* v = PyDict_GetItemWithError(dict.ptr(), date);
      if (!v) {
        if (!PyErr_Occurred()) {
          py::object key = py::make_tuple(borrow(date));
          PyErr_SetObject(PyExc_KeyError, key.ptr());
        }
        throw py::error_already_set();
      }
      return as_double(v);
    }
    return as_double(steal(PyObject_GetItem(dict.ptr(), date)));
  }

  void add(PyObject* date, PyObject* value, PyObject* pair = nullptr) {
    dates.push_back(date);
    objs.push_back(value);
    pair_objs.push_back(pair);
  }

  // True when `list` still holds the very pairs this curve was read from, each
  // of a plain number: what was derived from them holds for it too.
  bool reads_same(py::handle list) {
    if (!keep || parent || !PyList_CheckExact(list.ptr()) || !PyTuple_CheckExact(keep.ptr())) return false;
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (n != PyTuple_GET_SIZE(keep.ptr()) || static_cast<std::size_t>(n) != size()) return false;
    if (plain < 0) {
      // The pairs are the tuple's own and their members cannot change: asked once.
      plain = 1;
      for (std::size_t i = 0; i < size(); ++i) {
        PyObject* v = objs[i];
        if (!pair_objs[i] || (!PyFloat_CheckExact(v) && !PyLong_CheckExact(v))) {
          plain = 0;
          break;
        }
      }
    }
    if (!plain) return false;
    PyObject** items = reinterpret_cast<PyListObject*>(list.ptr())->ob_item;
    PyObject** kept = reinterpret_cast<PyTupleObject*>(keep.ptr())->ob_item;
    return std::memcmp(items, kept, static_cast<std::size_t>(n) * sizeof(PyObject*)) == 0;
  }

  // True when `list` holds, one by one, this curve's own date objects.
  bool dates_are(py::handle list) const {
    if (!PyList_CheckExact(list.ptr()) || static_cast<std::size_t>(PyList_GET_SIZE(list.ptr())) != size()) return false;
    PyObject** items = reinterpret_cast<PyListObject*>(list.ptr())->ob_item;
    return size() == 0 || std::memcmp(items, dates.data(), size() * sizeof(PyObject*)) == 0;
  }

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

  // Reads a sequence of (date, value) pairs.
  static std::shared_ptr<Curve> read(py::handle seq_obj) {
    auto c = std::make_shared<Curve>();
    c->keep = steal(PySequence_Tuple(seq_obj.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(c->keep.ptr());
    c->dates.resize(n);
    c->objs.resize(n);
    c->pair_objs.resize(n);
    PyObject** items = reinterpret_cast<PyTupleObject*>(c->keep.ptr())->ob_item;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = items[i];
      if (i + 8 < n) __builtin_prefetch(items[i + 8]);
      if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
        c->refs.push_back(as_pair(pair));
        pair = c->refs.back().ptr();
      }
      c->dates[i] = PyTuple_GET_ITEM(pair, 0);
      c->objs[i] = PyTuple_GET_ITEM(pair, 1);
      c->pair_objs[i] = pair;
    }
    return c;
  }

  // Reads a caller's curve: BadCurve when its dates do not rise.
  static std::shared_ptr<Curve> read_checked(py::handle seq_obj) {
    std::shared_ptr<Curve> c = read(seq_obj);
    if (py::object fault = c->date_fault()) throw BadCurve{std::move(fault)};
    return c;
  }
};

// A curve as the measures see it: the caller's object, read into a typed Curve on
// first need (its dates checked then, when it comes from a caller); or a typed
// curve made here, turned into a list of pairs only when a replaced method asks
// for it.
class CurveRef {
 public:
  explicit CurveRef(py::handle obj) : obj_(py::reinterpret_borrow<py::object>(obj)) {}
  explicit CurveRef(std::shared_ptr<Curve> typed) : typed_(std::move(typed)) {}
  CurveRef(py::handle obj, std::shared_ptr<Curve> typed)
      : obj_(py::reinterpret_borrow<py::object>(obj)), typed_(std::move(typed)) {}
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
      if (j < 0 || j >= n) throw_py(PyExc_IndexError, "list index out of range");
      if (member == 1 && !typed_->objs[j]) return pyfloat(typed_->core.values()[j]);
      return borrow(member == 0 ? typed_->dates[j] : typed_->objs[j]);
    }
    return item(item(obj_, i), member);
  }

 private:
  py::object obj_;
  std::shared_ptr<Curve> typed_;
  bool checked_ = false;
};

py::list to_list(const Vec& v) {
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!out) throw py::error_already_set();
  py::list list = py::reinterpret_steal<py::list>(out);
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (!f) throw py::error_already_set();
    PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

Vec to_vec(py::handle seq_obj) {
  py::object seq = steal(PySequence_Fast(seq_obj.ptr(), "a series must be a sequence"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  Vec v(n);
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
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
      v[i] = as_double(item(p, 1));
    }
  }
  return v;
}

// ---------------------------------------------------------------------------
// Series a batch keeps typed rather than in its memo while only the class's own
// methods see that memo.  They are written into the memo, as lists and in the
// order they were made, before anything else can look at it.

struct LazySeries {
  PyObject* memo = nullptr;
  bool active = false;
  std::vector<std::pair<PyObject*, SeriesPtr>> series;
  LazySeries* outer = nullptr;
};
thread_local LazySeries* t_lazy = nullptr;

LazySeries* lazy_for(py::handle memo) {
  LazySeries* l = t_lazy;
  return l && l->active && l->memo == memo.ptr() ? l : nullptr;
}

SeriesPtr lazy_find(py::handle memo, PyObject* key) {
  if (LazySeries* l = lazy_for(memo)) {
    for (const auto& entry : l->series) {
      if (entry.first == key) return entry.second;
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
bool lazy_keep(py::handle memo, PyObject* key, const SeriesPtr& v) {
  LazySeries* l = lazy_for(memo);
  if (!l) return false;
  l->series.emplace_back(key, v);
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
// Operations reached through the object.

enum Op : int {
  kShouyiList,
  kDeltaShouyiList,
  kDeltaValueList,
  kCountCalendarDays,
  kRiskFreeRate,
  kBenchRatioList,
  kCheckIndex,
  kWhiteList,
  kFilterItems,
  kModValueList,
  kMeasureFunction,
  kAllMeasures,
  kInitOne,
  kInitAll,
  kInitCode,
  kIndexPrice,
  kAllTradeDays,
  kBetaMeta,
  // measures taking (value_list, measure_dict)
  kStandard,
  kWinRate,
  kBenchmarkWinRate,
  kAnnualYield,
  kMaxDrawdown,
  kAlpha,
  kAssetWinLoss,
  kBeta,
  kSharpe,
  kInformationRatio,
  kVolatility,
  kBenchmarkVolatility,
  kMaxVolatility,
  kTradeTimes,
  kWinTimes,
  kLossTimes,
  kAverageLoss,
  kAverageWin,
  kAverageWinLoss,
  kTopPercent,
  kDualBeta,
  kDualAlpha,
  kTreynor,
  kKelly,
  kCalmar,
  kBenchAnnual,
  kBenchYield,
  kYield,
  kTrackingError,
  kDownsideRisk,
  kSortino,
  kAverageYield,
  kAverageExtra,
  kExceedAnnual,
  kStockScore,
  kFuturesScore,
  kOpCount
};

const char* const kOpNames[kOpCount] = {
    "getShouyiList", "getDeltaShouyiList", "getDeltaValueList", "countCalendarDays",
    "getRiskFreeRate", "getBenchMarkRatioList", "checkAndPreIndexOk", "getWhiteMeasureList",
    "filterItemList", "modValueList", "getMeasureFunction", "getAllMeaureList",
    "init_oneIndexData", "init_allIndexData", "init_codeIndexData", "get_index_price",
    "get_all_trade_days", "_ReturnsGauge__calculateBetaMeta",
    "calculateStandard", "calculateWinRate", "calculateBenchmarkWinRate",
    "calculateAnnualizedReturns", "calculateMaxDrawdown", "calculateAlpha",
    "calculateAssetWinLossRatio", "calculateBeta", "calculateSharpeRatio",
    "calculateInformationRatio", "calculateVolatility", "calculateBenchmarkVolatility",
    "calculateMaxVolatility", "calculateTradeTimes", "calculateWinTimes", "calculateLossTimes",
    "calculateAverageLossYield", "calculateAverageWinYield", "calculateAverageWinLossRatio",
    "calculateTopPercentIncomeRatio", "calculateDualBeta", "calculateDualAlpha",
    "calculateTreynorRatio", "calculateKellyScore", "calculateCalmarRatio",
    "calculateBenchAnnuaReturns", "calculateBenchYield", "calculateYield",
    "calculateTrackingError", "calculateDownsideRisk", "calculateSortino",
    "calculateAverageYield", "calculateAverage_Extra_Yield", "calcExceedAnnualYield",
    "calculateStockScore", "calculateFuturesScore"};

PyObject* g_op_name[kOpCount];
PyObject* g_own_fn[kOpCount];  // the class's own function of each operation
PyObject* g_own_entry[kOpCount];  // its entry in the class namespace
std::unordered_map<PyObject*, int> g_op_of_fn;

bool takes_memo(Op op) {
  return op == kShouyiList || op == kDeltaShouyiList || op == kDeltaValueList || op >= kStandard;
}

// The bound operation of `self`; `own` tells whether it is the class's own.
py::object resolve(py::handle self, Op op, bool& own) {
  // The class's own method, neither replaced in a subclass nor shadowed on the
  // object (nor looked up by a __getattribute__ of its own), is known without
  // making the bound method.
  PyTypeObject* type = Py_TYPE(self.ptr());
  PyObject* found = type->tp_getattro == PyObject_GenericGetAttr ? _PyType_Lookup(type, g_op_name[op]) : nullptr;
  if (found && found == g_own_entry[op]) {
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    PyObject* shadow = dict && *dict ? PyDict_GetItemWithError(*dict, g_op_name[op]) : nullptr;
    if (!shadow && !PyErr_Occurred()) {
      own = true;
      return py::object();
    }
    PyErr_Clear();
  }
  py::object bound = getf(self, g_op_name[op]);
  PyObject* b = bound.ptr();
  own = PyMethod_Check(b) && PyMethod_GET_SELF(b) == self.ptr() && PyMethod_GET_FUNCTION(b) == g_own_fn[op];
  // Another method may be handed the memo: it must find every series there.
  if (!own && takes_memo(op)) lazy_flush();
  return bound;
}

// Typed bodies of the (value_list, measure_dict) measures.
using MeasureImpl = Res (*)(py::handle self, CurveRef& c, py::handle memo);
MeasureImpl g_impl[kOpCount];

py::object memo_kw(py::handle memo) { return py::reinterpret_borrow<py::object>(memo); }

// self.<measure>(value_list[, measure_dict=memo]).  With `pass_memo` false the curve
// goes alone.  `private_memo`: a None memo becomes an empty one of this call for a
// replaced method (the class's own needs none, it stores nothing without one).
Res call_measure(py::handle self, Op op, CurveRef& c, py::handle memo, bool pass_memo = true,
                 bool private_memo = false) {
  bool own;
  py::object bound = resolve(self, op, own);
  if (own) return g_impl[op](self, c, pass_memo ? memo : py::handle(Py_None));
  if (!pass_memo) return unpack(bound(c.py()));
  py::object m = memo.is_none() && private_memo ? py::object(py::dict()) : memo_kw(memo);
  return unpack(bound(c.py(), py::arg("measure_dict") = m));
}

// The typed result of a measure that yields a series or a number.
SeriesPtr series_of(const Res& r) { return std::make_shared<const Vec>(to_vec(r.payload)); }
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
  return guarded([&]() -> Res {
    PyObject* key = ratio ? INTERNED("RatioList") : INTERNED("DetaList");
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
  py::object bound = resolve(self, kShouyiList, own);
  if (own) return shouyi_impl(self, c, ratio, memo, &out);
  Res r = ratio ? unpack(bound(c.py(), py::arg("measure_dict") = memo_kw(memo)))
                : unpack(bound(c.py(), py::arg("ratio") = false, py::arg("measure_dict") = memo_kw(memo)));
  if (!is_false(r.flag)) out = series_of(r);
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
  py::object bound = resolve(self, kBenchRatioList, own);
  py::object pairs = own ? getf(self, INTERNED("market_ratio_list")) : py::object(bound());
  return ratio_list_values(pairs, c);
}

Res delta_shouyi_impl(py::handle self, CurveRef& c, py::handle memo, SeriesPtr* typed_out) {
  return guarded([&]() -> Res {
    PyObject* key = INTERNED("DeltaShouyiList");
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
    if (t && t->own_ratios(ratios) && *known && (*known == bench || same_values(*bench, **known))) {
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
  py::object bound = resolve(self, kDeltaShouyiList, own);
  if (own) return delta_shouyi_impl(self, c, memo, &out);
  Res r = unpack(bound(c.py(), py::arg("measure_dict") = memo_kw(memo)));
  if (!is_false(r.flag)) out = series_of(r);
  return r;
}

Res delta_value_impl(py::handle self, CurveRef& c, py::handle memo) {
  return guarded([&]() -> Res {
    PyObject* key = INTERNED("DeltaValueList");
    if (memo_has(memo, key)) return ok(memo_get(memo, key));
    SeriesPtr delta_s;
    Res r = call_delta(self, c, memo, delta_s);
    if (is_false(r.flag)) return fail("get getDeltaShouyiList error");
    const Vec& delta = *delta_s;
    Curve& t = c.typed();
    if (t.size() == 0) throw_py(PyExc_IndexError, "list index out of range");
    py::list out;
    out.append(t.pair_objs[0] ? borrow(t.pair_objs[0])
                               : py::object(py::make_tuple(borrow(t.dates[0]), borrow(t.objs[0]))));
    double v = as_double(t.objs[0]);
    for (std::size_t k = 1; k < t.size(); ++k) {
      if (k - 1 >= delta.size()) throw_py(PyExc_IndexError, "list index out of range");
      v = v * (1.0 + delta[k - 1]);
      out.append(py::make_tuple(borrow(t.dates[k]), v));
    }
    memo_put(memo, key, out);
    return ok(out);
  });
}

// ---------------------------------------------------------------------------
// Trading-day count and risk-free rate.

// Positions of `start` and `end` in a calendar of texts already in order that holds
// both: what appending the missing ones, sorting and looking them up would give,
// with the calendar left as it is (neither is appended, the sort changes nothing).
// False for any other calendar.
bool count_in_sorted_calendar(py::handle days, py::handle start, py::handle end, Py_ssize_t& from, Py_ssize_t& to) {
  const char *ps, *pe;
  Py_ssize_t ns, ne;
  if (!PyList_CheckExact(days.ptr()) || !ascii_of(start.ptr(), ps, ns) || !ascii_of(end.ptr(), pe, ne)) return false;
  Py_ssize_t n = PyList_GET_SIZE(days.ptr());
  from = to = -1;
  // A calendar of "yyyyMMdd" texts: by their keys.
  std::uint64_t ks, ke, prev_key = 0, key;
  if (date_key(start.ptr(), ks) && date_key(end.ptr(), ke)) {
    Py_ssize_t i = 0;
    for (; i < n && date_key(PyList_GET_ITEM(days.ptr(), i), key); ++i) {
      if (key < prev_key) return false;  // out of order: the sort would move it
      if (from < 0 && key == ks) from = i;
      if (to < 0 && key == ke) to = i;
      prev_key = key;
    }
    if (i == n) return from >= 0 && to >= 0;
    from = to = -1;  // another kind of day: the texts compared as such
  }
  const char* prev = nullptr;
  Py_ssize_t prev_n = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char* pd;
    Py_ssize_t nd;
    if (!ascii_of(PyList_GET_ITEM(days.ptr(), i), pd, nd)) return false;
    if (prev) {
      int c = std::memcmp(prev, pd, static_cast<std::size_t>(prev_n < nd ? prev_n : nd));
      if (c > 0 || (c == 0 && prev_n > nd)) return false;  // out of order: the sort would move it
    }
    if (from < 0 && nd == ns && std::memcmp(pd, ps, ns) == 0) from = i;
    if (to < 0 && nd == ne && std::memcmp(pd, pe, ne) == 0) to = i;
    prev = pd;
    prev_n = nd;
  }
  return from >= 0 && to >= 0;
}

Res count_days_impl(py::handle self, py::handle start, py::handle end) {
  return guarded([&]() -> Res {
    py::object kept = getf(self, INTERNED("calendarDays"));
    if (!kept.is_none()) return ok(kept);
    bool own;
    py::object hook = resolve(self, kAllTradeDays, own);
    py::object days = own ? global("getAllTradeDays")() : hook();
    Py_ssize_t from_at, to_at;
    if (count_in_sorted_calendar(days, start, end, from_at, to_at)) {
      Py_ssize_t n = to_at - from_at;
      if (n <= 0) return fail("no trading days");
      py::object count = py::int_(n);
      setf(self, INTERNED("calendarDays"), count);
      return ok(count);
    }
    if (!days.contains(start)) days.attr("append")(start);
    if (!days.contains(end)) days.attr("append")(end);
    days.attr("sort")();
    Py_ssize_t from = days.attr("index")(start).cast<Py_ssize_t>();
    Py_ssize_t to = days.attr("index")(end).cast<Py_ssize_t>();
    Py_ssize_t n = to - from;
    if (n <= 0) return fail("no trading days");
    py::object count = py::int_(n);
    setf(self, INTERNED("calendarDays"), count);
    return ok(count);
  });
}

Res call_count_days(py::handle self, py::handle start, py::handle end) {
  bool own;
  py::object bound = resolve(self, kCountCalendarDays, own);
  if (own) return count_days_impl(self, start, end);
  return unpack(bound(start, end));
}

Res call_risk_free(py::handle self, py::handle start, py::handle end) {
  bool own;
  py::object bound = resolve(self, kRiskFreeRate, own);
  if (own) {
    return guarded([&]() -> Res { return ok(getf(self, INTERNED("risk_free_rate"))); });
  }
  return unpack(bound(start, end));
}

// (1 + ret) ** (250.0 / days) - 1 with the interpreter's results where they are not
// plain doubles (a base at or below zero, an overflow).
py::object annualised(double ret, py::handle days_obj) {
  double days = as_double(days_obj);
  if (days == 0.0) throw_py(PyExc_ZeroDivisionError, "float division by zero");
  double exponent = gauge::kYearDays / days;
  double base = 1.0 + ret;
  if (base > 0.0) {
    double r = std::pow(base, exponent);
    if (std::isfinite(r)) return pyfloat(r - 1.0);
  }
  py::object p = steal(PyNumber_Power(pyfloat(base).ptr(), pyfloat(exponent).ptr(), Py_None));
  return steal(PyNumber_Subtract(p.ptr(), py::int_(1).ptr()));
}

// ---------------------------------------------------------------------------
// The measure frame: memo hit, guard, store on success.

template <typename F>
Res measure(py::handle memo, PyObject* key, F&& body, bool none_on_error = false) {
  return guarded(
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
  double first = float_of(first_obj), last = float_of(last_obj);
  double y = gauge::total_return(first, last);
  if (n < 2) return ok(pyfloat(0.0));
  return ok(pyfloat(y));
}

Res m_yield(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("yield"), [&]() {
    return total_return_of(c.at(0, 1), c.at(-1, 1), c.size());
  });
}

Res m_bench_yield(py::handle self, CurveRef&, py::handle memo) {
  return measure(memo, INTERNED("benchmark_yield"), [&]() {
    py::object prices = getf(self, INTERNED("market_price_list"));
    CurveRef p(prices);
    return total_return_of(p.at(0, 1), p.at(-1, 1), p.size());
  });
}

Res m_max_drawdown(py::handle, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("max_drawdown"), [&]() {
    return ok(pyfloat(c.typed().valued().max_drawdown()));
  });
}

Res m_max_volatility(py::handle, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("max_volatility"), [&]() {
    return ok(pyfloat(c.typed().valued().range_ratio()));
  });
}

Res m_bench_volatility(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("benchmark_volatility"), [&]() {
    SeriesPtr r = ratio_list_values(getf(self, INTERNED("market_ratio_list")), &c);
    // The load's ratios: their volatility is the benchmark's own, made once.
    Curve* t = c.typed_or_null().get();
    if (t && t->index && r == t->index->bench->ratios()) return ok(pyfloat(t->index->bench->volatility()));
    return ok(pyfloat(gauge::annual_volatility(*r)));
  });
}

Res m_average_yield(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("average_yield"), [&]() {
    SeriesPtr r;
    if (is_false(call_shouyi(self, c, true, memo, r).flag)) return fail("getShouyiList error");
    return ok(pyfloat(series_fact(
        c, r, false, [](gauge::Curve& k) { return k.ratios_mean(); }, [](const Vec& v) { return gauge::np_mean(v); })));
  });
}

Res m_exceed_annual(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("exceed_annual_yield"), [&]() {
    if (c.size() < 2) return ok(pyfloat(0.0));
    Res y = call_measure(self, kYield, c, memo, true, true);
    if (is_false(y.flag)) return fail("getcalculateYield error");
    Res b = call_measure(self, kBenchYield, c, memo, true, true);
    if (is_false(b.flag)) return fail("getBenchYield error");
    Res d = call_count_days(self, c.at(0, 0), c.at(-1, 0));
    if (is_false(d.flag)) return fail("getTradeDays error");
    double days = as_double(d.payload);
    double v = std::pow(1.0 + num(y) - num(b), gauge::kYearDays / days) - 1.0;
    return ok(pyfloat(v));
  });
}

// Annualised return of `c` (the curve, or the benchmark's price list).
Res annual_of(py::handle self, CurveRef& c, py::handle memo, PyObject* key, Op total_op,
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
    return ok(annualised(num(y), d.payload));
  });
}

Res m_annual_yield(py::handle self, CurveRef& c, py::handle memo) {
  return annual_of(self, c, memo, INTERNED("annual_yield"), kYield, "getcalculateYield error");
}

Res m_bench_annual(py::handle self, CurveRef&, py::handle memo) {
  return guarded([&]() -> Res {
    if (memo_has(memo, INTERNED("benchmark_annual_yield"))) {
      return ok(memo_get(memo, INTERNED("benchmark_annual_yield")));
    }
    CurveRef prices(getf(self, INTERNED("market_price_list")));
    return annual_of(self, prices, memo, INTERNED("benchmark_annual_yield"), kBenchYield,
                     "getBenchYield error");
  });
}

Res m_volatility(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("volatility"), [&]() {
    SeriesPtr r;
    if (is_false(call_shouyi(self, c, true, memo, r).flag)) return fail("getShouyiList error");
    return ok(pyfloat(series_fact(
        c, r, false, [](gauge::Curve& k) { return k.volatility(); },
        [](const Vec& v) { return gauge::annual_volatility(v); })));
  });
}

// --- excess returns over the benchmark ---

Res excess_stat(py::handle self, CurveRef& c, py::handle memo, PyObject* key, bool deviation) {
  return measure(memo, key, [&]() {
    SeriesPtr d;
    if (is_false(call_delta(self, c, memo, d).flag)) return fail("get getDeltaShouyiList error");
    if (Curve* t = c.typed_or_null().get()) return ok(np_float(deviation ? t->core.std_of(d) : t->core.mean_of(d)));
    return ok(np_float(deviation ? gauge::np_std(*d) : gauge::np_mean(*d)));
  });
}
Res m_standard(py::handle self, CurveRef& c, py::handle memo) {
  return excess_stat(self, c, memo, INTERNED("standard"), true);
}
Res m_average_extra(py::handle self, CurveRef& c, py::handle memo) {
  return excess_stat(self, c, memo, INTERNED("average_extra_yield"), false);
}

// The curve's own daily excess over the benchmark ratio of each later date.
SeriesPtr own_excess(py::handle self, Curve& t) {
  t.step_ratios();
  t.bench_ratios(getf(self, INTERNED("market_ratio_dict")));
  return t.core.excess();
}

Res tracking_stat(py::handle self, CurveRef& c, py::handle memo, PyObject* key, bool ratio) {
  return measure(memo, key, [&]() {
    Curve& t = c.typed();
    SeriesPtr excess = own_excess(self, t);
    Res d = call_count_days(self, c.at(0, 0), c.at(-1, 0));
    if (!truth(d.flag)) return fail("no trading days");
    double sd = t.core.std_of(excess) * gauge::kSqrt250;
    if (!ratio) return ok(np_float(sd));
    double mean = t.core.mean_of(excess) * 250;
    return ok(np_float(mean * 1.0 / sd));
  });
}
Res m_tracking_error(py::handle self, CurveRef& c, py::handle memo) {
  return tracking_stat(self, c, memo, INTERNED("tracking_error"), false);
}
Res m_information_ratio(py::handle self, CurveRef& c, py::handle memo) {
  return tracking_stat(self, c, memo, INTERNED("information_ratio"), true);
}

// --- counts and win rates ---

Res m_trade_times(py::handle, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("trade_times"), [&]() { return ok(py::int_(c.size() - 1)); });
}

Res win_loss_count(py::handle self, CurveRef& c, py::handle memo, PyObject* key, bool wins) {
  return measure(memo, key, [&]() {
    // The flag is not looked at: a failure's text is no series and the count fails on it.
    bool own;
    py::object bound = resolve(self, kShouyiList, own);
    SeriesPtr changes;
    if (own) {
      Res r = shouyi_impl(self, c, false, memo, &changes);
      if (is_false(r.flag)) changes = series_of(r.payload);
    } else {
      Res r = unpack(bound(c.py(), py::arg("ratio") = false, py::arg("measure_dict") = memo_kw(memo)));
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
  return win_loss_count(self, c, memo, INTERNED("win_times"), true);
}
Res m_loss_times(py::handle self, CurveRef& c, py::handle memo) {
  return win_loss_count(self, c, memo, INTERNED("loss_times"), false);
}

Res m_win_rate(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("win_rate"), [&]() {
    SeriesPtr r;
    if (is_false(call_shouyi(self, c, true, memo, r).flag)) return fail("getShouyiList error");
    if (r->empty()) return fail("no shouyi list");
    double up = series_fact(
        c, r, false, [](gauge::Curve& k) { return static_cast<double>(k.ratios_above_zero()); },
        [](const Vec& v) { return static_cast<double>(gauge::count_above_zero(v)); });
    return ok(pyfloat(up / (static_cast<double>(r->size()) + 0.001)));
  });
}

Res m_bench_win_rate(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("benchmark_win_rate"), [&]() {
    SeriesPtr d;
    if (is_false(call_delta(self, c, memo, d).flag)) return fail("getDeltaShouyiList error");
    if (d->empty()) return fail("no delta shouyi list");
    return ok(pyfloat(static_cast<double>(gauge::count_above_zero(*d)) / static_cast<double>(d->size())));
  });
}

// --- average gains and losses, payoff ratios ---

Res side_mean(py::handle self, CurveRef& c, py::handle memo, PyObject* key, bool gains) {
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
  return side_mean(self, c, memo, INTERNED("average_win_yield"), true);
}
Res m_average_loss(py::handle self, CurveRef& c, py::handle memo) {
  return side_mean(self, c, memo, INTERNED("average_loss_yield"), false);
}

Res m_average_win_loss(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("average_win_loss_ratio"), [&]() {
    Res w = call_measure(self, kAverageWin, c, memo);
    if (is_false(w.flag)) {
      warn(self, "calculateAverageWinYield error");
      return fail("calculateAverageWinYield error");
    }
    Res l = call_measure(self, kAverageLoss, c, memo);
    if (is_false(l.flag)) {
      warn(self, "calculateAverageLossYield error");
      return fail("calculateAverageLossYield error");
    }
    return ok(pyfloat(num(w) / (std::fabs(num(l)) + 0.000001)));
  });
}

Res m_asset_win_loss(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("win_loss_ratio"), [&]() {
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
    return ok(pyfloat(up / (std::fabs(down) + 0.001)));
  });
}

Res m_kelly(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("kelly_score"), [&]() {
    Res p = call_measure(self, kWinRate, c, memo);
    if (is_false(p.flag)) {
      warn(self, "calculateWinRate error");
      return fail("calculateWinRate error");
    }
    Res b = call_measure(self, kAverageWinLoss, c, memo);
    if (is_false(b.flag)) {
      warn(self, "calculateAverageWinLossRatio error");
      return fail("calculateAverageWinLossRatio error");
    }
    double pv = num(p), bv = num(b);
    if (bv == 0.0) return fail_none();
    return ok(pyfloat(pv - (1.0 - pv) / bv));
  });
}

// --- concentration of gains and losses ---

Res top_percent_impl(py::handle self, CurveRef& c, py::handle percent, py::handle memo) {
  return guarded([&]() -> Res {
    int positive = PyObject_RichCompareBool(percent.ptr(), py::int_(0).ptr(), Py_GT);
    check(positive);
    PyObject* key = positive ? INTERNED("top5Win_ratio") : INTERNED("Low5WinRatio");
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
  return guarded(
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
  return guarded(
      [&]() -> Res {
        Vec m_read, p_read;
        if (!m_typed) m_read = to_vec(market);
        if (!p_typed) p_read = to_vec(portfolio);
        const Vec& m = m_typed ? *m_typed : m_read;
        const Vec& p = p_typed ? *p_typed : p_read;
        if (m.size() != p.size()) throw_py(PyExc_ValueError, "setting an array element with a sequence.");
        return ok(pyfloat(known ? gauge::beta_with(m, p, known->mm, known->mp, known->m_squares) : gauge::beta(m, p)));
      },
      true);
}

Res call_beta_meta(py::handle self, const Vec& m, const Vec& p, const BetaKnown* known = nullptr) {
  bool own;
  py::object bound = resolve(self, kBetaMeta, own);
  if (own) return beta_meta_impl(py::none(), py::none(), &m, &p, known);
  return unpack(bound(to_list(m), to_list(p)));
}

Res m_beta(py::handle self, CurveRef& c, py::handle memo) {
  return measure(
      memo, INTERNED("beta"),
      [&]() {
        Curve& t = c.typed();
        const Vec& p = t.step_ratios();
        const Vec& m = t.bench_ratios(getf(self, INTERNED("market_ratio_dict")));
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
  return guarded(
      [&]() -> Res {
        if (memo_has(memo, INTERNED("beta+")) && memo_has(memo, INTERNED("beta-"))) {
          return ok(py::make_tuple(memo_get(memo, INTERNED("beta+")), memo_get(memo, INTERNED("beta-"))));
        }
        Curve& t = c.typed();
        const Vec& p = t.step_ratios();
        t.bench_ratios(getf(self, INTERNED("market_ratio_dict")));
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
        memo_put(memo, INTERNED("beta+"), up.payload);
        memo_put(memo, INTERNED("beta-"), low.payload);
        return ok(py::make_tuple(up.payload, low.payload));
      },
      true);
}

// calculateAlpha with an explicit market curve (None: the field market_price_list).
Res alpha_impl(py::handle self, CurveRef& c, CurveRef* market, py::handle memo) {
  return guarded([&]() -> Res {
    std::unique_ptr<CurveRef> field;
    if (!market) {
      field.reset(new CurveRef(getf(self, INTERNED("market_price_list"))));
      market = field.get();
    }
    if (memo_has(memo, INTERNED("alpha"))) return ok(memo_get(memo, INTERNED("alpha")));
    Res realized = call_measure(self, kAnnualYield, c, memo);
    if (is_false(realized.flag)) {
      warn(self, "calculateAnnualizedReturns error");
      return fail("calculateAnnualizedReturns error");
    }
    Res market_return = call_measure(self, kAnnualYield, *market, py::none(), false);
    if (is_false(market_return.flag)) {
      warn(self, "calculateAnnualizedReturns error");
      return fail("calculateAnnualizedReturns error");
    }
    Res beta = call_measure(self, kBeta, c, memo);
    if (is_false(beta.flag)) return fail("calculateBeta error");
    py::object rate = getf(self, INTERNED("risk_free_rate"));
    py::object value;
    if (all_real({&realized, &market_return, &beta})) {
      double rf = as_double(rate);
      value = pyfloat(num(realized) - (rf + (num(market_return) - rf) * num(beta)));
    } else {
      value = (Py(realized.payload) - (Py(rate) + (Py(market_return.payload) - Py(rate)) * Py(beta.payload))).o;
    }
    memo_put(memo, INTERNED("alpha"), value);
    return ok(value);
  });
}
Res m_alpha(py::handle self, CurveRef& c, py::handle memo) { return alpha_impl(self, c, nullptr, memo); }

Res call_alpha(py::handle self, CurveRef& c, CurveRef& market) {
  bool own;
  py::object bound = resolve(self, kAlpha, own);
  if (own) return alpha_impl(self, c, &market, py::none());
  return unpack(bound(py::arg("value_list") = c.py(), py::arg("market_value_list") = market.py()));
}

Res m_treynor(py::handle self, CurveRef& c, py::handle memo) {
  return measure(
      memo, INTERNED("treynor_ratio"),
      [&]() {
        Res realized = call_measure(self, kAnnualYield, c, memo);
        if (is_false(realized.flag)) {
          warn(self, "calculateAnnualizedReturns error");
          return fail("calculateAnnualizedReturns error");
        }
        Res beta = call_measure(self, kBeta, c, memo);
        if (is_false(beta.flag)) return beta;
        py::object rate = getf(self, INTERNED("risk_free_rate"));
        if (!all_real({&realized, &beta})) return ok(((Py(realized.payload) - Py(rate)) * Py(1.0) / Py(beta.payload)).o);
        return ok(pyfloat((num(realized) - as_double(rate)) * 1.0 / num(beta)));
      },
      true);
}

Res dual_alpha_impl(py::handle self, CurveRef& c, py::handle memo) {
  return guarded([&]() -> Res {
    if (memo_has(memo, INTERNED("alpha+")) && memo_has(memo, INTERNED("alpha-"))) {
      return ok(py::make_tuple(memo_get(memo, INTERNED("alpha+")), memo_get(memo, INTERNED("alpha-"))));
    }
    std::shared_ptr<Curve> t = c.shared();
    t->bench_ratios(getf(self, INTERNED("market_ratio_dict")));
    // Held here: a replaced method called below may reach this curve again.
    std::shared_ptr<gauge::Benchmark> bench = t->core.benchmark_ptr();
    const gauge::Split& split = bench->split();
    py::object prices = getf(self, INTERNED("market_price_dict"));
    bool own_alpha;
    resolve(self, kAlpha, own_alpha);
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
      bool own_all = true, own_op;
      for (Op op : {kAnnualYield, kYield, kCountCalendarDays, kBeta, kBetaMeta}) {
        resolve(self, op, own_op);
        own_all = own_all && own_op;
      }
      py::object kept = getf(self, INTERNED("calendarDays"));
      py::object rate = getf(self, INTERNED("risk_free_rate"));
      if (own_all && PyLong_CheckExact(kept.ptr()) && PyFloat_CheckExact(rate.ptr())) {
        days = as_double(kept);
        rf = PyFloat_AS_DOUBLE(rate.ptr());
        try {
          t->vals();
          direct = days != 0.0;
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
        }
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
      bool have_values = t->core.has_values();
      Vec sub_values, msub_values;
      for (std::size_t k : group) {
        PyObject* date = t->dates[k];
        sub->add(date, t->objs[k]);
        if (have_values) sub_values.push_back(t->core.values()[k]);
        sub->parent_index.push_back(k);
        msub->parent_index.push_back(k);
        if (indexed) {
          msub->add(date, nullptr);
          msub_values.push_back(indexed->price_at[k]);
        } else {
          msub->refs.push_back(steal(PyObject_GetItem(prices.ptr(), date)));
          msub->add(date, msub->refs.back().ptr());
        }
      }
      if (have_values) sub->core.set_values(std::move(sub_values));
      if (indexed) msub->core.set_values(std::move(msub_values));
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
    memo_put(memo, INTERNED("alpha+"), plus.payload);
    memo_put(memo, INTERNED("alpha-"), minus.payload);
    return ok(py::make_tuple(plus.payload, minus.payload));
  });
}

// --- Sharpe, downside risk, Sortino, Calmar ---

Res m_sharpe(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("sharpe_ratio"), [&]() {
    Res vol = call_measure(self, kVolatility, c, py::none(), false);
    if (is_false(vol.flag)) return fail("calculateVolatility error");
    Res ar = call_measure(self, kAnnualYield, c, py::none(), false);
    if (is_false(ar.flag)) {
      warn(self, "calculateAnnualizedReturns error");
      return fail("calculateAnnualizedReturns error");
    }
    py::object rate = getf(self, INTERNED("risk_free_rate"));
    if (!all_real({&vol, &ar})) return ok(((Py(ar.payload) - Py(rate)) / Py(vol.payload)).o);
    double v = num(vol);
    if (v == 0.0) throw_py(PyExc_ZeroDivisionError, "float division by zero");
    return ok(pyfloat((num(ar) - as_double(rate)) / v));
  });
}

Res m_downside_risk(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("downside_risk"), [&]() {
    Curve& t = c.typed();
    t.step_ratios();
    t.bench_ratios(getf(self, INTERNED("market_ratio_dict")));
    return ok(pyfloat(t.core.downside_risk()));
  });
}

Res m_sortino(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("sortino"), [&]() {
    Res ar = call_measure(self, kAnnualYield, c, memo);
    if (is_false(ar.flag)) return fail("getAnnualYield error");
    Res rate = call_risk_free(self, c.at(0, 0), c.at(-1, 0));
    if (is_false(rate.flag)) {
      warn(self, "getRiskFreeRate error");
      return fail("getRiskFreeRate error");
    }
    Res dr = call_measure(self, kDownsideRisk, c, memo);
    if (is_false(dr.flag)) return fail("getdownside_risk error");
    if (!all_real({&ar, &rate, &dr})) return ok(((Py(ar.payload) - Py(rate.payload)) / Py(dr.payload)).o);
    double d = num(dr);
    if (d == 0.0) throw_py(PyExc_ZeroDivisionError, "float division by zero");
    return ok(pyfloat((num(ar) - num(rate)) / d));
  });
}

Res m_calmar(py::handle self, CurveRef& c, py::handle memo) {
  return measure(memo, INTERNED("calmar_ratio"), [&]() {
    Res ar = call_measure(self, kAnnualYield, c, memo);
    if (is_false(ar.flag)) {
      warn(self, "calculateAnnualizedReturns error");
      return fail("calculateAnnualizedReturns error");
    }
    Res mdd = call_measure(self, kMaxDrawdown, c, memo);
    if (is_false(mdd.flag)) {
      warn(self, "calculateMaxDrawdown error");
      return fail("calculateMaxDrawdown error");
    }
    if (!all_real({&ar, &mdd})) return ok((Py(ar.payload) / Py(mdd.payload)).o);
    return ok(pyfloat(num(ar) / num(mdd)));
  });
}

// --- composite scores ---

// The class's own measure of each input of a score.
Op op_of(gauge::ScoreInput input) {
  switch (input) {
    case gauge::ScoreInput::kSharpeRatio: return kSharpe;
    case gauge::ScoreInput::kYield: return kYield;
    case gauge::ScoreInput::kBenchYield: return kBenchYield;
    case gauge::ScoreInput::kVolatility: return kVolatility;
    case gauge::ScoreInput::kMaxDrawdown: return kMaxDrawdown;
    case gauge::ScoreInput::kAnnualYield: return kAnnualYield;
    case gauge::ScoreInput::kNone: break;
  }
  throw std::logic_error("a score input without a measure");
}

// A score's table as the measures to call, in order, and its memo key.
struct ScorePlan {
  const gauge::Score* score;
  std::vector<gauge::ScoreInput> inputs;
  PyObject* key;
};
const ScorePlan& plan_of(const gauge::Score& score) {
  static std::vector<ScorePlan>& plans = *new std::vector<ScorePlan>();
  for (const ScorePlan& p : plans) {
    if (p.score == &score) return p;
  }
  plans.push_back({&score, gauge::score_inputs(score),
                   PyUnicode_InternFromString(std::string(score.key).c_str())});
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
      Op op = op_of(input);
      Res& r = got[static_cast<std::size_t>(input)];
      r = call_measure(self, op, c, py::none(), false);
      if (is_false(r.flag)) return fail((std::string(kOpNames[op]) + " error").c_str());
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

struct MeasureRow {
  const char* key;
  Op op;
  const char* name;
};

const MeasureRow kMeasures[] = {
    {"standard", kStandard, "标准差"},
    {"win_rate", kWinRate, "胜率"},
    {"benchmark_win_rate", kBenchmarkWinRate, "相对基准胜率"},
    {"annual_yield", kAnnualYield, "年化收益率"},
    {"max_drawdown", kMaxDrawdown, "历史最大回撤"},
    {"alpha", kAlpha, "阿尔法"},
    {"win_loss_ratio", kAssetWinLoss, "盈亏比"},
    {"beta", kBeta, "贝塔"},
    {"sharpe_ratio", kSharpe, "夏普比率"},
    {"information_ratio", kInformationRatio, "信息比率"},
    {"volatility", kVolatility, "策略收益波动率"},
    {"benchmark_volatility", kBenchmarkVolatility, "基准收益波动率"},
    {"max_volatility", kMaxVolatility, "区间波动率"},
    {"trade_times", kTradeTimes, "交易次数"},
    {"win_times", kWinTimes, "盈利次数"},
    {"loss_times", kLossTimes, "亏损次数"},
    {"average_loss_yield", kAverageLoss, "平均亏损率"},
    {"average_win_yield", kAverageWin, "平均盈利率"},
    {"average_win_loss_ratio", kAverageWinLoss, "平均盈亏比"},
    {"top5Win_ratio", kTopPercent, "前5%收益占比"},
    {"beta+", kDualBeta, "贝塔+"},
    {"beta-", kDualBeta, "贝塔-"},
    {"alpha+", kDualAlpha, "阿尔法+"},
    {"alpha-", kDualAlpha, "阿尔法-"},
    {"treynor_ratio", kTreynor, "特雷诺比率"},
    {"kelly_score", kKelly, "科里值"},
    {"calmar_ratio", kCalmar, "卡马比率"},
    {"benchmark_annual_yield", kBenchAnnual, "沪深300基准年收益率"},
    {"benchmark_yield", kBenchYield, "基准(hs300)收益率"},
    {"yield", kYield, "策略收益率"},
    {"tracking_error", kTrackingError, "跟踪误差"},
    {"downside_risk", kDownsideRisk, "策略收益下行波动率"},
    {"sortino", kSortino, "索提诺比率"},
    {"average_yield", kAverageYield, "平均收益率"},
    {"average_extra_yield", kAverageExtra, "平均超额收益率"},
    {"exceed_annual_yield", kExceedAnnual, "超额年化收益率"},
    {"stock_score", kStockScore, "股票评分标准"},
    {"futures_score", kFuturesScore, "期货评分标准"},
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

py::object global(const char* name) {
  static PyObject* module_dict = nullptr;
  if (!module_dict) {
    py::object ns = py::module_::import("orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge").attr("__dict__");
    module_dict = ns.release().ptr();
  }
  PyObject* v = PyDict_GetItemString(module_dict, name);
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return borrow(v);
}

py::object call_op(py::handle self, Op op) { return getf(self, g_op_name[op]); }

void init_one(py::handle self) {
  setf(self, INTERNED("market_ratio_dict"), py::dict());
  setf(self, INTERNED("market_price_dict"), py::dict());
  setf(self, INTERNED("market_price_list"), py::list());
  setf(self, INTERNED("market_value_list"), py::list());
  setf(self, INTERNED("market_ratio_list"), py::list());
  setf(self, INTERNED("date_list"), py::list());
}

void init_all(py::handle self) {
  setf(self, INTERNED("market_ratio_dict_dict"), py::dict());
  setf(self, INTERNED("market_price_dict_dict"), py::dict());
  setf(self, INTERNED("market_price_list_dict"), py::dict());
  setf(self, INTERNED("market_value_list_dict"), py::dict());
  setf(self, INTERNED("market_ratio_list_dict"), py::dict());
  setf(self, INTERNED("date_list_dict"), py::dict());
}

void init_code(py::handle self, py::handle code) {
  static const std::pair<const char*, const char*> kFiled[] = {
      {"market_price_dict_dict", "market_price_dict"}, {"market_ratio_dict_dict", "market_ratio_dict"},
      {"market_price_list_dict", "market_price_list"}, {"market_ratio_list_dict", "market_ratio_list"},
      {"date_list_dict", "date_list"}};
  for (const auto& f : kFiled) {
    py::object store = self.attr(f.first);
    check(PyObject_SetItem(store.ptr(), code.ptr(), self.attr(f.second).ptr()));
  }
}

void construct(py::object self) {
  setf(self, INTERNED("index_code_list"), py::list());
  call_op(self, kInitOne)();
  call_op(self, kInitAll)();
  setf(self, INTERNED("hq_api"), global("get_price"));
  setf(self, INTERNED("logger"), global("system_log"));
  setf(self, INTERNED("fq"), py::str("post"));
  setf(self, INTERNED("default_index"), py::str("000300.SH"));
  setf(self, INTERNED("calculate_no_index"), py::bool_(false));
  setf(self, INTERNED("calendarDays"), py::none());
  setf(self, INTERNED("risk_free_rate"), py::float_(0.0325));
  py::list keys;
  py::dict table;
  for (const MeasureRow& row : kMeasures) {
    keys.append(py::str(row.key));
    table[py::str(row.key)] = getf(self, g_op_name[row.op]);
  }
  setf(self, INTERNED("measure_list"), keys);
  setf(self, INTERNED("measure_function"), table);
}

// The code list of a load: one code, a list itself, or the default.
void set_codes(py::handle self, py::handle index_code) {
  py::object code = py::reinterpret_borrow<py::object>(index_code);
  if (code.is_none() || !truth(code)) code = getf(self, INTERNED("default_index"));
  if (PyList_Check(code.ptr())) {
    setf(self, INTERNED("index_code_list"), code);
  } else {
    py::list one;
    one.append(code);
    setf(self, INTERNED("index_code_list"), one);
  }
}

py::tuple load(py::object self, py::object start, py::object end, py::object index_code) {
  try {
    // A new curve: the trading-day count of an earlier one no longer holds.
    setf(self, INTERNED("calendarDays"), py::none());
    set_codes(self, index_code);
    call_op(self, kInitAll)();
    static Imported timestamp("pandas", "Timestamp");
    static Imported date_type("datetime", "date");
    py::object end_day = timestamp.call(end).attr("date")();
    py::object today = date_type().attr("today")();
    if (end_day >= today) setf(self, INTERNED("fq"), py::none());
    py::object codes = getf(self, INTERNED("index_code_list"));
    for (py::handle code : codes) {
      py::object reply = call_op(self, kIndexPrice)(code, py::arg("start_date") = start, py::arg("end_date") = end);
      if (length(reply) == 0 || reply.contains(py::str("error_msg"))) {
        return py::make_tuple(false, percent_s("getTargetIndexDateData wrong code:%s", code));
      }
      py::object trade_days = call_op(self, kAllTradeDays)();
      // Each calendar day to itself: the kept dates are the calendar's own text
      // objects, so the date lists of several benchmarks share them.
      py::dict calendar_days;
      for (py::handle day : trade_days) check(PyDict_SetItem(calendar_days.ptr(), day.ptr(), day.ptr()));
      call_op(self, kInitOne)();
      py::object dates = getf(self, INTERNED("date_list"));
      py::object prices = getf(self, INTERNED("market_price_dict"));
      py::object price_list = getf(self, INTERNED("market_price_list"));
      py::str fmt("%Y%m%d");
      for (py::handle row : reply.attr("items")()) {
        Res pair = unpack(row);
        py::object stamped = pair.flag.attr("strftime")(fmt);
        PyObject* day = PyDict_GetItemWithError(calendar_days.ptr(), stamped.ptr());
        if (!day) {
          if (PyErr_Occurred()) throw py::error_already_set();
          continue;
        }
        py::object date = borrow(day);
        dates.attr("append")(date);
        check(PyObject_SetItem(prices.ptr(), date.ptr(), pair.payload.ptr()));
        price_list.attr("append")(py::make_tuple(date, pair.payload));
      }
      py::object ratios = getf(self, INTERNED("market_ratio_dict"));
      py::object ratio_list = getf(self, INTERNED("market_ratio_list"));
      Py_ssize_t n = length(dates);
      for (Py_ssize_t i = 1; i < n; ++i) {
        py::object prev = item(dates, i - 1), date = item(dates, i);
        py::object p_prev = steal(PyObject_GetItem(prices.ptr(), prev.ptr()));
        py::object p_now = steal(PyObject_GetItem(prices.ptr(), date.ptr()));
        py::object diff = steal(PyNumber_Subtract(p_now.ptr(), p_prev.ptr()));
        py::object scaled = steal(PyNumber_Multiply(diff.ptr(), py::float_(1.0).ptr()));
        py::object ratio = steal(PyNumber_TrueDivide(scaled.ptr(), p_prev.ptr()));
        check(PyObject_SetItem(ratios.ptr(), date.ptr(), ratio.ptr()));
        ratio_list.attr("append")(py::make_tuple(date, ratio));
      }
      remember_load(dates, ratios, prices, ratio_list);
      call_op(self, kInitCode)(code);
    }
    Res rate = unpack(call_op(self, kRiskFreeRate)(start, end));
    if (is_false(rate.flag)) {
      warn(self, "getRiskFreeRate error");
    } else {
      setf(self, INTERNED("risk_free_rate"), rate.payload);
    }
    return py::make_tuple(true, "load ok");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object text = failure_text(e);
    warn(self, text);
    return py::make_tuple(false, text);
  }
}

py::tuple raw_load(py::object self, py::object index_code) {
  try {
    setf(self, INTERNED("calendarDays"), py::none());
    set_codes(self, index_code);
    call_op(self, kInitAll)();
    for (py::handle code : getf(self, INTERNED("index_code_list"))) call_op(self, kInitCode)(code);
    setf(self, INTERNED("calculate_no_index"), py::bool_(true));
    return py::make_tuple(true, "load ok");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object text = failure_text(e);
    warn(self, text);
    return py::make_tuple(false, text);
  }
}

bool check_index(py::object self, py::object code) {
  static PyObject* const kTested[] = {INTERNED("date_list_dict"), INTERNED("market_price_dict_dict"),
                                      INTERNED("market_ratio_dict_dict"), INTERNED("market_price_list_dict"),
                                      INTERNED("market_ratio_list_dict")};
  for (PyObject* store : kTested) {
    int in = PySequence_Contains(getf(self, store).ptr(), code.ptr());
    check(in);
    if (!in) return false;
  }
  static const std::pair<PyObject*, PyObject*> kMade[] = {
      {INTERNED("market_price_dict"), INTERNED("market_price_dict_dict")},
      {INTERNED("market_ratio_dict"), INTERNED("market_ratio_dict_dict")},
      {INTERNED("market_price_list"), INTERNED("market_price_list_dict")},
      {INTERNED("market_ratio_list"), INTERNED("market_ratio_list_dict")},
      {INTERNED("date_list"), INTERNED("date_list_dict")}};
  for (const auto& f : kMade) setf(self, f.first, steal(PyObject_GetItem(getf(self, f.second).ptr(), code.ptr())));
  return true;
}

py::list filter_items(py::handle value_list, py::handle white_dates) {
  py::list out;
  for (py::handle element : value_list) {
    Res pair = unpack(element);
    int in = PySequence_Contains(white_dates.ptr(), pair.flag.ptr());
    check(in);
    if (in) out.append(py::make_tuple(pair.flag, pair.payload));
  }
  return out;
}

py::object call_filter(py::handle self, py::handle value_list, py::handle white_dates) {
  bool own;
  py::object bound = resolve(self, kFilterItems, own);
  if (own) return filter_items(value_list, white_dates);
  return bound(value_list, white_dates);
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

// The same text objects, one by one.
bool same_objects(py::handle a, py::handle b) {
  if (!PyList_CheckExact(a.ptr()) || !PyList_CheckExact(b.ptr())) return false;
  Py_ssize_t n = PyList_GET_SIZE(a.ptr());
  if (n != PyList_GET_SIZE(b.ptr())) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyList_GET_ITEM(a.ptr(), i) != PyList_GET_ITEM(b.ptr(), i)) return false;
  }
  return true;
}

// `known`: a copy of a date list this very curve was found to match (the batch's
// previous benchmark), or null; `known_curve`: this very curve, read and found
// in order: a date list of its very date objects is its dates, one by one.
py::object mod_value_list(py::object self, py::object value_list, bool* matched = nullptr,
                          py::handle known = py::handle(), const Curve* known_curve = nullptr) {
  if (truth(getf(self, INTERNED("calculate_no_index")))) return value_list;
  py::object date_list = getf(self, INTERNED("date_list"));
  if ((known_curve && known_curve->dates_are(date_list)) || (known && same_objects(known, date_list)) ||
      same_dates(value_list, date_list)) {
    if (matched) *matched = true;
    return value_list;
  }
  py::list curve_dates;
  for (py::handle element : value_list) curve_dates.append(item(element, 0));
  py::object common = steal(PySet_New(curve_dates.ptr()));
  py::object bench = steal(PySet_New(date_list.ptr()));
  common = steal(PyNumber_And(common.ptr(), bench.ptr()));
  Py_ssize_t n = length(common);
  if (n == length(value_list) && n == length(date_list)) return value_list;
  setf(self, INTERNED("market_price_list"), call_filter(self, getf(self, INTERNED("market_price_list")), common));
  setf(self, INTERNED("market_ratio_list"), call_filter(self, getf(self, INTERNED("market_ratio_list")), common));
  py::list sorted_dates = steal(PySequence_List(common.ptr()));
  check(PyList_Sort(sorted_dates.ptr()));
  setf(self, INTERNED("date_list"), sorted_dates);
  return call_filter(self, value_list, common);
}

py::list white_measures(py::object self, py::object white_list, py::object black_list) {
  bool own;
  py::object listing = resolve(self, kAllMeasures, own);
  py::object all = own ? getf(self, INTERNED("measure_list")) : listing();
  py::object base = length(white_list) > 0 ? white_list : all;
  py::list out;
  for (py::handle key : base) {
    int in = PySequence_Contains(black_list.ptr(), key.ptr());
    check(in);
    if (!in) out.append(key);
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
  try {
    static Imported isnan("numpy", "isnan");
    static Imported isinf("numpy", "isinf");
    if (truth(isnan.call(value)) || truth(isinf.call(value))) return py::none();
    py::object text = percent_s("%.4f", value);
    return steal(PyNumber_Float(text.ptr()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object msg = py::str(e.value());
    warn(self, py::str("convert measure {} fail-warn: {}.").attr("format")(key, msg));
    return py::none();
  }
}

// The selection as a set of texts, or the selection itself when it holds a key of
// another kind (asked as a list, it compares as a list does).
py::object selection_set(py::handle selection) {
  py::object selected = steal(PySet_New(nullptr));
  for (py::handle key : selection) {
    if (!PyUnicode_CheckExact(key.ptr())) return py::reinterpret_borrow<py::object>(selection);
    check(PySet_Add(selected.ptr(), key.ptr()));
  }
  return selected;
}

py::tuple batch_measure(py::object self, py::object value_list, py::object white_list, py::object black_list,
                        py::object measure_dict) {
  try {
    bool own;
    py::object white = resolve(self, kWhiteList, own);
    py::object selection = own ? white_measures(self, white_list, black_list) : white(white_list, black_list);
    py::dict result;
    static Imported deepcopy("copy", "deepcopy");
    // The caller's curve, read once and checked: its dates must rise.
    std::shared_ptr<Curve> previous = Curve::read_checked(value_list);
    py::object known_dates;
    py::object selected;  // the selection as a set of texts
    for (py::handle code : getf(self, INTERNED("index_code_list"))) {
      py::object code_obj = py::reinterpret_borrow<py::object>(code);
      bool own_check;
      py::object check_op = resolve(self, kCheckIndex, own_check);
      if (!(own_check ? check_index(self, code_obj) : truth(check_op(code)))) {
        warn(self, percent_s("prepare index not ok,code:%s", code));
        continue;
      }
      bool own_mod;
      py::object mod = resolve(self, kModValueList, own_mod);
      bool matched = false;
      bool unchanged = previous && previous->reads_same(value_list);
      py::object aligned =
          own_mod ? mod_value_list(self, value_list, &matched, unchanged ? known_dates : py::handle(),
                                   unchanged ? previous.get() : nullptr)
                  : mod(value_list);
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
      if (matched) {
        // The curve's dates are the benchmark's: what the load built serves.
        Curve& t = curve.typed();
        py::object date_list = getf(self, INTERNED("date_list"));
        py::object ratio_dict = getf(self, INTERNED("market_ratio_dict"));
        t.index = load_index_for(date_list, ratio_dict);
        // The benchmark side made now, from the load's own ratios, serves the
        // measures that take the ratio list as well as those that look dates up.
        if (t.index) t.bench_ratios(ratio_dict);
        // The next benchmark's dates are recognised by these objects: the curve's
        // own, or else a copy of this list.
        if (!t.dates_are(date_list)) known_dates = steal(PySequence_List(date_list.ptr()));
      }
      struct KeepRead {  // remembers the curve as read once this benchmark is done
        CurveRef& curve;
        std::shared_ptr<Curve>& previous;
        ~KeepRead() { previous = curve.typed_or_null(); }
      } keep_read{curve, previous};
      bool own_lookup;
      py::object lookup = resolve(self, kMeasureFunction, own_lookup);
      py::object table = own_lookup ? getf(self, INTERNED("measure_function")) : py::object();
      for (py::handle key : selection) {
        int held = PySequence_Contains(memo.ptr(), key.ptr());
        check(held);
        if (held || lazy_holds(memo, key)) continue;
        py::object method;
        if (own_lookup && PyDict_CheckExact(table.ptr())) {
          PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());
          if (!found && PyErr_Occurred()) throw py::error_already_set();
          method = found ? borrow(found) : py::object(py::none());
        } else if (own_lookup) {
          int in = PySequence_Contains(table.ptr(), key.ptr());
          check(in);
          method = in ? py::object(table[key]) : py::object(py::none());
        } else {
          method = lookup(key);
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
        if (found != g_op_of_fn.end() && g_impl[found->second]) {
          r = g_impl[found->second](self, curve, memo);
        } else {
          lazy_flush();
          r = unpack(method(aligned, py::arg("measure_dict") = memo));
        }
        if (is_false(r.flag)) warn(self, percent_s("calculate measure %s fail-warn", key));
      }
      // A series selected for the report is reported where a memo would hold it.
      if (!selected) selected = selection_set(selection);
      if (LazySeries* kept = lazy_for(memo)) {
        for (const auto& entry : kept->series) {
          int in = PySequence_Contains(selected.ptr(), entry.first);
          check(in);
          if (in) {
            lazy_flush();
            break;
          }
        }
      }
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
          int in = PySequence_Contains(selected.ptr(), k);
          check(in);
          if (in && !PyList_CheckExact(v)) check(PyDict_SetItem(measures.ptr(), k, reported(self, k, v).ptr()));
          else if (in) plain = false;
        }
      }
      if (!plain) {
        measures = py::dict();
        py::object entries = steal(PySequence_List(memo.attr("items")().ptr()));
        for (py::handle entry : entries) {
          py::object key = item(entry, 0);
          int in = PySequence_Contains(selection.ptr(), key.ptr());
          check(in);
          if (in) measures[key] = reported(self, key, item(entry, 1));
        }
      }
      result[code_obj] = measures;
      result[py::none()] = measures;
    }
    return py::make_tuple(true, result);
  } catch (BadCurve& bad) {
    return py::make_tuple(false, bad.message);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::make_tuple(false, failure_text(e));
  }
}

py::tuple simulate_benchmark(py::object self, py::object cash, py::object buy, py::object sell) {
  try {
    py::dict all;
    setf(self, INTERNED("market_value_list_dict"), all);
    for (py::handle code : getf(self, INTERNED("index_code_list"))) {
      if (!truth(call_op(self, kCheckIndex)(code))) {
        getf(self, INTERNED("logger")).attr("info")(percent_s("prepare index not ok,code:%s", code));
        continue;
      }
      py::list values;
      setf(self, INTERNED("market_value_list"), values);
      py::object dates = getf(self, INTERNED("date_list"));
      values.append(py::make_tuple(item(dates, 0), cash));
      double v = as_double(cash) * (1.0 - as_double(buy));
      for (py::handle pair : getf(self, INTERNED("market_ratio_list"))) {
        v = v * (1.0 + as_double(item(pair, 1)));
        values.append(py::make_tuple(item(pair, 0), v));
      }
      Py_ssize_t last = PyList_GET_SIZE(values.ptr()) - 1;
      py::object tail = values[last];
      double x = as_double(item(tail, 1));
      values[last] = py::make_tuple(item(tail, 0), x * (1.0 - as_double(sell)));
      all[py::reinterpret_borrow<py::object>(code)] = values;
    }
    return py::make_tuple(true, all);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::make_tuple(false, failure_text(e));
  }
}

py::tuple value_list_from_json(py::object backtest_json) {
  try {
    py::object text = backtest_json[py::str("everydayIncomeStr")];
    py::list out;
    for (py::handle piece : text.attr("split")(",")) {
      if (piece.equal(py::str(""))) continue;
      Res parts = unpack(piece.attr("split")(";"));
      out.append(py::make_tuple(parts.flag, float_of(parts.payload)));
    }
    return py::make_tuple(true, out);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::make_tuple(false, failure_text(e));
  }
}

py::object norm2standar(py::object date_str) {
  py::object head = date_str.attr("split")(",")[py::int_(0)];
  auto part = [&](Py_ssize_t a, Py_ssize_t b) { return steal(PySequence_GetSlice(head.ptr(), a, b)); };
  py::object out = part(0, 4) + py::str("-") + part(4, 6) + py::str("-") + part(6, 8) + py::str(" 00:00:00");
  return out;
}

// ---------------------------------------------------------------------------
// Python surface.

// An operation's answer to a caller: a curve whose dates do not rise gets (False,
// the message that names the first offending date).
template <typename F>
py::tuple answer(F&& body) {
  try {
    return as_tuple(body());
  } catch (BadCurve& bad) {
    return py::make_tuple(false, bad.message);
  }
}

template <Op op>
py::tuple measure_entry(py::object self, py::object value_list, py::object measure_dict) {
  return answer([&] {
    CurveRef c = CurveRef::from_caller(value_list);
    return g_impl[op](self, c, measure_dict);
  });
}

void define_class(py::module_& m) {
  ClassBuilder cls(m, "ReturnsGauge", "各类指标计算类");
  cls.def("__init__", [](py::object self) { construct(self); }, py::arg("self"));
  cls.def("init_allIndexData", [](py::object self) { init_all(self); }, py::arg("self"));
  cls.def("init_oneIndexData", [](py::object self) { init_one(self); }, py::arg("self"));
  cls.def("init_codeIndexData", [](py::object self, py::object code) { init_code(self, code); }, py::arg("self"),
          py::arg("index_code"));
  cls.def(
      "get_index_price",
      [](py::object self, py::object symbol, py::object start, py::object end) -> py::object {
        py::list fields;
        fields.append(py::str("close"));
        py::object frame = getf(self, INTERNED("hq_api"))(symbol, py::arg("start_date") = start,
                                                          py::arg("end_date") = end, py::arg("fields") = fields,
                                                          py::arg("fq") = getf(self, INTERNED("fq")));
        if (truth(frame.attr("empty"))) {
          static Imported series("pandas", "Series");
          return series.call();
        }
        return frame[py::str("close")];
      },
      py::arg("self"), py::arg("symbol"), py::arg("start_date"), py::arg("end_date"));
  cls.def(
      "get_all_trade_days", [](py::object) { return global("getAllTradeDays")(); }, py::arg("self"));
  cls.def("load", &load, py::arg("self"), py::arg("start_date_str"), py::arg("end_date_str"),
          py::arg("index_code") = py::none());
  cls.def("raw_load", &raw_load, py::arg("self"), py::arg("index_code") = py::none());
  cls.def("simulateBenchMark", &simulate_benchmark, py::arg("self"), py::arg("cache") = 100000.0,
          py::arg("buy_commission") = 0.001, py::arg("sell_commission") = 0.001);
  cls.def(
      "getPercentKeyList",
      [](py::object self) {
        py::list keys;
        for (const char* k : kPercentKeys) keys.append(py::str(k));
        setf(self, INTERNED("percent_key_list"), keys);
        return getf(self, INTERNED("percent_key_list"));
      },
      py::arg("self"));
  cls.def(
      "getMeasureNameDict",
      [](py::object self) {
        py::dict names;
        for (const char* k : kNameOrder) names[py::str(k)] = py::str(name_of(k));
        setf(self, INTERNED("measure_name_dict"), names);
        return getf(self, INTERNED("measure_name_dict"));
      },
      py::arg("self"));
  cls.def(
      "getMeasureDescription",
      [](py::object self) {
        py::dict descp;
        for (const auto& row : kDescriptions) descp[py::str(row[0])] = py::str(row[1]);
        setf(self, INTERNED("measure_descp"), descp);
        return getf(self, INTERNED("measure_descp"));
      },
      py::arg("self"));
  cls.def(
      "getRiskFreeRate",
      [](py::object self, py::object start, py::object end) {
        return as_tuple(guarded([&]() -> Res { return ok(getf(self, INTERNED("risk_free_rate"))); }));
      },
      py::arg("self"), py::arg("start_date"), py::arg("end_date"));
  cls.def(
      "getDeltaValueList",
      [](py::object self, py::object value_list, py::object memo) {
        return answer([&] {
          CurveRef c = CurveRef::from_caller(value_list);
          return delta_value_impl(self, c, memo);
        });
      },
      py::arg("self"), py::arg("value_list"), py::arg("measure_dict") = py::none());
  cls.def(
      "getDeltaShouyiList",
      [](py::object self, py::object value_list, py::object memo) {
        return answer([&] {
          CurveRef c = CurveRef::from_caller(value_list);
          return delta_shouyi_impl(self, c, memo, nullptr);
        });
      },
      py::arg("self"), py::arg("value_list"), py::arg("measure_dict") = py::none());
  cls.def(
      "getAllBenchMarkValueList", [](py::object self) { return getf(self, INTERNED("market_value_list_dict")); },
      py::arg("self"));
  cls.def(
      "getBenchMarkValueList", [](py::object self) { return getf(self, INTERNED("market_value_list")); },
      py::arg("self"));
  cls.def(
      "getBenchMarkPriceList", [](py::object self) { return getf(self, INTERNED("market_price_list")); },
      py::arg("self"));
  cls.def(
      "getBenchMarkRatioList", [](py::object self) { return getf(self, INTERNED("market_ratio_list")); },
      py::arg("self"));
  cls.def("checkAndPreIndexOk", &check_index, py::arg("self"), py::arg("index_code"));
  cls.def("getWhiteMeasureList", &white_measures, py::arg("self"), py::arg("white_list") = py::list(),
          py::arg("black_list") = py::list());
  cls.def(
      "filterItemList", [](py::object, py::object v, py::object w) { return filter_items(v, w); }, py::arg("self"),
      py::arg("value_list"), py::arg("white_dates"));
  cls.def(
      "modValueList", [](py::object self, py::object v) { return mod_value_list(self, v); }, py::arg("self"),
      py::arg("value_list"));
  cls.def("batchMeasure", &batch_measure, py::arg("self"), py::arg("value_list"), py::arg("white_list") = py::list(),
          py::arg("black_list") = py::list(), py::arg("measure_dict") = py::none());
  cls.def(
      "getAllMeaureList", [](py::object self) { return getf(self, INTERNED("measure_list")); }, py::arg("self"));
  cls.def(
      "getMeasureFunction",
      [](py::object self, py::object key) -> py::object {
        py::object table = getf(self, INTERNED("measure_function"));
        if (!table.contains(key)) return py::none();
        return table[key];
      },
      py::arg("self"), py::arg("measure"));

#define MEASURE(name, op) \
  cls.def(name, &measure_entry<op>, py::arg("self"), py::arg("value_list"), py::arg("measure_dict") = py::none())

  MEASURE("calculateWinTimes", kWinTimes);
  MEASURE("calculateLossTimes", kLossTimes);
  MEASURE("calculateTradeTimes", kTradeTimes);
  MEASURE("calculateMaxDrawdown", kMaxDrawdown);
  MEASURE("calculateAverageLossYield", kAverageLoss);
  MEASURE("calculateAverageWinYield", kAverageWin);
  MEASURE("calculateAssetWinLossRatio", kAssetWinLoss);
  MEASURE("calculateAverageWinLossRatio", kAverageWinLoss);
  cls.def("clearMeasure", [](py::object) {}, py::arg("self"));
  cls.def("getValueListFromBackTestJson", [](py::object, py::object j) { return value_list_from_json(j); },
          py::arg("self"), py::arg("backtest_json"));
  cls.def(
      "getShouyiList",
      [](py::object self, py::object value_list, py::object ratio, py::object memo) {
        return answer([&] {
          CurveRef c = CurveRef::from_caller(value_list);
          return shouyi_impl(self, c, truth(ratio), memo, nullptr);
        });
      },
      py::arg("self"), py::arg("value_list"), py::arg("ratio") = true, py::arg("measure_dict") = py::none());
  MEASURE("calculateCalmarRatio", kCalmar);
  MEASURE("calculateKellyScore", kKelly);
  cls.def(
      "calculateTopPercentIncomeRatio",
      [](py::object self, py::object value_list, py::object percent, py::object memo) {
        return answer([&] {
          CurveRef c = CurveRef::from_caller(value_list);
          return top_percent_impl(self, c, percent, memo);
        });
      },
      py::arg("self"), py::arg("value_list"), py::arg("percent") = 0.05, py::arg("measure_dict") = py::none());
  cls.def(
      "maxIncomeRatio",
      [](py::object, py::object j) { return as_tuple(income_ratio(j, "maxIncome", "averageProfitYield", "profitTimes")); },
      py::arg("self"), py::arg("backtest_json"));
  cls.def(
      "minIncomeRatio",
      [](py::object, py::object j) { return as_tuple(income_ratio(j, "minIncome", "averageLoseYield", "lossesTimes")); },
      py::arg("self"), py::arg("backtest_json"));
  cls.def("norm2standar", [](py::object, py::object d) { return norm2standar(d); }, py::arg("self"),
          py::arg("date_str"));
  cls.def(
      "countCalendarDays",
      [](py::object self, py::object start, py::object end) { return as_tuple(count_days_impl(self, start, end)); },
      py::arg("self"), py::arg("start_date"), py::arg("end_date"));
  MEASURE("calculateYield", kYield);
  MEASURE("calculateAnnualizedReturns", kAnnualYield);
  MEASURE("calculateBenchYield", kBenchYield);
  MEASURE("calculateBenchAnnuaReturns", kBenchAnnual);
  MEASURE("calculateStandard", kStandard);
  MEASURE("calculateWinRate", kWinRate);
  MEASURE("calculateBenchmarkWinRate", kBenchmarkWinRate);
  MEASURE("calculateInformationRatio", kInformationRatio);
  MEASURE("calculateTrackingError", kTrackingError);
  MEASURE("calculateDownsideRisk", kDownsideRisk);
  MEASURE("calculateSortino", kSortino);
  MEASURE("calculateBeta", kBeta);
  MEASURE("calculateDualBeta", kDualBeta);
  MEASURE("calculateDualAlpha", kDualAlpha);
  cls.def(
      "_ReturnsGauge__calculateBetaMeta",
      [](py::object, py::object market, py::object portfolio) {
        return as_tuple(beta_meta_impl(market, portfolio, nullptr, nullptr));
      },
      py::arg("self"), py::arg("market_ratio_list"), py::arg("portfoilo_ratio_list"));
  cls.def(
      "calculateAlpha",
      [](py::object self, py::object value_list, py::object market_value_list, py::object memo) {
        return answer([&] {
          CurveRef c = CurveRef::from_caller(value_list);
          if (market_value_list.is_none()) return alpha_impl(self, c, nullptr, memo);
          CurveRef market = CurveRef::from_caller(market_value_list);
          return alpha_impl(self, c, &market, memo);
        });
      },
      py::arg("self"), py::arg("value_list"), py::arg("market_value_list") = py::none(),
      py::arg("measure_dict") = py::none());
  MEASURE("calculateTreynorRatio", kTreynor);
  MEASURE("calculateVolatility", kVolatility);
  MEASURE("calculateBenchmarkVolatility", kBenchmarkVolatility);
  MEASURE("calculateMaxVolatility", kMaxVolatility);
  MEASURE("calculateSharpeRatio", kSharpe);
  MEASURE("calculateAverageYield", kAverageYield);
  MEASURE("calculateAverage_Extra_Yield", kAverageExtra);
  MEASURE("calcExceedAnnualYield", kExceedAnnual);
  MEASURE("calculateStockScore", kStockScore);
  MEASURE("calculateFuturesScore", kFuturesScore);
#undef MEASURE

  py::object type = cls.finish();
  py::dict ns = type.attr("__dict__").cast<py::dict>();
  for (int op = 0; op < kOpCount; ++op) {
    g_op_name[op] = PyUnicode_InternFromString(kOpNames[op]);
    PyObject* entry = PyDict_GetItem(ns.ptr(), g_op_name[op]);
    if (!entry || !PyInstanceMethod_Check(entry)) {
      std::string text = std::string("ReturnsGauge lacks ") + kOpNames[op];
      throw_py(PyExc_ImportError, text.c_str());
    }
    PyObject* fn = PyInstanceMethod_GET_FUNCTION(entry);
    Py_INCREF(entry);
    g_own_entry[op] = entry;
    Py_INCREF(fn);
    g_own_fn[op] = fn;
    g_op_of_fn[fn] = op;
  }
}

void register_impls() {
  g_impl[kStandard] = m_standard;
  g_impl[kWinRate] = m_win_rate;
  g_impl[kBenchmarkWinRate] = m_bench_win_rate;
  g_impl[kAnnualYield] = m_annual_yield;
  g_impl[kMaxDrawdown] = m_max_drawdown;
  g_impl[kAlpha] = m_alpha;
  g_impl[kAssetWinLoss] = m_asset_win_loss;
  g_impl[kBeta] = m_beta;
  g_impl[kSharpe] = m_sharpe;
  g_impl[kInformationRatio] = m_information_ratio;
  g_impl[kVolatility] = m_volatility;
  g_impl[kBenchmarkVolatility] = m_bench_volatility;
  g_impl[kMaxVolatility] = m_max_volatility;
  g_impl[kTradeTimes] = m_trade_times;
  g_impl[kWinTimes] = m_win_times;
  g_impl[kLossTimes] = m_loss_times;
  g_impl[kAverageLoss] = m_average_loss;
  g_impl[kAverageWin] = m_average_win;
  g_impl[kAverageWinLoss] = m_average_win_loss;
  g_impl[kTopPercent] = m_top_percent;
  g_impl[kDualBeta] = dual_beta_impl;
  g_impl[kDualAlpha] = dual_alpha_impl;
  g_impl[kTreynor] = m_treynor;
  g_impl[kKelly] = m_kelly;
  g_impl[kCalmar] = m_calmar;
  g_impl[kBenchAnnual] = m_bench_annual;
  g_impl[kBenchYield] = m_bench_yield;
  g_impl[kYield] = m_yield;
  g_impl[kTrackingError] = m_tracking_error;
  g_impl[kDownsideRisk] = m_downside_risk;
  g_impl[kSortino] = m_sortino;
  g_impl[kAverageYield] = m_average_yield;
  g_impl[kAverageExtra] = m_average_extra;
  g_impl[kExceedAnnual] = m_exceed_annual;
  g_impl[kStockScore] = m_stock_score;
  g_impl[kFuturesScore] = m_futures_score;
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(ReturnsGauge, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  m.doc() = "The measure engine: asset curves against benchmark indexes.";
  for (const char* name : {"copy", "traceback", "math"}) m.attr(name) = py::module_::import(name);
  m.attr("system_log") = py::module_::import("pellix.utils.logger").attr("system_log");
  m.attr("getAllTradeDays") =
      py::module_::import("orbisk.mod.talvo.modules.kdcelery_utils.tradingday_util").attr("getAllTradeDays");
  m.attr("get_price") = py::module_::import("orbisk.mod.talvo.research.lab_api").attr("get_price");
  register_impls();
  define_class(m);
}
