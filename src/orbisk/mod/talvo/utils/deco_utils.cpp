// Attribute descriptors (lazy, time-limited, live) and the retry, result-caching
// and copying decorators.  Every class here is a Python class made of C++
// functions, so instances, subclasses and descriptor precedence behave exactly
// as for classes written in Python; state lives in instance dictionaries the
// garbage collector can see.
#include <string>

#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"
#include "pybridge/fast.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.utils.deco_utils";
constexpr int kGlobalCacheSize = 128;

// Module globals, read at each use as a Python module reads its names, so that
// replacing one (time.time in a test, GLOBAL_CACHE) takes effect at once.
ModuleGlobal time_mod(kModule, "time");
ModuleGlobal copy_fn(kModule, "copy");
ModuleGlobal weak_key_dictionary(kModule, "WeakKeyDictionary");
ModuleGlobal global_cache_store(kModule, "GLOBAL_CACHE");
ModuleGlobal active_descriptor(kModule, "ActiveDescriptor");

// `left == right` tested for truth.  Not PyObject_RichCompareBool, which takes
// identical objects as equal even when their == says otherwise (NaN).
bool equals(py::handle left, py::handle right) {
  py::object eq = py::reinterpret_steal<py::object>(PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ));
  if (!eq) throw py::error_already_set();
  return truthy(eq);
}

bool compare(py::handle left, py::handle right, int op) {
  int r = PyObject_RichCompareBool(left.ptr(), right.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object call(py::handle fn, const py::args& args, const py::kwargs& kwargs) {
  PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object only_argument(const py::args& args, const py::kwargs& kwargs, const char* fn) {
  if (args.size() != 1 || !kwargs.empty()) {
    raise(PyExc_TypeError, std::string(fn) + "() takes exactly one argument (the function)");
  }
  return args[0];
}

// ---------------------------------------------------------------------------
// retry, retry_on_result

// The pause shown in a retry warning: its whole seconds (1.5 shows as 1).
py::object whole_seconds(py::handle pause) {
  if (!PyNumber_Check(pause.ptr())) raise(PyExc_TypeError, "an integer is required");
  PyObject* n = PyNumber_Long(pause.ptr());
  if (!n) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(n);
}

// What an `except` clause accepts: an exception class or a flat tuple of them.
bool valid_except_check(py::handle check) {
  if (PyTuple_Check(check.ptr())) {
    for (py::handle item : py::reinterpret_borrow<py::tuple>(check)) {
      if (!PyExceptionClass_Check(item.ptr())) return false;
    }
    return true;
  }
  return PyExceptionClass_Check(check.ptr());
}

// state: (func, except_check, tries, delay, backoff, logger)
py::object retry_call(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  py::object remaining = st[2], pause = st[3];
  const py::int_ one(1);
  while (compare(remaining, one, Py_GT)) {
    try {
      return call(st[0], args, kwargs);
    } catch (py::error_already_set& e) {
      if (!valid_except_check(st[1])) {
        // As an `except` clause does: a TypeError chained to the function's error.
        HandlingException handling(e);
        raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
      }
      if (!e.matches(st[1])) throw;
      // As inside `except`: a failing logger or sleep chains the function's error.
      HandlingException handling(e);
      py::str text = py::str("{}, Retrying in {} seconds...").format(py::str(e.value()), whole_seconds(pause));
      st[5].attr("warn")(text);
      time_mod().attr("sleep")(pause);
      remaining = remaining - one;
      pause = pause * st[4];
    }
  }
  return call(st[0], args, kwargs);
}

py::object retry_decorate(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  py::object func = only_argument(args, kwargs, "deco_retry");
  return make_wrapper(func, &retry_call, py::make_tuple(func, st[0], st[1], st[2], st[3], st[4]));
}

py::object retry(py::object except_check, py::object tries, py::object delay, py::object backoff,
                 py::object logger) {
  return make_function(&retry_decorate, py::make_tuple(except_check, tries, delay, backoff, logger),
                       "retry.<locals>.deco_retry", kModule);
}

// state: (func, except_result, except_return, tries, delay, backoff, logger)
py::object retry_on_result_call(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  py::object remaining = st[3], pause = st[4];
  const py::int_ one(1);
  while (compare(remaining, one, Py_GT)) {
    py::object result = call(st[0], args, kwargs);
    if (!equals(result, st[1])) return result;
    PyObject* text = PyUnicode_Format(py::str("Retrying in %d seconds...").ptr(), pause.ptr());
    if (!text) throw py::error_already_set();
    st[6].attr("warn")(py::reinterpret_steal<py::object>(text));
    time_mod().attr("sleep")(pause);
    remaining = remaining - one;
    pause = pause * st[5];
  }
  py::object last = call(st[0], args, kwargs);
  if (!st[2].is_none() && equals(last, st[1])) return st[2];
  return last;
}

py::object retry_on_result_decorate(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  py::object func = only_argument(args, kwargs, "deco_retry");
  return make_wrapper(func, &retry_on_result_call,
                      py::make_tuple(func, st[0], st[1], st[2], st[3], st[4], st[5]));
}

py::object retry_on_result(py::object except_result, py::object except_return, py::object tries,
                           py::object delay, py::object backoff, py::object logger) {
  return make_function(&retry_on_result_decorate,
                       py::make_tuple(except_result, except_return, tries, delay, backoff, logger),
                       "retry_on_result.<locals>.deco_retry", kModule);
}

// ---------------------------------------------------------------------------
// global_cache, copy_val

// Module and qualified name: functions that merely share a __name__ (load() of
// two modules, two classes' methods) must not share cached results.
py::object function_identity(py::handle func) {
  py::object module = py::getattr(func, "__module__", py::none());
  py::object qualname = py::getattr(func, "__qualname__", py::none());
  if (qualname.is_none()) qualname = func.attr("__name__");
  return py::str("{}:{}").format(module, qualname);
}

// Whether an argument's text tells its value apart from every other value: not
// for objects shown by the default text (an address that a later object may
// reuse), nor for arrays and frames (whose text leaves elements out).
bool text_identifies(py::handle value, int depth = 0) {
  PyObject* v = value.ptr();
  if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
      PyUnicode_CheckExact(v) || PyBytes_CheckExact(v)) {
    return true;
  }
  if (depth > 32) return false;
  if (PyTuple_Check(v) || PyList_Check(v) || PyAnySet_Check(v)) {
    py::object items = py::reinterpret_steal<py::object>(PySequence_List(v));
    if (!items) throw py::error_already_set();
    for (py::handle item : py::list(items)) {
      if (!text_identifies(item, depth + 1)) return false;
    }
    return true;
  }
  if (PyDict_Check(v)) {
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &item)) {
      if (!text_identifies(key, depth + 1) || !text_identifies(item, depth + 1)) return false;
    }
    return true;
  }
  PyTypeObject* type = Py_TYPE(v);
  if (type->tp_repr == PyBaseObject_Type.tp_repr) return false;
  static const Name kArray("__array__");
  static const Name kArrayInterface("__array_interface__");
  for (const Name* name : {&kArray, &kArrayInterface}) {
    int has = PyObject_HasAttr(reinterpret_cast<PyObject*>(type), name->ptr());
    if (has) return false;
  }
  return true;
}

