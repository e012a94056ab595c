// The option position the engine keeps per contract: both sides (long and short)
// as parcels of (price, quantity), one yesterday parcel and today's parcels
// newest first, a history parcel per opening fill, premium margin, a last price
// chosen by the phase of the trading day, daily settlement onto the settlement
// price, valuation and the display rows.
//
// The numbers and flags are the typed book of native/option_book.h inside a core
// (_OptionHoldingCore); the parcel and history lists stay interpreter lists in
// the instance dict, because the state dictionary shares them with the position
// both ways.  The public class OptionHolding derives from the engine's
// BasePosition and from that core.
//
// Every operation first reads what it needs from the interpreter (fills, the
// environment, parcels), then changes the position in one block without calling
// back into Python, so a failure leaves the position as it was and no write of
// another caller is lost.  A closing fill reads only the parcels it consumes.
#include <datetime.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "native/option_book.h"
#include "pybridge/bridge.h"
#include "pybridge/class_call.h"
#include "pybridge/fast.h"
#include "pybridge/number.h"

namespace orbisk {
namespace {

const Number kZero = Number::of_int(0);
const Number kMissing = Number::of_float(kNaN);

// ---------------------------------------------------------------------------
// Interned names, made once at import.

struct Names {
  PyObject *Environment, *get_instrument, *contract_multiplier, *option_type, *strike_price,
      *expiry_date, *calendar_dt, *trading_dt, *data_source, *data_proxy, *price_board, *broker,
      *get_open_orders, *get_open_price, *get_settle_price, *get_pre_settle_price, *get_pre_trade_date,
      *order_book_id_, *side, *offset_flag, *unfilled_quantity, *position_effect, *SIDE, *BUY, *SELL,
      *POSITION_EFFECT, *OPEN, *CLOSE, *CLOSE_TODAY, *CLOSE_ONLY_TODAY, *DEFAULT_ACCOUNT_TYPE, *OPTION,
      *name, *NaN, *system_log, *warn, *date, *BasePosition, *init;
  PyObject* old_list[2];
  PyObject* today_list[2];
  PyObject* history_list[2];
};
Names N;

void make_names() {
  N.Environment = intern("Environment");
  N.get_instrument = intern("get_instrument");
  N.contract_multiplier = intern("contract_multiplier");
  N.option_type = intern("option_type");
  N.strike_price = intern("strike_price");
  N.expiry_date = intern("expiry_date");
  N.calendar_dt = intern("calendar_dt");
  N.trading_dt = intern("trading_dt");
  N.data_source = intern("data_source");
  N.data_proxy = intern("data_proxy");
  N.price_board = intern("price_board");
  N.broker = intern("broker");
  N.get_open_orders = intern("get_open_orders");
  N.get_open_price = intern("get_open_price");
  N.get_settle_price = intern("get_settle_price");
  N.get_pre_settle_price = intern("get_pre_settle_price");
  N.get_pre_trade_date = intern("get_pre_trade_date");
  N.order_book_id_ = intern("_order_book_id");
  N.side = intern("side");
  N.offset_flag = intern("offset_flag");
  N.unfilled_quantity = intern("unfilled_quantity");
  N.position_effect = intern("position_effect");
  N.SIDE = intern("SIDE");
  N.BUY = intern("BUY");
  N.SELL = intern("SELL");
  N.POSITION_EFFECT = intern("POSITION_EFFECT");
  N.OPEN = intern("OPEN");
  N.CLOSE = intern("CLOSE");
  N.CLOSE_TODAY = intern("CLOSE_TODAY");
  N.CLOSE_ONLY_TODAY = intern("CLOSE_ONLY_TODAY");
  N.DEFAULT_ACCOUNT_TYPE = intern("DEFAULT_ACCOUNT_TYPE");
  N.OPTION = intern("OPTION");
  N.name = intern("name");
  N.NaN = intern("NaN");
  N.system_log = intern("system_log");
  N.warn = intern("warn");
  N.date = intern("date");
  N.BasePosition = intern("BasePosition");
  N.init = intern("__init__");
  N.old_list[kBuySide] = intern("_buy_old_holding_list");
  N.old_list[kSellSide] = intern("_sell_old_holding_list");
  N.today_list[kBuySide] = intern("_buy_today_holding_list");
  N.today_list[kSellSide] = intern("_sell_today_holding_list");
  N.history_list[kBuySide] = intern("_history_buy_holding_list");
  N.history_list[kSellSide] = intern("_history_sell_holding_list");
}

// ---------------------------------------------------------------------------
// Small interpreter helpers.

// The module's namespace: names are looked up at call time, as module globals
// are, so that replacing one (a logger, the environment) takes effect.
PyObject* g_globals = nullptr;
PyObject* g_module_name = nullptr;
bool g_assertions = true;
const py::detail::type_info* g_core_info = nullptr;

// An owned reference.  Unlike py::object it does no GIL bookkeeping on each
// increment and decrement, which matters on the paths every read takes.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}  // takes the reference over
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }
  PyObject* ptr() const { return p_; }
  operator py::handle() const { return py::handle(p_); }  // NOLINT: borrowed view
  explicit operator bool() const { return p_ != nullptr; }
  bool is_none() const { return p_ == Py_None; }
  operator py::object() && { return object(); }  // NOLINT: hands the reference over
  // Hands the reference over to a py::object.
  py::object object() {
    PyObject* p = p_;
    p_ = nullptr;
    return py::reinterpret_steal<py::object>(p);
  }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }

 private:
  PyObject* p_ = nullptr;
};

Ref steal(PyObject* p) {
  if (p == nullptr) throw py::error_already_set();
  return Ref(p);
}

Ref global(PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(g_globals, name);
  if (v == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
  }
  return Ref::borrow(v);
}

