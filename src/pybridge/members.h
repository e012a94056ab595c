// Members of a class made by either route (classes.h), through the
// interpreter's own slots rather than pybind11's dispatch: the surface a
// strategy reads per bar costs no more than the same thing written in Python.
//
//   py::object order_fill(py::handle self, FastArgs a);         // a method body
//   def_method<order_fill>(cls, "fill", doc);
//   def_classmethod<order_from_create>(cls, "__from_create__");
//   def_staticmethod<identity>(cls, "encode");                 // `self` is null
//   def_property<order_unfilled>(cls, "unfilled_quantity", doc);  // a real `property`
//   def_property(cls, "sellable", [](py::handle self) {...}, doc, decorator);
//   def_getset<read_x, write_x>(cls, "_x");                     // a getset descriptor
//   def_function<get_trade_days>(m, "get_trade_days", doc);      // a module-level function
//   define(m, "load", [](py::object path) {...}, py::arg("path"));  // a cold one (pybind11)
//
// Bodies are plain functions of py::handle; the kit's trampolines check the C
// stack and turn C++ exceptions into Python errors.  A method's `self` is
// type-checked by the interpreter (an instance of `cls` or a subclass) but may
// have skipped __init__: reach a typed core through inline_value<T>(self).
// Properties are `property` objects (the engine's properties() and
// property_repr list those) whose getter is a builtin function; their getter
// may be called on any object, so it checks `self` the same way.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "pybridge/args.h"
#include "pybridge/module.h"

namespace orbisk {

using FastMethod = py::object (*)(py::handle self, FastArgs args);
using Getter = py::object (*)(py::handle self);
// `value` is null for `del obj.name`.
using Setter = void (*)(py::handle self, py::handle value);

namespace members_detail {
void add_method(py::handle cls, const char* name, PyCFunction fn, const char* doc, bool class_method);
void add_static_method(py::handle cls, const char* name, PyCFunction fn, const char* doc);
void add_property(py::handle cls, const char* name, PyCFunction fget, py::object capsule, const char* doc,
                  py::handle decorator);
void add_getset(py::handle cls, const char* name, getter get, setter set, const char* doc, void* closure);
void add_function(py::module_& module, const char* name, PyCFunction fn, const char* doc);
py::object def_like(const char* name, PyCFunction fn, const char* doc, py::handle module_name);
// The docstring with the signature line the interpreter reads __text_signature__
// from; a refused table raises here, so every def_* refuses it.
std::string signed_doc(const Signature& sig, const char* bound, const char* doc);
// A function of pybind11's dispatch as help() shows a def: a function object
// (functions.h, make_forwarder) that calls `fn` and has the name and
// `qualname` given ("Class.name" in a class body), the module, the
// __text_signature__ of fn's argument records and its documentation alone; it
// binds as a def does.  pybind11's own object would show its record as
// __self__ ("method of pybind11_builtins... instance") and in __qualname__.
py::object shown_as_def(const py::cpp_function& fn, const std::string& qualname, py::handle module_name);

template <FastMethod Impl>
PyObject* method_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return guarded([&] { return Impl(self, FastArgs{args, PyVectorcall_NARGS(nargsf), kwnames}); });
}

template <Getter Fn>
PyObject* property_getter(PyObject*, PyObject* self) noexcept {
  return guarded([self] { return Fn(self); });
}

template <typename F>
PyObject* closure_getter(PyObject* capsule, PyObject* self) noexcept {
  return guarded([&] {
    auto* fn = static_cast<F*>(PyCapsule_GetPointer(capsule, nullptr));
    if (!fn) throw py::error_already_set();
    return py::object((*fn)(py::reinterpret_borrow<py::object>(self)));
  });
}
template <typename F>
void free_closure(PyObject* capsule) {
  delete static_cast<F*>(PyCapsule_GetPointer(capsule, nullptr));
}

template <Getter Fn>
PyObject* getset_get(PyObject* self, void*) noexcept {
  return guarded([self] { return Fn(self); });
}
template <Setter Fn>
int getset_set(PyObject* self, PyObject* value, void*) noexcept {
  return guarded_int([&] {
    Fn(self, value);
    return 0;
  });
}

inline PyCFunction as_cfunction(PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}
}  // namespace members_detail