// Whether a function holds values besides its code: closed-over cells, defaults
// or (for a bound method) its object.  Closures made by one factory share module
// and qualified name and differ only there, so each decoration of such a
// function keys its entries apart from every other (by a number never reused).
bool holds_values(py::handle func) {
  PyObject* f = func.ptr();
  if (PyMethod_Check(f)) return true;
  if (!PyFunction_Check(f)) return false;
  for (PyObject* held : {PyFunction_GetClosure(f), PyFunction_GetDefaults(f), PyFunction_GetKwDefaults(f)}) {
    if (held != nullptr && held != Py_None) return true;
  }
  return false;
}

unsigned long long g_decorations = 0;

py::object global_cache_call(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  // Calls whose arguments have no text that can stand for them are not cached.
  if (!text_identifies(args) || !text_identifies(kwargs)) return call(st[0], args, kwargs);
  py::object key = py::str("{0}{1}-{2}-{3}").format(function_identity(st[0]), st[1], args, kwargs);
  py::object cache = global_cache_store();
  if (PyObject* hit = PyObject_GetItem(cache.ptr(), key.ptr())) return py::reinterpret_steal<py::object>(hit);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  py::error_already_set miss;
  HandlingException handling(miss);
  cache[key] = call(st[0], args, kwargs);
  return cache[key];
}

py::object global_cache(py::object func) {
  py::str decoration = holds_values(func) ? py::str("#" + std::to_string(++g_decorations)) : py::str("");
  return make_wrapper(func, &global_cache_call, py::make_tuple(func, decoration));
}

