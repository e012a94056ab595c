// Interpreter numbers <-> orbisk::Number, for typed fields that outside code
// reads and writes by name.
#pragma once

#include <pybind11/pybind11.h>

#include "native/number.h"

namespace orbisk {
namespace py = pybind11;

// int (and bool, and anything with __index__ such as NumPy integers) gives an
// integer Number; float and anything else with __float__ a float.  Text, None
// and other objects raise TypeError("<what> must be a number, not <type>");
// an int outside 64 bits raises OverflowError.
Number to_number(py::handle value, const char* what);
// An int or a float object.
py::object from_number(Number n);
// Makes DivisionByZero reach Python as ZeroDivisionError in `module`'s functions
// (the other errors of Number already map to ValueError and OverflowError).
void register_number_errors(py::module_& module);

}  // namespace orbisk
