// Small pybind11 helpers shared by every extension module of the package.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace orbisk {
namespace py = pybind11;

// ---------------------------------------------------------------------------
// Python names imported once and kept for the life of the process.
//
//   static Imported base_position("pellix.model.base_position", "BasePosition");
//   base_position().attr("__init__")(self, id);
//
// The reference is never released: modules live until the interpreter exits,
// and dropping it during finalisation would touch a dead interpreter.
class Imported {
 public:
  constexpr Imported(const char* module, const char* attr = nullptr)
      : module_(module), attr_(attr) {}
  // The imported object (borrowed); imports on first use.  Needs the GIL.
  py::handle get() const;
  py::handle operator()() const { return get(); }
  template <typename... Args>
  py::object call(Args&&... args) const {
    return get()(std::forward<Args>(args)...);
  }

 private:
  const char* module_;
  const char* attr_;
  mutable PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Interpreter operations that raise the pending error as a C++ exception.
// The interned text of `s`, kept for the life of the process.
PyObject* intern(const char* s);
// obj.<name> and obj.<name> = value, for an interned name.
py::object get(py::handle obj, PyObject* name);
void set(py::handle obj, PyObject* name, py::handle value);
// The truth of `value` as `if value:` takes it.
bool truthy(py::handle value);

// ---------------------------------------------------------------------------
// In a catch block of a raw CPython entry point: the C++ exception being handled
// becomes the interpreter's error (through pybind11's translators and those the
// module registered, e.g. register_number_errors); returns nullptr.
PyObject* set_python_error() noexcept;

// ---------------------------------------------------------------------------
// Exceptions with a given type and text.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
[[noreturn]] void raise(PyObject* exc_type, const std::string& message);
// Raises `module.name(message)`, e.g. the package's APIException.
[[noreturn]] void raise_from(const char* module, const char* name, const std::string& message);

// ---------------------------------------------------------------------------
// Pickling by protocol 0 or 1 of any pybind11 instance (and of the classes made
// by make_inline_type) raises TypeError, as the other protocols do, instead of
// aborting.  Every module calls it first thing at import; it acts once per process.
void guard_old_pickle_protocols();

// ---------------------------------------------------------------------------
// frame[key] = value on a pandas frame that compiled code holds.  pandas tells a
// chained assignment by the frame's reference count, which is one lower here
// than for a frame in a Python local; without the extra reference pandas 2
// warns (and pandas 3 may) about an assignment that is not chained.
void set_column(py::handle frame, py::handle key, py::handle value);

// ---------------------------------------------------------------------------
// NaN: the missing price.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline bool is_nan(double v) { return std::isnan(v); }
// True for any object that does not equal itself (float NaN, numpy NaN, ...).
bool is_nan(py::handle value);
// A float from a number-like object; None and non-numbers give NaN.
double to_double_or_nan(py::handle value);

// ---------------------------------------------------------------------------
// A public class whose bases are an engine (Python) class and a typed pybind11
// core: type(name, (engine_base, core), {}).  pybind11 cannot take a Python class
// as a base, so the public class is made here and `init` becomes its __init__;
// `init` receives the new object first and must call core's __init__ (and
// normally the engine base's).  The class is set on `module` under `name`.
template <typename Init>
py::object make_engine_class(py::module_& module, const char* name, py::handle engine_base,
                             py::handle core, Init&& init, const char* doc = nullptr);

py::object new_heap_class(py::module_& module, const char* name, py::tuple bases,
                          const char* doc);
// For a class made by type() over a pybind11 base with py::dynamic_attr(): the
// interpreter's traverse would visit the instance dictionary once more after the
// base's own does (hiding cycles through it from the collector), so the class
// takes the base's traverse.  make_engine_class and new_heap_class call it.
void adopt_base_traverse(py::handle cls);
// Wraps a callable so that, set on a class, it binds the instance like a def.
py::object bind_as_method(py::handle fn);

template <typename Init>
py::object make_engine_class(py::module_& module, const char* name, py::handle engine_base,
                             py::handle core, Init&& init, const char* doc) {
  py::object cls = new_heap_class(module, name, py::make_tuple(engine_base, core), doc);
  // Named apart from "__init__": pybind11 treats functions of that name as its own
  // placement constructors.  The instance-method wrapper binds `self` like a def.
  py::cpp_function fn(std::forward<Init>(init), py::name("init"));
  cls.attr("__init__") = bind_as_method(fn);
  module.attr(name) = cls;
  return cls;
}

// As above, for a class body that opens with class attributes: the entries of
// `body` (flags, lists, "__doc__", ...) come first in the class namespace, then
// __init__, whose function takes `extra` (py::arg("self"), py::arg("order_book_id"),
// ... so that keyword calls work).  Members set on the class afterwards follow
// in the order they are set.
template <typename Init, typename... Extra>
py::object make_engine_class(py::module_& module, const char* name, py::handle engine_base,
                             py::handle core, py::dict body, Init&& init,
                             const Extra&... extra) {
  py::dict ns;
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = py::str(name);
  for (auto item : body) ns[item.first] = item.second;
  py::cpp_function fn(std::forward<Init>(init), py::name("init"), extra...);
  ns["__init__"] = bind_as_method(fn);
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(py::str(name), py::make_tuple(engine_base, core), ns);
  adopt_base_traverse(cls);
  module.attr(name) = cls;
  return cls;
}

}  // namespace orbisk
