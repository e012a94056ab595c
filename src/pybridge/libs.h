// pandas and NumPy for compiled code: imported once, on first use, never at a
// module's import (importing a system module must not load them).
//
//   py::object frame = pandas().attr("DataFrame")(columns);
#pragma once

#include "pybridge/object.h"

namespace orbisk {

inline py::handle pandas() {
  static const Imported module("pandas");
  return module();
}

inline py::handle numpy() {
  static const Imported module("numpy");
  return module();
}

}  // namespace orbisk
