// TickObject: the strategy's read-only view of one tick snapshot, with its
// five-level book.  Every attribute reads the tick record when asked; three fall
// back on the instrument's daily bar.  The plain record reads are served from
// the type's attribute slot by interned name, the rest through getset slots.
#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.stock.tick";

struct Tick {
  py::object order_book_id;
  py::object tick;
  template <typename F>
  void for_each_object(F f) {
    f(order_book_id);
    f(tick);
  }
};

// Attribute name -> record key of the reads without fallback.
constexpr const char* kPlainReads[][2] = {
    {"open", "open"}, {"last", "close"}, {"high", "high"}, {"low", "low"}, {"close", "close"},
    {"volume", "volume"}, {"turnover", "turnover"}, {"open_interest", "open_interest"},
    {"prev_settlement", "prev_settlement"},
    {"b1", "b1_p"}, {"b2", "b2_p"}, {"b3", "b3_p"}, {"b4", "b4_p"}, {"b5", "b5_p"},
    {"b1_v", "b1_v"}, {"b2_v", "b2_v"}, {"b3_v", "b3_v"}, {"b4_v", "b4_v"}, {"b5_v", "b5_v"},
    {"a1", "a1_p"}, {"a2", "a2_p"}, {"a3", "a3_p"}, {"a4", "a4_p"}, {"a5", "a5_p"},
    {"a1_v", "a1_v"}, {"a2_v", "a2_v"}, {"a3_v", "a3_v"}, {"a4_v", "a4_v"}, {"a5_v", "a5_v"},
};
constexpr int kPlainCount = sizeof(kPlainReads) / sizeof(kPlainReads[0]);
PyObject* g_plain_map = nullptr;  // interned attribute name -> interned record key

const ModuleGlobal g_environment(kModule, "Environment");
const ModuleGlobal g_timestamp(kModule, "Timestamp");

// The record, held: the lookup may run code that drops the object's own reference.
py::object record(py::handle self) {
  py::object tick = inline_value<Tick>(self).tick;
  return tick ? tick : py::none();
}

template <int I>
py::object plain_read(py::handle self) {
  static const Name key(kPlainReads[I][1]);
  return item(record(self), key);
}

py::object tick_daily_bar(py::handle self) {
  py::object env = call_method(g_environment(), ORBISK_NAME("get_instance"));
  py::object order_book_id = get(self, ORBISK_NAME("order_book_id"));
  py::object when = get(env, ORBISK_NAME("calendar_dt"));
  return call_method(get(env, ORBISK_NAME("data_proxy")), ORBISK_NAME("get_bar"), order_book_id, when,
                     ORBISK_NAME("1d"));
}

py::object tick_order_book_id(py::handle self) {
  py::object id = inline_value<Tick>(self).order_book_id;
  return id ? id : py::none();
}

py::object tick_datetime(py::handle self) {
  py::object stamp = call(g_timestamp(), item(record(self), ORBISK_NAME("trade_date")));
  py::dict kwargs;
  kwargs[ORBISK_NAME("warn")] = false;  // nanoseconds are dropped on purpose
  return get(stamp, ORBISK_NAME("to_pydatetime"))(**kwargs);
}

// The record's value, or on KeyError / ValueError the daily bar record's (0 when
// it has none); anything false reads as NaN.
template <const Name& Key>
py::object tick_fallback(py::handle self) {
  py::object value;
  try {
    value = item(record(self), Key);
  } catch (py::error_already_set& caught) {
    if (!caught.matches(PyExc_KeyError) && !caught.matches(PyExc_ValueError)) throw;
    HandlingException handling(caught);
    py::object daily = get(self, ORBISK_NAME("daily_bar"));
    value = call_method(get(daily, ORBISK_NAME("_data")), ORBISK_NAME("get"), Key, py::int_(0));
  }
  return truthy(value) ? value : py::float_(kNaN);
}
constexpr Name kPrevClose("prev_close"), kHighLimit("high_limit"), kLowLimit("low_limit");

py::object tick_repr(py::handle self) {
  py::list names = py::module_::import("builtins").attr("dir")(self);
  names.attr("sort")();
  py::list pairs;
  for (py::handle name : names) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
        PyUnicode_READ_CHAR(name.ptr(), 0) == '_') {
      continue;
    }
    py::object value = get(self, name);
    PyObject* text = PyObject_Format(value.ptr(), nullptr);
    if (text == nullptr) throw py::error_already_set();
    pairs.append(py::str(name) + py::str(": ") + py::reinterpret_steal<py::str>(text));
  }
  return py::str("Tick({0})").format(py::str(", ").attr("join")(pairs));
}

// Lookup by name is attribute access: AttributeError for an unknown name,
// TypeError for a key that is not text.
py::object tick_subscript(py::handle self, py::handle key) { return get(self, key); }

// The plain record reads by interned name, on the class itself (a derived class
// may override them); everything else takes the interpreter's generic path.
py::object tick_getattr(py::handle self, py::handle name) {
  if (Py_TYPE(self.ptr()) == inline_type<Tick>() && PyUnicode_CheckExact(name.ptr())) {
    PyObject* key = PyDict_GetItemWithError(g_plain_map, name.ptr());
    if (key != nullptr) return item(record(self), key);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return generic_getattr(self, name);
}

void tick_init(py::handle self, Tick& t, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TickObject", {"order_book_id", "tick"});
  py::handle arg[2];
  sig.bind(args, kwargs, arg);
  t.order_book_id = py::reinterpret_borrow<py::object>(arg[0]);
  t.tick = py::reinterpret_borrow<py::object>(arg[1]);
}

template <int... I>
void def_plain_reads(py::handle cls, std::integer_sequence<int, I...>) {
  (def_getset<plain_read<I>>(cls, kPlainReads[I][0]), ...);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(tick, m) {
  using namespace orbisk;
  m.doc() = "TickObject: a tick snapshot with its five-level book.";
  py::dict plain;
  for (const auto& read : kPlainReads) {
    py::object name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(read[0]));
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(read[1]));
    if (!name || !key) throw py::error_already_set();
    plain[name] = key;
  }
  g_plain_map = keep(plain);

  m.attr("Environment") = py::module_::import("pellix.environment").attr("Environment");
  m.attr("Timestamp") = py::module_::import("pandas").attr("Timestamp");
  m.attr("nan") = py::module_::import("numpy").attr("nan");

  TypedClass<Tick> tick(m, "TickObject", "One tick snapshot of one instrument, with its five-level book.");
  py::object cls = tick.init<tick_init>().repr<tick_repr>().getattr<tick_getattr>().subscript<tick_subscript>().finish();
  // In the class's declaration order.
  def_getset<tick_daily_bar>(cls, "daily_bar");
  def_getset<tick_order_book_id>(cls, "order_book_id");
  def_getset<tick_datetime>(cls, "datetime");
  def_plain_reads(cls, std::integer_sequence<int, 0, 1, 2, 3, 4>());  // open last high low close
  def_getset<tick_fallback<kPrevClose>>(cls, "prev_close");
  def_plain_reads(cls, std::integer_sequence<int, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                              22, 23, 24, 25, 26, 27, 28>());
  def_getset<tick_fallback<kHighLimit>>(cls, "high_limit");
  def_getset<tick_fallback<kLowLimit>>(cls, "low_limit");
  def_field<&Tick::order_book_id>(cls, "_order_book_id");
  def_field<&Tick::tick>(cls, "_tick");
}
