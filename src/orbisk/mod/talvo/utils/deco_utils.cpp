// Attribute descriptors (lazy, time-limited, live) and the retry, result-caching
// and copying decorators.  Every class here is a Python class made of C++
// functions, so instances, subclasses and descriptor precedence behave exactly
// as for classes written in Python; state lives in instance dictionaries the
// garbage collector can see.
#include <string>

#include "pybridge/classes.h"
#include "pybridge/functions.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.utils.deco_utils";
constexpr int kGlobalCacheSize = 128;

// The module's names, read at each use as a Python module reads its globals,
// so that replacing one (time.time in a test, GLOBAL_CACHE) takes effect at once.
const Export time_mod("time", "time");
const Export copy_fn("copy", "copy:copy");
const Export wraps("wraps", "functools:wraps");
const Export lru_cache_type("LRUCache", "cachetools:LRUCache");
const Export weak_key_dictionary("WeakKeyDictionary", "weakref:WeakKeyDictionary");
const Export system_log("system_log", "pellix.utils.logger:system_log");
const ModuleGlobal global_cache_store("orbisk.mod.talvo.utils.deco_utils", "GLOBAL_CACHE");
const ModuleGlobal active_descriptor("orbisk.mod.talvo.utils.deco_utils", "ActiveDescriptor");

const Kept g_default_logger;  // system_log as the module found it at import

// The decorated function, the one argument of a decorator.
const Signature kDecoRetry("deco_retry", {"func"});
py::object decorated(const py::args& args, const py::kwargs& kwargs) {
  py::handle func;
  kDecoRetry.bind(args.ptr(), kwargs.ptr(), &func);
  return borrow(func);
}

// ---------------------------------------------------------------------------
// retry, retry_on_result

// The pause shown in a retry warning: its whole seconds (1.5 shows as 1).
py::object whole_seconds(py::handle pause) {
  if (!PyNumber_Check(pause.ptr())) raise(PyExc_TypeError, "an integer is required");
  return steal(PyNumber_Long(pause.ptr()));
}

// What an `except` clause accepts: an exception class or a flat tuple of them.
bool valid_except_check(py::handle check) {
  if (PyTuple_Check(check.ptr())) {
    for (py::handle entry : py::reinterpret_borrow<py::tuple>(check)) {
      if (!PyExceptionClass_Check(entry.ptr())) return false;
    }
    return true;
  }
  return PyExceptionClass_Check(check.ptr());
}

py::object subtract_one(py::handle n) { return steal(PyNumber_Subtract(n.ptr(), py::int_(1).ptr())); }

py::object times(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }

// state: (func, except_check, tries, delay, backoff, logger)
py::object retry_call(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  py::object remaining = st[2], pause = st[3];
  const py::int_ one(1);
  while (compare(remaining, one, Py_GT)) {
    // The answer runs as the `except` clause would: a failing logger or sleep, or
    // the TypeError of a check that is no exception class, chains the function's error.
    py::object result = answer_failure(
        [&] { return call_with(st[0], args, kwargs); },
        [&](const py::error_already_set& e) { return !valid_except_check(st[1]) || e.matches(st[1]); },
        [&](const py::error_already_set& e) -> py::object {
          if (!valid_except_check(st[1])) {
            raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
          }
          py::str text = py::str("{}, Retrying in {} seconds...").format(py::str(e.value()), whole_seconds(pause));
          call_method(st[5], ORBISK_NAME("warn"), text);
          call_method(time_mod(), ORBISK_NAME("sleep"), pause);
          remaining = subtract_one(remaining);
          pause = times(pause, st[4]);
          return py::object();
        });
    if (result) return result;
  }
  return call_with(st[0], args, kwargs);
}

py::object retry_decorate(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  py::object func = decorated(args, kwargs);
  return make_wrapper(func, &retry_call, py::make_tuple(func, st[0], st[1], st[2], st[3], st[4]));
}

// None stands for a default that is no literal: Exception, the system logger.
py::handle or_default(py::handle given, py::handle dflt) { return given.is_none() ? dflt : given; }

const Signature kRetry("retry", {"except_check=None", "tries=1", "delay=1", "backoff=1", "logger=None"});
py::object retry(py::handle, FastArgs a) {
  py::handle arg[5];
  kRetry.bind(a, arg);
  return make_function(&retry_decorate,
                       py::make_tuple(or_default(arg[0], PyExc_Exception), arg[1], arg[2], arg[3],
                                      or_default(arg[4], g_default_logger())),
                       "retry.<locals>.deco_retry", kModule, nullptr, &kDecoRetry);
}