py::object copy_val_call(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  return copy_fn()(call(st[0], args, kwargs));
}

py::object copy_val(py::object func) { return make_wrapper(func, &copy_val_call, py::make_tuple(func)); }

// ---------------------------------------------------------------------------
// lazy_property, activedictval, ActiveDescriptor

void store_func(py::object self, py::object func) { py::setattr(self, "func", func); }

// Read through the class, both give the descriptor itself (as the lazyval
// family and functools.cached_property do) rather than calling func(None).
py::object lazy_property_get(py::object self, py::object instance, py::object cls) {
  if (instance.is_none()) return self;
  py::object func = get(self, ORBISK_NAME("func"));
  py::object value = orbisk::call(func, instance);
  // An ordinary attribute: it hides this non-data descriptor from now on.
  py::setattr(instance, get(func, ORBISK_NAME("__name__")), value);
  return value;
}

constexpr const char* kViewDescriptor = "_ActiveDescriptor__descriptor";
constexpr const char* kViewInstance = "_ActiveDescriptor__instance";

// The view's own fields, read past its forwarding __getattribute__.
py::object view_field(py::handle view, const char* name) {
  PyObject* v = PyObject_GenericGetAttr(view.ptr(), py::str(name).ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

py::object fresh_value(py::handle view) {
  return call_method(view_field(view, kViewDescriptor), ORBISK_NAME("func"), view_field(view, kViewInstance));
}

py::object activedictval_get(py::object self, py::object instance, py::object owner) {
  if (instance.is_none()) return self;
  py::object cls = active_descriptor();
  py::object view = cls.attr("__new__")(cls);
  if (PyObject_GenericSetAttr(view.ptr(), py::str(kViewDescriptor).ptr(), self.ptr()) != 0 ||
      PyObject_GenericSetAttr(view.ptr(), py::str(kViewInstance).ptr(), instance.ptr()) != 0) {
    throw py::error_already_set();
  }
  return view;
}

py::object view_getattribute(py::object self, py::object item) {
  PyObject* v = PyObject_GetAttr(fresh_value(self).ptr(), item.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

py::object view_getattr(py::object self, py::object item) {
  return call_method(fresh_value(self), ORBISK_NAME("get"), item);
}

py::object view_getitem(py::object self, py::object item) {
  PyObject* v = PyObject_GetItem(fresh_value(self).ptr(), item.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

py::object view_get(py::object self, py::object instance, py::object owner) { return fresh_value(self); }

// ---------------------------------------------------------------------------
// lazyval, classlazyval, ttllazyval, classttllazyval

void lazyval_init(py::object self, py::object get) {
  py::setattr(self, "_get", get);
  py::setattr(self, "_cache", weak_key_dictionary()());
}

py::object memo_read(py::object self, py::object key) {
  py::object cache = get(self, ORBISK_NAME("_cache"));
  if (PyObject* hit = PyObject_GetItem(cache.ptr(), key.ptr())) return py::reinterpret_steal<py::object>(hit);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  py::error_already_set miss;
  HandlingException handling(miss);
  py::object value = call_method(self, ORBISK_NAME("_get"), key);
  cache[key] = value;
  return value;
}

py::object lazyval_get(py::object self, py::object instance, py::object owner) {
  if (instance.is_none()) return self;
  return memo_read(self, instance);
}

py::object classlazyval_get(py::object self, py::object instance, py::object owner) {
  return memo_read(self, owner);
}

void lazyval_set(py::object self, py::object instance, py::object value) {
  raise(PyExc_AttributeError, "Can't set read-only attribute.");
}

void lazyval_delitem(py::object self, py::object instance) {
  if (PyObject_DelItem(self.attr("_cache").ptr(), instance.ptr()) != 0) throw py::error_already_set();
}

void ttllazyval_init(py::object self, py::object ttl) {
  // Bare form: the decorated function arrives as `ttl`.
  if (PyCallable_Check(ttl.ptr())) {
    py::setattr(self, "_get", ttl);
    py::setattr(self, "ttl", py::none());
  } else {
    py::setattr(self, "ttl", ttl);
  }
  py::setattr(self, "_cache", weak_key_dictionary()());
}

py::object ttllazyval_call(py::object self, py::object get) {
  py::setattr(self, "_get", get);
  return self;
}

py::object ttl_read(py::object self, py::object key) {
  // Taken at the start of the read: the stamp of a value is when its computation began.
  py::object now = call_method(time_mod(), ORBISK_NAME("time"));
  py::object cache = get(self, ORBISK_NAME("_cache"));
  if (PyObject* hit = PyObject_GetItem(cache.ptr(), key.ptr())) {
    py::tuple pair = py::reinterpret_steal<py::object>(PySequence_Tuple(hit));
    Py_DECREF(hit);
    if (!pair) throw py::error_already_set();
    if (pair.size() != 2) raise(PyExc_ValueError, "a remembered value must be a (value, time) pair");
    py::object ttl = get(self, ORBISK_NAME("ttl"));
    // Equal to the time-to-live is still fresh; a false ttl never expires.
    bool expired = truthy(ttl) && compare(ttl, now - pair[1], Py_LT);
    if (!expired) return pair[0];
  } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
  } else {
    throw py::error_already_set();
  }
  py::object value = call_method(self, ORBISK_NAME("_get"), key);
  cache[key] = py::make_tuple(value, now);
  return value;
}

py::object ttllazyval_get(py::object self, py::object instance, py::object owner) {
  if (instance.is_none()) return self;
  return ttl_read(self, instance);
}

py::object classttllazyval_get(py::object self, py::object instance, py::object owner) {
  return ttl_read(self, owner);
}

// __get__(self, instance, owner=None) as a method descriptor: read on every
// attribute access, so it skips pybind11's dispatch.
using DescrGet = py::object (*)(py::object, py::object, py::object);
template <DescrGet Fn>
py::object fast_get(py::handle self, FastArgs a) {
  static const Signature sig("__get__", {"instance", "owner"}, 1);
  py::handle arg[2];
  sig.bind(a, arg);
  return Fn(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(arg[0]),
            arg[1] ? py::reinterpret_borrow<py::object>(arg[1]) : py::object(py::none()));
}

// ---------------------------------------------------------------------------
// Documentation texts

constexpr const char* kRetryDoc =
    "重试机制修饰器\n\n"
    "Calls the function again after an exception matched by `except_check`, up to `tries`\n"
    "calls in all, logging a warning through `logger` before each pause.\n\n"
    ":param except_check: exception class, or tuple of classes, to retry on\n"
    ":param tries: calls at most\n"
    ":param delay: 延迟s数 (first pause, seconds)\n"
    ":param backoff: 推迟延迟倍数 (factor applied to the pause after each pause)\n"
    ":param logger: object whose warn() takes the text";

constexpr const char* kRetryOnResultDoc =
    "重试机制修饰器by结果\n\n"
    "Calls the function again while it returns `except_result`, up to `tries` calls in\n"
    "all; an unwanted last result is replaced by `except_return` unless that is None.\n\n"
    ":param except_result: the unwanted result\n"
    ":param except_return: substitute for an unwanted last result (None: keep it)\n"
    ":param tries: calls at most\n"
    ":param delay: 延迟s数 (first pause, seconds)\n"
    ":param backoff: 推迟延迟倍数 (factor applied to the pause after each pause)\n"
    ":param logger: object whose warn() takes the text";

constexpr const char* kLazyvalDoc =
    "Read-only attribute computed at the first read through an instance and remembered\n"
    "in the descriptor, weakly keyed by the instance.\n\n"
    "    class Account(object):\n"
    "        @lazyval\n"
    "        def positions(self):\n"
    "            return load_positions(self)\n\n"
    "Delete the remembered value with `del Account.positions[account]`.";

constexpr const char* kClassLazyvalDoc =
    "Read-only attribute computed once per class, with the class as the argument;\n"
    "a subclass gets a value of its own.\n\n"
    "    class Market(object):\n"
    "        @classlazyval\n"
    "        def calendar(cls):\n"
    "            return load_calendar(cls.name)";

constexpr const char* kTtlLazyvalDoc =
    "Read-only attribute remembered per instance and computed again at the first read\n"
    "after its time-to-live in seconds; bare, or with no, None or 0 time-to-live, it\n"
    "never expires.\n\n"
    "    class Source(object):\n"
    "        @ttllazyval(28800)\n"
    "        def instruments(self):\n"
    "            return load_instruments()";

constexpr const char* kClassTtlLazyvalDoc =
    "ttllazyval computed with the class as the argument and remembered per class.\n\n"
    "    class Market(object):\n"
    "        @classttllazyval(3600)\n"
    "        def holidays(cls):\n"
    "            return load_holidays(cls.name)";

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(deco_utils, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Lazy, time-limited and live attribute descriptors; retry, caching and copying decorators.";

  // The names a Python module would bind with its imports.
  m.attr("time") = py::module_::import("time");
  m.attr("copy") = py::module_::import("copy").attr("copy");
  m.attr("wraps") = py::module_::import("functools").attr("wraps");
  m.attr("LRUCache") = py::module_::import("cachetools").attr("LRUCache");
  m.attr("WeakKeyDictionary") = py::module_::import("weakref").attr("WeakKeyDictionary");
  py::object system_log = py::module_::import("pellix.utils.logger").attr("system_log");
  m.attr("system_log") = system_log;

  m.def("retry", &retry, py::arg("except_check") = py::handle(PyExc_Exception), py::arg("tries") = 1,
        py::arg("delay") = 1, py::arg("backoff") = 1, py::arg("logger") = system_log, kRetryDoc);
  m.def("retry_on_result", &retry_on_result, py::arg("except_result"), py::arg("except_return") = py::none(),
        py::arg("tries") = 1, py::arg("delay") = 1, py::arg("backoff") = 1, py::arg("logger") = system_log,
        kRetryOnResultDoc);

  py::object lazy_property = ClassBuilder(m, "lazy_property", "lazy_property for lazy load only once")
                                  .def("__init__", &store_func, py::arg("self"), py::arg("func"))
                                  .finish();
  def_method<fast_get<lazy_property_get>>(lazy_property, "__get__");

  py::object activedictval = ClassBuilder(m, "activedictval",
               "Live mapping attribute: every read gives a view that calls the function again\n"
               "for each attribute or item read through it.")
      .def("__init__", &store_func, py::arg("self"), py::arg("func"))
      .finish();
  def_method<fast_get<activedictval_get>>(activedictval, "__get__");

  ClassBuilder(m, "ActiveDescriptor", "Live view of an activedictval attribute.")
      .def("__get__", &view_get, py::arg("self"), py::arg("instance"), py::arg("owner") = py::none())
      .def("__getattr__", &view_getattr, py::arg("self"), py::arg("item"))
      .def("__getitem__", &view_getitem, py::arg("self"), py::arg("item"))
      .def("__getattribute__", &view_getattribute, py::arg("self"), py::arg("item"))
      // No iteration or membership of its own (item reads with 0, 1, ... would
      // fail with KeyError); use the fresh value's keys(), items(), get().
      .attr("__iter__", py::none())
      .attr("__contains__", py::none())
      .finish();

  py::object lazyval =
      ClassBuilder(m, "lazyval", kLazyvalDoc)
          .def("__init__", &lazyval_init, py::arg("self"), py::arg("get"))
          .def("__set__", &lazyval_set, py::arg("self"), py::arg("instance"), py::arg("value"))
          .def("__delitem__", &lazyval_delitem, py::arg("self"), py::arg("instance"))
          .finish();
  def_method<fast_get<lazyval_get>>(lazyval, "__get__");

  py::object classlazyval = ClassBuilder(m, "classlazyval", kClassLazyvalDoc, py::make_tuple(lazyval)).finish();
  def_method<fast_get<classlazyval_get>>(classlazyval, "__get__");

  py::object ttllazyval =
      ClassBuilder(m, "ttllazyval", kTtlLazyvalDoc, py::make_tuple(lazyval))
          .def("__init__", &ttllazyval_init, py::arg("self"), py::arg("ttl") = py::none())
          .def("__call__", &ttllazyval_call, py::arg("self"), py::arg("get"))
          .finish();
  def_method<fast_get<ttllazyval_get>>(ttllazyval, "__get__");

  py::object classttllazyval =
      ClassBuilder(m, "classttllazyval", kClassTtlLazyvalDoc, py::make_tuple(ttllazyval)).finish();
  def_method<fast_get<classttllazyval_get>>(classttllazyval, "__get__");

  m.attr("GLOBAL_CACHE") = m.attr("LRUCache")(py::arg("maxsize") = kGlobalCacheSize);
  m.def("global_cache", &global_cache, py::arg("f"), "全局所有函数的缓存,只为了加速一点");
  m.def("copy_val", &copy_val, py::arg("func"), "Hands out a shallow copy of every result of the function.");
}
