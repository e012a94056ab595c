// TickObject: the strategy's read-only view of one tick snapshot, with its
// five-level book.  Every attribute reads the tick record when asked; three fall
// back on the instrument's daily bar.  The plain record reads are served from
// the type's attribute slot by interned name, the rest through getset slots.
#include "pybridge/classes.h"
#include "pybridge/engine.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// What the tick takes from other modules: names of this module too, read at each
// use (a caller may replace them).
const Export g_environment("Environment", "pellix.environment:Environment");
const Export g_timestamp("Timestamp", "pandas:Timestamp");
const Export g_nan("nan", "numpy:nan");

struct Tick {
  py::object order_book_id;
  py::object tick;
  template <typename F>
  void for_each_object(F f) {
    f(order_book_id);
    f(tick);
  }
};

// The reads without fallback: attribute name and record key.
struct PlainRead {
  Name attribute, key;
};
const PlainRead kPlainReads[] = {
    {Name("open"), Name("open")},       {Name("last"), Name("close")},
    {Name("high"), Name("high")},       {Name("low"), Name("low")},
    {Name("close"), Name("close")},     {Name("volume"), Name("volume")},
    {Name("turnover"), Name("turnover")}, {Name("open_interest"), Name("open_interest")},
    {Name("prev_settlement"), Name("prev_settlement")},
    {Name("b1"), Name("b1_p")},         {Name("b2"), Name("b2_p")},
    {Name("b3"), Name("b3_p")},         {Name("b4"), Name("b4_p")},
    {Name("b5"), Name("b5_p")},         {Name("b1_v"), Name("b1_v")},
    {Name("b2_v"), Name("b2_v")},       {Name("b3_v"), Name("b3_v")},
    {Name("b4_v"), Name("b4_v")},       {Name("b5_v"), Name("b5_v")},
    {Name("a1"), Name("a1_p")},         {Name("a2"), Name("a2_p")},
    {Name("a3"), Name("a3_p")},         {Name("a4"), Name("a4_p")},
    {Name("a5"), Name("a5_p")},         {Name("a1_v"), Name("a1_v")},
    {Name("a2_v"), Name("a2_v")},       {Name("a3_v"), Name("a3_v")},
    {Name("a4_v"), Name("a4_v")},       {Name("a5_v"), Name("a5_v")},
};
const Kept g_plain_map;  // interned attribute name -> interned record key

// The record, held: the lookup may run code that drops the object's own reference.
py::object record(py::handle self) {
  py::object tick = inline_value<Tick>(self).tick;
  return tick ? tick : py::none();
}

template <int I>
py::object plain_read(py::handle self) {
  return item(record(self), kPlainReads[I].key);
}

py::object tick_daily_bar(py::handle self) {
  py::object env = engine_environment(g_environment());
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
  py::object value = item_or(record(self), Key, [self](py::handle) {
    py::object daily = get(self, ORBISK_NAME("daily_bar"));
    return call_method(get(daily, ORBISK_NAME("_data")), ORBISK_NAME("get"), Key, py::int_(0));
  });
  return truthy(value) ? value : py::float_(kNaN);
}
constexpr Name kPrevClose("prev_close"), kHighLimit("high_limit"), kLowLimit("low_limit");

py::object tick_repr(py::handle self) {
  py::object names = steal(PyObject_Dir(self.ptr()));
  if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
  py::list pairs;
  for (py::handle name : names) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
        PyUnicode_READ_CHAR(name.ptr(), 0) == '_') {
      continue;
    }
    py::object value = get(self, name);
    pairs.append(py::str(name) + py::str(": ") + steal(PyObject_Format(value.ptr(), nullptr)));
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
    PyObject* key = PyDict_GetItemWithError(g_plain_map().ptr(), name.ptr());
    if (key != nullptr) return item(record(self), key);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return generic_getattr(self, name);
}

const Signature kTickInit("TickObject", {"order_book_id", "tick"});
void tick_init(py::handle self, Tick& t, PyObject* args, PyObject* kwargs) {
  py::handle arg[2];
  kTickInit.bind(args, kwargs, arg);
  t.order_book_id = borrow(arg[0]);
  t.tick = borrow(arg[1]);
}

template <int... I>
void def_plain_reads(py::handle cls, std::integer_sequence<int, I...>) {
  (def_getset<plain_read<I>>(cls, kPlainReads[I].attribute.c_str()), ...);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(tick, m) {
  using namespace orbisk;
  m.doc() = "TickObject: a tick snapshot with its five-level book.";
  py::dict plain;
  for (const PlainRead& read : kPlainReads) plain[py::handle(read.attribute)] = py::handle(read.key);
  g_plain_map.keep(plain);

  TypedClass<Tick> tick(m, "TickObject", "One tick snapshot of one instrument, with its five-level book.");
  py::object cls = tick.init<tick_init>(kTickInit).repr<tick_repr>().getattr<tick_getattr>().subscript<tick_subscript>().finish();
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