// state: (func, except_result, except_return, tries, delay, backoff, logger)
py::object retry_on_result_call(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  py::object remaining = st[3], pause = st[4];
  const py::int_ one(1);
  while (compare(remaining, one, Py_GT)) {
    py::object result = call_with(st[0], args, kwargs);
    if (!compare(result, st[1], Py_EQ)) return result;
    py::object text = steal(PyUnicode_Format(py::str("Retrying in %d seconds...").ptr(), pause.ptr()));
    call_method(st[6], ORBISK_NAME("warn"), text);
    call_method(time_mod(), ORBISK_NAME("sleep"), pause);
    remaining = subtract_one(remaining);
    pause = times(pause, st[5]);
  }
  py::object last = call_with(st[0], args, kwargs);
  if (!st[2].is_none() && compare(last, st[1], Py_EQ)) return st[2];
  return last;
}

py::object retry_on_result_decorate(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  py::object func = decorated(args, kwargs);
  return make_wrapper(func, &retry_on_result_call,
                      py::make_tuple(func, st[0], st[1], st[2], st[3], st[4], st[5]));
}

const Signature kRetryOnResult("retry_on_result", {"except_result", "except_return=None", "tries=1", "delay=1",
                                                   "backoff=1", "logger=None"});
py::object retry_on_result(py::handle, FastArgs a) {
  py::handle arg[6];
  kRetryOnResult.bind(a, arg);
  return make_function(&retry_on_result_decorate,
                       py::make_tuple(arg[0], arg[1], arg[2], arg[3], arg[4], or_default(arg[5], g_default_logger())),
                       "retry_on_result.<locals>.deco_retry", kModule, nullptr, &kDecoRetry);
}

// ---------------------------------------------------------------------------
// global_cache, copy_val

// Module and qualified name: functions that merely share a __name__ (load() of
// two modules, two classes' methods) must not share cached results.
py::object function_identity(py::handle func) {
  py::object module = get_optional(func, ORBISK_NAME("__module__"));
  py::object qualname = get_optional(func, ORBISK_NAME("__qualname__"));
  if (!qualname || qualname.is_none()) qualname = get(func, ORBISK_NAME("__name__"));
  return py::str("{}:{}").format(module ? module : py::none(), qualname);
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
    py::object items = steal(PySequence_List(v));
    for (py::handle element : py::list(items)) {
      if (!text_identifies(element, depth + 1)) return false;
    }
    return true;
  }
  if (PyDict_Check(v)) {
    PyObject *key, *entry;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &entry)) {
      if (!text_identifies(key, depth + 1) || !text_identifies(entry, depth + 1)) return false;
    }
    return true;
  }
  PyTypeObject* type = Py_TYPE(v);
  if (type->tp_repr == PyBaseObject_Type.tp_repr) return false;
  py::handle cls(reinterpret_cast<PyObject*>(type));
  return !has(cls, ORBISK_NAME("__array__")) && !has(cls, ORBISK_NAME("__array_interface__"));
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
  if (!text_identifies(args) || !text_identifies(kwargs)) return call_with(st[0], args, kwargs);
  py::object key = py::str("{0}{1}-{2}-{3}").format(function_identity(st[0]), st[1], args, kwargs);
  py::object cache = global_cache_store();
  if (PyObject* hit = PyObject_GetItem(cache.ptr(), key.ptr())) return steal(hit);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  py::error_already_set miss;
  HandlingException handling(miss);
  put(cache, key, call_with(st[0], args, kwargs));
  return item(cache, key);
}

const Signature kGlobalCache("global_cache", {"f"});
py::object global_cache(py::handle, FastArgs a) {
  py::handle func;
  kGlobalCache.bind(a, &func);
  py::str decoration = holds_values(func) ? py::str("#" + std::to_string(++g_decorations)) : py::str("");
  return make_wrapper(func, &global_cache_call, py::make_tuple(func, decoration));
}

py::object copy_val_call(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  return call(copy_fn(), call_with(st[0], args, kwargs));
}

const Signature kCopyVal("copy_val", {"func"});
py::object copy_val(py::handle, FastArgs a) {
  py::handle func;
  kCopyVal.bind(a, &func);
  return make_wrapper(func, &copy_val_call, py::make_tuple(func));
}

// ---------------------------------------------------------------------------
// lazy_property, activedictval, ActiveDescriptor

const Signature kStoreFunc("__init__", {"func"});
py::object store_func(py::handle self, FastArgs a) {
  py::handle func;
  kStoreFunc.bind(a, &func);
  set(self, ORBISK_NAME("func"), func);
  return py::none();
}

// Read through the class, both give the descriptor itself (as the lazyval
// family and functools.cached_property do) rather than calling func(None).
py::object lazy_property_get(py::handle self, py::handle instance, py::handle) {
  if (instance.is_none()) return borrow(self);
  py::object func = get(self, ORBISK_NAME("func"));
  py::object value = call(func, instance);
  // An ordinary attribute: it hides this non-data descriptor from now on.
  if (PyObject_SetAttr(instance.ptr(), get(func, ORBISK_NAME("__name__")).ptr(), value.ptr()) != 0) {
    throw py::error_already_set();
  }
  return value;
}

