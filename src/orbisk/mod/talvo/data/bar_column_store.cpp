// The general bar reader over one dataset of the tree: the stored bar array of
// an instrument, the array cut to chosen columns, one bar as a mapping, and the
// first and last stored bar times.  Every read opens the dataset afresh.
#include "pybridge/classes.h"
#include "pybridge/columns.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// The dataset accessor and the row rule, under the module's own names (read at
// each use, so a replaced one takes effect).
const Export tl_bcolz("TlBcolz", "orbisk.mod.talvo.utils.tlbcolz:TlBcolz");
const Export get_divider_fdx("get_divider_fdx", "orbisk.mod.talvo.data._calendar_bisect:get_divider_fdx");

// Calls go through the instance, so a subclass's method takes over.

py::object init(py::object self, py::object bar_type) {
  py::object bz = call(tl_bcolz(), bar_type);
  set(self, ORBISK_NAME("bz"), bz);
  set(self, ORBISK_NAME("fields"), get(bz, ORBISK_NAME("fields")));
  return py::none();
}

py::object get_bars_base(py::object self, py::object order_book_id) {
  return call_method(get(self, ORBISK_NAME("bz")), ORBISK_NAME("attach"), order_book_id, ORBISK_NAME("r"));
}

py::object slice_fields(py::object self, py::object pd_value, py::object fields) {
  py::object index = get(get(self, ORBISK_NAME("fields")), ORBISK_NAME("index"));
  py::list positions;
  for (py::handle name : fields) positions.append(call(index, name));
  return item(pd_value, py::make_tuple(py::slice(py::none(), py::none(), py::none()), positions));
}

py::object get_bars(py::object self, py::object order_book_id, py::object fields, py::kwargs) {
  py::object array = call_method(self, ORBISK_NAME("_get_bars_base"), order_book_id);
  if (truthy(fields)) return call_method(self, ORBISK_NAME("slice_fields"), array, fields);
  return array;
}

// What the bisection or the row read meets besides "no such row": errors of the
// storage (a damaged or replaced dataset, an unreadable file) and of the
// interpreter's resources.  Only a row that is not there reads as no bar.
bool storage_error(const py::error_already_set& e) {
  return e.matches(PyExc_OSError) || e.matches(PyExc_RuntimeError) || e.matches(PyExc_ValueError) ||
         e.matches(PyExc_MemoryError) || e.matches(PyExc_SystemError);
}

py::object get_bar(py::object self, py::object order_book_id, py::object dt) {
  py::object bars = call_method(self, ORBISK_NAME("get_bars"), order_book_id, "dt"_kw = dt);
  py::object row = answer_failure(
      [&] {
        py::object index = call(get_divider_fdx(), bars, dt);
        if (compare(index, py::int_(0), Py_LT)) index = py::int_(0);
        return dataset_row(bars, index);
      },
      [](const py::error_already_set& e) { return !storage_error(e); }, [] { return py::object(py::list()); });
  // {field: value}, the fields paired with the row's values in order.
  py::dict bar;
  py::iterator names = py::iter(get(self, ORBISK_NAME("fields")));
  py::iterator values = py::iter(row);
  for (; names != py::iterator::sentinel() && values != py::iterator::sentinel(); ++names, ++values) {
    bar[*names] = *values;
  }
  return bar;
}

py::object get_date_range(py::object self, py::object order_book_id) {
  py::object bars = call_method(self, ORBISK_NAME("get_bars"), order_book_id);
  py::object first = item(item(bars, py::int_(0)), py::int_(0));
  py::object last = item(item(bars, py::int_(-1)), py::int_(0));
  return py::make_tuple(first, last);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(bar_column_store, m) {
  using namespace orbisk;
  m.doc() = "The general bar reader over one dataset of the tree.";

  ClassBuilder(m, "BarColumnStore", "\n    行情数据通用读取方式，缓存方式为bcolz\n    ")
      .def("__init__", &init, py::arg("self"), py::arg("bar_type"))
      .def("_get_bars_base", &get_bars_base, py::arg("self"), py::arg("order_book_id"))
      .def("slice_fields", &slice_fields, py::arg("self"), py::arg("pd_value"), py::arg("fields"))
      .def("get_bars", &get_bars, py::arg("self"), py::arg("order_book_id"), py::arg("fields") = py::none())
      .def("get_bar", &get_bar, py::arg("self"), py::arg("order_book_id"), py::arg("dt"))
      .def("get_date_range", &get_date_range, py::arg("self"), py::arg("order_book_id"))
      .finish();
}
