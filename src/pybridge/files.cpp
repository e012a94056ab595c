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

void append_file(py::handle path, std::string_view content, mode_t mode) {
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw py::error_already_set();
  py::bytes encoded = py::reinterpret_steal<py::bytes>(raw);
  std::string target(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
  try {
    py::gil_scoped_release release;
    append_to_file(target, content, mode);
  } catch (const std::system_error& e) {
    if (e.code().value() == EINVAL) {
      py::object exc = py::handle(PyExc_OSError)(EINVAL, "not a regular file", path);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      throw py::error_already_set();
    }
    errno = e.code().value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
}

}  // namespace orbisk

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbisk {

namespace {

[[noreturn]] void raise_for_path(int err, py::handle path, const std::string& why) {
  py::object exc = py::handle(PyExc_OSError)(err, why, path);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

}  // namespace

py::bytes read_regular_file(py::handle path, std::size_t max_bytes) {
  py::object fs_path = py::module_::import("os").attr("fsencode")(path);
  std::string target = fs_path.cast<std::string>();
  std::string content;
  int err = 0;
  const char* why = nullptr;
  {
    py::gil_scoped_release release;
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
      err = errno;
    } else if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (!S_ISREG(st.st_mode)) {
      err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      why = "not a regular file";
    } else {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (n == 0) break;
        if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
          err = EFBIG;
          why = "file too large";
          break;
        }
        content.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (fd >= 0) ::close(fd);
  }
  if (err != 0 && why != nullptr) {
    raise_for_path(err, path, std::string(why) + " (at most " + std::to_string(max_bytes) + " bytes are read)");
  }
  if (err != 0) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
  return py::bytes(content);
}

}  // namespace orbisk