constexpr Name kViewDescriptor("_ActiveDescriptor__descriptor");
constexpr Name kViewInstance("_ActiveDescriptor__instance");

// The view's own fields, read past its forwarding __getattribute__.
py::object view_field(py::handle view, const Name& name) { return steal(PyObject_GenericGetAttr(view.ptr(), name.ptr())); }

py::object fresh_value(py::handle view) {
  return call_method(view_field(view, kViewDescriptor), ORBISK_NAME("func"), view_field(view, kViewInstance));
}

py::object activedictval_get(py::handle self, py::handle instance, py::handle) {
  if (instance.is_none()) return borrow(self);
  py::object cls = active_descriptor();
  py::object view = call_method(cls, ORBISK_NAME("__new__"), cls);
  if (PyObject_GenericSetAttr(view.ptr(), kViewDescriptor.ptr(), self.ptr()) != 0 ||
      PyObject_GenericSetAttr(view.ptr(), kViewInstance.ptr(), instance.ptr()) != 0) {
    throw py::error_already_set();
  }
  return view;
}

const Signature kViewGetattribute("__getattribute__", {"item"});
py::object view_getattribute(py::handle self, FastArgs a) {
  py::handle name;
  kViewGetattribute.bind(a, &name);
  return get(fresh_value(self), name);
}

const Signature kViewGetattr("__getattr__", {"item"});
py::object view_getattr(py::handle self, FastArgs a) {
  py::handle name;
  kViewGetattr.bind(a, &name);
  return call_method(fresh_value(self), ORBISK_NAME("get"), name);
}

const Signature kViewGetitem("__getitem__", {"item"});
py::object view_getitem(py::handle self, FastArgs a) {
  py::handle key;
  kViewGetitem.bind(a, &key);
  return item(fresh_value(self), key);
}

py::object view_get(py::handle self, py::handle, py::handle) { return fresh_value(self); }

// ---------------------------------------------------------------------------
// lazyval, classlazyval, ttllazyval, classttllazyval

const Signature kLazyvalInit("__init__", {"get"});
py::object lazyval_init(py::handle self, FastArgs a) {
  py::handle getter;
  kLazyvalInit.bind(a, &getter);
  set(self, ORBISK_NAME("_get"), getter);
  set(self, ORBISK_NAME("_cache"), call(weak_key_dictionary()));
  return py::none();
}

py::object memo_read(py::handle self, py::handle key) {
  py::object cache = get(self, ORBISK_NAME("_cache"));
  if (PyObject* hit = PyObject_GetItem(cache.ptr(), key.ptr())) return steal(hit);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  py::error_already_set miss;
  HandlingException handling(miss);
  py::object value = call_method(self, ORBISK_NAME("_get"), key);
  put(cache, key, value);
  return value;
}

py::object lazyval_get(py::handle self, py::handle instance, py::handle) {
  if (instance.is_none()) return borrow(self);
  return memo_read(self, instance);
}

py::object classlazyval_get(py::handle self, py::handle, py::handle owner) { return memo_read(self, owner); }

const Signature kLazyvalSet("__set__", {"instance", "value"});
py::object lazyval_set(py::handle, FastArgs a) {
  py::handle arg[2];
  kLazyvalSet.bind(a, arg);
  raise(PyExc_AttributeError, "Can't set read-only attribute.");
}

const Signature kLazyvalDelitem("__delitem__", {"instance"});
py::object lazyval_delitem(py::handle self, FastArgs a) {
  py::handle instance;
  kLazyvalDelitem.bind(a, &instance);
  if (PyObject_DelItem(get(self, ORBISK_NAME("_cache")).ptr(), instance.ptr()) != 0) throw py::error_already_set();
  return py::none();
}

const Signature kTtllazyvalInit("__init__", {"ttl=None"});
py::object ttllazyval_init(py::handle self, FastArgs a) {
  py::handle ttl;
  kTtllazyvalInit.bind(a, &ttl);
  // Bare form: the decorated function arrives as `ttl`.
  if (PyCallable_Check(ttl.ptr())) {
    set(self, ORBISK_NAME("_get"), ttl);
    set(self, ORBISK_NAME("ttl"), py::none());
  } else {
    set(self, ORBISK_NAME("ttl"), ttl);
  }
  set(self, ORBISK_NAME("_cache"), call(weak_key_dictionary()));
  return py::none();
}

const Signature kTtllazyvalCall("__call__", {"get"});
py::object ttllazyval_call(py::handle self, FastArgs a) {
  py::handle getter;
  kTtllazyvalCall.bind(a, &getter);
  set(self, ORBISK_NAME("_get"), getter);
  return borrow(self);
}

