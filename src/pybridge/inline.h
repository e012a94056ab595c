// Transitional: records inside the Python object made from a static member and
// getset table.  New code uses TypedClass<T> of classes.h; this goes once
// the last module using it is ported.
//
// The record T provides reset() (what __init__ does), traverse() and clear().
#pragma once

#include <structmember.h>

#include <cstddef>
#include <new>
#include <string>
#include <type_traits>

#include "pybridge/classes.h"

namespace orbisk {

// Offset in the Python object of a field at `offset` in T (for PyMemberDef).
template <typename T>
Py_ssize_t inline_offset(std::size_t offset) {
  // Storage used only for measuring: no object is constructed in it. The result is where value
  // sits in the object plus the offset within T, so if value began at byte 32, a field at 8 would
  // give 40.
  alignas(InlineObject<T>) static char probe[sizeof(InlineObject<T>)];
  auto* obj = reinterpret_cast<InlineObject<T>*>(probe);
  return static_cast<Py_ssize_t>(reinterpret_cast<char*>(&obj->value) - probe + offset);
}

namespace inline_detail {
using typed_detail::as_inline;

py::object make_type(py::module_& module, const char* name, const char* doc, std::size_t size, PyMemberDef* members,
                     PyGetSetDef* getsets, void* new_fn, void* init_fn, void* dealloc_fn, void* traverse_fn,
                     void* clear_fn);

// The record is constructed in place, but initialised stays false until tp_init succeeds; that is
// how an object made by __new__ alone is recognised.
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
  // reset() runs before the flag is set, so readers accept the object only once its record is
  // filled. Calling __init__ again resets it again.
  as_inline<T>(self)->value.reset();
  as_inline<T>(self)->initialised = true;
  return 0;
}

template <typename T>
int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, which the collector has to be told
  // about.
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

// The order matters: the object leaves the collector before its fields are torn down, weak
// references go while the record is intact, and tp_clear drops what it holds before the destructor
// runs. The type is read first and released last, because self is gone after tp_free.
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

template <typename T>
py::object make_inline_type(py::module_& module, const char* name, PyMemberDef* members, PyGetSetDef* getsets,
                            const char* doc = nullptr) {
  py::object type = inline_detail::make_type(
      module, name, doc, sizeof(InlineObject<T>), members, getsets,
      reinterpret_cast<void*>(&inline_detail::tp_new<T>), reinterpret_cast<void*>(&inline_detail::tp_init<T>),
      reinterpret_cast<void*>(&inline_detail::tp_dealloc<T>), reinterpret_cast<void*>(&inline_detail::tp_traverse<T>),
      reinterpret_cast<void*>(&inline_detail::tp_clear<T>));
  // Stored without taking a reference. inline_object<T> checks against this entry, and a later
  // call for the same T replaces it.
  typed_detail::type_slot(typeid(T)) = reinterpret_cast<PyTypeObject*>(type.ptr());
  return type;
}

// Instances of subclasses pass too. The initialised flag is not looked at here, so the caller has
// to check it, as record_of does.
template <typename T>
InlineObject<T>* inline_object(py::handle self) {
  PyTypeObject* type = typed_detail::type_slot(typeid(T));
  return type && PyObject_TypeCheck(self.ptr(), type) ? inline_detail::as_inline<T>(self.ptr()) : nullptr;
}

}  // namespace orbisk
