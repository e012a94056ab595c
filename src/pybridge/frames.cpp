/*
 * Supplies pandas column labels from a bounded cache and stores columns into frames held by
 * compiled code.
 */
#include "pybridge/frames.h"

namespace orbisk {

namespace {
constexpr Py_ssize_t kColumnLabelsKept = 256;
}  // namespace

py::object column_labels(py::handle table, const py::tuple& key, py::handle pandas) {
  if (!PyDict_CheckExact(table.ptr())) return pandas.attr("Index")(py::list(key));
  PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());
  // Null means either a missing key or a failed lookup, such as an unhashable item; only the error
  // indicator tells them apart.
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  py::object labels;
  if (found) {
    labels = py::reinterpret_borrow<py::object>(found);
  } else {
    labels = pandas.attr("Index")(py::list(key));
    // Clearing comes before the insert, so the 257th distinct list ends up alone in the table.
    if (PyDict_GET_SIZE(table.ptr()) >= kColumnLabelsKept) PyDict_Clear(table.ptr());
    if (PyDict_SetItem(table.ptr(), key.ptr(), labels.ptr()) < 0) throw py::error_already_set();
  }
  return labels.attr("view")();
}

void set_column(py::handle frame, py::handle key, py::handle value) {
  py::object held = py::reinterpret_borrow<py::object>(frame);
  if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace orbisk
