// The futures position the engine keeps per contract: both sides as lots, margin
// taken and released, closes in the order the contract kind and the fill's effect
// require, valuation at market or settlement prices, the day-end collapse onto
// the settlement price, state, display rows and text form.
//
// The lot book is typed C++ (native/futures_book.h) inside a small core type
// written against the C API: its members are method descriptors of that type,
// so a call costs what a builtin method costs and an object of any other class
// is refused by the interpreter itself.  The public class FuturesHolding derives
// from the engine's BasePosition and from that core.
//
// Every operation first makes all the calls into Python it needs (environment,
// broker, the fill's fields, number conversions), then changes the book without
// calling Python in between, so a failing lookup changes nothing and concurrent
// callers cannot lose each other's writes.
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

#include "native/futures_book.h"
#include "pybridge/bridge.h"
#include "pybridge/fast.h"
#include "pybridge/number.h"

namespace orbisk {
namespace {

// ---------------------------------------------------------------------------
// The core object.

struct CoreObject {
  PyObject_HEAD
  FuturesBook book;
};

PyTypeObject* g_core_type = nullptr;

PyObject* core_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Constructed here, so an object made by __new__ alone holds an empty book.
  new (&reinterpret_cast<CoreObject*>(self)->book) FuturesBook();
  return self;
}

void core_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<CoreObject*>(self)->book.~FuturesBook();
  type->tp_free(self);
  Py_DECREF(type);
}

FuturesBook& book_of(PyObject* self) {
  if (!PyObject_TypeCheck(self, g_core_type)) {
    raise(PyExc_TypeError, std::string("a FuturesHolding is required, not ") + Py_TYPE(self)->tp_name);
  }
  return reinterpret_cast<CoreObject*>(self)->book;
}

// An owned reference, without the interpreter-lock checks of py::object's
// reference counting: the hot paths make many short-lived references.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(py::object o) : p_(o.release().ptr()) {}  // NOLINT: takes over py::object results
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* ptr() const { return p_; }
  PyObject* release() {
    PyObject* r = p_;
    p_ = nullptr;
    return r;
  }
  bool is_none() const { return p_ == Py_None; }
  explicit operator bool() const { return p_ != nullptr; }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  operator py::handle() const { return py::handle(p_); }  // NOLINT

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Names, cached objects and module globals.

struct Names {
  PyObject *Environment, *get_instance, *get_instrument, *data_proxy, *instruments,
      *contract_multiplier, *underlying_symbol, *type, *broker, *get_margin_rate, *get_open_orders,
      *price_board, *get_last_price, *data_source, *get_settle_price, *get_pre_settle_price,
      *calendar_dt, *trading_dt, *order_book_id, *_order_book_id, *_position_days, *side,
      *position_effect, *last_quantity, *last_price, *transaction_cost, *offset_flag,
      *unfilled_quantity, *days, *system_log, *warning, *extra, *long_, *short_, *buy_pnl, *sell_pnl,
      *buy_holding_pnl, *sell_holding_pnl, *markup, *start_settlement, *update_settle_price,
      *_init_position;
};
Names N;

struct Cached {
  PyObject *buy, *sell, *open, *close, *close_today, *close_only_today, *futures_kind,
      *bond_futures_kind, *future_name;
};
Cached C;

PyObject* g_globals = nullptr;  // the module's namespace, kept for the process
bool g_assertions = true;

Ref steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return Ref(o);
}

Ref getattr(PyObject* o, PyObject* name) { return steal(PyObject_GetAttr(o, name)); }
Ref getattr(const Ref& o, PyObject* name) { return getattr(o.ptr(), name); }

template <typename... A>
Ref call_method(PyObject* self, PyObject* name, A... args) {
  PyObject* argv[] = {self, args...};
  return steal(PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

// One attribute read at one place, for the fill's fields: while the object's
// class is the one met last and unchanged since (its version tag), a slot,
// getset or property found on the class is called directly, which is what the
// generic lookup does for such a descriptor (it takes precedence over the
// instance dictionary).  Any other class, attribute or lookup takes the
// ordinary read.
class AttrSite {
 public:
  // 0 while the class has no valid tag.
  static unsigned int version_tag(PyTypeObject* tp) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return tp->tp_version_tag;
  }

  explicit AttrSite(PyObject* const& name) : name_(name) {}

  Ref get(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp == type_ && tag_ != 0 && version_tag(tp) == tag_) {
      if (descr_ == nullptr) return getattr(obj, name_);
      Ref keep = Ref::borrow(descr_);  // a getter that runs Python may replace the cached one
      return steal(Py_TYPE(descr_)->tp_descr_get(descr_, obj, reinterpret_cast<PyObject*>(tp)));
    }
    return refresh(obj);
  }

 private:
  Ref refresh(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* found = nullptr;
    if (tp->tp_getattro == PyObject_GenericGetAttr) {
      PyObject* d = _PyType_Lookup(tp, name_);  // borrowed; gives the class a version tag
      if (d != nullptr && (Py_IS_TYPE(d, &PyMemberDescr_Type) || Py_IS_TYPE(d, &PyGetSetDescr_Type) ||
                           Py_IS_TYPE(d, &PyProperty_Type))) {
        found = d;
      }
    }
    unsigned int tag = version_tag(tp);
    Py_XINCREF(found);
    PyObject* old = descr_;
    descr_ = found;
    type_ = tp;  // compared by address and version tag only: tags are never reused
    tag_ = tag;
    Py_XDECREF(old);
    return getattr(obj, name_);
  }

  PyObject* const& name_;
  PyTypeObject* type_ = nullptr;
  unsigned int tag_ = 0;
  PyObject* descr_ = nullptr;  // kept for the process while cached
};

// Read at each use, as a Python function reads its globals.
PyObject* global(PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(g_globals, name);
  if (v == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
  }
  return v;  // borrowed
}

