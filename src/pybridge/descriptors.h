// Helpers for modules that must behave like Python code: classes made of C++
// functions, functions that act like `def`s, module globals read at call time,
// exception context, and the attribute descriptors of deco_utils applied to
// classes defined in C++.
#pragma once

#include "pybridge/bridge.h"

#include <string>
#include <utility>

namespace orbisk {

// ---------------------------------------------------------------------------
// A Python class whose methods are C++ callables, built like a `class`
// statement: type(name, bases, namespace).  Instances get a __dict__ and weak
// references and are seen by the garbage collector, so they behave as objects
// of a Python-defined class (descriptor precedence, subclassing, vars()).
// Methods receive the instance first and bind like `def`s.
//
//   ClassBuilder cls(m, "Localization", "doc");
//   cls.def("__init__", [](py::object self, py::object trans) {...},
//           py::arg("self"), py::arg("trans") = py::none());
//   py::object type = cls.finish();        // also sets m.Localization
class ClassBuilder {
 public:
  ClassBuilder(py::module_& module, const char* name, const char* doc = nullptr,
               py::tuple bases = py::tuple());

  // An instance method.  "__init__" is accepted (pybind11 reserves that name for
  // its own constructors, so the C++ function is registered as "init").
  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(method_name(name)), extra...);
    ns_[name] = bind_as_method(fn);
    return *this;
  }
  // A class method: the callable receives the class first.
  template <typename F, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
    ns_[name] = as_classmethod(fn);
    return *this;
  }
  // A read-only property whose getter receives the instance.
  template <typename F>
  ClassBuilder& def_property_readonly(const char* name, F&& getter) {
    py::cpp_function fn(std::forward<F>(getter), py::name(name));
    ns_[name] = as_property(fn);
    return *this;
  }
  // Any other class attribute (a value, None to switch an operation off, ...).
  ClassBuilder& attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
  }
  // Creates the class and sets it on the module.
  py::object finish();

 private:
  static const char* method_name(const char* name);
  static py::object as_classmethod(py::handle fn);
  static py::object as_property(py::handle fget);

  py::module_ module_;
  std::string name_;
  py::tuple bases_;
  py::dict ns_;
};

// ---------------------------------------------------------------------------
// A module-level name read at each use, as a Python function reads its
// globals: replacing the module attribute (a test's monkeypatch, a caller's
// override) redirects later uses.  A missing name raises NameError.
//
//   ModuleGlobal localization("orbisk.mod.stock.utils.i18n", "localization");
//   localization().attr("set_locale")(...);
class ModuleGlobal {
 public:
  constexpr ModuleGlobal(const char* module, const char* name) : module_(module), name_(name) {}
  py::object get() const;
  py::object operator()() const { return get(); }

 private:
  const char* module_;
  const char* name_;
  mutable PyObject* dict_ = nullptr;  // the module's namespace, kept for the process
  mutable PyObject* key_ = nullptr;   // interned name
};

// ---------------------------------------------------------------------------
// Runs the enclosing scope as the body of an `except` clause: an exception that
// Python code raises meanwhile gets `caught` as its __context__, exactly as in
//   try: ... except KeyError: compute()
class HandlingException {
 public:
  explicit HandlingException(const py::error_already_set& caught);
  ~HandlingException();
  HandlingException(const HandlingException&) = delete;
  HandlingException& operator=(const HandlingException&) = delete;

 private:
  PyObject* saved_type_ = nullptr;
  PyObject* saved_value_ = nullptr;
  PyObject* saved_tb_ = nullptr;
};

// ---------------------------------------------------------------------------
// Functions made in C++ that behave like `def` functions: they take attributes
// (so functools.wraps can copy __name__, __doc__, __dict__ onto them), bind as
// methods when set on a class, take weak references, and keep the Python
// objects they need in `state`, a tuple the garbage collector sees (a closure
// over py::objects would hide reference cycles from it).
using FunctionImpl = py::object (*)(const py::tuple& state, const py::args& args,
                                    const py::kwargs& kwargs);

// A new function object; its __name__ is the last part of `qualname`.
py::object make_function(FunctionImpl impl, py::tuple state, const char* qualname,
                         const char* module = nullptr, const char* doc = nullptr);
// make_function decorated with functools.wraps(wrapped): the usual decorator
// wrapper, carrying the wrapped function's name, docs, __dict__ and __wrapped__.
py::object make_wrapper(py::handle wrapped, FunctionImpl impl, py::tuple state);

// ---------------------------------------------------------------------------
// The descriptors and decorators of orbisk.mod.talvo.utils.deco_utils, reached
// by import, for classes and functions defined in C++.  The getter receives the
// instance (for classlazyval: the class).  lazy_property stores its value on
// the instance, so the class needs py::dynamic_attr().
//
//   py::class_<Source> cls(m, "Source", py::dynamic_attr());
//   def_lazy_property(cls, "table", [](Source& s) { return s.build_table(); });
//   def_ttllazyval(cls, "instruments", py::int_(28800), [](py::object self) {...});
//   m.attr("days") = decorate("copy_val", py::cpp_function(&days, py::name("days")));
py::object deco_utils(const char* name);
py::object decorate(const char* decorator, py::handle fn);
// Sets cls.<name> = descriptor and returns it.
py::object set_descriptor(py::handle cls, const char* name, py::object descriptor);
// Fails early, at module import, for a class whose instances cannot take attributes.
void require_instance_dict(py::handle cls, const char* what);

template <typename F>
py::cpp_function named_getter(const char* name, F&& getter) {
  return py::cpp_function(std::forward<F>(getter), py::name(name));
}

template <typename F>
py::object def_lazy_property(py::handle cls, const char* name, F&& getter) {
  require_instance_dict(cls, "lazy_property");
  return set_descriptor(cls, name, decorate("lazy_property", named_getter(name, std::forward<F>(getter))));
}
template <typename F>
py::object def_lazyval(py::handle cls, const char* name, F&& getter) {
  return set_descriptor(cls, name, decorate("lazyval", named_getter(name, std::forward<F>(getter))));
}
template <typename F>
py::object def_classlazyval(py::handle cls, const char* name, F&& getter) {
  return set_descriptor(cls, name, decorate("classlazyval", named_getter(name, std::forward<F>(getter))));
}
// `ttl` in seconds; None or 0 never expires.
template <typename F>
py::object def_ttllazyval(py::handle cls, const char* name, py::object ttl, F&& getter) {
  py::object descriptor = deco_utils("ttllazyval")(ttl);
  return set_descriptor(cls, name, descriptor(named_getter(name, std::forward<F>(getter))));
}
template <typename F>
py::object def_classttllazyval(py::handle cls, const char* name, py::object ttl, F&& getter) {
  py::object descriptor = deco_utils("classttllazyval")(ttl);
  return set_descriptor(cls, name, descriptor(named_getter(name, std::forward<F>(getter))));
}
template <typename F>
py::object def_activedictval(py::handle cls, const char* name, F&& getter) {
  return set_descriptor(cls, name, decorate("activedictval", named_getter(name, std::forward<F>(getter))));
}

}  // namespace orbisk
