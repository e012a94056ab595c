#include "pybridge/records.h"

#include "pybridge/fast.h"

#include <string>

namespace orbisk {
namespace {

Imported builtin_next("builtins", "next");
Imported engine_id_gen("pellix.utils", "id_gen");
Imported engine_effects("pellix.const", "POSITION_EFFECT");
Imported package_effects("orbisk.mod.stock.utils.const", "POSITION_EFFECT");

}  // namespace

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

void raise_uninitialised(py::handle self) { raise_not_initialised(self); }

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