bool equal(PyObject* a, PyObject* b) {
  int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool truthy(PyObject* v) {
  int r = PyObject_IsTrue(v);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

Ref num(Number n) { return Ref(from_number(n)); }
// For dictionaries, lists and tuples built with pybind11.
py::object O(Ref r) { return py::reinterpret_steal<py::object>(r.release()); }

const Number kZero = Number::of_int(0);
const Number kOne = Number::of_int(1);

// Unary minus as the interpreter has it (a float zero turns into -0.0).
Number negated(Number n) { return n.is_int() ? kZero - n : Number::of_float(-n.as_double()); }

// ---------------------------------------------------------------------------
// The environment, fetched anew for every operation.  An operation is the
// outermost member call on a holding: the members it reaches on the same holding
// (the filtered properties the package decorator calls back, the settlement
// price update) share its lookups, so a value read several times within one
// operation is read once.  Each lookup is made on first need.

class Env {
 public:
  explicit Env(PyObject* self) : self_(self) {}
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  PyObject* env() const {
    if (!env_) env_ = call_method(global(N.Environment), N.get_instance);
    return env_.ptr();
  }
  PyObject* order_book_id() const {
    if (!order_book_id_) order_book_id_ = getattr(self_, N._order_book_id);
    return order_book_id_.ptr();
  }
  PyObject* broker() const {
    if (!broker_) broker_ = getattr(env(), N.broker);
    return broker_.ptr();
  }
  // The record get_instrument gives for the contract.
  PyObject* instrument() const {
    if (!instrument_) instrument_ = call_method(env(), N.get_instrument, order_book_id());
    return instrument_.ptr();
  }
  // The contract size the property reads (through get_instrument).
  Number multiplier() const {
    if (!has_multiplier_) {
      multiplier_ = to_number(getattr(instrument(), N.contract_multiplier), "contract_multiplier");
      has_multiplier_ = true;
    }
    return multiplier_;
  }
  Ref margin_rate(PyObject* direction) const {
    return call_method(broker(), N.get_margin_rate, order_book_id(), direction);
  }
  Number rate(PyObject* direction) const { return to_number(margin_rate(direction), "margin rate"); }
  Ref open_orders() const { return call_method(broker(), N.get_open_orders, order_book_id()); }
  Ref calendar_dt() const { return getattr(env(), N.calendar_dt); }

 private:
  PyObject* self_;
  mutable Ref env_, order_book_id_, broker_, instrument_;
  mutable bool has_multiplier_ = false;
  mutable Number multiplier_;
};

// The operations open on this thread, innermost first.
struct Operation {
  PyObject* self;
  Env env;
  Operation* outer;
};
thread_local Operation* t_operation = nullptr;

// Opens an operation on `self` unless one is already open on this thread.
class OperationScope {
 public:
  explicit OperationScope(PyObject* self) {
    for (Operation* op = t_operation; op != nullptr; op = op->outer) {
      if (op->self == self) return;
    }
    op_ = new (storage_) Operation{self, Env(self), t_operation};
    t_operation = op_;
  }
  ~OperationScope() {
    if (op_ == nullptr) return;
    t_operation = op_->outer;
    op_->~Operation();
  }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  Operation* op_ = nullptr;
  alignas(Operation) unsigned char storage_[sizeof(Operation)];
};

// The environment of the operation open on `self`.
const Env& env_of(PyObject* self) {
  for (Operation* op = t_operation; op != nullptr; op = op->outer) {
    if (op->self == self) return op->env;
  }
  raise(PyExc_RuntimeError, "no operation is open on this position");
}

// A filtered property read through the object, so the package filter (and any
// override) stands between it and whatever is built on it.
Number filtered(PyObject* self, PyObject* name, const char* what) {
  return to_number(getattr(self, name), what);
}

// ---------------------------------------------------------------------------
// Raw CPython entry points: C++ failures become the interpreter's exceptions.

using NoArgs = Ref (*)(PyObject* self);
using WithArgs = Ref (*)(PyObject* self, PyObject* const* args);

template <NoArgs F>
PyObject* noargs(PyObject* self, PyObject*) {
  try {
    check_c_stack();
    OperationScope operation(self);
    return F(self).release();
  } catch (...) {
    orbisk::set_python_error();
    return nullptr;
  }
}

// Positional and keyword arguments by name, as a def with those parameters.
bool bind_args(const char* fname, const char* const* names, Py_ssize_t count, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", fname,
                 count + 1, nargs + 1);
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t i = 0;
    while (i < count && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
    if (i == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
      return false;
    }
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[i]);
      return false;
    }
    out[i] = args[nargs + k];
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required positional argument: '%s'", fname, names[i]);
      return false;
    }
  }
  return true;
}

