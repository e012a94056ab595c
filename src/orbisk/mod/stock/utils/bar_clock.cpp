// DateTime: a date-time that also names the bar it stands for (`bar_name`).
// It is a true subclass of datetime.datetime, built as a Python-level class over
// the standard type (pybind11 cannot derive from it), so comparison, hashing,
// arithmetic, the text forms and every library that takes a datetime work as
// they do with the base; only construction, replace and make_dt are its own.
#include <Python.h>
#include <datetime.h>

#include <climits>
#include <vector>

#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// What the class takes from other modules: its base, a name of this module too.
const Export g_datetime("datetime", "datetime:datetime");

constexpr Name kBarName("bar_name");
const Kept g_class;               // DateTime
const Kept g_datetime_new;        // datetime.__new__
const Kept g_datetime_reduce_ex;  // datetime.__reduce_ex__

// __new__(cls, *args, bar_name=None, **kwargs): the base builds the value from
// everything but bar_name, with its own argument handling and checks; then
// bar_name is set.  bar_name is this class's one keyword of its own, so the
// arguments go on as they came with that keyword left out.  The binder would
// pass everything on as it is, so it runs only for a call without the class,
// which it refuses; packing the arguments for it costs a third of the call.
const Signature kConstruct("__new__", {"cls", "/", "*args", "**kwargs"});
py::object construct(py::handle, FastArgs a) {
  if (a.nargs == 0) {
    py::handle cls;
    py::tuple args;
    py::dict kwargs;
    kConstruct.bind(a, &cls, args, kwargs);
  }
  Py_ssize_t nkw = a.kwnames ? PyTuple_GET_SIZE(a.kwnames) : 0;
  Py_ssize_t at = -1;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(a.kwnames, k);
    if (key == kBarName.ptr() || (PyUnicode_Check(key) && PyUnicode_Compare(key, kBarName.ptr()) == 0)) {
      at = k;
      break;
    }
  }
  PyObject* made;
  py::handle bar_name = py::none();
  if (at < 0) {
    made = PyObject_Vectorcall(g_datetime_new().ptr(), a.args, a.nargs, a.kwnames);
  } else {
    bar_name = a.args[a.nargs + at];
    constexpr Py_ssize_t kOnStack = 16;
    Py_ssize_t total = a.nargs + nkw - 1;
    std::vector<PyObject*> heap;
    PyObject* stack[kOnStack];
    PyObject** argv = stack;
    if (total > kOnStack) {
      heap.resize(static_cast<std::size_t>(total));
      argv = heap.data();
    }
    py::object names;
    for (Py_ssize_t i = 0; i < a.nargs; ++i) argv[i] = a.args[i];
    if (nkw > 1) {
      names = steal(PyTuple_New(nkw - 1));
      for (Py_ssize_t k = 0, j = 0; k < nkw; ++k) {
        if (k == at) continue;
        // The tuple takes the new reference.
        PyTuple_SET_ITEM(names.ptr(), j, Py_NewRef(PyTuple_GET_ITEM(a.kwnames, k)));
        argv[a.nargs + j] = a.args[a.nargs + k];
        ++j;
      }
    }
    made = PyObject_Vectorcall(g_datetime_new().ptr(), argv, a.nargs, names ? names.ptr() : nullptr);
  }
  py::object value = steal(made);
  set(value, kBarName, bar_name);
  return value;
}

// A value made past the constructor (datetime.__new__ itself) has no bar name.
py::object bar_name_of(py::handle value) {
  py::object name = get_optional(value, kBarName);
  return name ? name : py::none();
}

int field_value(py::handle given, int own) {
  if (given.is_none()) return own;
  long v = PyLong_AsLong(given.ptr());  // __index__ as the base's constructor takes it
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (v > INT_MAX) raise(PyExc_OverflowError, "signed integer is greater than maximum");
  if (v < INT_MIN) raise(PyExc_OverflowError, "signed integer is less than minimum");
  return static_cast<int>(v);
}

// replace(year=None, ..., microsecond=None, tzinfo=True): the source's class and
// bar name; None keeps a field, and only the value True itself keeps the zone.
const Signature kReplace("replace", {"year=None", "month=None", "day=None", "hour=None", "minute=None", "second=None",
                                    "microsecond=None", "tzinfo=True"});