Ref getattr(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

template <typename... Args>
Ref call_method(py::handle obj, PyObject* name, const Args&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return steal(PyObject_VectorcallMethod(name, argv, 1 + sizeof...(Args), nullptr));
}

// Environment.get_instance(), the class read from the module at each call.
ClassCall g_get_instance("get_instance");
Ref running_environment() { return Ref(g_get_instance(global(N.Environment)).release().ptr()); }

bool equals(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

Ref member(PyObject* enum_name, PyObject* member_name) {
  return getattr(global(enum_name), member_name);
}

// Members of the module's SIDE and POSITION_EFFECT, kept while their class is unchanged.
ClassAttribute g_buy("BUY"), g_sell("SELL"), g_open("OPEN"), g_close("CLOSE"), g_close_today("CLOSE_TODAY"),
    g_close_only_today("CLOSE_ONLY_TODAY");
py::object side_member(ClassAttribute& which) { return which(global(N.SIDE)); }

// A price the source gave: None and NaN stand for none.
bool missing(py::handle price) { return price.is_none() || is_nan(price); }

// The typed fields of an object of the class.  An object made by __new__ alone
// has no constructed core: refuse it rather than read unset memory.
OptionBook& core(py::handle self) {
  if (!PyObject_TypeCheck(self.ptr(), g_core_info->type)) {
    raise(PyExc_TypeError, std::string("an OptionHolding is required, not ") +
                               Py_TYPE(self.ptr())->tp_name);
  }
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  void* value = nullptr;
  bool constructed = false;
  if (inst->simple_layout) {  // the core is the one bound base: no registry lookup
    value = inst->simple_value_holder[0];
    constructed = inst->simple_holder_constructed;
  } else {
    py::detail::value_and_holder vh = inst->get_value_and_holder(g_core_info, false);
    if (vh.inst != nullptr) {
      value = vh.value_ptr();
      constructed = vh.holder_constructed();
    }
  }
  if (value == nullptr || !constructed) {
    raise(PyExc_AttributeError, std::string("'") + Py_TYPE(self.ptr())->tp_name +
                                    "' object is not initialised: __init__() was not called");
  }
  return *static_cast<OptionBook*>(value);
}

// A list field that an operation is about to change in place.
void require_list(py::handle value, PyObject* name) {
  if (!PyList_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "%U must be a list, not %s", name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
}

// ---------------------------------------------------------------------------
// Parcels.

// Takes a parcel apart into exactly two values, as tuple unpacking does.
void unpack_pair(py::handle item, Ref& first, Ref& second) {
  PyObject* o = item.ptr();
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    if (n == 2) {
      first = Ref::borrow(PySequence_Fast_GET_ITEM(o, 0));
      second = Ref::borrow(PySequence_Fast_GET_ITEM(o, 1));
      return;
    }
    if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    raise(PyExc_ValueError,
          "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  }
  PyObject* it = PyObject_GetIter(o);
  if (it == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(o)->tp_name);
    }
    throw py::error_already_set();
  }
  Ref iter(it);
  Ref got[3];
  int n = 0;
  for (; n < 3; ++n) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    got[n] = Ref(next);
  }
  if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (n < 2) {
    raise(PyExc_ValueError,
          "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  }
  first = std::move(got[0]);
  second = std::move(got[1]);
}

// One parcel as a lot; `price_object` keeps the price as given, for the rest of
// a parcel a close cuts.
Lot read_parcel(py::handle item, Ref* price_object = nullptr) {
  Ref price, quantity;
  unpack_pair(item, price, quantity);
  Lot lot{to_number(price, "price"), to_number(quantity, "quantity")};
  if (price_object != nullptr) *price_object = std::move(price);
  return lot;
}

// The sum of the quantities of a list (any iterable) of parcels; prices are not read.
Number quantity_of(py::handle seq) {
  Number total = kZero;
  if (PyList_CheckExact(seq.ptr())) {
    // Each parcel held while it is read: a conversion may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(seq.ptr(), i));
      Ref price, quantity;
      unpack_pair(item, price, quantity);
      total = total + to_number(quantity, "quantity");
    }
    return total;
  }
  Ref iter = steal(PyObject_GetIter(seq.ptr()));
  while (PyObject* next = PyIter_Next(iter.ptr())) {
    Ref item(next);
    Ref price, quantity;
    unpack_pair(item, price, quantity);
    total = total + to_number(quantity, "quantity");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return total;
}

// Every parcel of a list (any iterable), in list order.
Lots read_lots(py::handle seq) {
  Lots out;
  if (PyList_CheckExact(seq.ptr())) {
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(seq.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(seq.ptr(), i));
      out.push_back(read_parcel(item));
    }
    return out;
  }
  Ref iter = steal(PyObject_GetIter(seq.ptr()));
  while (PyObject* next = PyIter_Next(iter.ptr())) {
    Ref item(next);
    out.push_back(read_parcel(item));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

Ref parcel(py::handle price, Number quantity) {
  py::object q = from_number(quantity);
  return steal(PyTuple_Pack(2, price.ptr(), q.ptr()));
}

struct SideLots {
  Lots old, today;
  Number quantity() const { return total_quantity(today, total_quantity(old)); }
  bool empty() const { return old.empty() && today.empty(); }
};

// ---------------------------------------------------------------------------
// One operation's view of the engine: the environment, the instrument, the
// contract multiplier and the last price are asked for once per operation, the
// parcels of a side read once.

struct Ctx {
  // Every entry point that makes one has checked the C stack already.
  explicit Ctx(py::handle s) : self(s), book(&core(s)) {}

  py::handle self;
  OptionBook* book;

  py::handle order_book_id() {
    if (!order_book_id_) order_book_id_ = getattr(self, N.order_book_id_);
    return order_book_id_;
  }
  py::handle env() {
    if (!env_) env_ = running_environment();
    return env_;
  }
  py::handle instrument() {
    if (!instrument_) instrument_ = call_method(env(), N.get_instrument, order_book_id());
    return instrument_;
  }
  Number multiplier() {
    if (!multiplier_) {
      multiplier_ = to_number(getattr(instrument(), N.contract_multiplier), "contract_multiplier");
    }
    return *multiplier_;
  }
  py::handle last_price();
  // The last price read by this operation, handed over without a new reference.
  py::object take_last_price() {
    last_price();
    return last_price_.object();
  }
  Number last_price_value() { return to_number(last_price(), "last_price"); }
  const SideLots& side(int s) {
    if (!sides_[s]) {
      SideLots lots;
      lots.old = read_lots(getattr(self, N.old_list[s]));
      lots.today = read_lots(getattr(self, N.today_list[s]));
      sides_[s] = std::move(lots);
    }
    return *sides_[s];
  }
  Number quantity(int s) {
    if (sides_[s]) return sides_[s]->quantity();
    if (!quantities_[s]) {
      Number old = quantity_of(getattr(self, N.old_list[s]));
      quantities_[s] = old + quantity_of(getattr(self, N.today_list[s]));
    }
    return *quantities_[s];
  }
  // (price * quantity) * multiplier over the yesterday parcels, then today's,
  // from the integer 0; no parcels ask nothing of the engine.
  Number holding_cost(int s) {
    const SideLots& lots = side(s);
    if (lots.empty()) return kZero;
    Number m = multiplier();
    return lots_cost(lots.today, m, lots_cost(lots.old, m));
  }
  // The parcels are read once, prices and quantities together.
  Number avg_holding_price(int s) {
    Number q = side(s).quantity();
    if (q == kZero) return kZero;
    return orbisk::avg_holding_price(holding_cost(s), q, multiplier());
  }

 private:
  Ref order_book_id_, env_, instrument_, last_price_;
  std::optional<Number> multiplier_;
  std::optional<SideLots> sides_[2];
  std::optional<Number> quantities_[2];
};

Number margin(Ctx& ctx) { return ctx.holding_cost(kBuySide) + ctx.holding_cost(kSellSide); }

// ---------------------------------------------------------------------------
// Prices.

Ref compute_last_price(Ctx& ctx) {
  py::handle env = ctx.env();
  py::handle instrument = ctx.instrument();
  PriceChoice choice = choose_last_price(*ctx.book);
  Ref pre_trade_dt;
  if (choice.asks_previous_day) {
    pre_trade_dt = call_method(getattr(env, N.data_source), N.get_pre_trade_date, getattr(env, N.calendar_dt));
  }
  switch (choice.source) {
    case PriceSource::kCached:
      return Ref(from_number(choice.cached).release().ptr());
    case PriceSource::kSettleToday:
      return call_method(getattr(env, N.data_source), N.get_settle_price, instrument, getattr(env, N.calendar_dt));
    case PriceSource::kSettlePreviousDay:
      // Without an earlier trading date there is no previous settlement to ask for.
      if (pre_trade_dt.is_none()) return Ref(PyFloat_FromDouble(kNaN));
      return call_method(getattr(env, N.data_source), N.get_settle_price, instrument, pre_trade_dt);
    case PriceSource::kBoardOpen:
      break;
  }
  return call_method(getattr(env, N.price_board), N.get_open_price, ctx.order_book_id());
}

py::handle Ctx::last_price() {
  if (!last_price_) last_price_ = compute_last_price(*this);
  return last_price_;
}

Ref prev_settle_price(Ctx& ctx) {
  py::handle env = ctx.env();
  py::handle instrument = ctx.instrument();
  return call_method(getattr(env, N.data_source), N.get_pre_settle_price, instrument,
                     getattr(env, N.calendar_dt));
}

Number markup(Ctx& ctx) {
  Number last = ctx.last_price_value();
  Number prev = to_number(prev_settle_price(ctx), "prev_settle_price");
  // No change of the day can be told from a previous settlement price of 0.
  if (prev == kZero) return kMissing;
  return (last - prev) / prev;
}

// ---------------------------------------------------------------------------
// Valuation.

Number holding_pnl(Ctx& ctx, int s) {
  Number avg = ctx.book->is_settled ? ctx.book->side[s].avg_holding_price_before_settle
                                    : ctx.avg_holding_price(s);
  Number last = ctx.last_price_value();
  return orbisk::holding_pnl(s, last, avg, ctx.quantity(s), ctx.multiplier());
}

Number daily_pnl(Ctx& ctx, int s) {
  Number holding = holding_pnl(ctx, s);
  return holding + realized_pnl_of(*ctx.book, s);
}

Number pnl_of(Ctx& ctx, int s) {
  if (ctx.book->is_settled) return ctx.book->side[s].old_pnl;
  return side_pnl(*ctx.book, s, daily_pnl(ctx, s));
}

Number market_value_of(Ctx& ctx, int s) {
  Number quantity = ctx.quantity(s);
  Number last = ctx.last_price_value();
  return quantity * last * ctx.multiplier();
}

// ---------------------------------------------------------------------------
// Pending close orders.

Number close_order_quantity(Ctx& ctx, PyObject* wanted_side) {
  Ref orders = call_method(getattr(ctx.env(), N.broker), N.get_open_orders, ctx.order_book_id());
  Ref wanted = member(N.SIDE, wanted_side);
  Ref effects = global(N.POSITION_EFFECT);
  py::object close = g_close(effects);
  py::object close_today = g_close_today(effects);
  Number total = kZero;
  Ref iter = steal(PyObject_GetIter(orders.ptr()));
  while (PyObject* next = PyIter_Next(iter.ptr())) {
    Ref order(next);
    if (!equals(getattr(order, N.side), wanted)) continue;
    Ref effect = getattr(order, N.offset_flag);
    if (equals(effect, close) || equals(effect, close_today)) {
      total = total + to_number(getattr(order, N.unfilled_quantity), "unfilled_quantity");
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return total;
}

// ---------------------------------------------------------------------------
// Fills.

std::string text_of(Number n) { return std::string(py::str(from_number(n))); }

// The fields of a fill, each read once and checked before anything changes: a
// value a careless caller hands in (NaN, a side given as text, no position
// effect) is refused with the field's name, never booked.
struct Fill {
  Ref quantity_object, price_object;
  Number quantity, price;
  bool buy = false;
};

PropertyRead g_read_quantity("last_quantity"), g_read_price("last_price"), g_read_side("side"),
    g_read_effect("position_effect"), g_read_commission("commission"), g_read_fee("transaction_cost");

Fill read_fill(py::handle trade) {
  Fill f;
  f.quantity_object = Ref(g_read_quantity(trade).release().ptr());
  f.quantity = to_number(f.quantity_object, "last_quantity");
  f.price_object = Ref(g_read_price(trade).release().ptr());
  f.price = to_number(f.price_object, "last_price");
  py::object side = g_read_side(trade);
  Ref sides = global(N.SIDE);
  f.buy = equals(side, g_buy(sides));
  if (!f.buy && !equals(side, g_sell(sides))) {
    raise(PyExc_ValueError, "side must be SIDE.BUY or SIDE.SELL, not " + std::string(py::repr(side)));
  }
  if (!f.quantity.is_finite() || kZero > f.quantity) {
    raise(PyExc_ValueError, "last_quantity must be a count of contracts, not " + text_of(f.quantity));
  }
  if (!f.price.is_finite()) raise(PyExc_ValueError, "last_price must be a finite price, not " + text_of(f.price));
  return f;
}

Number finite_amount(py::handle value, const char* what) {
  Number n = to_number(value, what);
  if (!n.is_finite()) raise(PyExc_ValueError, std::string(what) + " must be a finite amount, not " + text_of(n));
  return n;
}

py::object side_name(int s) { return py::str(s == kBuySide ? "BUY" : "SELL"); }

void warn_dropped(Ctx& ctx, int closed, Number dropped) {
  if (!(dropped > kZero)) return;
  py::dict extra;
  extra["order_book_id"] = py::reinterpret_borrow<py::object>(ctx.order_book_id());
  extra["closed_side"] = side_name(closed);
  extra["dropped_quantity"] = from_number(dropped);
  getattr(global(N.system_log), N.warn).object()("close_quantity_exceeds_holding", py::arg("extra") = extra);
}

// A closing fill on the side it closes, planned from the parcels it reaches
// (yesterday's parcel, then today's from the oldest) and carried out on the
// interpreter lists only when everything has been read.
struct Close {
  int closed = kBuySide;
  Ref old_list, today_list;
  Py_ssize_t old_count = 0, today_count = 0;
  Ref old_price, today_price;  // price objects of the parcels a close may cut
  ClosePlan plan;
  Number released;  // the parcel value that leaves the position
};

Py_ssize_t list_size(const Ref& list, PyObject* name) {
  if (PyList_Check(list.ptr())) return PyList_GET_SIZE(list.ptr());
  int held = PyObject_IsTrue(list.ptr());
  if (held < 0) throw py::error_already_set();
  if (held) require_list(list, name);  // a parcel is to be taken out of it
  return 0;
}

Close plan_option_close(Ctx& ctx, const Fill& f) {
  Close c;
  c.closed = closed_side(f.buy);
  c.old_list = getattr(ctx.self, N.old_list[c.closed]);
  c.today_list = getattr(ctx.self, N.today_list[c.closed]);
  c.old_count = list_size(c.old_list, N.old_list[c.closed]);
  c.today_count = list_size(c.today_list, N.today_list[c.closed]);
  // Everything that asks the engine comes before the parcels are read.
  Number multiplier = c.old_count + c.today_count > 0 ? ctx.multiplier() : Number::of_int(1);
  std::optional<Lot> old_back;
  if (c.old_count > 0) {
    Ref item = Ref::borrow(PyList_GET_ITEM(c.old_list.ptr(), c.old_count - 1));
    old_back = read_parcel(item, &c.old_price);
  }
  auto today_at = [&](std::size_t k) {
    Py_ssize_t i = c.today_count - 1 - static_cast<Py_ssize_t>(k);
    if (i < 0 || i >= PyList_GET_SIZE(c.today_list.ptr())) {
      raise(PyExc_RuntimeError, "the parcels changed while a fill was read");
    }
    Ref item = Ref::borrow(PyList_GET_ITEM(c.today_list.ptr(), i));
    return read_parcel(item, &c.today_price);
  };
  c.plan = plan_close(CloseRule::kOldFirst, old_back ? &*old_back : nullptr,
                      static_cast<std::size_t>(c.today_count), today_at, f.quantity, f.price, f.buy, multiplier);
  c.released = c.plan.released_cost;
  if (c.plan.old_kept && c.old_count > 1) {
    // The cut parcel's rest becomes the whole yesterday list: the others leave.
    Lots others;
    for (Py_ssize_t i = 0; i + 1 < c.old_count; ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(c.old_list.ptr(), i));
      others.push_back(read_parcel(item));
    }
    c.released = lots_cost(others, multiplier, c.released);
  }
  return c;
}

// Changes the lists as planned.  The parcels taken out are held until the end,
// so that no interpreter code runs while the lists change.
void carry_out(Ctx& ctx, const Close& c) {
  if ((PyList_Check(c.old_list.ptr()) && PyList_GET_SIZE(c.old_list.ptr()) != c.old_count) ||
      (PyList_Check(c.today_list.ptr()) && PyList_GET_SIZE(c.today_list.ptr()) != c.today_count)) {
    raise(PyExc_RuntimeError, "the parcels changed while a fill was read");
  }
  Ref new_old, rest;
  if (c.plan.old_kept) {
    new_old = steal(PyList_New(1));
    PyList_SET_ITEM(new_old.ptr(), 0, parcel(c.old_price, c.plan.old_rest).object().release().ptr());
  }
  if (c.plan.today_kept) rest = parcel(c.today_price, c.plan.today_rest);
  Ref removed_old, removed_today;
  if (c.plan.take_old) {
    removed_old = steal(PyList_GetSlice(c.old_list.ptr(), c.old_count - 1, c.old_count));
    if (PyList_SetSlice(c.old_list.ptr(), c.old_count - 1, c.old_count, nullptr) < 0) {
      throw py::error_already_set();
    }
  }
  Py_ssize_t taken = static_cast<Py_ssize_t>(c.plan.today_taken);
  if (taken > 0) {
    Py_ssize_t from = c.today_count - taken;
    removed_today = steal(PyList_GetSlice(c.today_list.ptr(), from, c.today_count));
    if (PyList_SetSlice(c.today_list.ptr(), from, c.today_count, nullptr) < 0) throw py::error_already_set();
    if (rest && PyList_Append(c.today_list.ptr(), rest.ptr()) < 0) throw py::error_already_set();
  }
  if (new_old && PyObject_SetAttr(ctx.self.ptr(), N.old_list[c.closed], new_old.ptr()) < 0) {
    throw py::error_already_set();
  }
}

// ---------------------------------------------------------------------------
// Properties (METH_O getters: the property calls them without any binding layer).

template <py::object (*F)(Ctx&)>
py::object with_ctx(py::handle self) {
  Ctx ctx(self);
  return F(ctx);
}

using Getter = py::object (*)(py::handle);

template <Getter F>
PyObject* meth_o(PyObject*, PyObject* self) {
  try {
    check_c_stack();
    return F(self).release().ptr();
  } catch (...) {
    orbisk::set_python_error();
    return nullptr;
  }
}

template <Getter F>
py::object cfunction(const char* name) {
  // Lives as long as the module (for the process).
  auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(&meth_o<F>), METH_O, nullptr};
  return steal(PyCFunction_NewEx(def, nullptr, g_module_name));
}

template <Getter F>
void add_property(py::object& cls, const char* name) {
  static PyObject* property_type = reinterpret_cast<PyObject*>(&PyProperty_Type);
  py::object fget = cfunction<F>(name);
  Ref prop = steal(PyObject_CallOneArg(property_type, fget.ptr()));
  if (PyObject_SetAttrString(cls.ptr(), name, prop.ptr()) < 0) throw py::error_already_set();
}

// A method without arguments besides the position.
template <Getter F>
void add_plain_method(py::object& cls, const char* name) {
  cls.attr(name) = bind_as_method(cfunction<F>(name));
}

template <typename F, typename... Extra>
void add_method(py::object& cls, const char* name, F&& f, const Extra&... extra) {
  cls.attr(name) =
      py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
}

// --- identity and contract

py::object p_symbol(py::handle self) {
  core(self);
  return getattr(self, N.order_book_id_);
}
py::object p_type(py::handle self) {
  core(self);
  return getattr(member(N.DEFAULT_ACCOUNT_TYPE, N.OPTION), N.name);
}
py::object p_option_type(Ctx& ctx) { return getattr(ctx.instrument(), N.option_type); }
py::object p_datetime(Ctx& ctx) { return getattr(ctx.env(), N.calendar_dt); }
py::object p_contract_multiplier(Ctx& ctx) { return getattr(ctx.instrument(), N.contract_multiplier); }
py::object p_strike_price(Ctx& ctx) { return getattr(ctx.instrument(), N.strike_price); }
py::object p_transaction_cost(Ctx& ctx) {
  return from_number(ctx.book->side[kBuySide].transaction_cost + ctx.book->side[kSellSide].transaction_cost);
}
py::object p_open_orders(Ctx& ctx) {
  return call_method(getattr(ctx.env(), N.broker), N.get_open_orders, ctx.order_book_id());
}

// --- parcel book

template <int S>
py::object p_holding_list(Ctx& ctx) {
  Ref result = steal(PySequence_List(getattr(ctx.self, N.old_list[S]).ptr()));
  Ref today = steal(PySequence_List(getattr(ctx.self, N.today_list[S]).ptr()));
  Py_ssize_t n = PyList_GET_SIZE(result.ptr());
  if (PyList_SetSlice(result.ptr(), n, n, today.ptr()) < 0) throw py::error_already_set();
  return result.object();
}
template <int S>
py::object p_holding_cost(Ctx& ctx) { return from_number(ctx.holding_cost(S)); }
py::object p_margin(Ctx& ctx) { return from_number(margin(ctx)); }

// --- quantities

template <int S>
py::object p_old_quantity(Ctx& ctx) { return from_number(quantity_of(getattr(ctx.self, N.old_list[S]))); }
template <int S>
py::object p_today_quantity(Ctx& ctx) { return from_number(quantity_of(getattr(ctx.self, N.today_list[S]))); }
template <int S>
py::object p_quantity(Ctx& ctx) { return from_number(ctx.quantity(S)); }
template <int S>
py::object p_close_order_quantity(Ctx& ctx) {
  return from_number(close_order_quantity(ctx, S == kBuySide ? N.BUY : N.SELL));
}
// Pending closes of the other direction claim this side's contracts.
template <int S>
py::object p_closable_quantity(Ctx& ctx) {
  Number held = ctx.quantity(S);
  return from_number(held - close_order_quantity(ctx, S == kBuySide ? N.SELL : N.BUY));
}

// --- valuation

template <int S>
py::object p_avg_holding_price(Ctx& ctx) { return from_number(ctx.avg_holding_price(S)); }
template <int S>
py::object p_realized_pnl(Ctx& ctx) { return from_number(realized_pnl_of(*ctx.book, S)); }
py::object p_liverun_daily_pnl(Ctx& ctx) {
  Number last = ctx.last_price_value();
  Number buy_avg = ctx.avg_holding_price(kBuySide);
  Number sell_avg = ctx.avg_holding_price(kSellSide);
  Number bq = ctx.quantity(kBuySide), sq = ctx.quantity(kSellSide);
  return from_number(liverun_daily_pnl(*ctx.book, last, buy_avg, bq, sell_avg, sq, ctx.multiplier()));
}
template <int S>
py::object p_avg_holding_price_before_settle(Ctx& ctx) {
  if (ctx.book->is_settled) return from_number(ctx.book->side[S].avg_holding_price_before_settle);
  return from_number(ctx.avg_holding_price(S));
}
template <int S>
py::object p_holding_pnl(Ctx& ctx) { return from_number(holding_pnl(ctx, S)); }
template <int S>
py::object p_daily_pnl(Ctx& ctx) { return from_number(daily_pnl(ctx, S)); }
template <int S>
py::object p_side_pnl(Ctx& ctx) { return from_number(pnl_of(ctx, S)); }
py::object p_pnl(Ctx& ctx) {
  Number buy = pnl_of(ctx, kBuySide);
  return from_number(buy + pnl_of(ctx, kSellSide));
}
template <int S>
py::object p_avg_open_price(Ctx& ctx) { return from_number(ctx.book->side[S].avg_open_price); }
py::object p_market_value(Ctx& ctx) {
  Number net = ctx.quantity(kBuySide) - ctx.quantity(kSellSide);
  return from_number(net * ctx.last_price_value() * ctx.multiplier());
}
template <int S>
py::object p_market_value_of(Ctx& ctx) { return from_number(market_value_of(ctx, S)); }

// --- prices

py::object p_last_price(Ctx& ctx) { return ctx.take_last_price(); }
py::object p_prev_settle_price(Ctx& ctx) { return prev_settle_price(ctx).object(); }
py::object p_markup(Ctx& ctx) { return from_number(markup(ctx)); }

Ref calendar_date(py::handle value) {
  if (PyDate_Check(value.ptr()) && !PyDateTime_Check(value.ptr())) return Ref::borrow(value.ptr());
  return call_method(value, N.date);
}

py::object m_is_expired(Ctx& ctx) {
  Ref expiry_date = getattr(ctx.instrument(), N.expiry_date);
  Ref current = getattr(ctx.env(), N.trading_dt);
  return py::bool_(equals(calendar_date(current), calendar_date(expiry_date)));
}

// --- day phases

template <bool OptionBook::*Flag, bool On>
py::object m_switch(py::handle self) {
  core(self).*Flag = On;
  return py::none();
}

py::object m_record_holding_price(Ctx& ctx) {
  Number buy = ctx.avg_holding_price(kBuySide);
  Number sell = ctx.avg_holding_price(kSellSide);
  ctx.book->side[kBuySide].avg_holding_price_before_settle = buy;
  ctx.book->side[kSellSide].avg_holding_price_before_settle = sell;
  return py::none();
}

py::object m_update_last_price(Ctx& ctx) {
  Ref price = call_method(getattr(ctx.env(), N.price_board), N.get_open_price, ctx.order_book_id());
  // A missing price never replaces a cached one.
  if (missing(price)) return py::none();
  Number value = to_number(price, "price");
  ctx.book->last_price = value;
  return py::none();
}

py::object m_update_settle_price(Ctx& ctx) {
  py::handle env = ctx.env();
  py::handle instrument = ctx.instrument();
  Ref price = call_method(getattr(env, N.data_source), N.get_settle_price, instrument,
                          getattr(env, N.calendar_dt));
  if (missing(price)) return py::none();
  Number value = to_number(price, "price");
  ctx.book->settle_price = value;
  return py::none();
}

// --- settlement

py::object m_apply_settlement(Ctx& ctx) {
  // The settlement price is asked for first: a failure leaves the position as it was.
  py::handle env = ctx.env();
  Ref calendar_dt = getattr(env, N.calendar_dt);
  Ref settle = call_method(getattr(env, N.data_proxy), N.get_settle_price, ctx.order_book_id(), calendar_dt);
  // Everything that asks the engine comes before the parcels are read.
  ctx.last_price();
  ctx.multiplier();
  Number bq = ctx.quantity(kBuySide);
  Number sq = ctx.quantity(kSellSide);
  // The day's pnl as it reads once the realized pnl is frozen: in either state
  // its realized part is the realized pnl of the day.
  Number buy_daily = holding_pnl(ctx, kBuySide) + ctx.book->side[kBuySide].realized_pnl;
  Number sell_daily = holding_pnl(ctx, kSellSide) + ctx.book->side[kSellSide].realized_pnl;

  // Without a settlement price the parcels take the cached last price, failing
  // that each side's average holding price: a NaN parcel would make the margin,
  // and from the next settlement on the cumulative pnl, NaN for good.
  py::object buy_price = py::reinterpret_borrow<py::object>(settle.ptr()), sell_price = buy_price;
  const char* fallback = nullptr;
  if (missing(settle)) {
    if (present(ctx.book->last_price)) {
      buy_price = sell_price = from_number(ctx.book->last_price);
      fallback = "last_price";
    } else {
      buy_price = from_number(ctx.avg_holding_price(kBuySide));
      sell_price = from_number(ctx.avg_holding_price(kSellSide));
      fallback = "avg_holding_price";
    }
  } else {
    to_number(settle, "settle_price");  // refuse a non-number before anything changes
  }
  Ref buy_old = steal(PyList_New(1)), sell_old = steal(PyList_New(1));
  PyList_SET_ITEM(buy_old.ptr(), 0, parcel(buy_price, bq).object().release().ptr());
  PyList_SET_ITEM(sell_old.ptr(), 0, parcel(sell_price, sq).object().release().ptr());
  Ref buy_today = steal(PyList_New(0)), sell_today = steal(PyList_New(0));
  // The replaced lists are held until the end of the operation.
  Ref held_lists[4] = {getattr(ctx.self, N.old_list[kBuySide]), getattr(ctx.self, N.old_list[kSellSide]),
                       getattr(ctx.self, N.today_list[kBuySide]), getattr(ctx.self, N.today_list[kSellSide])};

  orbisk::settle(*ctx.book, buy_daily, sell_daily);
  const std::pair<PyObject*, const Ref*> lists[] = {
      {N.old_list[kBuySide], &buy_old}, {N.old_list[kSellSide], &sell_old},
      {N.today_list[kBuySide], &buy_today}, {N.today_list[kSellSide], &sell_today}};
  for (const auto& item : lists) {
    if (PyObject_SetAttr(ctx.self.ptr(), item.first, item.second->ptr()) < 0) {
      throw py::error_already_set();
    }
  }

  if (fallback != nullptr) {
    py::dict extra;
    extra["order_book_id"] = py::reinterpret_borrow<py::object>(ctx.order_book_id());
    extra["calendar_dt"] = py::reinterpret_borrow<py::object>(calendar_dt.ptr());
    extra["fallback"] = fallback;
    extra["buy_price"] = buy_price;
    extra["sell_price"] = sell_price;
    getattr(global(N.system_log), N.warn).object()("settle_price_missing", py::arg("extra") = extra);
  }
  return py::none();
}

py::object m_apply_exercise(py::handle self) {
  core(self);
  return py::none();
}

// --- display

// The keys of a position row, in their order, and its fixed texts, interned at import.
constexpr const char* kRowKeyNames[] = {"symbol_ty", "asset_code", "profit_and_loss", "avg_price",
                                        "close_price", "pos_amount", "pos_value", "pos_type",
                                        "pos_direction", "margin", "markup"};
constexpr size_t kRowSize = sizeof(kRowKeyNames) / sizeof(kRowKeyNames[0]);
PyObject* g_row_keys[kRowSize];
PyObject* g_row_template = nullptr;  // the keys in their order, each None
PyObject *g_custom, *g_option, *g_long, *g_short;

Ref position_row(Ctx& ctx, int s, py::handle markup_value) {
  // Every value first (each may ask the engine), then the row.
  Number pnl = pnl_of(ctx, s);
  Number value = market_value_of(ctx, s);
  Number margin = ctx.holding_cost(s);
  py::object numbers[] = {from_number(pnl), from_number(ctx.book->side[s].avg_open_price),
                          from_number(ctx.quantity(s)), from_number(value), from_number(margin)};
  PyObject* values[kRowSize] = {g_custom, ctx.order_book_id().ptr(), numbers[0].ptr(), numbers[1].ptr(),
                                ctx.last_price().ptr(), numbers[2].ptr(), numbers[3].ptr(), g_option,
                                s == kBuySide ? g_long : g_short, numbers[4].ptr(), markup_value.ptr()};
  Ref row = steal(PyDict_Copy(g_row_template));  // sized for its keys once
  for (size_t i = 0; i < kRowSize; ++i) {
    if (PyDict_SetItem(row.ptr(), g_row_keys[i], values[i]) < 0) throw py::error_already_set();
  }
  return row;
}

py::object m_output_json(Ctx& ctx) {
  py::object markup_value = from_number(markup(ctx));
  Ref rows[] = {position_row(ctx, kBuySide, markup_value), position_row(ctx, kSellSide, markup_value)};
  Ref out = steal(PyList_New(0));
  for (const Ref& row : rows) {
    if (truthy(PyDict_GetItem(row.ptr(), g_row_keys[5])) && PyList_Append(out.ptr(), row.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  return out.object();
}

// ---------------------------------------------------------------------------
// Methods with arguments.

py::object margin_of(py::handle self, py::handle quantity, py::handle price) {
  Ctx ctx(self);
  Number q = to_number(quantity, "quantity");
  Number p = to_number(price, "price");
  return from_number(q * ctx.multiplier() * p);
}

py::object cal_realized_pnl(py::handle self, py::handle cost_price, py::handle trade_price, py::handle side,
                            py::handle consumed_quantity) {
  Ctx ctx(self);
  Number cost = to_number(cost_price, "cost_price");
  Number price = to_number(trade_price, "trade_price");
  Number consumed = to_number(consumed_quantity, "consumed_quantity");
  bool buy = equals(side, side_member(g_buy));
  return from_number(realized_pnl(cost, price, buy, consumed, ctx.multiplier()));
}

py::object cal_close_today_amount(py::handle self, py::handle trade_amount, py::handle trade_side) {
  Ctx ctx(self);
  Number amount = to_number(trade_amount, "trade_amount");
  int other = equals(trade_side, side_member(g_sell)) ? kBuySide : kSellSide;
  Number today = amount - quantity_of(getattr(self, N.old_list[other]));
  if (kZero > today) return py::int_(0);
  return from_number(today);
}

py::object close_holding(py::handle self, py::handle trade) {
  Ctx ctx(self);
  Fill f = read_fill(trade);
  Close c = plan_option_close(ctx, f);
  carry_out(ctx, c);
  warn_dropped(ctx, c.closed, c.plan.left);
  return from_number(c.plan.realized);
}

py::object apply_trade(py::handle self, py::handle trade) {
  Ctx ctx(self);
  Fill f = read_fill(trade);
  Number commission = finite_amount(g_read_commission(trade), "commission");
  Number avg_commission = commission / f.quantity;  // a fill of nothing stops here
  py::object effect = g_read_effect(trade);
  Ref effects = global(N.POSITION_EFFECT);
  bool open = equals(effect, g_open(effects));
  if (!open && !equals(effect, g_close(effects)) && !equals(effect, g_close_today(effects)) &&
      !equals(effect, g_close_only_today(effects))) {
    raise(PyExc_ValueError, "position_effect must be OPEN, CLOSE or CLOSE_TODAY, not " +
                                std::string(py::repr(effect)));
  }
  Number fee = finite_amount(g_read_fee(trade), "transaction_cost");
  ctx.env();

  if (open) {
    int s = opened_side(f.buy);
    Ref trading_dt = getattr(ctx.env(), N.trading_dt);
    Number premium = f.quantity * ctx.multiplier() * f.price;
    Ref today = getattr(self, N.today_list[s]);
    Ref history = getattr(self, N.history_list[s]);
    require_list(today, N.today_list[s]);
    require_list(history, N.history_list[s]);
    Number held = ctx.quantity(s);
    Ref new_parcel = steal(PyTuple_Pack(2, f.price_object.ptr(), f.quantity_object.ptr()));
    py::object commission_per_unit = from_number(avg_commission);
    Ref history_parcel = steal(PyTuple_Pack(4, f.price_object.ptr(), f.quantity_object.ptr(), trading_dt.ptr(),
                                            commission_per_unit.ptr()));
    Number result = Number::of_int(-1) * premium;
    OptionSide next = ctx.book->side[s];
    book_open(next, held, f.quantity, f.price, fee);
    if (PyList_Insert(today.ptr(), 0, new_parcel.ptr()) < 0) throw py::error_already_set();
    if (PyList_Insert(history.ptr(), 0, history_parcel.ptr()) < 0) {
      py::error_already_set failed;
      PySequence_DelItem(today.ptr(), 0);  // take the parcel back out
      throw failed;
    }
    ctx.book->side[s] = next;
    return from_number(result);
  }

  // The margin a close frees is the value of the parcels it takes out, at their
  // own prices; the other side's parcels do not move.
  Close c = plan_option_close(ctx, f);
  OptionSide next = ctx.book->side[c.closed];
  book_close(next, fee, c.plan.realized);  // the fees of a closing fill go to the side it closes
  carry_out(ctx, c);
  ctx.book->side[c.closed] = next;
  warn_dropped(ctx, c.closed, c.plan.left);
  return from_number(c.released);
}

// The methods with arguments, bound by position or keyword as a def's.
template <const char* kName, py::object (*F)(py::handle, py::handle)>
py::object one_arg(py::handle self, FastArgs a) {
  static const Signature sig(kName, {"trade"});
  py::handle trade;
  sig.bind(a, &trade);
  return F(self, trade);
}
constexpr char kApplyTrade[] = "apply_trade";
constexpr char kCloseHolding[] = "_close_holding";

py::object m_margin_of(py::handle self, FastArgs a) {
  static const Signature sig("_margin_of", {"quantity", "price"});
  py::handle arg[2];
  sig.bind(a, arg);
  return margin_of(self, arg[0], arg[1]);
}

py::object m_cal_close_today_amount(py::handle self, FastArgs a) {
  static const Signature sig("cal_close_today_amount", {"trade_amount", "trade_side"});
  py::handle arg[2];
  sig.bind(a, arg);
  return cal_close_today_amount(self, arg[0], arg[1]);
}

py::object m_cal_realized_pnl(py::handle self, FastArgs a) {
  static const Signature sig("_cal_realized_pnl", {"cost_price", "trade_price", "side", "consumed_quantity"});
  py::handle arg[4];
  sig.bind(a, arg);
  return cal_realized_pnl(self, arg[0], arg[1], arg[2], arg[3]);
}

// ---------------------------------------------------------------------------
// State.

// The 23 keys of the state dictionary, in their order, interned at import.
constexpr const char* kStateKeyNames[] = {
    "order_book_id", "last_price", "buy_old_holding_list", "sell_old_holding_list",
    "buy_today_holding_list", "sell_today_holding_list", "buy_avg_open_price",
    "sell_avg_open_price", "buy_transaction_cost", "sell_transaction_cost",
    "history_buy_holding_list", "history_sell_holding_list", "is_settled",
    "is_pre_before_trading", "is_before_trading", "buy_realized_pnl_before_settle",
    "sell_realized_pnl_before_settle", "buy_realized_pnl", "sell_realized_pnl",
    "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle", "old_buy_pnl",
    "old_sell_pnl"};
constexpr size_t kStateSize = sizeof(kStateKeyNames) / sizeof(kStateKeyNames[0]);
PyObject* g_state_keys[kStateSize];
PyObject* g_state_template = nullptr;  // the keys in their order, each None

py::object m_get_state(Ctx& ctx) {
  py::handle self = ctx.self;
  py::object last = py::reinterpret_borrow<py::object>(ctx.last_price());
  const OptionBook& c = *ctx.book;
  const OptionSide& b = c.side[kBuySide];
  const OptionSide& s = c.side[kSellSide];
  py::object values[kStateSize] = {
      getattr(self, N.order_book_id_), last,
      getattr(self, N.old_list[kBuySide]), getattr(self, N.old_list[kSellSide]),
      getattr(self, N.today_list[kBuySide]), getattr(self, N.today_list[kSellSide]),
      from_number(b.avg_open_price), from_number(s.avg_open_price),
      from_number(b.transaction_cost), from_number(s.transaction_cost),
      getattr(self, N.history_list[kBuySide]), getattr(self, N.history_list[kSellSide]),
      py::bool_(c.is_settled), py::bool_(c.is_pre_before_trading), py::bool_(c.is_before_trading),
      from_number(b.realized_pnl_before_settle), from_number(s.realized_pnl_before_settle),
      from_number(b.realized_pnl), from_number(s.realized_pnl),
      from_number(b.avg_holding_price_before_settle), from_number(s.avg_holding_price_before_settle),
      from_number(b.old_pnl), from_number(s.old_pnl)};
  Ref state = steal(PyDict_Copy(g_state_template));  // sized for its keys once
  for (size_t i = 0; i < kStateSize; ++i) {
    if (PyDict_SetItem(state.ptr(), g_state_keys[i], values[i].ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  return state.object();
}

Number price_or_missing(py::handle value, const char* what) {
  return value.is_none() ? kMissing : to_number(value, what);
}

void set_state(py::object self, py::object state) {
  check_c_stack();
  core(self);
  Ref id = steal(PyObject_GetItem(state.ptr(), g_state_keys[0]));
  if (g_assertions && !equals(getattr(self, N.order_book_id_), id)) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  // Every key is read, and every number checked, before anything is stored:
  // a state that fails to load leaves the position as it was.
  Ref v[kStateSize - 1];
  for (size_t i = 0; i + 1 < kStateSize; ++i) {
    v[i] = steal(PyObject_GetItem(state.ptr(), g_state_keys[i + 1]));
  }
  OptionBook next;
  next.last_price = price_or_missing(v[0], "last_price");
  next.side[kBuySide].avg_open_price = to_number(v[5], "buy_avg_open_price");
  next.side[kSellSide].avg_open_price = to_number(v[6], "sell_avg_open_price");
  next.side[kBuySide].transaction_cost = to_number(v[7], "buy_transaction_cost");
  next.side[kSellSide].transaction_cost = to_number(v[8], "sell_transaction_cost");
  next.is_settled = truthy(v[11]);
  next.is_pre_before_trading = truthy(v[12]);
  next.is_before_trading = truthy(v[13]);
  next.side[kBuySide].realized_pnl_before_settle = to_number(v[14], "buy_realized_pnl_before_settle");
  next.side[kSellSide].realized_pnl_before_settle = to_number(v[15], "sell_realized_pnl_before_settle");
  next.side[kBuySide].realized_pnl = to_number(v[16], "buy_realized_pnl");
  next.side[kSellSide].realized_pnl = to_number(v[17], "sell_realized_pnl");
  next.side[kBuySide].avg_holding_price_before_settle = to_number(v[18], "buy_avg_holding_price_before_settle");
  next.side[kSellSide].avg_holding_price_before_settle = to_number(v[19], "sell_avg_holding_price_before_settle");
  next.side[kBuySide].old_pnl = to_number(v[20], "old_buy_pnl");
  next.side[kSellSide].old_pnl = to_number(v[21], "old_sell_pnl");

  // Only the restored fields are written; the settlement price is not carried.
  OptionBook& c = core(self);
  next.settle_price = c.settle_price;
  c = next;
  const std::pair<PyObject*, int> lists[] = {
      {N.old_list[kBuySide], 1},  {N.old_list[kSellSide], 2},     {N.today_list[kBuySide], 3},
      {N.today_list[kSellSide], 4}, {N.history_list[kBuySide], 9}, {N.history_list[kSellSide], 10}};
  for (const auto& item : lists) {
    if (PyObject_SetAttr(self.ptr(), item.first, v[item.second].ptr()) < 0) {
      throw py::error_already_set();
    }
  }
}

void init_fields(py::handle self) {
  for (PyObject* name : {N.old_list[kBuySide], N.old_list[kSellSide], N.today_list[kBuySide],
                         N.today_list[kSellSide], N.history_list[kBuySide], N.history_list[kSellSide]}) {
    Ref list = steal(PyList_New(0));
    if (PyObject_SetAttr(self.ptr(), name, list.ptr()) < 0) throw py::error_already_set();
  }
  // The base's NaN, read through the position, is the first settlement price.
  Number first_settle = price_or_missing(getattr(self, N.NaN), "NaN");
  OptionBook& c = core(self);
  for (OptionSide& s : c.side) s = OptionSide();
  c.is_settled = c.is_pre_before_trading = c.is_before_trading = false;
  c.settle_price = first_settle;  // the last price stays as the base gave it
}

// ---------------------------------------------------------------------------
// Fields of the core that outside code reads and writes by name.

template <Number& (*Field)(OptionBook&)>
py::object number_get(py::handle self) {
  return from_number(Field(core(self)));
}

// The name reaches the messages: "<name> must be a number, not str".
template <Number& (*Field)(OptionBook&), const char* kName, bool kNoneIsMissing>
void number_set(py::handle self, py::handle value) {
  if (!value) raise(PyExc_AttributeError, "can't delete attribute");
  Number v = kNoneIsMissing ? price_or_missing(value, kName) : to_number(value, kName);
  Field(core(self)) = v;
}

template <Number& (*Field)(OptionBook&), const char* kName, bool kNoneIsMissing = false>
void add_number_field(py::handle cls) {
  def_getset<&number_get<Field>, &number_set<Field, kName, kNoneIsMissing>>(cls, kName);
}

template <int S, Number OptionSide::*F>
Number& side_field(OptionBook& c) { return c.side[S].*F; }
Number& settle_field(OptionBook& c) { return c.settle_price; }
Number& last_field(OptionBook& c) { return c.last_price; }

template <bool OptionBook::*Flag>
py::object flag_get(py::handle self) {
  return py::bool_(core(self).*Flag);
}

template <bool OptionBook::*Flag>
void flag_set(py::handle self, py::handle value) {
  if (!value) raise(PyExc_AttributeError, "can't delete attribute");
  bool v = truthy(value);
  core(self).*Flag = v;
}

template <bool OptionBook::*Flag>
void add_flag_field(py::handle cls, const char* name) {
  def_getset<&flag_get<Flag>, &flag_set<Flag>>(cls, name);
}

constexpr char kBuyAvgOpen[] = "_buy_avg_open_price", kSellAvgOpen[] = "_sell_avg_open_price",
               kBuyCost[] = "_buy_transaction_cost", kSellCost[] = "_sell_transaction_cost",
               kSettle[] = "_settle_price", kLast[] = "_last_price",
               kBuyRealizedFrozen[] = "_buy_realized_pnl_before_settle",
               kSellRealizedFrozen[] = "_sell_realized_pnl_before_settle", kBuyRealized[] = "_buy_realized_pnl",
               kSellRealized[] = "_sell_realized_pnl",
               kBuyAvgHolding[] = "_buy_avg_holding_price_before_settle",
               kSellAvgHolding[] = "_sell_avg_holding_price_before_settle", kOldBuy[] = "_old_buy_pnl",
               kOldSell[] = "_old_sell_pnl";

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(option_holding, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  m.doc() = "The option position model: OptionHolding.";
  py::options options;
  options.disable_function_signatures();
  register_number_errors(m);
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  make_names();
  for (size_t i = 0; i < kStateSize; ++i) g_state_keys[i] = intern(kStateKeyNames[i]);
  for (size_t i = 0; i < kRowSize; ++i) g_row_keys[i] = intern(kRowKeyNames[i]);
  // Dictionaries made by copying one that holds the keys already grow no more.
  for (auto [keys, size, out] : {std::tuple{g_state_keys, kStateSize, &g_state_template},
                                 std::tuple{g_row_keys, kRowSize, &g_row_template}}) {
    py::dict d;
    for (size_t i = 0; i < size; ++i) d[py::handle(keys[i])] = py::none();
    *out = d.release().ptr();
  }
  g_custom = intern("CUSTOM");
  g_option = intern("OPTION");
  g_long = intern("LONG");
  g_short = intern("SHORT");
  g_globals = py::object(m.attr("__dict__")).release().ptr();  // kept for the process
  g_module_name = py::object(m.attr("__name__")).release().ptr();
  g_assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;

  py::module_ engine_const = py::module_::import("pellix.const");
  m.attr("SIDE") = engine_const.attr("SIDE");
  m.attr("DEFAULT_ACCOUNT_TYPE") = engine_const.attr("DEFAULT_ACCOUNT_TYPE");
  m.attr("BasePosition") = py::module_::import("pellix.model.base_position").attr("BasePosition");
  m.attr("Environment") = py::module_::import("pellix.environment").attr("Environment");
  m.attr("property_repr") = py::module_::import("pellix.utils.repr").attr("property_repr");
  m.attr("POSITION_EFFECT") = py::module_::import("orbisk.mod.stock.utils.const").attr("POSITION_EFFECT");
  m.attr("system_log") = py::module_::import("pellix.utils.logger").attr("system_log");

  // No dynamic_attr: the public class gets its own instance dict, which the
  // collector then visits exactly once.
  py::class_<OptionBook> core_cls(m, "_OptionHoldingCore");
  core_cls.def(py::init<>());
  g_core_info = py::detail::get_type_info(typeid(OptionBook));
  add_number_field<&side_field<kBuySide, &OptionSide::avg_open_price>, kBuyAvgOpen>(core_cls);
  add_number_field<&side_field<kSellSide, &OptionSide::avg_open_price>, kSellAvgOpen>(core_cls);
  add_number_field<&side_field<kBuySide, &OptionSide::transaction_cost>, kBuyCost>(core_cls);
  add_number_field<&side_field<kSellSide, &OptionSide::transaction_cost>, kSellCost>(core_cls);
  add_flag_field<&OptionBook::is_settled>(core_cls, "_is_settled");
  add_flag_field<&OptionBook::is_pre_before_trading>(core_cls, "_is_pre_before_trading");
  add_flag_field<&OptionBook::is_before_trading>(core_cls, "_is_before_trading");
  add_number_field<&settle_field, kSettle, true>(core_cls);
  add_number_field<&side_field<kBuySide, &OptionSide::realized_pnl_before_settle>, kBuyRealizedFrozen>(core_cls);
  add_number_field<&side_field<kSellSide, &OptionSide::realized_pnl_before_settle>, kSellRealizedFrozen>(core_cls);
  add_number_field<&side_field<kBuySide, &OptionSide::realized_pnl>, kBuyRealized>(core_cls);
  add_number_field<&side_field<kSellSide, &OptionSide::realized_pnl>, kSellRealized>(core_cls);
  add_number_field<&side_field<kBuySide, &OptionSide::avg_holding_price_before_settle>, kBuyAvgHolding>(core_cls);
  add_number_field<&side_field<kSellSide, &OptionSide::avg_holding_price_before_settle>, kSellAvgHolding>(
      core_cls);
  add_number_field<&side_field<kBuySide, &OptionSide::old_pnl>, kOldBuy>(core_cls);
  add_number_field<&side_field<kSellSide, &OptionSide::old_pnl>, kOldSell>(core_cls);
  add_number_field<&last_field, kLast, true>(core_cls);

  py::dict body;
  body["__doc__"] = "The position of one option contract: both sides, as parcels.";
  body["__abandon_properties__"] = py::list();
  body["__repr__"] = m.attr("property_repr");

  py::object core_type = core_cls;
  py::object cls = make_engine_class(
      m, "OptionHolding", m.attr("BasePosition"), core_cls, body,
      [core_type](py::object self, py::object order_book_id) {
        core_type.attr("__init__")(self);
        call_method(global(N.BasePosition), N.init, self, order_book_id);
        init_fields(self);
      },
      py::arg("self"), py::arg("order_book_id"));

  add_plain_method<&with_ctx<&m_get_state>>(cls, "get_state");
  add_method(cls, "set_state", &set_state, py::arg("state"));
  add_property<&p_symbol>(cls, "symbol");
  add_property<&p_type>(cls, "type");
  add_property<&with_ctx<&p_option_type>>(cls, "option_type");
  add_property<&with_ctx<&p_datetime>>(cls, "datetime");
  add_property<&with_ctx<&p_contract_multiplier>>(cls, "contract_multiplier");
  add_property<&with_ctx<&p_strike_price>>(cls, "strike_price");
  add_property<&with_ctx<&p_transaction_cost>>(cls, "transaction_cost");
  add_property<&with_ctx<&p_open_orders>>(cls, "open_orders");
  add_property<&with_ctx<&p_holding_list<kBuySide>>>(cls, "buy_holding_list");
  add_property<&with_ctx<&p_holding_list<kSellSide>>>(cls, "sell_holding_list");
  add_property<&with_ctx<&p_holding_cost<kBuySide>>>(cls, "_buy_holding_cost");
  add_property<&with_ctx<&p_holding_cost<kSellSide>>>(cls, "_sell_holding_cost");
  add_property<&with_ctx<&p_holding_cost<kBuySide>>>(cls, "buy_margin");
  add_property<&with_ctx<&p_holding_cost<kSellSide>>>(cls, "sell_margin");
  add_property<&with_ctx<&p_margin>>(cls, "margin");
  add_property<&with_ctx<&p_old_quantity<kBuySide>>>(cls, "buy_old_quantity");
  add_property<&with_ctx<&p_old_quantity<kSellSide>>>(cls, "sell_old_quantity");
  add_property<&with_ctx<&p_today_quantity<kBuySide>>>(cls, "buy_today_quantity");
  add_property<&with_ctx<&p_today_quantity<kSellSide>>>(cls, "sell_today_quantity");
  add_property<&with_ctx<&p_quantity<kBuySide>>>(cls, "buy_quantity");
  add_property<&with_ctx<&p_quantity<kSellSide>>>(cls, "sell_quantity");
  add_property<&with_ctx<&p_close_order_quantity<kBuySide>>>(cls, "buy_close_order_quantity");
  add_property<&with_ctx<&p_close_order_quantity<kSellSide>>>(cls, "sell_close_order_quantity");
  add_property<&with_ctx<&p_closable_quantity<kBuySide>>>(cls, "closable_buy_quantity");
  add_property<&with_ctx<&p_closable_quantity<kSellSide>>>(cls, "closable_sell_quantity");
  add_property<&with_ctx<&p_avg_holding_price<kBuySide>>>(cls, "buy_avg_holding_price");
  add_property<&with_ctx<&p_avg_holding_price<kSellSide>>>(cls, "sell_avg_holding_price");
  add_property<&with_ctx<&p_realized_pnl<kBuySide>>>(cls, "buy_realized_pnl");
  add_property<&with_ctx<&p_realized_pnl<kSellSide>>>(cls, "sell_realized_pnl");
  add_property<&with_ctx<&p_liverun_daily_pnl>>(cls, "liverun_daily_pnl");
  add_property<&with_ctx<&p_avg_holding_price_before_settle<kBuySide>>>(
      cls, "buy_avg_holding_price_before_settle");
  add_property<&with_ctx<&p_avg_holding_price_before_settle<kSellSide>>>(
      cls, "sell_avg_holding_price_before_settle");
  add_property<&with_ctx<&p_holding_pnl<kBuySide>>>(cls, "buy_holding_pnl");
  add_property<&with_ctx<&p_holding_pnl<kSellSide>>>(cls, "sell_holding_pnl");
  add_property<&with_ctx<&p_daily_pnl<kBuySide>>>(cls, "buy_daily_pnl");
  add_property<&with_ctx<&p_daily_pnl<kSellSide>>>(cls, "sell_daily_pnl");
  add_property<&with_ctx<&p_side_pnl<kBuySide>>>(cls, "buy_pnl");
  add_property<&with_ctx<&p_side_pnl<kSellSide>>>(cls, "sell_pnl");
  add_property<&with_ctx<&p_pnl>>(cls, "pnl");
  add_property<&with_ctx<&p_avg_open_price<kBuySide>>>(cls, "buy_avg_open_price");
  add_property<&with_ctx<&p_avg_open_price<kSellSide>>>(cls, "sell_avg_open_price");
  add_property<&with_ctx<&p_market_value>>(cls, "market_value");
  add_property<&with_ctx<&p_market_value_of<kBuySide>>>(cls, "buy_market_value");
  add_property<&with_ctx<&p_market_value_of<kSellSide>>>(cls, "sell_market_value");
  add_property<&with_ctx<&p_last_price>>(cls, "last_price");
  add_property<&with_ctx<&p_prev_settle_price>>(cls, "prev_settle_price");
  add_property<&with_ctx<&p_markup>>(cls, "markup");
  add_plain_method<&with_ctx<&m_is_expired>>(cls, "is_expired");
  def_method<m_cal_close_today_amount>(cls, "cal_close_today_amount");
  def_method<m_margin_of>(cls, "_margin_of");
  add_plain_method<&m_switch<&OptionBook::is_settled, true>>(cls, "start_settlement");
  add_plain_method<&m_switch<&OptionBook::is_settled, false>>(cls, "end_settlement");
  add_plain_method<&m_switch<&OptionBook::is_pre_before_trading, true>>(cls, "start_pre_before_trading");
  add_plain_method<&m_switch<&OptionBook::is_pre_before_trading, false>>(cls, "end_pre_before_trading");
  add_plain_method<&m_switch<&OptionBook::is_before_trading, true>>(cls, "start_before_trading");
  add_plain_method<&m_switch<&OptionBook::is_before_trading, false>>(cls, "end_before_trading");
  add_plain_method<&with_ctx<&m_record_holding_price>>(cls, "record_holding_price");
  add_plain_method<&with_ctx<&m_update_last_price>>(cls, "update_last_price");
  add_plain_method<&with_ctx<&m_update_settle_price>>(cls, "update_settle_price");
  def_method<m_cal_realized_pnl>(cls, "_cal_realized_pnl");
  def_method<one_arg<kCloseHolding, close_holding>>(cls, "_close_holding");
  def_method<one_arg<kApplyTrade, apply_trade>>(cls, "apply_trade");
  add_plain_method<&with_ctx<&m_apply_settlement>>(cls, "apply_settlement");
  add_plain_method<&m_apply_exercise>(cls, "apply_exercise");
  add_plain_method<&with_ctx<&m_output_json>>(cls, "output_json");
}
