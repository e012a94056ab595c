/*
 * Runs native file reads and writes on behalf of Python callers. Each call turns the Python path
 * into a plain byte string while the GIL is held, does the disk work with the GIL released, and
 * has the GIL back before it builds a result or an error. Whole-file reads report failure through
 * an errno and a reason text, while the writers catch std::system_error; both routes meet in
 * raise_file_error, which raises the Python OSError.
 */
#include "pybridge/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "native/atomic_file.h"

namespace orbisk {

std::string fs_path(py::handle path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
  // Takes over the new reference the converter returned, so the bytes object is freed even if
  // building the string throws.
  py::object held = py::reinterpret_steal<py::object>(encoded);
  return std::string(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
}

py::str fs_text(const std::string& path) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

void append_file(py::handle path, std::string_view content, mode_t mode) {
  std::string target = fs_path(path);
  try {
    // The guard lives inside the try block, so unwinding takes the GIL back before the handler
    // touches Python objects.
    py::gil_scoped_release release;
    append_to_file(target, content, mode);
  } catch (const std::system_error& e) {
    const int err = e.code().value();
    raise_file_error(err, err == EINVAL ? "not a regular file" : nullptr, path);
  }
}

void raise_file_error(int err, const char* why, py::handle path) {
  py::object exc = py::handle(PyExc_OSError)(err, why ? why : std::strerror(err), path);
  raise_instance(exc);
}

void raise_file_error(int err, const char* why, const std::string& path) {
  raise_file_error(err, why, fs_text(path));
}

namespace {

std::string whole_file(const std::string& target, std::size_t max_bytes, Links links, int& err, const char*& why) {
  std::string content;
  // Ends with this function, so callers inspect err and raise with the GIL held; nothing here may
  // create a Python error.
  py::gil_scoped_release release;
  read_whole(target, max_bytes, content, err, why, links);
  return content;
}

// The size refusal says the bound.
[[noreturn]] void raise_read_error(int err, const char* why, py::handle path, std::size_t max_bytes) {
  if (err == EFBIG && why) {
    // A limit of 1024 adds "(at most 1024 bytes are read)" to the reason. The temporary string
    // lives until the call has copied it into the exception.
    raise_file_error(err, (std::string(why) + " (at most " + std::to_string(max_bytes) + " bytes are read)").c_str(),
                     path);
  }
  raise_file_error(err, why, path);
}

}  // namespace

py::bytes read_regular_file(py::handle path, std::size_t max_bytes, Links links) {
  int err = 0;
  const char* why = nullptr;
  std::string content = whole_file(fs_path(path), max_bytes, links, err, why);
  if (err != 0) raise_read_error(err, why, path, max_bytes);
  return py::bytes(content);
}

py::bytes read_regular_file(const std::string& path, std::size_t max_bytes, Links links) {
  return py::bytes(read_regular_bytes(path, max_bytes, links));
}

std::string read_regular_bytes(const std::string& path, std::size_t max_bytes, Links links) {
  int err = 0;
  const char* why = nullptr;
  std::string content = whole_file(path, max_bytes, links, err, why);
  if (err != 0) raise_read_error(err, why, fs_text(path), max_bytes);
  return content;
}

py::object bytes_at(RegularFile& file, std::int64_t offset, std::size_t n) {
  // A null source gives an unfilled bytes object of n bytes. Writing into it is allowed only
  // because no other code has seen it yet.
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (!raw) throw py::error_already_set();
  py::object data = py::reinterpret_steal<py::object>(raw);
  bool read = false;
  {
    py::gil_scoped_release release;
    read = file.read_at(offset, n, PyBytes_AS_STRING(raw));
  }
  // The null object comes without a Python error set, so the caller must test for it before use.
  return read ? data : py::object();
}

void replace_file(py::handle path, std::string_view content, mode_t mode, bool exact_mode) {
  std::string target = fs_path(path);
  try {
    py::gil_scoped_release release;
    write_file_atomically(target, content, mode, exact_mode);
  } catch (const std::system_error& e) {
    raise_file_error(e.code().value(), nullptr, path);
  }
}

void remove_stale_temporaries(py::handle dir, bool (*ours)(std::string_view leaf)) {
  std::string folder = fs_path(dir);
  // The ours callback is handed to code running without the GIL, so it must not touch Python
  // objects.
  py::gil_scoped_release release;
  remove_stale_temporaries(folder, ours, std::time(nullptr));
}

void rewrite_file(py::handle path, std::string_view content, mode_t new_mode) {
  static const Imported real_path("os.path", "realpath");
  // The link's target is replaced, not the link; a file not made yet resolves too.
  py::object resolved = call(real_path(), path);
  std::string target = fs_path(resolved);
  try {
    py::gil_scoped_release release;
    remove_stale_temporaries_of(target, std::time(nullptr));
    struct stat st;
    // A failed stat, whatever its cause, counts as a new file.
    const bool existing = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // The mask drops the file type bits: a st_mode of 0100640 becomes 0640, and passing existing
    // as exact_mode asks for just those bits.
    write_file_atomically(target, content, existing ? (st.st_mode & 07777) : new_mode, existing);
  } catch (const std::system_error& e) {
    raise_file_error(e.code().value(), nullptr, resolved);
  }
}

}  // namespace orbisk