py::object replace(py::handle self, FastArgs a) {
  py::handle arg[8];
  kReplace.bind(a, arg);
  PyObject* me = self.ptr();
  py::handle tzinfo = arg[7].ptr() == Py_True ? py::handle(PyDateTime_DATE_GET_TZINFO(me)) : arg[7];
  PyTypeObject* cls = Py_TYPE(me);
  bool plain_fields = true;
  for (int i = 0; i < 7; ++i) plain_fields = plain_fields && (arg[i].is_none() || PyLong_Check(arg[i].ptr()));
  if (reinterpret_cast<PyObject*>(cls) == g_class().ptr() && plain_fields) {
    // The class itself: its constructor is known, so the value is made directly.
    py::object value = steal(PyDateTimeAPI->DateTime_FromDateAndTime(
        field_value(arg[0], PyDateTime_GET_YEAR(me)), field_value(arg[1], PyDateTime_GET_MONTH(me)),
        field_value(arg[2], PyDateTime_GET_DAY(me)), field_value(arg[3], PyDateTime_DATE_GET_HOUR(me)),
        field_value(arg[4], PyDateTime_DATE_GET_MINUTE(me)), field_value(arg[5], PyDateTime_DATE_GET_SECOND(me)),
        field_value(arg[6], PyDateTime_DATE_GET_MICROSECOND(me)), tzinfo.ptr(), cls));
    set(value, kBarName, bar_name_of(self));
    return value;
  }
  const int own[7] = {PyDateTime_GET_YEAR(me),        PyDateTime_GET_MONTH(me),
                      PyDateTime_GET_DAY(me),         PyDateTime_DATE_GET_HOUR(me),
                      PyDateTime_DATE_GET_MINUTE(me), PyDateTime_DATE_GET_SECOND(me),
                      PyDateTime_DATE_GET_MICROSECOND(me)};
  py::tuple fields(8);
  for (int i = 0; i < 7; ++i) {
    fields[i] = arg[i].is_none() ? py::object(py::int_(own[i])) : borrow(arg[i]);
  }
  fields[7] = borrow(tzinfo);
  py::dict kwargs;
  kwargs[py::handle(kBarName)] = bar_name_of(self);
  return call_with(py::handle(reinterpret_cast<PyObject*>(cls)), fields, kwargs);
}

py::object part_as_int(py::handle part) {
  return steal(PyNumber_Long(part.ptr()));
}

// make_dt(dt, delta=None, bar_name=None): `dt`'s date at the time of day `delta`
// ("HH:MM:SS"; `dt`'s own when empty), built through `cls` by name.
const Signature kMakeDt("make_dt", {"dt", "delta=None", "bar_name=None"});
py::object make_dt(py::handle cls, FastArgs a) {
  py::handle arg[3];
  kMakeDt.bind(a, arg);
  py::handle when = arg[0];
  py::object hour, minute, second;
  if (truthy(arg[1])) {
    py::list parts = call_method(arg[1], ORBISK_NAME("split"), ORBISK_NAME(":"));
    size_t n = parts.size();
    if (n > 3) raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (n < 3) raise_format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zu)", n);
    hour = parts[0];
    minute = parts[1];
    second = parts[2];
  } else {
    hour = get(when, ORBISK_NAME("hour"));
    minute = get(when, ORBISK_NAME("minute"));
    second = get(when, ORBISK_NAME("second"));
  }
  py::dict fields;
  fields[py::handle(ORBISK_NAME("year"))] = get(when, ORBISK_NAME("year"));
  fields[py::handle(ORBISK_NAME("month"))] = get(when, ORBISK_NAME("month"));
  fields[py::handle(ORBISK_NAME("day"))] = get(when, ORBISK_NAME("day"));
  fields[py::handle(ORBISK_NAME("hour"))] = part_as_int(hour);
  fields[py::handle(ORBISK_NAME("minute"))] = part_as_int(minute);
  fields[py::handle(ORBISK_NAME("second"))] = part_as_int(second);
  fields[py::handle(kBarName)] = arg[2];
  return call_with(cls, py::tuple(), fields);
}

// The base's reduction rebuilds the value from its fields alone; the instance's
// attributes (bar_name among them) follow as the state, so copies and pickles of
// every protocol keep them.
const Signature kReduceEx("__reduce_ex__", {"protocol"});
py::object reduce_ex(py::handle self, FastArgs a) {
  py::handle protocol;
  kReduceEx.bind(a, &protocol);
  py::object base = call(g_datetime_reduce_ex(), self, protocol);
  if (!PyTuple_Check(base.ptr()) || PyTuple_GET_SIZE(base.ptr()) != 2) return base;
  py::object state = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  if (PyDict_GET_SIZE(state.ptr()) == 0) return base;
  // The attributes themselves, as for any object: pickle and copy only read them.
  return py::make_tuple(borrow(PyTuple_GET_ITEM(base.ptr(), 0)),
                        borrow(PyTuple_GET_ITEM(base.ptr(), 1)), state);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(bar_clock, m) {
  using namespace orbisk;
  m.doc() = "DateTime: a date-time that names the bar it stands for.";
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  py::object datetime_type = g_datetime();
  g_datetime_new.keep(datetime_type.attr("__new__"));
  g_datetime_reduce_ex.keep(datetime_type.attr("__reduce_ex__"));

  py::object type =
      ClassBuilder(m, "DateTime",
                   "A datetime.datetime that carries `bar_name`, the name of the bar it stands "
                   "for (\"open_auction\", \"open_bar\", ...; None by default).",
                   py::make_tuple(datetime_type))
          .staticmethod<construct>(kConstruct,
                                   "A value made from datetime's arguments; `bar_name`, given by name only, names "
                                   "its bar.")
          .method<replace>(kReplace, "A new value of the same class with the given fields replaced and the same "
                                     "bar_name.")
          .classmethod<make_dt>(kMakeDt, "The value on `dt`'s date at the time of day `delta` (\"HH:MM:SS\"; `dt`'s "
                                         "own when empty), named `bar_name`.")
          .method<reduce_ex>(kReduceEx)
          .finish();
  g_class.keep(type);
}
