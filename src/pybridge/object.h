// Objects: the one owned reference (py::object), names interned once, reads,
// writes and calls by name, truth, comparisons and conversions that raise, and
// module-level names.  What to use for what: src/pybridge/README.md.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace orbisk {
namespace py = pybind11;

// ---------------------------------------------------------------------------
// Names, interned on first use (with the GIL held) and kept for the process, so
// each read by name hits the interpreter's attribute cache.  Either at the point
// of use, ORBISK_NAME("last_quantity"), or as a named constant shared by several
// places, `const Name kLastQuantity("last_quantity");`.  Never a positional table.
class Name {
 public:
  constexpr explicit Name(const char* text) : text_(text) {}
  PyObject* ptr() const { return obj_ ? obj_ : make(); }
  const char* c_str() const { return text_; }
  operator py::handle() const { return ptr(); }

 private:
  PyObject* make() const;
  const char* text_;
  mutable PyObject* obj_ = nullptr;
};

#define ORBISK_NAME(text)                          \
  ([]() -> const ::orbisk::Name& {                 \
    static const ::orbisk::Name orbisk_name(text); \
    return orbisk_name;                            \
  }())

// ---------------------------------------------------------------------------
// References from the C API.  steal(PyObject_Str(x)) owns a new reference and
// raises the pending error when the call failed (returned null), so a failure
// never travels on as a null object; borrow(h) takes a reference of its own.
inline py::object steal(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// ---------------------------------------------------------------------------
// Reads, writes and calls.  Every failure raises the pending Python error as
// py::error_already_set.

// obj.name
inline py::object get(py::handle obj, const Name& name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// obj.name for a name that is already a text object (a key read from data).
inline py::object get(py::handle obj, py::handle name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// getattr(obj, name, None) without making an AttributeError on the way: a null
// object when obj has no such attribute.
py::object get_optional(py::handle obj, const Name& name);
// hasattr(obj, name)
inline bool has(py::handle obj, const Name& name) { return static_cast<bool>(get_optional(obj, name)); }
// obj.name = value
inline void set(py::handle obj, const Name& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
// container[key]; the container is held during the lookup (its __getitem__ or a
// key's __eq__ may drop its owner's reference).  KeyError names the key.
// Inline: records are read this way on every bar.
namespace object_detail {
[[noreturn]] void raise_missing_key(py::handle key);
}  // namespace object_detail
inline py::object item(py::handle container, py::handle key) {
  py::object held = py::reinterpret_borrow<py::object>(container);
  if (PyDict_CheckExact(held.ptr())) {
    PyObject* v = PyDict_GetItemWithError(held.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    object_detail::raise_missing_key(key);
  }
  PyObject* v = PyObject_GetItem(held.ptr(), key.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// fn(args...) by vectorcall; the arguments are Python objects (handles).
template <typename... Args>
py::object call(py::handle fn, const Args&... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  PyObject* r = PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// fn(*args, **kwargs) for a tuple and a dict already made (kwargs may be null):
// a wrapper handing its own arguments on.
inline py::object call_with(py::handle fn, py::handle args, py::handle kwargs) {
  PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// obj.name(args...) without a bound-method object.
template <typename... Args>
py::object call_method(py::handle obj, const Name& name, const Args&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------------------
// Truth and comparisons, as the interpreter's `if`, `==` and `in`.
bool truthy(py::handle value);
// a == b (identical objects are equal, as in the interpreter's containers).
bool equals(py::handle a, py::handle b);
bool contains(py::handle container, py::handle element);
// `a <op> b` tested for truth (op: Py_LT, Py_EQ, ...), as `if a < b:` does:
// identical objects are compared for real (NaN == NaN is false here).
bool compare(py::handle a, py::handle b, int op);
// `a <op> b` itself: NumPy and pandas answer element by element.
py::object compare_object(py::handle a, py::handle b, int op);

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline bool is_nan(double v) { return std::isnan(v); }
// True for any object that does not equal itself (float NaN, NumPy NaN, ...).
bool is_nan(py::handle value);

// ---------------------------------------------------------------------------
// Conversions.
// A real number (int, float, NumPy scalar, anything with __float__ or __index__);
// TypeError for text, None and other objects, as the interpreter's arithmetic.
double as_double(py::handle value);
// float(value): numbers and numeric text.
double float_of(py::handle value);

// ---------------------------------------------------------------------------
// Raising.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
[[noreturn]] void raise(PyObject* exc_type, const std::string& message);
// An exception without arguments (its text is empty).
[[noreturn]] void raise_bare(PyObject* exc_type);
// A message made as PyErr_Format makes it (%s, %d, %zd, %R for repr(), %S for
// str(), %U for a text object, ...): raise_format(PyExc_KeyError, "unknown
// market %R, expected one of %s", market, "STOCK, FUTURES").
[[noreturn]] void raise_format(PyObject* exc_type, const char* format, ...);
// `raise exc` for an exception instance.
[[noreturn]] void raise_instance(py::handle exc);
// module.name(message), e.g. the package's APIException.
[[noreturn]] void raise_from(const char* module, const char* name, const std::string& message);
// TypeError for an operation of `class_name` reached with a foreign object.
[[noreturn]] void raise_wrong_type(py::handle self, const char* class_name);
// AttributeError for an object whose __init__ never ran (made by __new__ alone).
[[noreturn]] void raise_not_initialised(py::handle self);
// True when the pending error is `a` or `b` (subclasses included).
inline bool pending_is(PyObject* a, PyObject* b = nullptr) {
  return PyErr_ExceptionMatches(a) || (b && PyErr_ExceptionMatches(b));
}
// True for a failure that an operation may answer itself (a failure result, a
// fallback, another attempt): an Exception, but neither a RecursionError (whoever
// takes the answer starts the same recursion again, so the work grows with every
// level that answers) nor a MemoryError (another way would only run out again).
bool is_answerable(const py::error_already_set& caught);

// Runs the enclosing scope as the body of an `except` clause: an exception that
// Python code raises meanwhile gets `caught` as its __context__, as in
//   try: ... except KeyError: compute()
class HandlingException {
 public:
  explicit HandlingException(const py::error_already_set& caught);
  // For an exception object taken with take_pending_exception().
  explicit HandlingException(py::handle exception);
  ~HandlingException();
  HandlingException(const HandlingException&) = delete;
  HandlingException& operator=(const HandlingException&) = delete;

 private:
  PyObject* saved_type_ = nullptr;
  PyObject* saved_value_ = nullptr;
  PyObject* saved_tb_ = nullptr;
};

// The pending error as its exception object (normalised, with its traceback),
// clearing it: cheaper than a py::error_already_set where a failure is expected.
py::object take_pending_exception();

// The exception object of a caught error with its traceback attached, as an
// `except ... as e` clause sees it (before 3.12 the error keeps its traceback
// apart from the object): what to store, log or hand to Python code.
py::object exception_of(const py::error_already_set& caught);

// container[key], or `fallback(caught)` when the lookup fails with KeyError or
// ValueError, the failures by which a record says it lacks a value; the fallback
// runs as the body of `except (KeyError, ValueError) as caught` (raise_instance
// (caught) raises it again).  Other failures raise.  No C++ exception is thrown
// on the way to the fallback, so a read that falls back on every call (a value
// kept beside a record that lacks it) costs what the same try/except costs in
// Python.
template <typename Fallback>
py::object item_or(py::handle container, py::handle key, Fallback&& fallback) {
  py::object held = py::reinterpret_borrow<py::object>(container);
  PyObject* v = PyObject_GetItem(held.ptr(), key.ptr());
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!pending_is(PyExc_KeyError, PyExc_ValueError)) throw py::error_already_set();
  py::object caught = take_pending_exception();
  HandlingException handling(caught);
  return std::forward<Fallback>(fallback)(py::handle(caught));
}

// ---------------------------------------------------------------------------
// mapping.get(key, fallback): an exact dict is read without a method call (the
// rows that peers send); any other mapping through its own `get`.
py::object get_or(py::handle mapping, py::handle key, py::handle fallback);

// thread.join() for a `threading.Thread` that has been told to end, unless this
// thread holds the threading module's shutdown-lock guard: a collection inside
// the module's own lock upkeep can run a finalizer that closes something, and a
// join there would wait on that lock for ever.  The thread then ends on its own.
void join_ending_thread(py::handle thread);

// True once the interpreter finalises: modules are being torn down and nothing
// can be imported.  A finaliser (__del__) that would import, log or join
// threads does nothing then; the process is ending and the system closes what
// is left.
bool interpreter_finalizing();

// True unless Python runs with -O: `assert` statements of the system's Python
// code run, so C++ that stands for them checks too.  Read once; the flag is
// fixed for the life of the interpreter.
bool assertions_on();

// ---------------------------------------------------------------------------
// Module-level names.
//
// A constant imported once, on first use, and kept for the process (engine
// classes, enumerations, library functions that never change):
//   const Imported side_enum("pellix.const", "SIDE");   side_enum().attr("SELL")
// Modules live until the interpreter exits, so the reference is never released.
class Imported {
 public:
  constexpr Imported(const char* module, const char* attr = nullptr) : module_(module), attr_(attr) {}
  py::handle get() const { return obj_ ? py::handle(obj_) : load(); }
  py::handle operator()() const { return get(); }
  template <typename... Args>
  py::object call(Args&&... args) const {
    return get()(std::forward<Args>(args)...);
  }

 private:
  py::handle load() const;
  const char* module_;
  const char* attr_;
  mutable PyObject* obj_ = nullptr;
};

// A name read from a module's namespace at each use, as a Python function reads
// its globals: replacing it (a test's monkeypatch, a caller's override)
// redirects later uses.  A missing name raises NameError.
//   const ModuleGlobal environment("orbisk.mod.stock.tick", "Environment");
class ModuleGlobal {
 public:
  constexpr ModuleGlobal(const char* module, const char* name) : module_(module), key_(name) {}
  py::object get() const;
  py::object operator()() const { return get(); }

 private:
  const char* module_;
  mutable PyObject* dict_ = nullptr;  // the module's namespace, kept for the process
  Name key_;  // interned on first use
};

// A name this module takes from another and offers as its own, as a Python
// module's `from pellix.environment import Environment` or `import queue` does:
// set on the module before its body runs, then read from the module's namespace
// at each use (a caller's or a test's replacement is followed).  `source` is
// "module:attribute", or "module" for the module itself.
//   const Export environment("Environment", "pellix.environment:Environment");
//   environment()   // the module's global Environment, now
class Export {
 public:
  Export(const char* name, const char* source);
  py::object get() const;
  py::object operator()() const { return get(); }
  const char* name() const { return name_; }
  // Sets every Export of this extension module on `module` (the kit's module
  // set-up does it; modules never call it).
  static void set_all(py::module_& module);

 private:
  const char* name_;
  const char* source_;
  Name key_;  // interned on first use
};

// A reference kept for the life of the process (a member taken at import).
inline PyObject* keep(py::object obj) { return obj.release().ptr(); }

}  // namespace orbisk

// A Name passes wherever pybind11 takes a Python value (call arguments, list
// items, make_tuple) as its interned text; without this pybind11 would look for a
// bound C++ class and fail at run time.
namespace pybind11 {
namespace detail {
template <>
struct type_caster<orbisk::Name> {
  static constexpr auto name = const_name("str");
  static handle cast(const orbisk::Name& value, return_value_policy, handle) {
    return handle(value.ptr()).inc_ref();
  }
  bool load(handle, bool) { return false; }  // text never becomes a Name
  template <typename T>
  using cast_op_type = const orbisk::Name&;
  operator const orbisk::Name&() = delete;
};
}  // namespace detail
}  // namespace pybind11
