// TickObject: the strategy's read-only view of one tick snapshot, with its
// five-level book.  Every attribute reads the tick record when asked; three fall
// back on the instrument's daily bar.  The plain record reads are served from
// the type's attribute slot by interned name, the rest through getset slots.
#include <Python.h>
#include <structmember.h>

#include <string>

#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"
#include "pybridge/slots.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.stock.tick";

struct TickObj {
  PyObject_HEAD
  PyObject* order_book_id;
  PyObject* tick;
  PyObject* dict;
  PyObject* weakrefs;
};

TickObj* as_tick(PyObject* self) { return reinterpret_cast<TickObj*>(self); }
PyTypeObject* g_tick_type = nullptr;

// Attribute name -> record key of the reads without fallback.
const char* const kPlainReads[][2] = {
    {"open", "open"}, {"last", "close"}, {"high", "high"}, {"low", "low"}, {"close", "close"},
    {"volume", "volume"}, {"turnover", "turnover"}, {"open_interest", "open_interest"},
    {"prev_settlement", "prev_settlement"},
    {"b1", "b1_p"}, {"b2", "b2_p"}, {"b3", "b3_p"}, {"b4", "b4_p"}, {"b5", "b5_p"},
    {"b1_v", "b1_v"}, {"b2_v", "b2_v"}, {"b3_v", "b3_v"}, {"b4_v", "b4_v"}, {"b5_v", "b5_v"},
    {"a1", "a1_p"}, {"a2", "a2_p"}, {"a3", "a3_p"}, {"a4", "a4_p"}, {"a5", "a5_p"},
    {"a1_v", "a1_v"}, {"a2_v", "a2_v"}, {"a3_v", "a3_v"}, {"a4_v", "a4_v"}, {"a5_v", "a5_v"},
};
constexpr int kPlainCount = sizeof(kPlainReads) / sizeof(kPlainReads[0]);
PyObject* g_plain_keys[kPlainCount];  // interned record keys, by the index above
PyObject* g_plain_map = nullptr;      // interned attribute name -> record key

struct Names {
  PyObject *get_instance, *calendar_dt, *data_proxy, *get_bar, *order_book_id, *_data, *get,
      *trade_date, *prev_close, *high_limit, *low_limit, *day, *to_pydatetime, *warn, *daily_bar;
};
Names N;

ModuleGlobal g_environment(kModule, "Environment");
ModuleGlobal g_timestamp(kModule, "Timestamp");

py::object owned(PyObject* p) { return py::reinterpret_borrow<py::object>(p ? p : Py_None); }

py::object record_item(PyObject* self, PyObject* key) {
  py::object tick = owned(as_tick(self)->tick);
  PyObject* v = lookup_item(tick.ptr(), key);
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

template <int I>
PyObject* plain_getter(PyObject* self, void*) {
  PyObject* tick = as_tick(self)->tick;
  return lookup_item(tick ? tick : Py_None, g_plain_keys[I]);
}

py::object tick_daily_bar(PyObject* self) {
  py::object env = getattr_interned(g_environment(), N.get_instance)();
  py::object order_book_id = getattr_interned(self, N.order_book_id);
  py::object when = getattr_interned(env, N.calendar_dt);
  return getattr_interned(getattr_interned(env, N.data_proxy), N.get_bar)(order_book_id, when,
                                                                         py::handle(N.day));
}

py::object tick_order_book_id(PyObject* self) { return owned(as_tick(self)->order_book_id); }

py::object tick_datetime(PyObject* self) {
  py::object stamp = g_timestamp()(record_item(self, N.trade_date));
  py::dict kwargs;
  kwargs[py::handle(N.warn)] = false;  // nanoseconds are dropped on purpose
  return getattr_interned(stamp, N.to_pydatetime)(**kwargs);
}

// The record's value, or on KeyError / ValueError the daily bar record's (0 when
// it has none); anything false reads as NaN.
template <PyObject* Names::*Key>
py::object tick_fallback(PyObject* self) {
  py::object tick = owned(as_tick(self)->tick);
  PyObject* found = lookup_item(tick.ptr(), N.*Key);
  py::object value;
  if (found != nullptr) {
    value = py::reinterpret_steal<py::object>(found);
  } else {
    if (!pending_is(PyExc_KeyError, PyExc_ValueError)) throw py::error_already_set();
    py::error_already_set caught;
    HandlingException handling(caught);
    py::object daily = getattr_interned(self, N.daily_bar);
    value = getattr_interned(getattr_interned(daily, N._data), N.get)(py::handle(N.*Key), 0);
  }
  return py_truth(value) ? value : py::float_(kNaN);
}

py::object tick_repr(PyObject* self) {
  py::list names = py::module_::import("builtins").attr("dir")(py::handle(self));
  names.attr("sort")();
  py::list pairs;
  for (py::handle name : names) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
        PyUnicode_READ_CHAR(name.ptr(), 0) == '_') {
      continue;
    }
    py::object value = getattr_interned(self, name.ptr());
    PyObject* text = PyObject_Format(value.ptr(), nullptr);
    if (text == nullptr) throw py::error_already_set();
    pairs.append(py::str(name) + py::str(": ") + py::reinterpret_steal<py::str>(text));
  }
  return py::str("Tick({0})").format(py::str(", ").attr("join")(pairs));
}

PyObject* tick_repr_slot(PyObject* self) { return guarded([self] { return tick_repr(self); }); }

// Lookup by name is attribute access: AttributeError for an unknown name,
// TypeError for a key that is not text.
PyObject* tick_subscript(PyObject* self, PyObject* key) { return PyObject_GetAttr(self, key); }

