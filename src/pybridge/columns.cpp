/*
 * Wraps a shared reader in a Python capsule, finds it again from an array, and uses it to fill
 * single rows directly. The lookup answers null whenever a check fails, and dataset_row then falls
 * back to ordinary indexing, so callers get an answer either way. Reader faults are turned into a
 * pending Python error.
 */
#include "pybridge/columns.h"

#include <cstring>
#include <vector>

#include <pybind11/numpy.h>

#include "pybridge/files.h"

namespace orbisk {
namespace {

// The capsule's name says which layout of the reader it holds.
constexpr const char* kCapsule = "orbisk.native.ColumnReader.1";

void free_reader(PyObject* capsule) {
  delete static_cast<std::shared_ptr<ColumnReader>*>(PyCapsule_GetPointer(capsule, kCapsule));
}

}  // namespace

py::object column_reader_capsule(std::shared_ptr<ColumnReader> reader) {
  // A capsule stores only a bare pointer, so the shared_ptr itself goes on the heap and keeps one
  // share until free_reader deletes it.
  auto* held = new std::shared_ptr<ColumnReader>(std::move(reader));
  PyObject* capsule = PyCapsule_New(held, kCapsule, &free_reader);
  if (!capsule) {
    // The destructor runs only for a capsule that was created, so the share must be released here.
    delete held;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(capsule);
}

std::shared_ptr<ColumnReader> column_reader_of(py::handle array) {
  static const Imported carray("bcolz", "carray");
  if (!PyObject_TypeCheck(array.ptr(), reinterpret_cast<PyTypeObject*>(carray().ptr()))) return nullptr;
  py::object chunks = get_optional(array, ORBISK_NAME("chunks"));
  if (!chunks) return nullptr;
  py::object capsule = get_optional(chunks, ORBISK_NAME("_reader"));
  if (!capsule || !PyCapsule_IsValid(capsule.ptr(), kCapsule)) return nullptr;
  auto* held = static_cast<std::shared_ptr<ColumnReader>*>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
  if (!held || !*held) return nullptr;
  // An array whose length differs from the reader's row count is left to the library.
  const Py_ssize_t rows = PyObject_Length(array.ptr());
  if (rows < 0) throw py::error_already_set();
  return rows == (*held)->rows() ? *held : nullptr;
}

py::object dataset_row(py::handle array, py::handle index) {
  std::shared_ptr<ColumnReader> reader = column_reader_of(array);
  if (reader && PyLong_CheckExact(index.ptr())) {
    const ColumnShape& s = reader->shape();
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    // With 10 rows, -3 becomes 7, while -11 becomes -1 and falls through to item(). An overflowing
    // index also yields -1, hence the separate overflow test below.
    if (r < 0) r += reader->rows();
    if (!overflow && r >= 0 && r < reader->rows() && s.layout.atomsize != s.itemsize) {
      // The library gives such a row as a new array of its values.
      py::tuple dims(get(array, ORBISK_NAME("shape")));
      std::vector<py::ssize_t> trailing;
      // Dimension 0 counts the rows, so shape (100, 3, 4) gives a row of (3, 4).
      for (size_t i = 1; i < dims.size(); ++i) {
        const Py_ssize_t d = PyNumber_AsSsize_t(dims[i].ptr(), PyExc_ValueError);
        if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
        trailing.push_back(d);
      }
      py::array row(py::dtype::from_args(get(array, ORBISK_NAME("dtype"))), trailing);
      // The reader gets a bare pointer, so the buffer must be contiguous and exactly one row long.
      if (row.nbytes() == s.layout.atomsize && (row.flags() & py::array::c_style)) {
        reader->read_rows(r, r + 1, static_cast<unsigned char*>(row.mutable_data()));
        return row;
      }
    }
  }
  return item(array, index);
}

void set_column_fault(const ColumnFault& fault) {
  try {
    if (fault.err == 0) {
      // The paths' bytes kept as the file system encoding does.
      raise_instance(py::handle(PyExc_ValueError)(fs_text("dataset '" + fault.dataset + "' is damaged: " + fault.detail)));
    }
    raise_file_error(fault.err, fault.why, fault.detail);
  } catch (py::error_already_set& e) {
    // Leaves the error set in the interpreter and returns normally.
    e.restore();
  }
}

}  // namespace orbisk
