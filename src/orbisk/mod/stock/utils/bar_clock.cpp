// DateTime: a date-time that also names the bar it stands for (`bar_name`).
// It is a true subclass of datetime.datetime, built as a Python-level class over
// the standard type (pybind11 cannot derive from it), so comparison, hashing,
// arithmetic, the text forms and every library that takes a datetime work as
// they do with the base; only construction, replace and make_dt are its own.
#include <Python.h>
#include <datetime.h>

#include <climits>
#include <string>

#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"
#include "pybridge/slots.h"

namespace orbisk {
namespace {

PyObject* k_bar_name = nullptr;
PyObject* g_class = nullptr;  // DateTime
PyObject* g_datetime_new = nullptr;  // datetime.__new__
PyObject* g_datetime_reduce_ex = nullptr;  // datetime.__reduce_ex__


// __new__(cls, *args, bar_name=None, **kwargs): the base builds the value from
// everything but bar_name (its own checks apply), then bar_name is set.  Called
// as a plain C function: construction is the hot operation of this class.
PyObject* construct(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bar_name = Py_None;
  PyObject* rest = nullptr;
  if (kwargs != nullptr) {
    PyObject* given = PyDict_GetItemWithError(kwargs, k_bar_name);
    if (given == nullptr && PyErr_Occurred()) return nullptr;
    if (given != nullptr) {
      bar_name = given;
      rest = PyDict_Copy(kwargs);
      if (rest == nullptr || PyDict_DelItem(rest, k_bar_name) < 0) {
        Py_XDECREF(rest);
        return nullptr;
      }
    }
  }
  Py_INCREF(bar_name);
  PyObject* value = PyObject_Call(g_datetime_new, args, rest ? rest : kwargs);
  Py_XDECREF(rest);
  if (value != nullptr && PyObject_SetAttr(value, k_bar_name, bar_name) < 0) Py_CLEAR(value);
  Py_DECREF(bar_name);
  return value;
}

PyMethodDef construct_def = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(construct)),
                             METH_VARARGS | METH_KEYWORDS,
                             "DateTime(year, month, day, ..., *, bar_name=None)"};

// A value made past the constructor (datetime.__new__ itself) has no bar name.
py::object bar_name_of(py::handle value) {
  PyObject* name = lookup_optional_attr(value.ptr(), k_bar_name);
  return name ? py::reinterpret_steal<py::object>(name) : py::none();
}

py::object int_object(int v) { return py::reinterpret_steal<py::object>(PyLong_FromLong(v)); }

// replace(year=None, ..., microsecond=None, tzinfo=True): the source's class and
// bar name; None keeps a field, and only the value True itself keeps the zone.
const char* const kReplaceArgs[] = {"year", "month", "day", "hour", "minute", "second",
                                    "microsecond", "tzinfo"};
PyObject* g_replace_names[8];

int field_value(PyObject* given, int own) {
  if (given == Py_None) return own;
  long v = PyLong_AsLong(given);  // __index__ as the base's constructor takes it
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (v > INT_MAX) raise(PyExc_OverflowError, "signed integer is greater than maximum");
  if (v < INT_MIN) raise(PyExc_OverflowError, "signed integer is less than minimum");
  return static_cast<int>(v);
}