py::object ttl_read(py::handle self, py::handle key) {
  // Taken at the start of the read: the stamp of a value is when its computation began.
  py::object now = call_method(time_mod(), ORBISK_NAME("time"));
  py::object cache = get(self, ORBISK_NAME("_cache"));
  if (py::object hit = py::reinterpret_steal<py::object>(PyObject_GetItem(cache.ptr(), key.ptr()))) {
    py::tuple pair = steal(PySequence_Tuple(hit.ptr()));
    if (pair.size() != 2) raise(PyExc_ValueError, "a remembered value must be a (value, time) pair");
    py::object ttl = get(self, ORBISK_NAME("ttl"));
    // Equal to the time-to-live is still fresh; a false ttl never expires.
    if (!truthy(ttl)) return pair[0];
    if (!compare(ttl, steal(PyNumber_Subtract(now.ptr(), pair[1].ptr())), Py_LT)) return pair[0];
  } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
  } else {
    throw py::error_already_set();
  }
  py::object value = call_method(self, ORBISK_NAME("_get"), key);
  put(cache, key, py::make_tuple(value, now));
  return value;
}

py::object ttllazyval_get(py::handle self, py::handle instance, py::handle) {
  if (instance.is_none()) return borrow(self);
  return ttl_read(self, instance);
}

py::object classttllazyval_get(py::handle self, py::handle, py::handle owner) { return ttl_read(self, owner); }

// __get__(self, instance, owner=None), read on every attribute access.
const Signature kGet("__get__", {"instance", "owner=None"});
const Signature kLazyPropertyGet("__get__", {"instance", "cls=None"});
using DescrGet = py::object (*)(py::handle, py::handle, py::handle);
template <DescrGet Fn, const Signature& Sig = kGet>
py::object fast_get(py::handle self, FastArgs a) {
  py::handle arg[2];
  Sig.bind(a, arg);
  return Fn(self, arg[0], arg[1]);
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

ORBISK_MODULE(deco_utils, m) {
  using namespace orbisk;
  m.doc() = "Lazy, time-limited and live attribute descriptors; retry, caching and copying decorators.";

  g_default_logger.keep(system_log());

  def_function<retry>(m, kRetry, kRetryDoc);
  def_function<retry_on_result>(m, kRetryOnResult, kRetryOnResultDoc);

  ClassBuilder(m, "lazy_property", "lazy_property for lazy load only once")
      .method<store_func>(kStoreFunc)
      .method<fast_get<lazy_property_get, kLazyPropertyGet>>(kLazyPropertyGet)
      .finish();

  ClassBuilder(m, "activedictval",
               "Live mapping attribute: every read gives a view that calls the function again\n"
               "for each attribute or item read through it.")
      .method<store_func>(kStoreFunc)
      .method<fast_get<activedictval_get>>(kGet)
      .finish();

  ClassBuilder(m, "ActiveDescriptor", "Live view of an activedictval attribute.")
      // No iteration or membership of its own (item reads with 0, 1, ... would
      // fail with KeyError); use the fresh value's keys(), items(), get().
      .attr("__iter__", py::none())
      .attr("__contains__", py::none())
      .method<fast_get<view_get>>(kGet)
      .method<view_getattr>(kViewGetattr)
      .method<view_getitem>(kViewGetitem)
      .method<view_getattribute>(kViewGetattribute)
      .finish();

  py::object lazyval = ClassBuilder(m, "lazyval", kLazyvalDoc)
                           .method<lazyval_init>(kLazyvalInit)
                           .method<lazyval_set>(kLazyvalSet)
                           .method<lazyval_delitem>(kLazyvalDelitem)
                           .method<fast_get<lazyval_get>>(kGet)
                           .finish();

  ClassBuilder(m, "classlazyval", kClassLazyvalDoc, py::make_tuple(lazyval))
      .method<fast_get<classlazyval_get>>(kGet)
      .finish();

  py::object ttllazyval = ClassBuilder(m, "ttllazyval", kTtlLazyvalDoc, py::make_tuple(lazyval))
                              .method<ttllazyval_init>(kTtllazyvalInit)
                              .method<ttllazyval_call>(kTtllazyvalCall)
                              .method<fast_get<ttllazyval_get>>(kGet)
                              .finish();

  ClassBuilder(m, "classttllazyval", kClassTtlLazyvalDoc, py::make_tuple(ttllazyval))
      .method<fast_get<classttllazyval_get>>(kGet)
      .finish();

  m.attr("GLOBAL_CACHE") = call(lru_cache_type(), "maxsize"_kw = kGlobalCacheSize);
  def_function<global_cache>(m, kGlobalCache, "全局所有函数的缓存,只为了加速一点");
  def_function<copy_val>(m, kCopyVal, "Hands out a shallow copy of every result of the function.");
}
