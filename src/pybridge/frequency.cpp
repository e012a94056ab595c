/*
 * Splits a frequency such as "5m" into its step and its letter. The constructor tries the native
 * parser once, and the accessors use that result where it is complete, otherwise repeating the
 * operation through the interpreter so that its results and errors come out unchanged.
 */
#include "pybridge/frequency.h"

namespace orbisk {

FrequencyArg::FrequencyArg(py::handle given) : given_(given) {
  if (!PyUnicode_CheckExact(given.ptr())) return;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(given.ptr(), &size);
  if (!utf8) {
    // Text that has no UTF-8 form (lone surrogates) is read by the interpreter.
    PyErr_Clear();
    return;
  }
  text_ = true;
  parsed_ = parse_frequency(std::string_view(utf8, static_cast<std::size_t>(size)));
}

py::object FrequencyArg::letter() const {
  if (text_ && !parsed_.letter.empty()) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(given_.ptr());
    // For "15m" the length is 3, so the substring from 2 to 3 is "m".
    return steal(PyUnicode_Substring(given_.ptr(), n - 1, n));
  }
  return item(given_, py::int_(-1));
}

py::object FrequencyArg::step() const {
  if (text_ && parsed_.step) return py::int_(*parsed_.step);
  py::object head = item(given_, py::slice(py::none(), py::int_(-1), py::none()));
  return steal(PyNumber_Long(head.ptr()));
}

char date_type_of(py::handle letter) {
  if (!PyUnicode_CheckExact(letter.ptr()) || PyUnicode_GET_LENGTH(letter.ptr()) != 1) return 0;
  const Py_UCS4 c = PyUnicode_READ_CHAR(letter.ptr(), 0);
  return c == 'd' || c == 'm' || c == 'k' ? static_cast<char>(c) : 0;
}

}  // namespace orbisk