py::object replace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[8] = {Py_None, Py_None, Py_None, Py_None, Py_None, Py_None, Py_None, Py_True};
  parse_fastcall("replace", g_replace_names, 8, args, nargs, kwnames, slots);
  PyObject* tzinfo = slots[7] == Py_True
                         ? (PyDateTime_DATE_GET_TZINFO(self))
                         : slots[7];
  PyTypeObject* cls = Py_TYPE(self);
  if (reinterpret_cast<PyObject*>(cls) == g_class) {
    // The class itself: its constructor is known, so the value is made directly.
    for (int i = 0; i < 7; ++i) {
      if (slots[i] != Py_None && !PyLong_Check(slots[i])) goto through_the_class;
    }
    {
      PyObject* value = PyDateTimeAPI->DateTime_FromDateAndTime(
          field_value(slots[0], PyDateTime_GET_YEAR(self)),
          field_value(slots[1], PyDateTime_GET_MONTH(self)),
          field_value(slots[2], PyDateTime_GET_DAY(self)),
          field_value(slots[3], PyDateTime_DATE_GET_HOUR(self)),
          field_value(slots[4], PyDateTime_DATE_GET_MINUTE(self)),
          field_value(slots[5], PyDateTime_DATE_GET_SECOND(self)),
          field_value(slots[6], PyDateTime_DATE_GET_MICROSECOND(self)), tzinfo, cls);
      if (value == nullptr) throw py::error_already_set();
      py::object made = py::reinterpret_steal<py::object>(value);
      if (PyObject_SetAttr(value, k_bar_name, bar_name_of(self).ptr()) < 0) {
        throw py::error_already_set();
      }
      return made;
    }
  }
through_the_class:
  const int own[7] = {PyDateTime_GET_YEAR(self), PyDateTime_GET_MONTH(self),
                      PyDateTime_GET_DAY(self), PyDateTime_DATE_GET_HOUR(self),
                      PyDateTime_DATE_GET_MINUTE(self), PyDateTime_DATE_GET_SECOND(self),
                      PyDateTime_DATE_GET_MICROSECOND(self)};
  py::tuple fields(8);
  for (int i = 0; i < 7; ++i) {
    fields[i] = slots[i] == Py_None ? int_object(own[i]) : py::reinterpret_borrow<py::object>(slots[i]);
  }
  fields[7] = py::reinterpret_borrow<py::object>(tzinfo);
  py::dict kwargs;
  kwargs[py::handle(k_bar_name)] = bar_name_of(self);
  PyObject* value = PyObject_Call(reinterpret_cast<PyObject*>(cls), fields.ptr(), kwargs.ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

PyObject* replace_slot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([=] { return replace(self, args, nargs, kwnames); });
}

py::object part_as_int(py::handle part) {
  PyObject* n = PyNumber_Long(part.ptr());
  if (n == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(n);
}

// make_dt(dt, delta=None, bar_name=None): `dt`'s date at the time of day `delta`
// ("HH:MM:SS"; `dt`'s own when empty), built through `cls` by name.
py::object make_dt(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"dt", "delta", "bar_name", nullptr};
  PyObject *dt, *delta = Py_None, *bar_name = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:make_dt", const_cast<char**>(kw), &dt,
                                   &delta, &bar_name)) {
    throw py::error_already_set();
  }
  py::handle when(dt);
  py::object hour, minute, second;
  if (py_truth(delta)) {
    py::list parts = py::handle(delta).attr("split")(":");
    size_t n = parts.size();
    if (n != 3) {
      raise(PyExc_ValueError, n > 3 ? std::string("too many values to unpack (expected 3)")
                                    : "not enough values to unpack (expected 3, got " +
                                          std::to_string(n) + ")");
    }
    hour = parts[0];
    minute = parts[1];
    second = parts[2];
  } else {
    hour = when.attr("hour");
    minute = when.attr("minute");
    second = when.attr("second");
  }
  py::dict fields;
  fields["year"] = when.attr("year");
  fields["month"] = when.attr("month");
  fields["day"] = when.attr("day");
  fields["hour"] = part_as_int(hour);
  fields["minute"] = part_as_int(minute);
  fields["second"] = part_as_int(second);
  fields[py::handle(k_bar_name)] = bar_name;
  PyObject* value = PyObject_Call(cls, py::tuple().ptr(), fields.ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// The base's reduction rebuilds the value from its fields alone; the instance's
// attributes (bar_name among them) follow as the state, so copies and pickles of
// every protocol keep them.
py::object reduce_ex(PyObject* self, PyObject* protocol) {
  py::object base = py::reinterpret_steal<py::object>(
      PyObject_CallFunctionObjArgs(g_datetime_reduce_ex, self, protocol, nullptr));
  if (!base) throw py::error_already_set();
  if (!PyTuple_Check(base.ptr()) || PyTuple_GET_SIZE(base.ptr()) != 2) return base;
  PyObject* attrs = PyObject_GenericGetDict(self, nullptr);
  if (attrs == nullptr) throw py::error_already_set();
  py::object state = py::reinterpret_steal<py::object>(attrs);
  if (PyDict_GET_SIZE(attrs) == 0) return base;
  // The attributes themselves, as for any object: pickle and copy only read them.
  return py::make_tuple(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(base.ptr(), 0)),
                        py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(base.ptr(), 1)), state);
}

