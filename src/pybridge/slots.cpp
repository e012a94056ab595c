/*
 * Sorts the arguments of a fastcall into one slot per parameter, and forwards optional attribute
 * lookup to internals. Positional arguments are placed first, keywords are then matched by name,
 * and a last pass reports a slot that neither a caller nor a default has filled.
 */
#include "pybridge/slots.h"

#include "pybridge/internals.h"

#include <string>

namespace orbisk {

void parse_fastcall(const char* fname, PyObject* const* names, int n, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (nargs > n) {
    raise(PyExc_TypeError, std::string(fname) + "() takes at most " + std::to_string(n) +
                               " arguments (" + std::to_string(nargs) + " given)");
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    int found = -1;
    // Interned names usually match by pointer, so the text comparison below runs only when this
    // loop finds nothing.
    for (int i = 0; i < n && found < 0; ++i) {
      if (name == names[i]) found = i;
    }
    for (int i = 0; i < n && found < 0; ++i) {
      int cmp = PyUnicode_Compare(name, names[i]);
      // PyUnicode_Compare returns -1 both for "less than" and for failure; only the error
      // indicator tells them apart.
      if (cmp == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (cmp == 0) found = i;
    }
    if (found < 0) {
      raise(PyExc_TypeError, std::string(fname) + "() got an unexpected keyword argument '" +
                                 std::string(py::str(name)) + "'");
    }
    // Slots below nargs were filled by position: with nargs 2, a keyword equal to names[1] is
    // refused.
    if (found < nargs) {
      raise(PyExc_TypeError, std::string(fname) + "() got multiple values for argument '" +
                                 std::string(py::str(names[found])) + "'");
    }
    // Keyword values follow the positional ones in args: with nargs 2, the first keyword's value
    // is args[2].
    out[found] = args[nargs + k];
  }
  for (int i = 0; i < n; ++i) {
    if (out[i] == nullptr) {
      raise(PyExc_TypeError, std::string(fname) + "() missing required argument '" +
                                 std::string(py::str(names[i])) + "'");
    }
  }
}

PyObject* lookup_optional_attr(PyObject* o, PyObject* name) { return internals::optional_attr(o, name); }

}  // namespace orbisk
