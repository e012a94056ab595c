// Transitional: the old fast-binding header.  New code uses members.h and
// classes.h (see src/pybridge/README.md); what is below goes once the last
// pybind11 class (py::class_) is ported to a typed core.
#pragma once

#include <type_traits>
#include <typeinfo>
#include <utility>

#include "pybridge/args.h"
#include "pybridge/bridge.h"
#include "pybridge/classes.h"
#include "pybridge/members.h"

namespace orbisk {

// The interned text of a string literal (looked up by its address).
PyObject* interned(const char* literal);
inline py::object get(py::handle obj, const char* literal) { return get(obj, py::handle(interned(literal))); }
inline void set(py::handle obj, const char* literal, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), interned(literal), value.ptr()) != 0) throw py::error_already_set();
}
template <typename... Args>
py::object call_method(py::handle obj, const char* literal, const Args&... args) {
  // The receiver takes slot 0 and is counted, so two arguments give a count of 3. The offset flag
  // lets the callee overwrite slot 0 during the call, which this local array allows.
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  PyObject* r = PyObject_VectorcallMethod(interned(literal), argv,
                                          (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
inline bool same_value(py::handle a, py::handle b) { return equals(a, b); }

using FieldGetter = Getter;
template <Getter Fn>
void def_computed(py::handle cls, const char* name, const char* doc = nullptr, py::handle decorator = py::handle()) {
  def_property<Fn>(cls, name, doc, decorator);
}
// Takes only class types such as lambdas as `fn`; a plain function is passed as the template
// argument of the overload above.
template <typename F, typename = std::enable_if_t<std::is_class<F>::value>>
void def_computed(py::handle cls, const char* name, F fn, const char* doc = nullptr,
                  py::handle decorator = py::handle()) {
  def_property(cls, name, fn, doc, decorator);
}

// ---------------------------------------------------------------------------
// pybind11 instances (py::class_).
namespace fast_detail {
const py::detail::type_info* bound_info(const std::type_info& type);
void* generic_value(PyObject* self, const std::type_info& type);
[[noreturn]] inline void raise_not_initialised(PyObject* self) { ::orbisk::raise_not_initialised(self); }
[[noreturn]] inline void raise_wrong_type(PyObject* self, const char* class_name) {
  ::orbisk::raise_wrong_type(self, class_name);
}
using ::orbisk::set_python_error;
}  // namespace fast_detail

template <typename T>
PyTypeObject* bound_type() {
  // Looked up once for each T. When the lookup throws, the static stays uninitialised, so a call
  // made after the class is bound still succeeds.
  static PyTypeObject* type = fast_detail::bound_info(typeid(T))->type;
  return type;
}

// Does no type check: `self` must already be known to be a pybind11 instance holding a T, because
// its memory is reinterpreted directly. Null means that no value could be found.
template <typename T>
T* value_of(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  if (inst->simple_layout) {
    // An object exists before its `__init__` has run; until the holder is constructed, its value
    // is not to be used.
    if (!inst->simple_holder_constructed) return nullptr;
    return static_cast<T*>(inst->simple_value_holder[0]);
  }
  return static_cast<T*>(fast_detail::generic_value(self, typeid(T)));
}

template <typename T>
T& checked(py::handle self, const char* class_name = nullptr) {
  // Must come before value_of, which would read an unrelated object's memory as a pybind11
  // instance.
  if (!PyObject_TypeCheck(self.ptr(), bound_type<T>())) {
    fast_detail::raise_wrong_type(self.ptr(), class_name ? class_name : bound_type<T>()->tp_name);
  }
  T* value = value_of<T>(self.ptr());
  if (!value) fast_detail::raise_not_initialised(self.ptr());
  return *value;
}

namespace fast_detail {
template <typename T>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
  int r = py::detail::pybind11_traverse(self, visit, arg);
  if (r) return r;
  // The collector can reach an object whose value is not constructed yet; then there are no fields
  // to visit.
  if (T* value = value_of<T>(self)) {
    value->for_each_object([&](py::object& field) {
      // for_each_object offers no early exit, so a non-zero result is kept and the remaining
      // fields are skipped: if the first visit returns 1, no later field is visited and 1 is
      // returned.
      if (!r && field) r = visit(field.ptr(), arg);
    });
  }
  return r;
}
template <typename T>
int gc_clear(PyObject* self) {
  py::detail::pybind11_clear(self);
  // Fields become None rather than null, so code that still reaches the object during collection
  // reads a valid Python value through its getters.
  if (T* value = value_of<T>(self)) value->for_each_object([](py::object& field) { field = py::none(); });
  return 0;
}

template <typename T>
struct RecordGetter;
// Recovers the record class from a pointer to member: for `double C::*`, Class is C. The accessors
// below can thus be named by the field alone.
template <typename C, typename V>
struct RecordGetter<V C::*> {
  using Class = C;
};

template <auto Field>
PyObject* pybind_field_get(PyObject* self, void*) noexcept {
  using T = typename RecordGetter<decltype(Field)>::Class;
  // The function is noexcept, so an error raised in the body has to be caught inside guarded; one
  // that escaped would terminate the process.
  return guarded([self] {
    T* value = value_of<T>(self);
    if (!value) raise_not_initialised(self);
    // The copy holds its own reference, so the result stays valid if the field is replaced
    // afterwards.
    return py::object(value->*Field);
  });
}
template <auto Field>
int pybind_field_set(PyObject* self, PyObject* v, void*) noexcept {
  using T = typename RecordGetter<decltype(Field)>::Class;
  return guarded_int([&] {
    // Python calls a setter with a null value for `del obj.name`, so this test has to precede any
    // use of `v`.
    if (v == nullptr) raise(PyExc_AttributeError, "can't delete attribute");
    T* value = value_of<T>(self);
    if (!value) raise_not_initialised(self);
    // `v` belongs to the caller, so the field takes a reference of its own; the assignment
    // releases the old value.
    value->*Field = py::reinterpret_borrow<py::object>(v);
    return 0;
  });
}
template <auto Field>
PyObject* pybind_double_get(PyObject* self, void*) noexcept {
  using T = typename RecordGetter<decltype(Field)>::Class;
  return guarded([self] {
    T* value = value_of<T>(self);
    if (!value) raise_not_initialised(self);
    // PyFloat_FromDouble returns a new reference, which is taken over here; borrowing it would
    // leak one float per read.
    return py::reinterpret_steal<py::object>(PyFloat_FromDouble(value->*Field));
  });
}
template <auto Field>
int pybind_double_set(PyObject* self, PyObject* v, void*) noexcept {
  using T = typename RecordGetter<decltype(Field)>::Class;
  return guarded_int([&] {
    if (v == nullptr) raise(PyExc_AttributeError, "can't delete attribute");
    T* value = value_of<T>(self);
    if (!value) raise_not_initialised(self);
    // The conversion finishes before the store, so a value it refuses by throwing leaves the old
    // number in place.
    value->*Field = as_double(v);
    return 0;
  });
}
}  // namespace fast_detail

// For the class's py::class_ definition: T must offer for_each_object, and a Python value it
// leaves out is invisible to the collector, so a cycle through that value is never freed.
template <typename T>
py::custom_type_setup gc_visible() {
  return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    // pybind11 runs this callback before the type is made ready. The flag and the traverse
    // function belong together, as Python requires a collected type to have one.
    heap_type->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
    heap_type->ht_type.tp_traverse = &fast_detail::gc_traverse<T>;
    heap_type->ht_type.tp_clear = &fast_detail::gc_clear<T>;
  });
}

template <auto Field>
void def_pybind_field(py::handle cls, const char* name, FieldAccess access = kReadOnly, const char* doc = nullptr) {
  // Any access other than kReadWrite passes a null setter. The default here is read-only, while
  // def_double_field defaults to writable.
  members_detail::add_getset(cls, name, &fast_detail::pybind_field_get<Field>,
                             access == kReadWrite ? &fast_detail::pybind_field_set<Field> : nullptr, doc, nullptr);
}
template <auto Field>
void def_double_field(py::handle cls, const char* name, FieldAccess access = kReadWrite, const char* doc = nullptr) {
  members_detail::add_getset(cls, name, &fast_detail::pybind_double_get<Field>,
                             access == kReadWrite ? &fast_detail::pybind_double_set<Field> : nullptr, doc, nullptr);
}

}  // namespace orbisk