PyObject* reduce_ex_slot(PyObject* self, PyObject* protocol) {
  return guarded([=] { return reduce_ex(self, protocol); });
}

PyMethodDef reduce_ex_def = {"__reduce_ex__", &reduce_ex_slot, METH_O, nullptr};

PyMethodDef replace_def = {
    "replace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(replace_slot)),
    METH_FASTCALL | METH_KEYWORDS,
    "replace(year=None, month=None, day=None, hour=None, minute=None, second=None, "
    "microsecond=None, tzinfo=True)\n\nA new value of the same class with the given fields "
    "replaced and the same bar_name."};
PyMethodDef make_dt_def = {
    "make_dt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_kw<make_dt>)),
    METH_VARARGS | METH_KEYWORDS,
    "make_dt(dt, delta=None, bar_name=None)\n\nThe value on `dt`'s date at the time of day "
    "`delta` (\"HH:MM:SS\"; `dt`'s own when empty), named `bar_name`."};

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(bar_clock, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  py::options options;
  options.disable_function_signatures();
  m.doc() = "DateTime: a date-time that names the bar it stands for.";
  k_bar_name = intern("bar_name");
  for (int i = 0; i < 8; ++i) g_replace_names[i] = intern(kReplaceArgs[i]);
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  py::object datetime_type = py::module_::import("datetime").attr("datetime");
  m.attr("datetime") = datetime_type;
  g_datetime_new = py::object(datetime_type.attr("__new__")).release().ptr();  // kept for the process
  g_datetime_reduce_ex = py::object(datetime_type.attr("__reduce_ex__")).release().ptr();

  ClassBuilder cls(m, "DateTime",
                   "A datetime.datetime that carries `bar_name`, the name of the bar it stands "
                   "for (\"open_auction\", \"open_bar\", ...; None by default).",
                   py::make_tuple(datetime_type));
  py::object new_fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&construct_def, nullptr, m.attr("__name__").ptr()));
  if (!new_fn) throw py::error_already_set();
  PyObject* as_static = PyStaticMethod_New(new_fn.ptr());
  if (as_static == nullptr) throw py::error_already_set();
  cls.attr("__new__", py::reinterpret_steal<py::object>(as_static));
  py::object type = cls.finish();
  auto* type_obj = reinterpret_cast<PyTypeObject*>(type.ptr());
  g_class = type.inc_ref().ptr();  // kept for the process
  // Method descriptors: they bind like defs and refuse objects of other classes.
  PyObject* replace_descr = PyDescr_NewMethod(type_obj, &replace_def);
  if (replace_descr == nullptr) throw py::error_already_set();
  type.attr("replace") = py::reinterpret_steal<py::object>(replace_descr);
  PyObject* make_dt_descr = PyDescr_NewClassMethod(type_obj, &make_dt_def);
  if (make_dt_descr == nullptr) throw py::error_already_set();
  type.attr("make_dt") = py::reinterpret_steal<py::object>(make_dt_descr);
  PyObject* reduce_descr = PyDescr_NewMethod(type_obj, &reduce_ex_def);
  if (reduce_descr == nullptr) throw py::error_already_set();
  type.attr("__reduce_ex__") = py::reinterpret_steal<py::object>(reduce_descr);
}
