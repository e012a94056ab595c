/*
 * Converts between Python numbers and Number, keeping integers and floats apart in both
 * directions. to_number tries int and float first, then falls back to the type's own conversion
 * slots, with from_long as the shared integer path.
 */
#include "pybridge/number.h"

#include <string>

namespace orbisk {
namespace {

Number from_long(PyObject* value, const char* what) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError, (std::string(what) + " is out of range").c_str());
    throw py::error_already_set();
  }
  // -1 is also a valid result, so only a pending error marks failure; 2**63 does not get here,
  // because it sets overflow without a Python error.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return Number::of_int(v);
}

}  // namespace

Number to_number(py::handle value, const char* what) {
  PyObject* o = value.ptr();
  if (PyLong_Check(o)) return from_long(o, what);
  if (PyFloat_Check(o)) return Number::of_float(PyFloat_AS_DOUBLE(o));
  // Tested before __float__, since a NumPy integer offers both and would otherwise turn 3 into
  // 3.0.
  if (PyIndex_Check(o)) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!index) throw py::error_already_set();
    return from_long(index.ptr(), what);
  }
  // Only a real __float__: PyNumber_Float would also parse text.
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (nb != nullptr && nb->nb_float != nullptr) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return Number::of_float(v);
  }
  std::string type_name = py::str(py::type::handle_of(value).attr("__name__"));
  PyErr_SetString(PyExc_TypeError,
                  (std::string(what) + " must be a number, not " + type_name).c_str());
  throw py::error_already_set();
}

py::object from_number(Number n) {
  if (n.is_int()) return py::int_(static_cast<long long>(n.int_value()));
  return py::float_(n.as_double());
}

}  // namespace orbisk
