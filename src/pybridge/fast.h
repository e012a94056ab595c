// The fast binding pattern: a module's hot surface costs no more than the same
// thing written in Python.  (Measured against nanobind on the order record:
// reads through these slots cost the same as nanobind's, method calls less,
// and every module keeps pybind11 for everything else.)
//
// pybind11 stays the way a module defines its classes (py::class_, py::init,
// make_engine_class, ClassBuilder) and its cold operations (get_state,
// __repr__, set-up).  On the surface called per order, per trade or per read,
// a module replaces pybind11's dispatch by the interpreter's own slots:
//
//   * fields:  def_field<&Order::quantity>(cls, "_quantity", kReadWrite)
//     A getset descriptor reading the C++ field: about as fast as an instance
//     attribute.  Use it for the private fields outside code reads by name.
//   * properties:  def_property<&Order::quantity>(cls, "quantity", doc)
//                  def_computed<order_unfilled>(cls, "unfilled_quantity", doc)
//                  def_computed(cls, "sellable", [](py::handle self) {...}, doc, decorator)
//     A real `property` (the engine's properties()/property_repr list
//     `property` objects) whose getter is a builtin function called without
//     pybind11's dispatch: cheaper than a Python @property.  A getter is a
//     field pointer, a function `py::object f(py::handle self)` or a
//     captureless lambda; it checks `self` (checked<T>).  Pass the package
//     decorator (update_invalid_nan) as `decorator` to wrap the getter.
//   * methods:  def_method<order_fill>(cls, "fill", doc) with
//       py::object order_fill(py::handle self, FastArgs a) {
//         static const Signature sig("fill", {"trade"});
//         py::handle trade;
//         sig.bind(a, &trade);  ...
//       }
//     A method descriptor called by vectorcall, arguments by position or
//     keyword, `self` type-checked by the interpreter.  def_classmethod<...>
//     likewise for class methods (the class comes first).  Define them after
//     the class exists (for ClassBuilder classes: on the class finish() returns).
//   * names:  get(obj, ORBISK_NAME("last_quantity")), set(...),
//     call_method(obj, ORBISK_NAME("get_instance"), args...), call(fn, args...):
//     a name interned once per place of use, so each read hits the
//     interpreter's attribute cache; never `obj.attr("name")` on a hot path.
//     A `static const Name kX("x")` serves names used in several places.
//   * C++ records:  value_of<T>(self) / checked<T>(self) reach the C++ record
//     behind a pybind11 instance without a cast (nullptr, resp. an error, for
//     an object made by __new__ alone or of another class).
//   * constants:  enumeration members and engine classes that never change are
//     taken at import (Imported, keep()); module globals a caller may replace
//     are read at call time (the module dict with a Name, or ModuleGlobal).
//   * the cycle collector:  a record holding py::object fields is declared with
//     py::dynamic_attr() and gc_visible<T>() (T lists its fields in
//     for_each_object), so cycles through its fields are collected.
//   * memory:  records kept by the thousand put their C++ record inside the
//     Python object (pybridge/inline.h): no separate allocation, no entry in
//     pybind11's instance table, no dictionary until one is needed.  Records
//     whose fields are all Python values (orders, trades) use
//     pybridge/inline_record.h on top of it.
//   * engine calls on every read (Environment.get_instance, a record's own
//     compiled property, enumeration members):  pybridge/class_call.h keeps the
//     lookup while the class is unchanged (its version tag), as the
//     interpreter's attribute cache does for Python code.
//   * pickling:  every module calls guard_old_pickle_protocols() first thing in
//     its PYBIND11_MODULE body (protocols 0 and 1 otherwise abort).
//   * build:  release builds define NDEBUG (pybind11's checks off).
//
// Every module adds its benchmark under bench/ (ours against a plain-Python
// rendering, interleaved, in one run) so `make bench` shows the ratio.
#pragma once

#include <initializer_list>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "pybridge/bridge.h"

namespace orbisk {

// ---------------------------------------------------------------------------
// Names interned once, on first use (with the GIL held), kept for the process.
class Name {
 public:
  constexpr explicit Name(const char* text) : text_(text) {}
  PyObject* ptr() const { return obj_ ? obj_ : make(); }
  const char* c_str() const { return text_; }