template <WithArgs F, const char* const* Names, Py_ssize_t Count, const char* Name>
PyObject* withargs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[Count > 0 ? Count : 1];
  if (!bind_args(Name, Names, Count, args, nargs, kwnames, bound)) return nullptr;
  try {
    check_c_stack();
    OperationScope operation(self);
    return F(self, bound).release();
  } catch (...) {
    orbisk::set_python_error();
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Lots <-> interpreter pairs.

py::list lots_to_list(const Lots& a, const Lots* b = nullptr) {
  py::list out;
  for (const Lots* lots : {&a, b}) {
    if (lots == nullptr) continue;
    for (const Lot& lot : *lots) out.append(py::make_tuple(O(num(lot.price)), O(num(lot.quantity))));
  }
  return out;
}

// Any iterable of pairs of numbers; everything is converted before anything is kept.
Lots lots_from(PyObject* value, const char* what) {
  Ref it = steal(PyObject_GetIter(value));
  Lots lots;
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    Ref item = Ref(raw);
    Ref seq = steal(PySequence_Fast(item.ptr(), "a holding must be a (price, quantity) pair"));
    if (PySequence_Fast_GET_SIZE(seq.ptr()) != 2) {
      raise(PyExc_ValueError, std::string(what) + ": a holding must be a (price, quantity) pair");
    }
    PyObject** pair = PySequence_Fast_ITEMS(seq.ptr());
    lots.push_back(Lot{to_number(pair[0], "holding price"), to_number(pair[1], "holding quantity")});
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return lots;
}

// ---------------------------------------------------------------------------
// Values.

Number avg_holding_price(const FuturesSide& side, Number multiplier) {
  Number amount = side_quantity(side);
  if (amount == kZero) return kZero;
  return holding_cost(side, multiplier) / amount / multiplier;
}

Number avg_price_of(const FuturesBook& b) {
  Number short_basis = b.sell.avg_open_price, long_basis = b.buy.avg_open_price;
  int count = (short_basis != kZero) + (long_basis != kZero);
  if (count == 0) return kZero;
  return (kZero + short_basis + long_basis) / Number::of_int(count);
}

Number cost_of(const FuturesBook& b) {
  return avg_price_of(b) * (side_quantity(b.buy) + side_quantity(b.sell)) +
         (b.buy.transaction_cost + b.sell.transaction_cost);
}

Number pnl_of(PyObject* self) {
  return filtered(self, N.buy_pnl, "buy_pnl") + filtered(self, N.sell_pnl, "sell_pnl");
}

Number profit_rate_of(PyObject* self) {
  Number cost = cost_of(book_of(self));
  if (cost == kZero) return kZero;
  return pnl_of(self) / cost;
}

Number margin_of(PyObject* self, bool long_side, bool short_side) {
  const Env& env = env_of(self);
  Number multiplier = env.multiplier();
  Number long_rate = long_side ? env.rate(N.long_) : kZero;
  Number short_rate = short_side ? env.rate(N.short_) : kZero;
  const FuturesBook& b = book_of(self);
  Number r = kZero;
  if (long_side) r = side_margin(b, b.buy, multiplier, long_rate);
  if (short_side) r = (long_side ? r : kZero) + side_margin(b, b.sell, multiplier, short_rate);
  return r;
}

Number last_price_raw(PyObject* self) { return filtered(self, N.last_price, "last_price"); }

// Unfilled quantity of the pending orders of `side` whose effect is one of `effects`.
Number order_sum(PyObject* self, PyObject* side, std::initializer_list<PyObject*> effects) {
  const Env& env = env_of(self);
  Ref orders = env.open_orders();
  Ref it = steal(PyObject_GetIter(orders.ptr()));
  Number sum = kZero;
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    Ref order = Ref(raw);
    if (!equal(getattr(order, N.side).ptr(), side)) continue;
    Ref flag = getattr(order, N.offset_flag);
    for (PyObject* effect : effects) {
      if (equal(flag.ptr(), effect)) {
        sum = sum + to_number(getattr(order, N.unfilled_quantity), "unfilled_quantity");
        break;
      }
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return sum;
}

// ---------------------------------------------------------------------------
// Members: properties (no arguments).

#define BOOK(self) const FuturesBook& b = book_of(self)

Ref m_symbol(PyObject* self) { return getattr(self, N._order_book_id); }
Ref m_type(PyObject* self) {
  book_of(self);
  return Ref::borrow(C.future_name);
}
Ref m_long_margin_rate(PyObject* self) { return env_of(self).margin_rate(N.long_); }
Ref m_short_margin_rate(PyObject* self) { return env_of(self).margin_rate(N.short_); }
Ref m_underlying_symbol(PyObject* self) {
  return getattr(env_of(self).instrument(), N.underlying_symbol);
}
Ref m_contract_multiplier(PyObject* self) {
  return getattr(env_of(self).instrument(), N.contract_multiplier);
}
Ref m_open_orders(PyObject* self) { return env_of(self).open_orders(); }

Ref m_market_value(PyObject* self) {
  Number last = last_price_raw(self);
  Number multiplier = env_of(self).multiplier();
  BOOK(self);
  return num((side_quantity(b.buy) - side_quantity(b.sell)) * last * multiplier);
}
Ref m_buy_market_value(PyObject* self) {
  Number last = last_price_raw(self);
  Number multiplier = env_of(self).multiplier();
  return num(side_quantity(book_of(self).buy) * last * multiplier);
}
Ref m_sell_market_value(PyObject* self) {
  Number last = last_price_raw(self);
  Number multiplier = env_of(self).multiplier();
  return num(side_quantity(book_of(self).sell) * last * multiplier);
}

Ref m_buy_holding_pnl(PyObject* self) {
  Number last = last_price_raw(self);
  Number multiplier = env_of(self).multiplier();
  const FuturesSide& s = book_of(self).buy;
  return num((last - avg_holding_price(s, multiplier)) * side_quantity(s) * multiplier);
}
Ref m_sell_holding_pnl(PyObject* self) {
  Number last = last_price_raw(self);
  Number multiplier = env_of(self).multiplier();
  const FuturesSide& s = book_of(self).sell;
  return num((avg_holding_price(s, multiplier) - last) * side_quantity(s) * multiplier);
}
Ref m_buy_realized_pnl(PyObject* self) { return num(book_of(self).buy.realized_pnl); }
Ref m_sell_realized_pnl(PyObject* self) { return num(book_of(self).sell.realized_pnl); }
Number holding_pnl_of(PyObject* self) {
  return filtered(self, N.buy_holding_pnl, "buy_holding_pnl") +
         filtered(self, N.sell_holding_pnl, "sell_holding_pnl");
}
Ref m_holding_pnl(PyObject* self) { return num(holding_pnl_of(self)); }
Ref m_realized_pnl(PyObject* self) {
  BOOK(self);
  return num(b.buy.realized_pnl + b.sell.realized_pnl);
}
Ref m_buy_daily_pnl(PyObject* self) {
  Number h = filtered(self, N.buy_holding_pnl, "buy_holding_pnl");
  return num(h + book_of(self).buy.realized_pnl);
}
Ref m_sell_daily_pnl(PyObject* self) {
  Number h = filtered(self, N.sell_holding_pnl, "sell_holding_pnl");
  return num(h + book_of(self).sell.realized_pnl);
}
Ref m_daily_pnl(PyObject* self) {
  Number h = holding_pnl_of(self);
  BOOK(self);
  return num(h + (b.buy.realized_pnl + b.sell.realized_pnl));
}
Ref m_buy_pnl(PyObject* self) {
  Number last = last_price_raw(self);
  Number multiplier = env_of(self).multiplier();
  const FuturesSide& s = book_of(self).buy;
  return num((last - s.avg_open_price) * side_quantity(s) * multiplier);
}
Ref m_sell_pnl(PyObject* self) {
  Number last = last_price_raw(self);
  Number multiplier = env_of(self).multiplier();
  const FuturesSide& s = book_of(self).sell;
  return num((s.avg_open_price - last) * side_quantity(s) * multiplier);
}
Ref m_pnl(PyObject* self) { return num(pnl_of(self)); }
Ref m_position_days(PyObject* self) {
  book_of(self);
  Ref first = getattr(self, N._position_days);
  if (first.is_none()) return py::int_(0);
  Ref now = env_of(self).calendar_dt();
  return getattr(steal(PyNumber_Subtract(now.ptr(), first.ptr())), N.days);
}
Ref m_avg_price(PyObject* self) { return num(avg_price_of(book_of(self))); }
Ref m_profit_rate(PyObject* self) { return num(profit_rate_of(self)); }
Ref m_cost(PyObject* self) { return num(cost_of(book_of(self))); }
Ref m_quantity(PyObject* self) {
  BOOK(self);
  return num(side_quantity(b.buy) + side_quantity(b.sell));
}
Ref m_max_profit_rate(PyObject* self) { return num(book_of(self).max_profit_rate); }
Ref m_draw_down(PyObject* self) {
  Number rate = profit_rate_of(self);
  return num(abs((rate + kOne) / (book_of(self).max_profit_rate + kOne) - kOne));
}

Ref m_buy_open_order_quantity(PyObject* self) { return num(order_sum(self, C.buy, {C.open})); }
Ref m_sell_open_order_quantity(PyObject* self) { return num(order_sum(self, C.sell, {C.open})); }
Number buy_close_orders(PyObject* self) { return order_sum(self, C.buy, {C.close, C.close_today}); }
Number sell_close_orders(PyObject* self) { return order_sum(self, C.sell, {C.close, C.close_today}); }
Ref m_buy_close_order_quantity(PyObject* self) { return num(buy_close_orders(self)); }
Ref m_sell_close_order_quantity(PyObject* self) { return num(sell_close_orders(self)); }
Ref m_buy_old_quantity(PyObject* self) { return num(total_quantity(book_of(self).buy.old_lots)); }
Ref m_sell_old_quantity(PyObject* self) { return num(total_quantity(book_of(self).sell.old_lots)); }
Ref m_long_today_amount(PyObject* self) { return num(total_quantity(book_of(self).buy.today_lots)); }
Ref m_short_today_amount(PyObject* self) { return num(total_quantity(book_of(self).sell.today_lots)); }
Ref m_long_amount(PyObject* self) { return num(side_quantity(book_of(self).buy)); }
Ref m_short_amount(PyObject* self) { return num(side_quantity(book_of(self).sell)); }
Number closable_buy(PyObject* self) {
  Number orders = sell_close_orders(self);
  return side_quantity(book_of(self).buy) - orders;
}
Number closable_sell(PyObject* self) {
  Number orders = buy_close_orders(self);
  return side_quantity(book_of(self).sell) - orders;
}
Ref m_closable_buy_quantity(PyObject* self) { return num(closable_buy(self)); }
Ref m_closable_sell_quantity(PyObject* self) { return num(closable_sell(self)); }

Ref m_long_margin(PyObject* self) { return num(margin_of(self, true, false)); }
Ref m_short_margin(PyObject* self) { return num(margin_of(self, false, true)); }
Ref m_margin(PyObject* self) { return num(margin_of(self, true, true)); }
Ref m_buy_avg_holding_price(PyObject* self) {
  Number multiplier = env_of(self).multiplier();
  return num(avg_holding_price(book_of(self).buy, multiplier));
}
Ref m_sell_avg_holding_price(PyObject* self) {
  Number multiplier = env_of(self).multiplier();
  return num(avg_holding_price(book_of(self).sell, multiplier));
}
Ref m_buy_holding_cost(PyObject* self) {
  Number multiplier = env_of(self).multiplier();
  return num(holding_cost(book_of(self).buy, multiplier));
}
Ref m_sell_holding_cost(PyObject* self) {
  Number multiplier = env_of(self).multiplier();
  return num(holding_cost(book_of(self).sell, multiplier));
}
// Copies first: building the pairs may run Python code.
Ref m_buy_holding_list(PyObject* self) {
  FuturesSide s = book_of(self).buy;
  return lots_to_list(s.old_lots, &s.today_lots);
}
Ref m_sell_holding_list(PyObject* self) {
  FuturesSide s = book_of(self).sell;
  return lots_to_list(s.old_lots, &s.today_lots);
}
Ref m_long_cost_basis(PyObject* self) { return num(book_of(self).buy.avg_open_price); }
Ref m_short_cost_basis(PyObject* self) { return num(book_of(self).sell.avg_open_price); }
Ref m_long_transaction_cost(PyObject* self) { return num(book_of(self).buy.transaction_cost); }
Ref m_short_transaction_cost(PyObject* self) { return num(book_of(self).sell.transaction_cost); }
Ref m_transaction_cost(PyObject* self) {
  BOOK(self);
  return num(b.buy.transaction_cost + b.sell.transaction_cost);
}

Ref prev_settle(PyObject* self) {
  const Env& env = env_of(self);
  PyObject* instrument = env.instrument();
  Ref when = env.calendar_dt();
  return call_method(getattr(env.env(), N.data_source).ptr(), N.get_pre_settle_price, instrument,
                     when.ptr());
}
Ref m_prev_settle_price(PyObject* self) { return prev_settle(self); }
Ref m_markup(PyObject* self) {
  Number last = last_price_raw(self);
  Number prev = to_number(prev_settle(self), "prev_settle_price");
  // Without a previous settlement price there is no change of the day to report.
  if (prev == kZero) return py::float_(kNaN);
  return num((last - prev) / prev);
}

Ref m_last_price(PyObject* self) {
  {
    BOOK(self);
    if (b.is_settled) return num(b.settle_price);
  }
  const Env& env = env_of(self);
  return call_method(getattr(env.env(), N.price_board).ptr(), N.get_last_price, env.order_book_id());
}
Ref m_datetime(PyObject* self) {
  book_of(self);
  return env_of(self).calendar_dt();
}
Ref m_date(PyObject* self) {
  book_of(self);
  return getattr(env_of(self).env(), N.trading_dt);
}
Ref m_totalamt(PyObject* self) {
  BOOK(self);
  return num(side_quantity(b.buy) + side_quantity(b.sell));
}
Ref m_todayamt(PyObject* self) {
  BOOK(self);
  return num(total_quantity(b.buy.today_lots) + total_quantity(b.sell.today_lots));
}
Ref m_closeablemat(PyObject* self) {
  Number long_side = closable_buy(self);
  return num(long_side + closable_sell(self));
}

// ---------------------------------------------------------------------------
// Members: state.

const char* const kListKeys[] = {"buy_old_holding_list", "sell_old_holding_list",
                                 "buy_today_holding_list", "sell_today_holding_list"};

Ref m_get_state(PyObject* self) {
  FuturesBook b = book_of(self);  // a copy: building the dictionary may run Python code
  Ref order_book_id = getattr(self, N._order_book_id);
  Ref position_days = getattr(self, N._position_days);
  py::dict state;
  state["order_book_id"] = O(order_book_id);
  state["buy_old_holding_list"] = lots_to_list(b.buy.old_lots);
  state["sell_old_holding_list"] = lots_to_list(b.sell.old_lots);
  state["buy_today_holding_list"] = lots_to_list(b.buy.today_lots);
  state["sell_today_holding_list"] = lots_to_list(b.sell.today_lots);
  state["buy_transaction_cost"] = O(num(b.buy.transaction_cost));
  state["sell_transaction_cost"] = O(num(b.sell.transaction_cost));
  state["buy_avg_open_price"] = O(num(b.buy.avg_open_price));
  state["sell_avg_open_price"] = O(num(b.sell.avg_open_price));
  state["settle_price"] = O(num(b.settle_price));
  state["is_settled"] = py::bool_(b.is_settled);
  state["is_trading"] = py::bool_(b.is_trading);
  state["positions_days"] = O(position_days);
  state["max_profit_rate"] = O(num(b.max_profit_rate));
  return state;
}

Ref item(PyObject* state, const char* key) {
  py::str k(key);
  return steal(PyObject_GetItem(state, k.ptr()));
}

bool has_key(PyObject* state, const char* key) {
  py::str k(key);
  int r = PySequence_Contains(state, k.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

Ref m_set_state(PyObject* self, PyObject* const* args) {
  PyObject* state = args[0];
  book_of(self);
  if (g_assertions && !equal(item(state, "order_book_id").ptr(), getattr(self, N._order_book_id).ptr())) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  // Everything is read and checked before any field changes.
  Lots lists[4];
  for (int i = 0; i < 4; ++i) lists[i] = lots_from(item(state, kListKeys[i]).ptr(), kListKeys[i]);
  Number buy_cost = to_number(item(state, "buy_transaction_cost"), "buy_transaction_cost");
  Number sell_cost = to_number(item(state, "sell_transaction_cost"), "sell_transaction_cost");
  Number buy_avg = to_number(item(state, "buy_avg_open_price"), "buy_avg_open_price");
  Number sell_avg = to_number(item(state, "sell_avg_open_price"), "sell_avg_open_price");
  Number settle = to_number(item(state, "settle_price"), "settle_price");
  bool is_settled = truthy(item(state, "is_settled").ptr());
  bool is_trading = truthy(item(state, "is_trading").ptr());
  bool has_days = has_key(state, "positions_days");
  Ref days = has_days ? item(state, "positions_days") : py::none();
  bool has_max = has_key(state, "max_profit_rate");
  Number max_rate = has_max ? to_number(item(state, "max_profit_rate"), "max_profit_rate") : kZero;

  FuturesBook& b = book_of(self);
  b.buy.old_lots = std::move(lists[0]);
  b.sell.old_lots = std::move(lists[1]);
  b.buy.today_lots = std::move(lists[2]);
  b.sell.today_lots = std::move(lists[3]);
  b.buy.transaction_cost = buy_cost;
  b.sell.transaction_cost = sell_cost;
  b.buy.avg_open_price = buy_avg;
  b.sell.avg_open_price = sell_avg;
  b.settle_price = settle;
  b.is_settled = is_settled;
  b.is_trading = is_trading;
  if (has_max) b.max_profit_rate = max_rate;
  if (has_days && PyObject_SetAttr(self, N._position_days, days.ptr()) < 0) throw py::error_already_set();
  return py::none();
}

// ---------------------------------------------------------------------------
// Members: fills.

struct Fill {
  Ref side;
  bool buy;
  Number quantity;
  Number price;
};

std::string text_of(Number n) { return std::string(py::str(from_number(n))); }

// Every field of the fill is read and checked before anything changes: a value a
// careless caller hands in (NaN, a side given as text) is refused, never booked.
Fill read_fill(PyObject* trade) {
  Fill f;
  static AttrSite quantity(N.last_quantity), price(N.last_price), side(N.side);
  f.quantity = to_number(quantity.get(trade), "last_quantity");
  f.price = to_number(price.get(trade), "last_price");
  f.side = side.get(trade);
  f.buy = equal(f.side.ptr(), C.buy);
  if (!f.buy && !equal(f.side.ptr(), C.sell)) {
    raise(PyExc_ValueError, "side must be SIDE.BUY or SIDE.SELL, not " + std::string(py::repr(f.side)));
  }
  if (!f.quantity.is_finite() || kZero > f.quantity) {
    raise(PyExc_ValueError, "last_quantity must be a count of contracts, not " + text_of(f.quantity));
  }
  if (!f.price.is_finite()) raise(PyExc_ValueError, "last_price must be a finite price, not " + text_of(f.price));
  return f;
}

// A closing fill larger than its closing operation can consume keeps the
// results it always had, but is never dropped silently.
void warn_dropped(PyObject* self, const Fill& f, Number left) {
  if (!(left > kZero)) return;
  py::dict extra;
  extra["order_book_id"] = O(getattr(self, N._order_book_id));
  extra["side"] = O(f.side);
  extra["quantity"] = O(num(f.quantity));
  extra["dropped"] = O(num(left));
  PyObject* log = global(N.system_log);
  Ref name = py::str("futures_close_surplus_dropped");
  PyObject* argv[] = {log, name.ptr(), extra.ptr()};
  py::tuple kwnames = py::make_tuple(py::reinterpret_borrow<py::object>(N.extra));
  steal(PyObject_VectorcallMethod(N.warning, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

bool is_futures_kind(PyObject* instrument) {
  Ref kind = getattr(instrument, N.type);
  return equal(kind.ptr(), C.futures_kind) || equal(kind.ptr(), C.bond_futures_kind);
}

// The closing operations on their own: the rule, then the lots of the closed side.
Ref close_member(PyObject* self, PyObject* trade, int which) {
  book_of(self);
  Fill f = read_fill(trade);
  const Env& env = env_of(self);
  PyObject* instrument = env.instrument();
  CloseRule rule = which == 0 ? CloseRule::kTodayOnly : CloseRule::kTodayFirst;
  if (which == 2 && !is_futures_kind(instrument)) rule = CloseRule::kOldFirst;
  Number multiplier = env.multiplier();
  FuturesSide& side = book_of(self).closed_by(f.buy);
  ClosePlan plan = plan_close(side, rule, f.quantity, f.price, f.buy, multiplier);
  apply_close(side, plan);
  warn_dropped(self, f, plan.left);
  return num(plan.realized);
}
Ref m_close_today_holding(PyObject* self, PyObject* const* args) { return close_member(self, args[0], 0); }
Ref m_close_today_first(PyObject* self, PyObject* const* args) { return close_member(self, args[0], 1); }
Ref m_close_holding(PyObject* self, PyObject* const* args) { return close_member(self, args[0], 2); }

Ref m_apply_trade(PyObject* self, PyObject* const* args) {
  PyObject* trade = args[0];
  book_of(self);
  // The whole fill, and every outside value the operation needs, first.
  Fill f = read_fill(trade);
  static AttrSite effect_site(N.position_effect), fee_site(N.transaction_cost);
  Ref effect = effect_site.get(trade);
  Number fee = to_number(fee_site.get(trade), "transaction_cost");
  bool opening = equal(effect.ptr(), C.open);
  bool today_only = !opening && equal(effect.ptr(), C.close_only_today);
  if (!opening && !today_only && !equal(effect.ptr(), C.close) && !equal(effect.ptr(), C.close_today)) {
    raise(PyExc_ValueError, "position_effect must be OPEN, CLOSE, CLOSE_TODAY or CLOSE_ONLY_TODAY, not " +
                                std::string(py::repr(effect)));
  }
  if (!fee.is_finite()) raise(PyExc_ValueError, "transaction_cost must be a finite amount, not " + text_of(fee));
  const Env& env = env_of(self);
  Ref first_dt;
  if (getattr(self, N._position_days).is_none()) first_dt = env.calendar_dt();

  Number result;
  Number left = kZero;
  if (opening) {
    Ref instrument =
        call_method(getattr(env.env(), N.data_proxy).ptr(), N.instruments, env.order_book_id());
    Number multiplier = to_number(getattr(instrument, N.contract_multiplier), "contract_multiplier");
    Number rate = env.rate(f.buy ? N.long_ : N.short_);
    result = negated(f.quantity * multiplier * f.price) * rate;
    open_lot(book_of(self).opened_by(f.buy), f.quantity, f.price, fee);
  } else {
    PyObject* instrument = env.instrument();
    CloseRule rule = CloseRule::kTodayOnly;
    if (!today_only) rule = is_futures_kind(instrument) ? CloseRule::kTodayFirst : CloseRule::kOldFirst;
    Number multiplier = env.multiplier();
    // A buy closes the short side: only that side's margin moves.
    Number rate = env.rate(f.buy ? N.short_ : N.long_);
    FuturesBook& b = book_of(self);
    FuturesSide& side = b.closed_by(f.buy);
    ClosePlan plan = plan_close(side, rule, f.quantity, f.price, f.buy, multiplier);
    Number cost = side.transaction_cost + fee;
    Number realized = side.realized_pnl + plan.realized;
    result = released_margin(b, plan, multiplier, rate) + plan.realized;
    apply_close(side, plan);
    side.transaction_cost = cost;
    side.realized_pnl = realized;
    left = plan.left;
  }
  if (first_dt && PyObject_SetAttr(self, N._position_days, first_dt.ptr()) < 0) {
    throw py::error_already_set();
  }
  warn_dropped(self, f, left);
  return num(result);
}

Ref m_cal_close_today_amount(PyObject* self, PyObject* const* args) {
  book_of(self);
  Number amount = to_number(args[0], "trade_amount");
  bool sell = equal(args[1], C.sell);
  BOOK(self);
  Number d = amount - total_quantity(sell ? b.buy.old_lots : b.sell.old_lots);
  return num(kZero > d ? kZero : d);
}

Ref m_get_close_today_amount(PyObject* self, PyObject* const* args) {
  book_of(self);
  bool sell = equal(args[0], C.sell);
  BOOK(self);
  return num(total_quantity(sell ? b.buy.today_lots : b.sell.today_lots));
}

Ref m_margin_of(PyObject* self, PyObject* const* args) {
  book_of(self);
  Number quantity = to_number(args[0], "quantity");
  Number price = to_number(args[1], "price");
  const Env& env = env_of(self);
  Ref instrument =
      call_method(getattr(env.env(), N.data_proxy).ptr(), N.instruments, env.order_book_id());
  return num(quantity * to_number(getattr(instrument, N.contract_multiplier), "contract_multiplier") * price);
}

Ref m_cal_realized_pnl(PyObject* self, PyObject* const* args) {
  book_of(self);
  Number cost_price = to_number(args[0], "cost_price");
  Number trade_price = to_number(args[1], "trade_price");
  bool buy = equal(args[2], C.buy);
  Number consumed = to_number(args[3], "consumed_quantity");
  Number multiplier = env_of(self).multiplier();
  return num(realized_pnl(cost_price, trade_price, buy, consumed, multiplier));
}

// ---------------------------------------------------------------------------
// Members: settlement.

Ref m_init_position(PyObject* self) {
  collapse(book_of(self));
  return py::none();
}

// A day without a settlement price in the data source settles at the contract's
// last price, failing that stays at the previous settlement price: a NaN stored
// here would carry into the next day's lots.
Ref m_update_settle_price(PyObject* self) {
  book_of(self);
  const Env& env = env_of(self);
  PyObject* instrument = env.instrument();
  Ref when = env.calendar_dt();
  Ref price = call_method(getattr(env.env(), N.data_source).ptr(), N.get_settle_price,
                                 instrument, when.ptr());
  if (!price.is_none() && !is_nan(price)) {
    Number settle = to_number(price, "settle price");
    book_of(self).settle_price = settle;
    return py::none();
  }
  Ref last = call_method(getattr(env.env(), N.price_board).ptr(), N.get_last_price,
                                env.order_book_id());
  bool usable = !last.is_none() && !is_nan(last);
  Number fallback = usable ? to_number(last, "last price") : kZero;
  FuturesBook& b = book_of(self);
  if (usable) b.settle_price = fallback;
  py::dict extra;
  extra["order_book_id"] = py::reinterpret_borrow<py::object>(env.order_book_id());
  extra["date"] = O(when);
  extra["fallback"] = usable ? "last_price" : "previous_settle_price";
  extra["settle_price"] = O(num(b.settle_price));
  PyObject* log = global(N.system_log);
  Ref name = py::str("settle_price_missing");
  PyObject* argv[] = {log, name.ptr(), extra.ptr()};
  py::tuple kwnames = py::make_tuple(py::reinterpret_borrow<py::object>(N.extra));
  steal(PyObject_VectorcallMethod(N.warning, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
  return py::none();
}

Ref m_apply_settlement(PyObject* self) {
  book_of(self).is_settled = true;
  m_update_settle_price(self);
  Number rate = profit_rate_of(self);
  FuturesBook& b = book_of(self);
  if (!(b.max_profit_rate > rate)) b.max_profit_rate = rate;
  return Ref::borrow(Py_None);
}

Ref m_start_settlement(PyObject* self) {
  book_of(self).is_settled = true;
  return py::none();
}
Ref m_end_settlement(PyObject* self) {
  book_of(self).is_settled = false;
  return py::none();
}
Ref m_init_position_state(PyObject* self) {
  return m_init_position(self);
}
Ref m_update_trading_state(PyObject* self) {
  FuturesBook& b = book_of(self);
  b.is_trading = !b.is_trading;
  return py::none();
}

// ---------------------------------------------------------------------------
// Members: display.

Ref read(PyObject* self, const char* name) {
  return steal(PyObject_GetAttrString(self, name));
}

py::dict position_row(PyObject* self, bool long_side) {
  py::dict row;
  row["symbol_ty"] = "CUSTOM";
  row["asset_code"] = O(read(self, "order_book_id"));
  row["profit_and_loss"] = O(read(self, long_side ? "buy_pnl" : "sell_pnl"));
  row["avg_price"] = O(read(self, long_side ? "long_cost_basis" : "short_cost_basis"));
  row["close_price"] = O(read(self, "last_price"));
  Ref amount = read(self, long_side ? "long_amount" : "short_amount");
  row["pos_amount"] = O(amount);
  Ref value = steal(PyNumber_Multiply(amount.ptr(), read(self, "last_price").ptr()));
  row["pos_value"] = O(steal(PyNumber_Multiply(value.ptr(), read(self, "contract_multiplier").ptr())));
  row["pos_type"] = "FUTURE";
  row["pos_direction"] = long_side ? "LONG" : "SHORT";
  row["margin"] = O(read(self, long_side ? "long_margin" : "short_margin"));
  row["markup"] = O(read(self, "markup"));
  return row;
}

Ref m_output_json(PyObject* self) {
  book_of(self);
  py::dict rows[] = {position_row(self, true), position_row(self, false)};
  py::list out;
  py::int_ zero(0);
  for (py::dict& row : rows) {
    int held = PyObject_RichCompareBool(Ref(row["pos_amount"]).ptr(), zero.ptr(), Py_GT);
    if (held < 0) throw py::error_already_set();
    if (held) out.append(row);
  }
  return out;
}

Ref m_repr(PyObject* self) {
  book_of(self);
  static const char* const kFields[] = {
      "symbol", "pnl", "daily_pnl", "transaction_cost", "margin", "market_value",
      "long_transaction_cost", "long_margin", "long_today_amount", "long_amount", "long_cost_basis",
      "short_transaction_cost", "short_margin", "short_today_amount", "short_amount",
      "short_cost_basis", "last_price", "datetime", "position_days", "profit_rate", "draw_down",
      "markup"};
  py::dict view;
  for (const char* name : kFields) view[name] = O(read(self, name));
  return py::str("FuturesHolding(" + std::string(py::repr(view)) + ")");
}

// ---------------------------------------------------------------------------
// The private fields, readable and writable by name.

enum Field {
  kBuyOld, kSellOld, kBuyToday, kSellToday, kBuyCost, kSellCost, kBuyRealized, kSellRealized,
  kBuyAvg, kSellAvg, kSettle, kIsSettled, kIsTrading, kMaxRate,
};

Lots& lots_field(FuturesBook& b, Field f) {
  switch (f) {
    case kBuyOld: return b.buy.old_lots;
    case kSellOld: return b.sell.old_lots;
    case kBuyToday: return b.buy.today_lots;
    default: return b.sell.today_lots;
  }
}

Number& number_field(FuturesBook& b, Field f) {
  switch (f) {
    case kBuyCost: return b.buy.transaction_cost;
    case kSellCost: return b.sell.transaction_cost;
    case kBuyRealized: return b.buy.realized_pnl;
    case kSellRealized: return b.sell.realized_pnl;
    case kBuyAvg: return b.buy.avg_open_price;
    case kSellAvg: return b.sell.avg_open_price;
    case kSettle: return b.settle_price;
    default: return b.max_profit_rate;
  }
}

const char* const kFieldNames[] = {
    "_buy_old_holding_list", "_sell_old_holding_list", "_buy_today_holding_list",
    "_sell_today_holding_list", "_buy_transaction_cost", "_sell_transaction_cost",
    "_buy_realized_pnl", "_sell_realized_pnl", "_buy_avg_open_price", "_sell_avg_open_price",
    "_settle_price", "_is_settled", "_is_trading", "_max_profit_rate"};

PyObject* field_get(PyObject* self, void* closure) {
  Field f = static_cast<Field>(reinterpret_cast<std::intptr_t>(closure));
  try {
    FuturesBook& b = book_of(self);
    if (f <= kSellToday) {
      Lots copy = lots_field(b, f);
      return lots_to_list(copy).release().ptr();
    }
    if (f == kIsSettled) return py::bool_(b.is_settled).release().ptr();
    if (f == kIsTrading) return py::bool_(b.is_trading).release().ptr();
    return num(number_field(b, f)).release();
  } catch (...) {
    orbisk::set_python_error();
    return nullptr;
  }
}

int field_set(PyObject* self, PyObject* value, void* closure) {
  Field f = static_cast<Field>(reinterpret_cast<std::intptr_t>(closure));
  const char* name = kFieldNames[f];
  try {
    book_of(self);
    if (value == nullptr) raise(PyExc_AttributeError, std::string("cannot delete ") + name);
    if (f <= kSellToday) {
      Lots lots = lots_from(value, name);
      lots_field(book_of(self), f) = std::move(lots);
    } else if (f == kIsSettled || f == kIsTrading) {
      bool v = truthy(value);
      (f == kIsSettled ? book_of(self).is_settled : book_of(self).is_trading) = v;
    } else {
      Number v = to_number(value, name);
      number_field(book_of(self), f) = v;
    }
    return 0;
  } catch (...) {
    orbisk::set_python_error();
    return -1;
  }
}

#define FIELD(i) {kFieldNames[i], field_get, field_set, nullptr, reinterpret_cast<void*>(std::intptr_t{i})}
PyGetSetDef g_getsets[] = {
    FIELD(0), FIELD(1), FIELD(2), FIELD(3), FIELD(4), FIELD(5), FIELD(6),
    FIELD(7), FIELD(8), FIELD(9), FIELD(10), FIELD(11), FIELD(12), FIELD(13),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
#undef FIELD

PyType_Slot g_core_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(core_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(core_dealloc)},
    {Py_tp_getset, g_getsets},
    {Py_tp_doc, const_cast<char*>("The lot book of a futures position.")},
    {0, nullptr}};

PyType_Spec g_core_spec = {"orbisk.mod.stock.position_model.futures_holding._FuturesHoldingCore",
                           sizeof(CoreObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                           g_core_slots};

// ---------------------------------------------------------------------------
// The members, in the order of the class body.

enum Kind { kProperty, kFiltered, kMethod };

struct Member {
  Kind kind;
  PyMethodDef def;
};

}  // namespace

// Names as linkable constants, for the argument binder's messages.
namespace member_names {
constexpr char set_state_str[] = "set_state";
constexpr char apply_trade_str[] = "apply_trade";
constexpr char close_today_holding_str[] = "_close_today_holding";
constexpr char close_today_first_str[] = "_close_today_first";
constexpr char close_holding_str[] = "_close_holding";
constexpr char cal_close_today_amount_str[] = "cal_close_today_amount";
constexpr char get_close_today_amount_str[] = "get_close_today_amount";
constexpr char margin_of_str[] = "_margin_of";
constexpr char cal_realized_pnl_str[] = "_cal_realized_pnl";
constexpr const char* kState[] = {"state"};
constexpr const char* kTrade[] = {"trade"};
constexpr const char* kSide[] = {"trade_side"};
constexpr const char* kCalClose[] = {"trade_amount", "trade_side"};
constexpr const char* kMarginOf[] = {"quantity", "price"};
constexpr const char* kRealized[] = {"cost_price", "trade_price", "side", "consumed_quantity"};
}  // namespace member_names

namespace {
using namespace member_names;

template <WithArgs F, const char* const* Names, Py_ssize_t Count, const char* Name>
PyMethodDef with_args(const char* doc = nullptr) {
  return PyMethodDef{Name,
                     reinterpret_cast<PyCFunction>(
                         reinterpret_cast<void (*)()>(withargs<F, Names, Count, Name>)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

std::vector<Member> members() {
  auto P = [](const char* n, PyCFunction f, const char* doc = nullptr) {
    return Member{kProperty, {n, f, METH_NOARGS, doc}};
  };
  auto FP = [](const char* n, PyCFunction f, const char* doc = nullptr) {
    return Member{kFiltered, {n, f, METH_NOARGS, doc}};
  };
  auto M0 = [](const char* n, PyCFunction f, const char* doc = nullptr) {
    return Member{kMethod, {n, f, METH_NOARGS, doc}};
  };
  auto M = [](PyMethodDef d) { return Member{kMethod, d}; };
  return {
      M0("__repr__", noargs<m_repr>),
      M0("get_state", noargs<m_get_state>),
      M(with_args<m_set_state, kState, 1, set_state_str>()),
      P("type", noargs<m_type>),
      P("long_margin_rate", noargs<m_long_margin_rate>),
      P("short_margin_rate", noargs<m_short_margin_rate>),
      P("underlying_symbol", noargs<m_underlying_symbol>),
      P("symbol", noargs<m_symbol>),
      FP("market_value", noargs<m_market_value>),
      FP("buy_market_value", noargs<m_buy_market_value>),
      FP("sell_market_value", noargs<m_sell_market_value>),
      P("contract_multiplier", noargs<m_contract_multiplier>),
      P("open_orders", noargs<m_open_orders>),
      FP("buy_holding_pnl", noargs<m_buy_holding_pnl>, "[float] 买方向当日持仓盈亏"),
      FP("sell_holding_pnl", noargs<m_sell_holding_pnl>, "[float] 卖方向当日持仓盈亏"),
      P("buy_realized_pnl", noargs<m_buy_realized_pnl>, "[float] 买方向平仓盈亏"),
      P("sell_realized_pnl", noargs<m_sell_realized_pnl>, "[float] 卖方向平仓盈亏"),
      P("holding_pnl", noargs<m_holding_pnl>, "[float] 当日持仓盈亏"),
      P("realized_pnl", noargs<m_realized_pnl>, "[float] 当日平仓盈亏"),
      P("buy_daily_pnl", noargs<m_buy_daily_pnl>, "[float] 当日买方向盈亏"),
      P("sell_daily_pnl", noargs<m_sell_daily_pnl>, "[float] 当日卖方向盈亏"),
      P("daily_pnl", noargs<m_daily_pnl>, "[float] 当日盈亏"),
      FP("buy_pnl", noargs<m_buy_pnl>, "[float] 买方向累计盈亏"),
      FP("sell_pnl", noargs<m_sell_pnl>, "[float] 卖方向累计盈亏"),
      P("pnl", noargs<m_pnl>, "[float] 累计盈亏"),
      P("position_days", noargs<m_position_days>),
      P("avg_price", noargs<m_avg_price>),
      P("profit_rate", noargs<m_profit_rate>),
      P("cost", noargs<m_cost>),
      P("quantity", noargs<m_quantity>),
      P("max_profit_rate", noargs<m_max_profit_rate>),
      P("draw_down", noargs<m_draw_down>),
      P("buy_open_order_quantity", noargs<m_buy_open_order_quantity>, "[int] 买方向挂单量"),
      P("sell_open_order_quantity", noargs<m_sell_open_order_quantity>, "[int] 卖方向挂单量"),
      P("buy_close_order_quantity", noargs<m_buy_close_order_quantity>, "[int] 买方向挂单量"),
      P("sell_close_order_quantity", noargs<m_sell_close_order_quantity>, "[int] 卖方向挂单量"),
      P("buy_old_quantity", noargs<m_buy_old_quantity>, "[int] 买方向昨仓"),
      P("sell_old_quantity", noargs<m_sell_old_quantity>, "[int] 卖方向昨仓"),
      P("long_today_amount", noargs<m_long_today_amount>, "[int] 买方向今仓"),
      P("short_today_amount", noargs<m_short_today_amount>, "[int] 卖方向今仓"),
      P("long_amount", noargs<m_long_amount>, "[int] 买方向持仓"),
      P("short_amount", noargs<m_short_amount>, "[int] 卖方向持仓"),
      P("closable_buy_quantity", noargs<m_closable_buy_quantity>, "[float] 可平买方向持仓"),
      P("closable_sell_quantity", noargs<m_closable_sell_quantity>, "[float] 可平卖方向持仓"),
      P("long_margin", noargs<m_long_margin>, "[float] 买方向持仓保证金"),
      P("short_margin", noargs<m_short_margin>, "[float] 卖方向持仓保证金"),
      P("margin", noargs<m_margin>, "[float] 保证金"),
      P("buy_avg_holding_price", noargs<m_buy_avg_holding_price>, "[float] 买方向持仓均价"),
      P("sell_avg_holding_price", noargs<m_sell_avg_holding_price>, "[float] 卖方向持仓均价"),
      P("_buy_holding_cost", noargs<m_buy_holding_cost>),
      P("_sell_holding_cost", noargs<m_sell_holding_cost>),
      P("buy_holding_list", noargs<m_buy_holding_list>),
      P("sell_holding_list", noargs<m_sell_holding_list>),
      P("long_cost_basis", noargs<m_long_cost_basis>),
      P("short_cost_basis", noargs<m_short_cost_basis>),
      P("long_transaction_cost", noargs<m_long_transaction_cost>),
      P("short_transaction_cost", noargs<m_short_transaction_cost>),
      P("transaction_cost", noargs<m_transaction_cost>),
      P("prev_settle_price", noargs<m_prev_settle_price>, "昨日结算价\n:return: float"),
      FP("markup", noargs<m_markup>, "当日涨跌幅\n:return: float"),
      M(with_args<m_cal_close_today_amount, kCalClose, 2, cal_close_today_amount_str>()),
      M(with_args<m_get_close_today_amount, kSide, 1, get_close_today_amount_str>()),
      M0("apply_settlement", noargs<m_apply_settlement>, "开始结算时执行的方法\n:return:"),
      M0("_init_position", noargs<m_init_position>),
      M(with_args<m_margin_of, kMarginOf, 2, margin_of_str>()),
      M(with_args<m_apply_trade, kTrade, 1, apply_trade_str>()),
      M(with_args<m_close_today_holding, kTrade, 1, close_today_holding_str>()),
      M(with_args<m_close_today_first, kTrade, 1, close_today_first_str>()),
      M(with_args<m_close_holding, kTrade, 1, close_holding_str>()),
      M(with_args<m_cal_realized_pnl, kRealized, 4, cal_realized_pnl_str>()),
      M0("update_settle_price", noargs<m_update_settle_price>, "更新结算价"),
      FP("last_price", noargs<m_last_price>,
         "最新价格，与原有的取close price作为最新价不同，这里选取每个bar的open price作为最新价\n:return: float"),
      P("datetime", noargs<m_datetime>),
      M0("start_settlement", noargs<m_start_settlement>,
         "开始结算时就要按结算价计算holding_pnl了\n同时更新结算价格，否则价格为昨日的"),
      M0("end_settlement", noargs<m_end_settlement>, "每天开始交易前将持仓的结算状态重置"),
      M0("init_position_state", noargs<m_init_position_state>),
      M0("update_trading_state", noargs<m_update_trading_state>),
      P("totalamt", noargs<m_totalamt>, "总持仓手数：多头持仓 + 空头持仓"),
      P("todayamt", noargs<m_todayamt>, "今开仓总数：多头今仓 + 空头今仓"),
      P("closeablemat", noargs<m_closeablemat>, "可平仓数量: 可平多头仓 + 可平空头仓"),
      P("date", noargs<m_date>),
      M0("output_json", noargs<m_output_json>),
  };
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(futures_holding, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  register_number_errors(m);
  m.doc() = "The futures position model: FuturesHolding.";
  g_globals = py::object(m.attr("__dict__")).release().ptr();
  g_assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;

  m.attr("BasePosition") = py::module_::import("pellix.model.base_position").attr("BasePosition");
  m.attr("Environment") = py::module_::import("pellix.environment").attr("Environment");
  py::module_ engine_const = py::module_::import("pellix.const");
  m.attr("SIDE") = engine_const.attr("SIDE");
  m.attr("DEFAULT_ACCOUNT_TYPE") = engine_const.attr("DEFAULT_ACCOUNT_TYPE");
  m.attr("POSITION_EFFECT") = py::module_::import("orbisk.mod.stock.utils.const").attr("POSITION_EFFECT");
  m.attr("INSTRUMENT_TYPE") = py::module_::import("orbisk.mod.stock.model").attr("INSTRUMENT_TYPE");
  m.attr("update_invalid_nan") = py::module_::import("orbisk.mod.stock.utils").attr("update_invalid_nan");
  m.attr("system_log") = py::module_::import("pellix.utils.logger").attr("system_log");

  N = Names{intern("Environment"), intern("get_instance"), intern("get_instrument"),
            intern("data_proxy"), intern("instruments"), intern("contract_multiplier"),
            intern("underlying_symbol"), intern("type"), intern("broker"), intern("get_margin_rate"),
            intern("get_open_orders"), intern("price_board"), intern("get_last_price"),
            intern("data_source"), intern("get_settle_price"), intern("get_pre_settle_price"),
            intern("calendar_dt"), intern("trading_dt"), intern("order_book_id"),
            intern("_order_book_id"), intern("_position_days"), intern("side"),
            intern("position_effect"), intern("last_quantity"), intern("last_price"),
            intern("transaction_cost"), intern("offset_flag"), intern("unfilled_quantity"),
            intern("days"), intern("system_log"), intern("warning"), intern("extra"), intern("long"),
            intern("short"), intern("buy_pnl"), intern("sell_pnl"), intern("buy_holding_pnl"),
            intern("sell_holding_pnl"), intern("markup"), intern("start_settlement"),
            intern("update_settle_price"), intern("_init_position")};
  auto keep = [](py::object o) { return o.release().ptr(); };
  py::object side = m.attr("SIDE"), effect = m.attr("POSITION_EFFECT"), kinds = m.attr("INSTRUMENT_TYPE");
  C = Cached{keep(side.attr("BUY")), keep(side.attr("SELL")), keep(effect.attr("OPEN")),
             keep(effect.attr("CLOSE")), keep(effect.attr("CLOSE_TODAY")),
             keep(effect.attr("CLOSE_ONLY_TODAY")), keep(kinds.attr("FUTURES").attr("value")),
             keep(kinds.attr("BOND_FUTURES").attr("value")),
             keep(m.attr("DEFAULT_ACCOUNT_TYPE").attr("FUTURE").attr("name"))};

  py::object core = py::reinterpret_steal<py::object>(steal(PyType_FromSpec(&g_core_spec)).release());
  g_core_type = reinterpret_cast<PyTypeObject*>(core.ptr());
  Py_INCREF(core.ptr());  // kept for the process
  m.attr("_FuturesHoldingCore") = core;

  py::dict body;
  body["__doc__"] = "The position of one futures contract: its long and short side as lots.";
  body["__abandon_properties__"] = py::list();
  py::object cls = make_engine_class(
      m, "FuturesHolding", m.attr("BasePosition"), core, body,
      [](py::object self, py::object order_book_id) {
        py::handle base = PyDict_GetItemString(g_globals, "BasePosition");
        if (!base) raise(PyExc_NameError, "name 'BasePosition' is not defined");
        base.attr("__init__")(self, order_book_id);
        FuturesBook& b = book_of(self.ptr());
        b = FuturesBook();
        self.attr("_position_days") = py::none();
      },
      py::arg("self"), py::arg("order_book_id"));

  static std::vector<Member> table = members();  // PyMethodDefs must outlive the descriptors
  py::object property = py::module_::import("builtins").attr("property");
  py::object filter = m.attr("update_invalid_nan");
  for (Member& member : table) {
    py::object descr = py::reinterpret_steal<py::object>(steal(PyDescr_NewMethod(g_core_type, &member.def)).release());
    if (member.kind == kMethod) {
      cls.attr(member.def.ml_name) = descr;
    } else {
      py::object fget = member.kind == kFiltered ? filter(descr) : descr;
      cls.attr(member.def.ml_name) = property(fget);
    }
  }
}
