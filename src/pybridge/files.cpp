#include "pybridge/files.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "native/atomic_file.h"

namespace orbisk {

void replace_file(py::handle path, std::string_view content, mode_t mode, bool exact_mode) {
  std::string target = py::str(path);
  try {
    py::gil_scoped_release release;
    write_file_atomically(target, content, mode, exact_mode);
  } catch (const std::system_error& e) {
    errno = e.code().value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
}

}  // namespace orbisk
