#include "pybridge/records.h"

#include "pybridge/fast.h"

#include <string>

namespace orbisk {
namespace {

Imported builtin_next("builtins", "next");
Imported builtin_classmethod("builtins", "classmethod");
Imported engine_id_gen("pellix.utils", "id_gen");
Imported engine_effects("pellix.const", "POSITION_EFFECT");
Imported package_effects("orbisk.mod.stock.utils.const", "POSITION_EFFECT");

}  // namespace

py::object as_classmethod(const py::cpp_function& fn) { return builtin_classmethod()(fn); }

py::object draw_class_id(py::handle cls, const char* attr) {
  // next(cls.<attr>) without a call through builtins: an iterator's own slot.
  PyObject* it = PyObject_GetAttr(cls.ptr(), interned(attr));
  if (it) {
    PyObject* value = nullptr;
    if (PyIter_Check(it)) {
      value = Py_TYPE(it)->tp_iternext(it);
      if (!value && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    } else {
      PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it)->tp_name);
    }
    Py_DECREF(it);
    if (value) return py::reinterpret_steal<py::object>(value);
  }
  // Only ordinary failures start a new iterator; interrupts go through.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  py::object fresh = engine_id_gen()();
  py::setattr(cls, attr, fresh);
  return builtin_next()(fresh);
}

py::object member_name(py::handle member) { return member.attr("name"); }

py::object member_named(py::handle enum_class, py::handle name) {
  return enum_class.attr("__members__")[name];
}

py::object position_effect_named(py::handle name) {
  try {
    return member_named(engine_effects(), name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    py::object members = package_effects().attr("__members__");
    if (members.contains(name)) return members[name];
    throw;
  }
}

double as_double(py::handle value) {
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

double float_of(py::handle value) {
  PyObject* f = PyNumber_Float(value.ptr());
  if (!f) throw py::error_already_set();
  double v = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return v;
}

bool equals(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void raise_uninitialised(py::handle self) {
  raise(PyExc_AttributeError, std::string("'") + Py_TYPE(self.ptr())->tp_name +
                                  "' object is not initialised: __init__() was not called");
}

void raise_bare(PyObject* exc_type) {
  PyErr_SetNone(exc_type);
  throw py::error_already_set();
}

void make_abstract(py::object cls, const char* method) {
  py::object own_init = cls.attr("__init__");
  py::object own_method = cls.attr(method);
  std::string method_name(method);
  // Named apart from "__init__": pybind11 treats functions of that name as its own
  // placement constructors.
  py::cpp_function init(
      [own_init, own_method, method_name](py::object self, py::args args, py::kwargs kwargs) {
        py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
        if (py::object(type.attr(method_name.c_str())).ptr() == own_method.ptr()) {
          std::string name = py::str(type.attr("__name__"));
          raise(PyExc_TypeError, "Can't instantiate abstract class " + name +
                                     " with abstract method " + method_name);
        }
        own_init(self, *args, **kwargs);
      },
      py::name("init"));
  cls.attr("__init__") = bind_as_method(init);
}

}  // namespace orbisk
