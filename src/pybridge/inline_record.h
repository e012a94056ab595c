// Records of Python values made by the thousand (orders, trades) kept inside the
// Python object (pybridge/inline.h): making one is one allocation, with no
// entry in pybind11's instance table, and fields and properties are read
// without pybind11.
//
//   struct OrderRecord {
//     static constexpr const char* kClass = "Order";   // named in TypeErrors
//     PyObject* quantity = nullptr; ...
//     template <typename F> void for_each(F f) { f(quantity); ... }
//   };
//   static PyGetSetDef getsets[] = {record_field<&OrderRecord::quantity>("_quantity"), ..., {}};
//   py::object cls = make_inline_type<RecordFields<OrderRecord>>(m, "Order", nullptr, getsets, doc);
//   def_record_property<&OrderRecord::quantity>(cls, "quantity", doc);
//   OrderRecord& o = record_of<OrderRecord>(self);     // TypeError / AttributeError
//
// Every field holds an object (None until set): readers never see a null.
#pragma once

#include <typeinfo>

#include "pybridge/fast.h"
#include "pybridge/inline.h"

namespace orbisk {

// A record R with its fields' life: None after __init__ (and after the cycle
// collector cleared it), released with the object.
template <typename R>
struct RecordFields : R {
  RecordFields() = default;
  RecordFields(const RecordFields&) = delete;
  RecordFields& operator=(const RecordFields&) = delete;
  ~RecordFields() {
    R::for_each([](PyObject*& field) { Py_CLEAR(field); });
  }
  void reset() { clear(); }
  int traverse(visitproc visit, void* arg) {
    int r = 0;
    R::for_each([&](PyObject*& field) {
      if (!r && field) r = visit(field, arg);
    });
    return r;
  }
  void clear() {
    R::for_each([](PyObject*& field) {
      PyObject* old = field;
      Py_INCREF(Py_None);
      field = Py_None;
      Py_XDECREF(old);
    });
  }
};

// Replaces the object in `field` (the old one is released last).
inline void put(PyObject*& field, py::object value) {
  PyObject* old = field;
  field = value.release().ptr();
  Py_XDECREF(old);
}
inline void put(PyObject*& field, py::handle value) { put(field, py::reinterpret_borrow<py::object>(value)); }

// A field's object, held: Python code run meanwhile may replace the field.
inline py::object at(PyObject* field) { return py::reinterpret_borrow<py::object>(field); }

namespace record_detail {
template <typename T>
struct FieldOf;
template <typename R>
struct FieldOf<PyObject* R::*> {
  using Record = R;
};

template <typename R>
InlineObject<RecordFields<R>>* object_of(PyObject* self) {
  return inline_object<RecordFields<R>>(self);
}
}  // namespace record_detail

// The record behind `self`: TypeError for an object of another class,
// AttributeError for one made by __new__ alone.
template <typename R>
R& record_of(py::handle self) {
  InlineObject<RecordFields<R>>* obj = record_detail::object_of<R>(self.ptr());
  if (!obj) fast_detail::raise_wrong_type(self.ptr(), R::kClass);
  if (!obj->initialised) fast_detail::raise_not_initialised(self.ptr());
  return obj->value;
}

// A new object of exactly the class `type` (R's class, not a subclass: no
// __init__ of a subclass would run), every field None.
template <typename R>
py::object new_record(PyTypeObject* type) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) throw py::error_already_set();
  auto* obj = reinterpret_cast<InlineObject<RecordFields<R>>*>(self);
  new (&obj->value) RecordFields<R>();
  obj->value.reset();
  obj->initialised = true;
  return py::reinterpret_steal<py::object>(self);
}

namespace record_detail {
// Getset functions: the descriptor has checked the type already.
template <auto Field>
PyObject* field_get(PyObject* self, void*) noexcept {
  using R = typename FieldOf<decltype(Field)>::Record;
  auto* obj = reinterpret_cast<InlineObject<RecordFields<R>>*>(self);
  if (!obj->initialised) {
    try {
      fast_detail::raise_not_initialised(self);
    } catch (...) {
      return fast_detail::set_python_error();
    }
  }
  PyObject* r = static_cast<R&>(obj->value).*Field;
  Py_INCREF(r);
  return r;
}

template <auto Field>
int field_set(PyObject* self, PyObject* v, void*) noexcept {
  using R = typename FieldOf<decltype(Field)>::Record;
  if (v == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  auto* obj = reinterpret_cast<InlineObject<RecordFields<R>>*>(self);
  if (!obj->initialised) {
    try {
      fast_detail::raise_not_initialised(self);
    } catch (...) {
      fast_detail::set_python_error();
      return -1;
    }
  }
  Py_INCREF(v);
  PyObject*& field = static_cast<R&>(obj->value).*Field;
  PyObject* old = field;
  field = v;
  Py_DECREF(old);
  return 0;
}

// A property's getter: a METH_O builtin receiving any object.
template <auto Field>
PyObject* property_get(PyObject*, PyObject* self) noexcept {
  using R = typename FieldOf<decltype(Field)>::Record;
  try {
    PyObject* r = record_of<R>(self).*Field;
    Py_INCREF(r);
    return r;
  } catch (...) {
    return fast_detail::set_python_error();
  }
}
}  // namespace record_detail

// A read/write getset descriptor over one field (for a static PyGetSetDef table).
template <auto Field>
PyGetSetDef record_field(const char* name) {
  return {name, &record_detail::field_get<Field>, &record_detail::field_set<Field>, nullptr, nullptr};
}

// A `property` reading one field.
template <auto Field>
void def_record_property(py::handle cls, const char* name, const char* doc = nullptr) {
  members_detail::add_property(cls, name, &record_detail::property_get<Field>, py::object(), doc, py::handle());
}

// A method called through pybind11 (cold operations); `self` is taken as an object.
template <typename F, typename... Extra>
void def_record_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::setattr(cls, name, py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...));
}

// A static method called through pybind11.
template <typename F, typename... Extra>
void def_record_static(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::setattr(cls, name,
              py::staticmethod(py::cpp_function(std::forward<F>(f), py::name(name), py::scope(cls), extra...)));
}

}  // namespace orbisk
