// DateTime: a date-time that also names the bar it stands for (`bar_name`).
// It is a true subclass of datetime.datetime, built as a Python-level class over
// the standard type (pybind11 cannot derive from it), so comparison, hashing,
// arithmetic, the text forms and every library that takes a datetime work as
// they do with the base; only construction, replace and make_dt are its own.
#include <string>

#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"
#include "pybridge/slots.h"

namespace orbisk {
namespace {

PyObject* k_bar_name = nullptr;
PyObject* g_datetime_new = nullptr;  // datetime.__new__

const char* const kFields[] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};
PyObject* g_field_names[7];

py::object construct(py::handle cls, py::args args, py::kwargs kwargs) {
  // bar_name is taken by name only; everything else is the base's.
  py::dict rest;
  py::object bar_name = py::none();
  for (auto item : kwargs) {
    if (py_eq(item.first, k_bar_name)) {
      bar_name = py::reinterpret_borrow<py::object>(item.second);
    } else {
      rest[item.first] = item.second;
    }
  }
  Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
  py::tuple full(n + 1);
  full[0] = cls;
  for (Py_ssize_t i = 0; i < n; ++i) full[i + 1] = args[i];
  PyObject* made = PyObject_Call(g_datetime_new, full.ptr(), rest.ptr());
  if (made == nullptr) throw py::error_already_set();
  py::object value = py::reinterpret_steal<py::object>(made);
  if (PyObject_SetAttr(value.ptr(), k_bar_name, bar_name.ptr()) < 0) throw py::error_already_set();
  return value;
}

py::object bar_name_of(py::handle value) {
  PyObject* name = PyObject_GetAttr(value.ptr(), k_bar_name);
  if (name != nullptr) return py::reinterpret_steal<py::object>(name);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();  // a value made past the constructor (datetime.__new__ itself)
  return py::none();
}

py::object replace(py::handle self, py::object year, py::object month, py::object day,
                   py::object hour, py::object minute, py::object second, py::object microsecond,
                   py::handle tzinfo) {
  py::object given[7] = {year, month, day, hour, minute, second, microsecond};
  py::tuple args(8);
  for (int i = 0; i < 7; ++i) {
    args[i] = given[i].is_none() ? getattr_interned(self, g_field_names[i]) : given[i];
  }
  // The default is the value True itself: an explicit None drops the time zone.
  args[7] = tzinfo.ptr() == Py_True ? py::object(self.attr("tzinfo"))
                                    : py::reinterpret_borrow<py::object>(tzinfo);
  py::dict kwargs;
  kwargs[py::handle(k_bar_name)] = bar_name_of(self);
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  return cls(*args, **kwargs);
}

py::object part_as_int(py::handle part) {
  PyObject* n = PyNumber_Long(part.ptr());
  if (n == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(n);
}

py::object make_dt(py::handle cls, py::handle dt, py::handle delta, py::handle bar_name) {
  py::object hour, minute, second;
  if (py_truth(delta)) {
    py::list parts = delta.attr("split")(":");
    size_t n = parts.size();
    if (n != 3) {
      raise(PyExc_ValueError, n > 3 ? "too many values to unpack (expected 3)"
                                    : "not enough values to unpack (expected 3, got " +
                                          std::to_string(n) + ")");
    }
    hour = parts[0];
    minute = parts[1];
    second = parts[2];
  } else {
    hour = dt.attr("hour");
    minute = dt.attr("minute");
    second = dt.attr("second");
  }
  py::dict kwargs;
  kwargs["year"] = dt.attr("year");
  kwargs["month"] = dt.attr("month");
  kwargs["day"] = dt.attr("day");
  kwargs["hour"] = part_as_int(hour);
  kwargs["minute"] = part_as_int(minute);
  kwargs["second"] = part_as_int(second);
  kwargs[py::handle(k_bar_name)] = bar_name;
  return py::reinterpret_borrow<py::object>(cls)(**kwargs);
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(bar_clock, m) {
  using namespace orbisk;
  py::options options;
  options.disable_function_signatures();
  m.doc() = "DateTime: a date-time that names the bar it stands for.";
  k_bar_name = intern("bar_name");
  for (int i = 0; i < 7; ++i) g_field_names[i] = intern(kFields[i]);
  py::object datetime_type = py::module_::import("datetime").attr("datetime");
  m.attr("datetime") = datetime_type;
  g_datetime_new = py::object(datetime_type.attr("__new__")).release().ptr();  // kept for the process

  ClassBuilder cls(m, "DateTime",
                   "A datetime.datetime that carries `bar_name`, the name of the bar it stands "
                   "for (\"open_auction\", \"open_bar\", ...; None by default).",
                   py::make_tuple(datetime_type));
  py::cpp_function new_fn(&construct, py::name("__new__"));
  PyObject* as_static = PyStaticMethod_New(new_fn.ptr());
  if (as_static == nullptr) throw py::error_already_set();
  cls.attr("__new__", py::reinterpret_steal<py::object>(as_static));
  cls.def("replace", &replace, py::arg("self"), py::arg("year") = py::none(),
          py::arg("month") = py::none(), py::arg("day") = py::none(),
          py::arg("hour") = py::none(), py::arg("minute") = py::none(),
          py::arg("second") = py::none(), py::arg("microsecond") = py::none(),
          py::arg("tzinfo") = py::bool_(true),
          "A new value of the same class with the given fields replaced and the same bar_name.");
  cls.def_classmethod("make_dt", &make_dt, py::arg("cls"), py::arg("dt"),
                      py::arg("delta") = py::none(), py::arg("bar_name") = py::none(),
                      "The value on `dt`'s date at the time of day `delta` (\"HH:MM:SS\"; "
                      "`dt`'s own when empty), named `bar_name`.");
  cls.finish();
}
