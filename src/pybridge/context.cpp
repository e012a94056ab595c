/*
 * Drives a Python context manager from C++ as a with statement would: context_enter first, then
 * one of the two exits. The value returned by __enter__ is dropped.
 */
#include "pybridge/context.h"

namespace orbisk {
namespace {

// A special method of the manager's type (interned name), as `with` finds it.
py::object special(py::handle manager, PyObject* name) {
  // Looked up on the type, a plain method comes back unbound, so callers pass the manager as the
  // first argument.
  PyObject* fn = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())), name);
  if (fn == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(fn);
}

PyObject* enter_name() {
  static PyObject* name = PyUnicode_InternFromString("__enter__");
  return name;
}

PyObject* exit_name() {
  static PyObject* name = PyUnicode_InternFromString("__exit__");
  return name;
}

}  // namespace

void context_enter(py::handle manager) { special(manager, enter_name())(manager); }

void context_exit_clean(py::handle manager) {
  special(manager, exit_name())(manager, py::none(), py::none(), py::none());
}

// True means the manager asks for the error to be suppressed; a missing traceback is passed as
// None.
bool context_exit_error(py::handle manager, py::error_already_set& error) {
  py::object tb = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::object(py::none());
  return truthy(special(manager, exit_name())(manager, error.type(), error.value(), tb));
}

}  // namespace orbisk
