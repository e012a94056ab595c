// Functions made in C++ that behave like `def` functions, and the decorators of
// orbisk.mod.talvo.utils.deco_utils applied from C++.
#pragma once

#include <string>
#include <utility>

#include "pybridge/args.h"
#include "pybridge/object.h"

namespace orbisk {

// ---------------------------------------------------------------------------
// Functions made in C++ that behave like `def` functions: they take attributes
// (so functools.wraps can copy __name__, __doc__, __dict__ onto them), bind as
// methods when set on a class, take weak references, and keep the Python
// objects they need in `state`, a tuple the garbage collector sees (a closure
// over py::objects would hide reference cycles from it).
using FunctionImpl = py::object (*)(const py::tuple& state, const py::args& args,
                                    const py::kwargs& kwargs);

// A new function object; its __name__ is the last part of `qualname`.  `sig`
// (the Signature the implementation binds its arguments with) is what
// inspect.signature shows of it.
py::object make_function(FunctionImpl impl, py::tuple state, const char* qualname,
                         const char* module = nullptr, const char* doc = nullptr, const Signature* sig = nullptr);
// make_function decorated with functools.wraps(wrapped): the usual decorator
// wrapper, carrying the wrapped function's name, docs, __dict__ and __wrapped__.
py::object make_wrapper(py::handle wrapped, FunctionImpl impl, py::tuple state);
// A function object of the same kind that calls `target` (by vectorcall) with
// whatever it is given: how the kit shows a function of pybind11's dispatch as
// a def (its own object shows pybind11's record as __self__ and in
// __qualname__).  `text_signature` ("(a, b=None)") is what inspect.signature
// shows; empty for none.
py::object make_forwarder(py::handle target, const std::string& qualname, py::handle module, const char* doc,
                          const std::string& text_signature);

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