// The plain record reads by interned name, on the class itself (a derived class
// may override them); everything else takes the interpreter's generic path.
PyObject* tick_getattro(PyObject* self, PyObject* name) {
  if (Py_TYPE(self) == g_tick_type && PyUnicode_CheckExact(name)) {
    PyObject* key = PyDict_GetItemWithError(g_plain_map, name);
    if (key != nullptr) {
      PyObject* tick = as_tick(self)->tick;
      return lookup_item(tick ? tick : Py_None, key);
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return PyObject_GenericGetAttr(self, name);
}

int tick_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"order_book_id", "tick", nullptr};
  PyObject *order_book_id, *tick;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:TickObject", const_cast<char**>(kw),
                                   &order_book_id, &tick)) {
    return -1;
  }
  TickObj* t = as_tick(self);
  PyObject* old_id = t->order_book_id;
  PyObject* old_tick = t->tick;
  Py_INCREF(order_book_id);
  Py_INCREF(tick);
  t->order_book_id = order_book_id;
  t->tick = tick;
  Py_XDECREF(old_id);
  Py_XDECREF(old_tick);
  return 0;
}

int tick_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_tick(self)->order_book_id);
  Py_VISIT(as_tick(self)->tick);
  Py_VISIT(as_tick(self)->dict);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int tick_clear(PyObject* self) {
  Py_CLEAR(as_tick(self)->order_book_id);
  Py_CLEAR(as_tick(self)->tick);
  Py_CLEAR(as_tick(self)->dict);
  return 0;
}

void tick_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_tick(self)->weakrefs) PyObject_ClearWeakRefs(self);
  tick_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

#define PLAIN(i) {kPlainReads[i][0], plain_getter<i>, nullptr, nullptr, nullptr}
#define DERIVED(name, fn) {name, getset_get<fn>, nullptr, nullptr, nullptr}

// In the class's declaration order.
PyGetSetDef tick_getset[] = {
    DERIVED("daily_bar", tick_daily_bar),
    DERIVED("order_book_id", tick_order_book_id),
    DERIVED("datetime", tick_datetime),
    PLAIN(0), PLAIN(1), PLAIN(2), PLAIN(3), PLAIN(4),  // open last high low close
    DERIVED("prev_close", tick_fallback<&Names::prev_close>),
    PLAIN(5), PLAIN(6), PLAIN(7), PLAIN(8),  // volume turnover open_interest prev_settlement
    PLAIN(9), PLAIN(10), PLAIN(11), PLAIN(12), PLAIN(13),
    PLAIN(14), PLAIN(15), PLAIN(16), PLAIN(17), PLAIN(18),
    PLAIN(19), PLAIN(20), PLAIN(21), PLAIN(22), PLAIN(23),
    PLAIN(24), PLAIN(25), PLAIN(26), PLAIN(27), PLAIN(28),
    DERIVED("high_limit", tick_fallback<&Names::high_limit>),
    DERIVED("low_limit", tick_fallback<&Names::low_limit>),
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef tick_members[] = {
    {"_order_book_id", T_OBJECT_EX, offsetof(TickObj, order_book_id), READONLY, nullptr},
    {"_tick", T_OBJECT_EX, offsetof(TickObj, tick), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(TickObj, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(TickObj, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot tick_slots[] = {
    {Py_tp_doc, const_cast<char*>("One tick snapshot of one instrument, with its five-level book.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(tick_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tick_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(tick_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(tick_clear)},
    {Py_tp_getset, tick_getset},
    {Py_tp_members, tick_members},
    {Py_tp_repr, reinterpret_cast<void*>(tick_repr_slot)},
    {Py_tp_getattro, reinterpret_cast<void*>(tick_getattro)},
    {Py_mp_subscript, reinterpret_cast<void*>(tick_subscript)},
    {0, nullptr},
};

PyType_Spec tick_spec = {"orbisk.mod.stock.tick.TickObject", sizeof(TickObj), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, tick_slots};

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(tick, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  m.doc() = "TickObject: a tick snapshot with its five-level book.";
  N.get_instance = intern("get_instance");
  N.calendar_dt = intern("calendar_dt");
  N.data_proxy = intern("data_proxy");
  N.get_bar = intern("get_bar");
  N.order_book_id = intern("order_book_id");
  N._data = intern("_data");
  N.get = intern("get");
  N.trade_date = intern("trade_date");
  N.prev_close = intern("prev_close");
  N.high_limit = intern("high_limit");
  N.low_limit = intern("low_limit");
  N.day = intern("1d");
  N.to_pydatetime = intern("to_pydatetime");
  N.warn = intern("warn");
  N.daily_bar = intern("daily_bar");
  py::dict plain;
  for (int i = 0; i < kPlainCount; ++i) {
    g_plain_keys[i] = intern(kPlainReads[i][1]);
    plain[py::reinterpret_borrow<py::object>(intern(kPlainReads[i][0]))] =
        py::handle(g_plain_keys[i]);
  }
  g_plain_map = plain.release().ptr();

  m.attr("Environment") = py::module_::import("pellix.environment").attr("Environment");
  m.attr("Timestamp") = py::module_::import("pandas").attr("Timestamp");
  m.attr("nan") = py::module_::import("numpy").attr("nan");

  PyObject* type = PyType_FromSpec(&tick_spec);
  if (type == nullptr) throw py::error_already_set();
  py::object tick_type = py::reinterpret_steal<py::object>(type);
  tick_type.attr("__module__") = kModule;
  g_tick_type = reinterpret_cast<PyTypeObject*>(tick_type.inc_ref().ptr());
  m.attr("TickObject") = tick_type;
}
