#include "pybridge/bridge.h"

namespace orbisk {

py::handle Imported::get() const {
  if (obj_ == nullptr) {
    py::object mod = py::module_::import(module_);
    py::object obj = attr_ ? mod.attr(attr_) : mod;
    obj_ = obj.release().ptr();
  }
  return obj_;
}

void raise(py::handle exc_type, const std::string& message) {
  PyErr_SetObject(exc_type.ptr(), py::str(message).ptr());
  throw py::error_already_set();
}

void raise(PyObject* exc_type, const std::string& message) {
  raise(py::handle(exc_type), message);
}

void raise_from(const char* module, const char* name, const std::string& message) {
  py::object type = py::module_::import(module).attr(name);
  raise(type, message);
}

bool is_nan(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
  // PyObject_RichCompareBool short-cuts identical objects, so compare for real.
  py::object ne = py::reinterpret_steal<py::object>(
      PyObject_RichCompare(value.ptr(), value.ptr(), Py_NE));
  if (!ne) throw py::error_already_set();
  return ne.is_none() ? false : py::bool_(ne).cast<bool>();
}

double to_double_or_nan(py::handle value) {
  if (value.is_none()) return kNaN;
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return kNaN;
  }
  return v;
}

py::object new_heap_class(py::module_& module, const char* name, py::tuple bases,
                          const char* doc) {
  py::dict ns;
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = py::str(name);
  if (doc) ns["__doc__"] = py::str(doc);
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(py::str(name), bases, ns);
  adopt_base_traverse(cls);
  return cls;
}

void adopt_base_traverse(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyTypeObject* base = type->tp_base;
  if (!base || !PyType_HasFeature(base, Py_TPFLAGS_HAVE_GC) || base->tp_traverse == nullptr) return;
  if (!py::detail::get_type_info(base)) return;  // not a pybind11 class
  bool base_has_dict = base->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
  base_has_dict = base_has_dict || PyType_HasFeature(base, Py_TPFLAGS_MANAGED_DICT);
#endif
  // Only a class that added nothing to traverse itself (no __slots__) and whose
  // dictionary the base already visits.
  if (!base_has_dict || type->tp_itemsize != 0 || type->tp_basicsize != base->tp_basicsize) return;
  type->tp_traverse = base->tp_traverse;
}

py::object bind_as_method(py::handle fn) {
  PyObject* m = PyInstanceMethod_New(fn.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

void set_column(py::handle frame, py::handle key, py::handle value) {
  py::object held = py::reinterpret_borrow<py::object>(frame);
  if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  return o;
}

py::object get(py::handle obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

void set(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

bool truthy(py::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

}  // namespace orbisk
