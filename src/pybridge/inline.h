// Classes whose C++ record lives inside the Python object, for records kept by
// the thousand (positions, ...): no separate C++ allocation, no entry in
// pybind11's instance table, and no dictionary until outside code sets an
// attribute that is no field.  Such a class is a plain CPython type; the public
// class derives from it (and from an engine base) with make_engine_class.
//
//   struct Core {                      // standard layout: numbers, PyObject* fields
//     double price = 0;
//     PyObject* order_book_id = nullptr;   // a reference, exposed by `members`
//     void reset() { price = 0; }          // what __init__ does
//     int traverse(visitproc visit, void* arg) { Py_VISIT(order_book_id); return 0; }
//     void clear() { Py_CLEAR(order_book_id); }
//   };
//   static PyMemberDef members[] = {
//       {"_order_book_id", T_OBJECT_EX, inline_offset<Core>(offsetof(Core, order_book_id)), 0, nullptr},
//       {nullptr}};
//   py::object core = make_inline_type<Core>(m, "_Core", members, getsets);
//   Core& c = inline_value<Core>(self);    // TypeError / AttributeError as checked<T>
//
// An object made by __new__ alone holds a default-constructed record but counts
// as not initialised until the type's __init__ ran: inline_value refuses it.
#pragma once

#include <structmember.h>

#include <cstddef>
#include <new>
#include <string>
#include <type_traits>

#include "pybridge/bridge.h"

namespace orbisk {

template <typename T>
struct InlineObject {
  PyObject_HEAD
  PyObject* dict;
  PyObject* weakrefs;
  bool initialised;
  T value;
};

// Offset in the Python object of a field at `offset` in T (for PyMemberDef).
template <typename T>
constexpr Py_ssize_t inline_offset(std::size_t offset) {
  return static_cast<Py_ssize_t>(offsetof(InlineObject<T>, value) + offset);
}

namespace inline_detail {
PyTypeObject*& type_slot(const std::type_info& type);
[[noreturn]] void raise_wrong_type(PyObject* self, PyTypeObject* type);
[[noreturn]] void raise_not_initialised(PyObject* self);
py::object make_type(py::module_& module, const char* name, const char* doc, std::size_t size,
                     std::size_t dict_offset, std::size_t weaklist_offset, PyMemberDef* members,
                     PyGetSetDef* getsets, void* new_fn, void* init_fn, void* dealloc_fn, void* traverse_fn,
                     void* clear_fn);

template <typename T>
InlineObject<T>* as_inline(PyObject* self) {
  return reinterpret_cast<InlineObject<T>*>(self);
}

template <typename T>
PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&as_inline<T>(self)->value) T();
  as_inline<T>(self)->initialised = false;
  return self;
}

template <typename T>
int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_Format(PyExc_TypeError, "%s.__init__() takes no arguments", Py_TYPE(self)->tp_name);
    return -1;
  }
  as_inline<T>(self)->value.reset();
  as_inline<T>(self)->initialised = true;
  return 0;
}

template <typename T>
int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_inline<T>(self)->dict);
  return as_inline<T>(self)->value.traverse(visit, arg);
}

template <typename T>
int tp_clear(PyObject* self) {
  Py_CLEAR(as_inline<T>(self)->dict);
  as_inline<T>(self)->value.clear();
  return 0;
}

template <typename T>
void tp_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_inline<T>(self)->weakrefs) PyObject_ClearWeakRefs(self);
  tp_clear<T>(self);
  as_inline<T>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);
}
}  // namespace inline_detail

// The class, set on `module` as `name`; `members` and `getsets` are kept for the
// process (static arrays ending with a zeroed entry, or nullptr).
template <typename T>
py::object make_inline_type(py::module_& module, const char* name, PyMemberDef* members,
                            PyGetSetDef* getsets, const char* doc = nullptr) {
  static_assert(std::is_standard_layout<InlineObject<T>>::value, "field offsets need a standard layout");
  py::object type = inline_detail::make_type(
      module, name, doc, sizeof(InlineObject<T>), offsetof(InlineObject<T>, dict),
      offsetof(InlineObject<T>, weakrefs), members, getsets,
      reinterpret_cast<void*>(&inline_detail::tp_new<T>), reinterpret_cast<void*>(&inline_detail::tp_init<T>),
      reinterpret_cast<void*>(&inline_detail::tp_dealloc<T>),
      reinterpret_cast<void*>(&inline_detail::tp_traverse<T>), reinterpret_cast<void*>(&inline_detail::tp_clear<T>));
  inline_detail::type_slot(typeid(T)) = reinterpret_cast<PyTypeObject*>(type.ptr());
  return type;
}

// The object if `self` is an instance of T's class (or a subclass), else nullptr.
template <typename T>
InlineObject<T>* inline_object(py::handle self) {
  static PyTypeObject*& type = inline_detail::type_slot(typeid(T));
  return PyObject_TypeCheck(self.ptr(), type) ? inline_detail::as_inline<T>(self.ptr()) : nullptr;
}

// The record inside `self`: TypeError for an object of another class,
// AttributeError for one whose __init__ never ran.
template <typename T>
T& inline_value(py::handle self) {
  static PyTypeObject*& type = inline_detail::type_slot(typeid(T));
  if (!PyObject_TypeCheck(self.ptr(), type)) inline_detail::raise_wrong_type(self.ptr(), type);
  InlineObject<T>* obj = inline_detail::as_inline<T>(self.ptr());
  if (!obj->initialised) inline_detail::raise_not_initialised(self.ptr());
  return obj->value;
}

}  // namespace orbisk