 private:
  PyObject* make() const;
  const char* text_;
  mutable PyObject* obj_ = nullptr;
};

// The interned text of a string literal (looked up by its address; literals only).
PyObject* interned(const char* literal);

// A name interned once per place of use, for names written in the call:
//   get(trade, ORBISK_NAME("last_quantity"))
#define ORBISK_NAME(text)                         \
  ([]() -> const ::orbisk::Name& {                \
    static const ::orbisk::Name orbisk_name(text); \
    return orbisk_name;                           \
  }())

// obj.name
inline py::object get(py::handle obj, const Name& name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// obj.<literal>, interned once.
inline py::object get(py::handle obj, const char* literal) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), interned(literal));
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// obj.name = value
inline void set(py::handle obj, const Name& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
inline void set(py::handle obj, const char* literal, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), interned(literal), value.ptr()) != 0) throw py::error_already_set();
}
// fn(args...), by vectorcall; the arguments are Python objects (handles).
template <typename... Args>
py::object call(py::handle fn, const Args&... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  PyObject* r = PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// obj.name(args...), without a bound-method object.
template <typename... Args>
py::object call_method(py::handle obj, const Name& name, const Args&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// A reference kept for the life of the process (an enumeration member, a class
// taken at import); never released, as modules live until the interpreter exits.
inline PyObject* keep(py::object obj) { return obj.release().ptr(); }

template <typename... Args>
py::object call_method(py::handle obj, const char* literal, const Args&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  PyObject* r = PyObject_VectorcallMethod(interned(literal), argv,
                                          (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// A custom getset descriptor on the class `cls` (typed fields that convert).
// `closure` reaches both functions as their last argument.
void def_getset(py::handle cls, const char* name, getter get, setter set, const char* doc = nullptr,
                void* closure = nullptr);

// a == b, the interpreter's comparison.
inline bool same_value(py::handle a, py::handle b) {
  if (a.ptr() == b.ptr()) return true;  // as PyObject_RichCompareBool
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// ---------------------------------------------------------------------------
// Deep recursion through compiled code ends in RecursionError, not a crash:
// every compiled function that calls back into Python checks the C stack
// (the fast trampolines below and make_function objects do it themselves).
namespace fast_detail {
extern thread_local const char* t_stack_limit;
const char* find_stack_limit();
}  // namespace fast_detail
// True when this thread's C stack is nearly used up.
inline bool c_stack_low() {
  char here;
  const char* limit = fast_detail::t_stack_limit ? fast_detail::t_stack_limit : fast_detail::find_stack_limit();
  return &here < limit;
}
// Raises RecursionError when the C stack is nearly used up.
void check_c_stack();

// ---------------------------------------------------------------------------
// The C++ record behind a pybind11 instance.
namespace fast_detail {
const py::detail::type_info* bound_info(const std::type_info& type);
void* generic_value(PyObject* self, const std::type_info& type);
[[noreturn]] void raise_not_initialised(PyObject* self);
[[noreturn]] void raise_wrong_type(PyObject* self, const char* class_name);
using ::orbisk::set_python_error;
}  // namespace fast_detail

// The Python type pybind11 registered for T.
template <typename T>
PyTypeObject* bound_type() {
  static PyTypeObject* type = fast_detail::bound_info(typeid(T))->type;
  return type;
}

// The T behind `self`, which must be an instance of bound_type<T>() (or of a
// subclass, C++-derived classes with single inheritance included); nullptr when
// its __init__ never ran.
template <typename T>
T* value_of(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  if (inst->simple_layout) {
    if (!inst->simple_holder_constructed) return nullptr;
    // Single inheritance keeps every registered base at the object's address,
    // as pybind11 itself assumes for such classes.
    return static_cast<T*>(inst->simple_value_holder[0]);
  }
  return static_cast<T*>(fast_detail::generic_value(self, typeid(T)));
}

// As value_of, checking the type first: TypeError for a foreign object,
// AttributeError for one whose __init__ never ran.
template <typename T>
T& checked(py::handle self, const char* class_name = nullptr) {
  if (!PyObject_TypeCheck(self.ptr(), bound_type<T>())) {
    fast_detail::raise_wrong_type(self.ptr(), class_name ? class_name : bound_type<T>()->tp_name);
  }
  T* value = value_of<T>(self.ptr());
  if (!value) fast_detail::raise_not_initialised(self.ptr());
  return *value;
}

// ---------------------------------------------------------------------------
// Records holding Python objects stay visible to the cycle collector: for a
// pybind11 class with py::dynamic_attr() whose record T provides
//   template <typename F> void for_each_object(F f) { f(field1); f(field2); ... }
// over its py::object fields:
//   py::class_<Order>(m, "Order", py::dynamic_attr(), gc_visible<Order>())
// A C++-derived class with fields of its own passes gc_visible<Derived>() too.
namespace fast_detail {
template <typename T>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
  int r = py::detail::pybind11_traverse(self, visit, arg);
  if (r) return r;
  if (T* value = value_of<T>(self)) {
    value->for_each_object([&](py::object& field) {
      if (!r && field) r = visit(field.ptr(), arg);
    });
  }
  return r;
}
template <typename T>
int gc_clear(PyObject* self) {
  py::detail::pybind11_clear(self);
  // None, not null: code reading the record afterwards still sees an object.
  if (T* value = value_of<T>(self)) value->for_each_object([](py::object& field) { field = py::none(); });
  return 0;
}
}  // namespace fast_detail

template <typename T>
py::custom_type_setup gc_visible() {
  return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    heap_type->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
    heap_type->ht_type.tp_traverse = &fast_detail::gc_traverse<T>;
    heap_type->ht_type.tp_clear = &fast_detail::gc_clear<T>;
  });
}

// ---------------------------------------------------------------------------
// Arguments of a fast method, bound like a def's: by position or by keyword.
struct FastArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
};

class Signature {
 public:
  // `required` leading parameters must be given; the rest are optional and come
  // out as null handles when absent.
  Signature(const char* function, std::initializer_list<const char*> names, int required = -1);
  void bind(const FastArgs& a, py::handle* out) const;
  int size() const { return n_; }

 private:
  static constexpr int kMax = 12;
  const char* function_;
  const char* names_[kMax];
  mutable PyObject* interned_[kMax] = {};
  int n_;
  int required_;
};

using FastMethod = py::object (*)(py::handle self, FastArgs args);
using FieldGetter = py::object (*)(py::handle self);

namespace fast_detail {
template <FastMethod Impl>
PyObject* method_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) noexcept {
  try {
    check_c_stack();
    return Impl(self, FastArgs{args, PyVectorcall_NARGS(nargsf), kwnames}).release().ptr();
  } catch (...) {
    return set_python_error();
  }
}

template <typename T>
struct RecordGetter;
template <typename C, typename V>
struct RecordGetter<V C::*> {
  using Class = C;
};

template <auto Field>
PyObject* field_get(PyObject* self, void*) noexcept {
  using T = typename RecordGetter<decltype(Field)>::Class;
  T* value = value_of<T>(self);
  if (!value) {
    try {
      raise_not_initialised(self);
    } catch (...) {
      return set_python_error();
    }
  }
  PyObject* r = (value->*Field).ptr();
  Py_INCREF(r);
  return r;
}

template <auto Field>
int field_set(PyObject* self, PyObject* v, void*) noexcept {
  using T = typename RecordGetter<decltype(Field)>::Class;
  if (v == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  T* value = value_of<T>(self);
  if (!value) {
    try {
      raise_not_initialised(self);
    } catch (...) {
      set_python_error();
      return -1;
    }
  }
  value->*Field = py::reinterpret_borrow<py::object>(v);
  return 0;
}

// Getters of properties: METH_O builtins receiving the instance.
template <auto Field>
PyObject* field_getter(PyObject*, PyObject* self) noexcept {
  using T = typename RecordGetter<decltype(Field)>::Class;
  try {
    T& value = checked<T>(self);
    PyObject* r = (value.*Field).ptr();
    Py_INCREF(r);
    return r;
  } catch (...) {
    return set_python_error();
  }
}

template <FieldGetter Fn>
PyObject* function_getter(PyObject*, PyObject* self) noexcept {
  try {
    check_c_stack();
    return Fn(self).release().ptr();
  } catch (...) {
    return set_python_error();
  }
}

// Getters that are callables kept in a capsule (captureless lambdas).
template <typename F>
PyObject* callable_getter(PyObject* capsule, PyObject* self) noexcept {
  try {
    check_c_stack();
    auto* fn = static_cast<F*>(PyCapsule_GetPointer(capsule, nullptr));
    if (!fn) return nullptr;
    py::object result = (*fn)(py::reinterpret_borrow<py::object>(self));
    return result.release().ptr();
  } catch (...) {
    return set_python_error();
  }
}
template <typename F>
void free_callable(void* fn) {
  delete static_cast<F*>(fn);
}
void add_closure_property(py::handle cls, const char* name, PyCFunction fget, py::object capsule,
                          const char* doc, py::handle decorator);

void add_getset(py::handle cls, const char* name, getter get, setter set, const char* doc,
                void* closure = nullptr);
void add_property(py::handle cls, const char* name, PyCFunction fget, const char* doc,
                  py::handle decorator);
void add_method(py::handle cls, const char* name, PyCFunction fn, const char* doc, bool class_method);
}  // namespace fast_detail

enum FieldAccess { kReadOnly, kReadWrite };

namespace fast_detail {
template <auto Field>
PyObject* double_get(PyObject* self, void*) noexcept {
  using T = typename RecordGetter<decltype(Field)>::Class;
  T* value = value_of<T>(self);
  if (!value) {
    try {
      raise_not_initialised(self);
    } catch (...) {
      return set_python_error();
    }
  }
  return PyFloat_FromDouble(value->*Field);
}

template <auto Field>
int double_set(PyObject* self, PyObject* v, void*) noexcept {
  using T = typename RecordGetter<decltype(Field)>::Class;
  if (v == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  T* value = value_of<T>(self);
  if (!value) {
    try {
      raise_not_initialised(self);
    } catch (...) {
      set_python_error();
      return -1;
    }
  }
  // Numbers (int, float, anything with __float__ or __index__); text is refused.
  double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) return -1;
  value->*Field = d;
  return 0;
}
}  // namespace fast_detail

// A getset descriptor over a py::object field of the pybind11 class `cls`.
template <auto Field>
void def_field(py::handle cls, const char* name, FieldAccess access = kReadOnly,
               const char* doc = nullptr) {
  fast_detail::add_getset(cls, name, &fast_detail::field_get<Field>,
                          access == kReadWrite ? &fast_detail::field_set<Field> : nullptr, doc);
}

// A getset descriptor over a double field (a float in Python).
template <auto Field>
void def_double_field(py::handle cls, const char* name, FieldAccess access = kReadWrite,
                      const char* doc = nullptr) {
  fast_detail::add_getset(cls, name, &fast_detail::double_get<Field>,
                          access == kReadWrite ? &fast_detail::double_set<Field> : nullptr, doc);
}

// guard_old_pickle_protocols() is declared in bridge.h; the same for one class:
void guard_pickle_of(py::handle cls);

// A `property` whose getter reads a py::object field.
template <auto Field>
void def_property(py::handle cls, const char* name, const char* doc = nullptr,
                  py::handle decorator = py::handle()) {
  fast_detail::add_property(cls, name, &fast_detail::field_getter<Field>, doc, decorator);
}

// A `property` whose getter is `py::object fn(py::handle self)`; fn checks `self`
// (checked<T>) since a property's getter can be called on any object.
template <FieldGetter Fn>
void def_computed(py::handle cls, const char* name, const char* doc = nullptr,
                  py::handle decorator = py::handle()) {
  fast_detail::add_property(cls, name, &fast_detail::function_getter<Fn>, doc, decorator);
}

// The same for a captureless lambda `py::object (py::handle self)`, when writing
// a named function for each getter would be noise; costs one capsule read more.
template <typename F, typename = std::enable_if_t<!std::is_convertible<F, FieldGetter>::value ||
                                                  std::is_class<F>::value>>
void def_computed(py::handle cls, const char* name, F fn, const char* doc = nullptr,
                  py::handle decorator = py::handle()) {
  static_assert(std::is_empty<F>::value, "getters capture nothing: keep state on the object");
  py::capsule capsule(new F(fn), &fast_detail::free_callable<F>);
  fast_detail::add_closure_property(cls, name, &fast_detail::callable_getter<F>, std::move(capsule), doc,
                                    decorator);
}

// A method of `cls`: `self` is type-checked by the interpreter (an instance of
// `cls` or a subclass), but may have skipped __init__: use checked<T> or value_of<T>.
template <FastMethod Impl>
void def_method(py::handle cls, const char* name, const char* doc = nullptr) {
  fast_detail::add_method(cls, name,
                          reinterpret_cast<PyCFunction>(
                              reinterpret_cast<void (*)()>(&fast_detail::method_trampoline<Impl>)),
                          doc, false);
}

// A class method of `cls`: `self` is the class the method was read from.
template <FastMethod Impl>
void def_classmethod(py::handle cls, const char* name, const char* doc = nullptr) {
  fast_detail::add_method(cls, name,
                          reinterpret_cast<PyCFunction>(
                              reinterpret_cast<void (*)()>(&fast_detail::method_trampoline<Impl>)),
                          doc, true);
}

}  // namespace orbisk