// A method called by vectorcall, arguments bound with `sig`, which also names
// it and is what inspect.signature shows.
template <FastMethod Impl>
void def_method(py::handle cls, const Signature& sig, const char* doc = nullptr) {
  members_detail::add_method(cls, sig.name(), members_detail::as_cfunction(&members_detail::method_trampoline<Impl>),
                             members_detail::signed_doc(sig, "$self", doc).c_str(), false);
}

// A module-level function called by vectorcall (a builtin function of the
// module): `self` is the module.
template <FastMethod Impl>
void def_function(py::module_& module, const Signature& sig, const char* doc = nullptr) {
  members_detail::add_function(module, sig.name(),
                               members_detail::as_cfunction(&members_detail::method_trampoline<Impl>),
                               members_detail::signed_doc(sig, nullptr, doc).c_str());
}

namespace members_detail {
// A function for a class namespace that binds as a `def` does: read through an
// instance it gives a bound method, read through the class the function itself,
// which takes any object as the instance (a method descriptor of def_method
// refuses an object of another class).  Impl binds every argument with its
// Signature, the instance first (named "self"); its own `self` is a null handle.
// ClassBuilder::function puts one in the class body.
template <FastMethod Impl>
py::object def_like_function(const Signature& sig, const char* doc, py::handle module_name) {
  return def_like(sig.name(), as_cfunction(&method_trampoline<Impl>), signed_doc(sig, nullptr, doc).c_str(),
                  module_name);
}
}  // namespace members_detail

// A cold module-level function through pybind11's dispatch (argument
// conversion, defaults by py::arg), with the C stack checked; modules use it
// instead of m.def.
template <typename F, typename... Extra>
void define(py::module_& module, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(module), extra..., guard_c_stack());
  module.attr(name) = members_detail::shown_as_def(fn, name, module.attr("__name__"));
}

// A class method: `self` is the class the method was read from.
template <FastMethod Impl>
void def_classmethod(py::handle cls, const Signature& sig, const char* doc = nullptr) {
  members_detail::add_method(cls, sig.name(), members_detail::as_cfunction(&members_detail::method_trampoline<Impl>),
                             members_detail::signed_doc(sig, "$type", doc).c_str(), true);
}

// A static method: `self` is a null handle.
template <FastMethod Impl>
void def_staticmethod(py::handle cls, const Signature& sig, const char* doc = nullptr) {
  members_detail::add_static_method(cls, sig.name(),
                                    members_detail::as_cfunction(&members_detail::method_trampoline<Impl>),
                                    members_detail::signed_doc(sig, nullptr, doc).c_str());
}

// A `property` whose getter is `py::object fn(py::handle self)`.  `decorator`
// (a package decorator such as update_invalid_nan) wraps the getter.
template <Getter Fn>
void def_property(py::handle cls, const char* name, const char* doc = nullptr, py::handle decorator = py::handle()) {
  members_detail::add_property(cls, name, &members_detail::property_getter<Fn>, py::object(), doc, decorator);
}

// The same for a captureless lambda, where a named function per getter would be
// noise; costs one capsule read more.
template <typename F, typename = std::enable_if_t<std::is_class<F>::value>>
void def_property(py::handle cls, const char* name, F fn, const char* doc = nullptr,
                  py::handle decorator = py::handle()) {
  static_assert(std::is_empty<F>::value, "getters capture nothing: keep state on the object");
  PyObject* capsule = PyCapsule_New(new F(fn), nullptr, &members_detail::free_closure<F>);
  if (!capsule) throw py::error_already_set();
  members_detail::add_property(cls, name, &members_detail::closure_getter<F>,
                               py::reinterpret_steal<py::object>(capsule), doc, decorator);
}

// A getset descriptor (read-only when Set is null): the cheapest attribute read
// after an instance attribute, for private fields outside code reads by name.
template <Getter Get, Setter Set = nullptr>
void def_getset(py::handle cls, const char* name, const char* doc = nullptr) {
  setter set = nullptr;
  if constexpr (Set != nullptr) set = &members_detail::getset_set<Set>;
  members_detail::add_getset(cls, name, &members_detail::getset_get<Get>, set, doc, nullptr);
}

}  // namespace orbisk
