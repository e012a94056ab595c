#include "pybridge/internals.h"

namespace orbisk {
namespace internals {

PyObject* optional_attr(PyObject* o, PyObject* name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int r = PyObject_GetOptionalAttr(o, name, &value);
#else
  int r = _PyObject_LookupAttr(o, name, &value);
#endif
  if (r < 0) throw py::error_already_set();
  return value;
}

PyObject* generic_attr_optional(PyObject* o, PyObject* name) {
#if PY_VERSION_HEX < 0x030D0000
  PyObject* value = _PyObject_GenericGetAttrWithDict(o, name, nullptr, 1);
#else
  PyObject* value = PyObject_GenericGetAttr(o, name);
#endif
  if (!value && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return value;
}

PyObject* class_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

PyObject** instance_dict(PyObject* obj) { return _PyObject_GetDictPtr(obj); }

bool dict_version(PyObject* dict, unsigned long long* tag) {
#if PY_VERSION_HEX < 0x030C0000
  *tag = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
  return true;
#else
  (void)dict;
  (void)tag;
  return false;
#endif
}

void translate_cpp_exception() {
  try {
    py::detail::try_translate_exceptions();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

PyTypeObject* pybind11_instance_base() {
  return reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
}

bool is_pybind11_class(PyTypeObject* type) { return py::detail::get_type_info(type) != nullptr; }

bool module_completed(py::module_& m) {
  return py::detail::get_cached_module(py::str(m.attr("__spec__").attr("name"))) != nullptr;
}

void mark_module_completed(py::module_& m) { py::detail::cache_completed_module(m); }

void ensure_pybind11_internals() { py::detail::ensure_internals(); }

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace internals
}  // namespace orbisk
