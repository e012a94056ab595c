// The option position the engine keeps per contract: both sides (long and short)
// as parcels of (price, quantity), one yesterday parcel and today's parcels
// newest first, a history parcel per opening fill, premium margin, a last price
// chosen by the phase of the trading day, daily settlement onto the settlement
// price, valuation and the display rows.
//
// The numbers and flags live in a typed core (_OptionHoldingCore); the parcel
// and history lists stay interpreter lists in the instance dict, because the
// state dictionary shares them with the position both ways.  The public class
// OptionHolding derives from the engine's BasePosition and from that core.
//
// Every operation first reads what it needs from the interpreter (fills, the
// environment, parcels), then changes the position in one block without calling
// back into Python, so a failure leaves the position as it was and no write of
// another caller is lost.
#include <datetime.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pybridge/bridge.h"
#include "pybridge/number.h"

namespace orbisk {
namespace {

const Number kZero = Number::of_int(0);
const Number kFloatZero = Number::of_float(0.0);
const Number kMissing = Number::of_float(kNaN);

constexpr int kBuy = 0;
constexpr int kSell = 1;

struct SideBook {
  Number avg_open_price = kFloatZero;
  Number transaction_cost = kFloatZero;
  Number realized_pnl_before_settle = kFloatZero;
  Number realized_pnl = kFloatZero;
  Number avg_holding_price_before_settle = kFloatZero;
  Number old_pnl = kFloatZero;
};

struct OptionCore {
  SideBook side[2];
  bool is_settled = false;
  bool is_pre_before_trading = false;
  bool is_before_trading = false;
  Number settle_price = kMissing;
  Number last_price = kMissing;
};

// ---------------------------------------------------------------------------
// Interned names, made once at import.

struct Names {
  PyObject *Environment, *get_instance, *get_instrument, *contract_multiplier, *option_type,
      *strike_price, *expiry_date, *calendar_dt, *trading_dt, *data_source, *data_proxy,
      *price_board, *broker, *get_open_orders, *get_open_price, *get_settle_price,
      *get_pre_settle_price, *get_pre_trade_date, *order_book_id_, *side, *offset_flag,
      *unfilled_quantity, *position_effect, *last_quantity, *last_price, *commission,
      *transaction_cost, *SIDE, *BUY, *SELL, *POSITION_EFFECT, *OPEN, *CLOSE, *CLOSE_TODAY,
      *DEFAULT_ACCOUNT_TYPE, *OPTION, *name, *NaN, *system_log, *warn, *date, *BasePosition,
      *init;
  PyObject* old_list[2];
  PyObject* today_list[2];
  PyObject* history_list[2];
};
Names N;

void make_names() {
  N.Environment = intern("Environment");
  N.get_instance = intern("get_instance");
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
  N.last_quantity = intern("last_quantity");
  N.last_price = intern("last_price");
  N.commission = intern("commission");
  N.transaction_cost = intern("transaction_cost");
  N.SIDE = intern("SIDE");
  N.BUY = intern("BUY");
  N.SELL = intern("SELL");
  N.POSITION_EFFECT = intern("POSITION_EFFECT");
  N.OPEN = intern("OPEN");
  N.CLOSE = intern("CLOSE");
  N.CLOSE_TODAY = intern("CLOSE_TODAY");
  N.DEFAULT_ACCOUNT_TYPE = intern("DEFAULT_ACCOUNT_TYPE");
  N.OPTION = intern("OPTION");
  N.name = intern("name");
  N.NaN = intern("NaN");
  N.system_log = intern("system_log");
  N.warn = intern("warn");
  N.date = intern("date");
  N.BasePosition = intern("BasePosition");
  N.init = intern("__init__");
  N.old_list[kBuy] = intern("_buy_old_holding_list");
  N.old_list[kSell] = intern("_sell_old_holding_list");
  N.today_list[kBuy] = intern("_buy_today_holding_list");
  N.today_list[kSell] = intern("_sell_today_holding_list");
  N.history_list[kBuy] = intern("_history_buy_holding_list");
  N.history_list[kSell] = intern("_history_sell_holding_list");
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

// Environment.get_instance(): a classmethod on a plain class is called as its
// function with the class, without making a bound method each time.  The
// function is looked up afresh on every call, so replacing it takes effect.
Ref running_environment() {
  Ref cls = global(N.Environment);
  if (PyType_Check(cls.ptr()) && Py_IS_TYPE(cls.ptr(), &PyType_Type)) {
    static PyObject* seen_descr = nullptr;  // strong references, kept while they match
    static PyObject* seen_func = nullptr;
    PyObject* descr = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), N.get_instance);
    if (descr != nullptr && Py_IS_TYPE(descr, &PyClassMethod_Type)) {
      if (descr != seen_descr) {
        PyObject* func = PyObject_GetAttrString(descr, "__func__");
        if (func == nullptr) throw py::error_already_set();
        Py_INCREF(descr);
        Py_XSETREF(seen_descr, descr);
        Py_XSETREF(seen_func, func);
      }
      Ref func = Ref::borrow(seen_func);
      PyObject* argv[] = {cls.ptr()};
      return steal(PyObject_Vectorcall(func.ptr(), argv, 1, nullptr));
    }
  }
  return call_method(cls, N.get_instance);
}

bool equals(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

Ref member(PyObject* enum_name, PyObject* member_name) {
  return getattr(global(enum_name), member_name);
}

// A price the source gave: None and NaN stand for none.
bool missing(py::handle price) { return price.is_none() || is_nan(price); }

// The typed fields of an object of the class.  An object made by __new__ alone
// has no constructed core: refuse it rather than read unset memory.
OptionCore& core(py::handle self) {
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
  return *static_cast<OptionCore*>(value);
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

struct Parcel {
  py::object item;   // the parcel itself, held while the lists change
  py::object price;  // the price object, kept as given for the parcels made from it
  Number price_value;
  Number quantity;
};

// Takes a parcel apart into exactly two values, as tuple unpacking does.
void unpack_pair(py::handle item, py::object& first, py::object& second) {
  PyObject* o = item.ptr();
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    if (n == 2) {
      first = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(o, 0));
      second = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(o, 1));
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
  py::object iter = steal(it);
  py::object got[3];
  int n = 0;
  for (; n < 3; ++n) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    got[n] = py::reinterpret_steal<py::object>(next);
  }
  if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (n < 2) {
    raise(PyExc_ValueError,
          "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  }
  first = got[0];
  second = got[1];
}

// Every parcel of a list (any iterable), in list order.
std::vector<Parcel> read_parcels(py::handle seq) {
  std::vector<Parcel> out;
  if (PyList_CheckExact(seq.ptr())) out.reserve(static_cast<size_t>(PyList_GET_SIZE(seq.ptr())));
  py::object iter = steal(PyObject_GetIter(seq.ptr()));
  while (PyObject* next = PyIter_Next(iter.ptr())) {
    Parcel p;
    p.item = py::reinterpret_steal<py::object>(next);
    py::object quantity;
    unpack_pair(p.item, p.price, quantity);
    p.price_value = to_number(p.price, "price");
    p.quantity = to_number(quantity, "quantity");
    out.push_back(std::move(p));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

Number quantity_of(const std::vector<Parcel>& parcels) {
  Number total = kZero;
  for (const Parcel& p : parcels) total = total + p.quantity;
  return total;
}

py::object parcel(py::handle price, Number quantity) {
  py::object q = from_number(quantity);
  return steal(PyTuple_Pack(2, price.ptr(), q.ptr()));
}

struct SideParcels {
  py::object old_list, today_list;
  std::vector<Parcel> old, today;
  bool empty() const { return old.empty() && today.empty(); }
  Number quantity() const { return quantity_of(old) + quantity_of(today); }
};

// ---------------------------------------------------------------------------
// One operation's view of the engine: the environment, the instrument, the
// contract multiplier and the last price are asked for once per operation.

struct Ctx {
  explicit Ctx(py::handle s) : self(s), c(&core(s)) {}

  py::handle self;
  OptionCore* c;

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
  SideParcels& side(int s) {
    if (!sides_[s]) {
      SideParcels p;
      p.old_list = getattr(self, N.old_list[s]).object();
      p.today_list = getattr(self, N.today_list[s]).object();
      p.old = read_parcels(p.old_list);
      p.today = read_parcels(p.today_list);
      sides_[s] = std::move(p);
    }
    return *sides_[s];
  }

 private:
  Ref order_book_id_, env_, instrument_, last_price_;
  std::optional<Number> multiplier_;
  std::optional<SideParcels> sides_[2];
};

// (price * quantity) * multiplier summed over parcels, in their order, from
// the integer 0; no parcels ask nothing of the engine.
Number sum_cost(Ctx& ctx, const std::vector<Parcel>& parcels, Number total = kZero) {
  for (const Parcel& p : parcels) total = total + (p.price_value * p.quantity) * ctx.multiplier();
  return total;
}

// Holding cost of a side: yesterday's parcels first, then today's.
Number holding_cost(Ctx& ctx, const SideParcels& sp) {
  return sum_cost(ctx, sp.today, sum_cost(ctx, sp.old));
}

Number holding_cost(Ctx& ctx, int s) { return holding_cost(ctx, ctx.side(s)); }

Number margin(Ctx& ctx) { return holding_cost(ctx, kBuy) + holding_cost(ctx, kSell); }

Number avg_holding_price(Ctx& ctx, int s) {
  Number quantity = ctx.side(s).quantity();
  if (quantity == kZero) return kZero;
  return holding_cost(ctx, s) / ctx.multiplier() / quantity;
}

// ---------------------------------------------------------------------------
// Prices.

py::object nan_object() { return py::float_(kNaN); }

py::object pre_trade_settle_price(Ctx& ctx, py::handle pre_trade_dt) {
  // Without an earlier trading date there is no previous settlement to ask for.
  if (pre_trade_dt.is_none()) return nan_object();
  return call_method(getattr(ctx.env(), N.data_source), N.get_settle_price, ctx.instrument(),
                     pre_trade_dt);
}

py::object compute_last_price(Ctx& ctx) {
  py::handle env = ctx.env();
  py::handle instrument = ctx.instrument();
  OptionCore& c = *ctx.c;
  if (c.is_settled) {
    if (!c.settle_price.is_nan()) return from_number(c.settle_price);
    return call_method(getattr(env, N.data_source), N.get_settle_price, instrument,
                       getattr(env, N.calendar_dt));
  }
  if (c.is_pre_before_trading || c.is_before_trading) {
    bool pre_before = c.is_pre_before_trading;
    py::object pre_trade_dt = call_method(getattr(env, N.data_source), N.get_pre_trade_date,
                                          getattr(env, N.calendar_dt));
    // pre_before_trading prefers the cached last price, before_trading the
    // cached settlement price.
    const Number& cached = pre_before ? ctx.c->last_price : ctx.c->settle_price;
    if (!cached.is_nan()) return from_number(cached);
    return pre_trade_settle_price(ctx, pre_trade_dt);
  }
  if (!c.last_price.is_nan()) return from_number(c.last_price);
  return call_method(getattr(env, N.price_board), N.get_open_price, ctx.order_book_id());
}

py::handle Ctx::last_price() {
  if (!last_price_) last_price_ = Ref(compute_last_price(*this).release().ptr());
  return last_price_;
}

py::object prev_settle_price(Ctx& ctx) {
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

Number avg_holding_price_before_settle(Ctx& ctx, int s) {
  if (ctx.c->is_settled) return ctx.c->side[s].avg_holding_price_before_settle;
  return avg_holding_price(ctx, s);
}

Number realized_pnl(Ctx& ctx, int s) {
  const SideBook& b = ctx.c->side[s];
  return ctx.c->is_settled ? b.realized_pnl_before_settle : b.realized_pnl;
}

Number holding_pnl(Ctx& ctx, int s) {
  Number avg = avg_holding_price_before_settle(ctx, s);
  Number last = ctx.last_price_value();
  Number quantity = ctx.side(s).quantity();
  Number diff = s == kBuy ? last - avg : avg - last;
  return diff * quantity * ctx.multiplier();
}

Number daily_pnl(Ctx& ctx, int s) {
  Number holding = holding_pnl(ctx, s);
  return holding + realized_pnl(ctx, s);
}

Number side_pnl(Ctx& ctx, int s) {
  if (ctx.c->is_settled) return ctx.c->side[s].old_pnl;
  Number daily = daily_pnl(ctx, s);
  return ctx.c->side[s].old_pnl + daily;
}

Number market_value_of(Ctx& ctx, int s) {
  Number quantity = ctx.side(s).quantity();
  Number last = ctx.last_price_value();
  return quantity * last * ctx.multiplier();
}

Number liverun_daily_pnl(Ctx& ctx) {
  Number last = ctx.last_price_value();
  Number buy_avg = avg_holding_price(ctx, kBuy);
  Number sell_avg = avg_holding_price(ctx, kSell);
  Number bq = ctx.side(kBuy).quantity();
  Number sq = ctx.side(kSell).quantity();
  Number cm = ctx.multiplier();
  const OptionCore& c = *ctx.c;
  return (last - buy_avg) * bq * cm + (sell_avg - last) * sq * cm + c.side[kBuy].realized_pnl +
         c.side[kSell].realized_pnl;
}

// ---------------------------------------------------------------------------
// Pending close orders.

Number close_order_quantity(Ctx& ctx, PyObject* wanted_side) {
  py::object orders = call_method(getattr(ctx.env(), N.broker), N.get_open_orders, ctx.order_book_id());
  py::object wanted = member(N.SIDE, wanted_side);
  py::object close = member(N.POSITION_EFFECT, N.CLOSE);
  py::object close_today = member(N.POSITION_EFFECT, N.CLOSE_TODAY);
  Number total = kZero;
  py::object iter = steal(PyObject_GetIter(orders.ptr()));
  while (PyObject* next = PyIter_Next(iter.ptr())) {
    py::object order = py::reinterpret_steal<py::object>(next);
    if (!equals(getattr(order, N.side), wanted)) continue;
    py::object effect = getattr(order, N.offset_flag);
    if (equals(effect, close) || equals(effect, close_today)) {
      total = total + to_number(getattr(order, N.unfilled_quantity), "unfilled_quantity");
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return total;
}

// ---------------------------------------------------------------------------
// Closing.

// What a closing fill does to the parcels of the side it closes, worked out
// before anything changes.
struct ClosePlan {
  bool pop_old = false;
  py::object new_old;  // the one-parcel list that replaces a partly used yesterday list
  Py_ssize_t today_popped = 0;
  py::object today_rest;  // the rest of a partly used today parcel, put back at the end
  Number delta = kZero;   // realized profit
  Number left;            // contracts the side did not hold
  std::vector<Parcel> kept;  // the side's parcels afterwards, yesterday's first
};

Number piece_pnl(Number cost, Number trade_price, bool buy_fill, Number consumed, Number multiplier) {
  Number diff = buy_fill ? cost - trade_price : trade_price - cost;
  return diff * consumed * multiplier;
}

// `closed` is the side the fill closes: a BUY fill closes the sell side.
ClosePlan plan_close(Ctx& ctx, int closed, bool buy_fill, Number trade_price, Number quantity) {
  SideParcels& sp = ctx.side(closed);
  ClosePlan plan;
  Number left = quantity;
  if (!sp.old.empty()) {
    require_list(sp.old_list, N.old_list[closed]);
    const Parcel& p = sp.old.back();
    plan.pop_old = true;
    Number consumed = p.quantity;
    if (p.quantity > left) {
      consumed = left;
      plan.new_old = py::list(1);
      PyList_SET_ITEM(plan.new_old.ptr(), 0, parcel(p.price, p.quantity - left).release().ptr());
      plan.kept.push_back({py::reinterpret_borrow<py::object>(PyList_GET_ITEM(plan.new_old.ptr(), 0)),
                           p.price, p.price_value, p.quantity - left});
    } else {
      plan.kept.assign(sp.old.begin(), sp.old.end() - 1);
    }
    left = left - consumed;
    plan.delta = plan.delta + piece_pnl(p.price_value, trade_price, buy_fill, consumed, ctx.multiplier());
  }
  Py_ssize_t n = static_cast<Py_ssize_t>(sp.today.size());
  Parcel rest;
  while (left > kZero && plan.today_popped < n) {
    require_list(sp.today_list, N.today_list[closed]);
    const Parcel& p = sp.today[static_cast<size_t>(n - 1 - plan.today_popped)];
    ++plan.today_popped;
    Number consumed = p.quantity;
    if (p.quantity > left) {
      consumed = left;
      plan.today_rest = parcel(p.price, p.quantity - left);
      rest = {plan.today_rest, p.price, p.price_value, p.quantity - left};
    }
    left = left - consumed;
    plan.delta = plan.delta + piece_pnl(p.price_value, trade_price, buy_fill, consumed, ctx.multiplier());
  }
  plan.kept.insert(plan.kept.end(), sp.today.begin(), sp.today.end() - plan.today_popped);
  if (plan.today_rest) plan.kept.push_back(rest);
  plan.left = left;
  return plan;
}

void remove_tail(py::handle list, Py_ssize_t count) {
  Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  if (count > n) count = n;
  if (count > 0 && PyList_SetSlice(list.ptr(), n - count, n, nullptr) < 0) {
    throw py::error_already_set();
  }
}

// Changes the lists as planned; no interpreter code runs here (the parcels taken
// out are still held by the plan's reading of them).
void carry_out(Ctx& ctx, int closed, const ClosePlan& plan) {
  SideParcels& sp = ctx.side(closed);
  if (plan.pop_old) remove_tail(sp.old_list, 1);
  if (plan.today_popped > 0) {
    remove_tail(sp.today_list, plan.today_popped);
    if (plan.today_rest && PyList_Append(sp.today_list.ptr(), plan.today_rest.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
}

void replace_old_list(py::handle self, int closed, const ClosePlan& plan) {
  if (plan.new_old && PyObject_SetAttr(self.ptr(), N.old_list[closed], plan.new_old.ptr()) < 0) {
    throw py::error_already_set();
  }
}

py::object side_name(int s) { return py::str(s == kBuy ? "BUY" : "SELL"); }

void warn_dropped(Ctx& ctx, int closed, Number dropped) {
  if (!(dropped > kZero)) return;
  py::dict extra;
  extra["order_book_id"] = py::reinterpret_borrow<py::object>(ctx.order_book_id());
  extra["closed_side"] = side_name(closed);
  extra["dropped_quantity"] = from_number(dropped);
  getattr(global(N.system_log), N.warn).object()("close_quantity_exceeds_holding", py::arg("extra") = extra);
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
  return from_number(ctx.c->side[kBuy].transaction_cost + ctx.c->side[kSell].transaction_cost);
}
py::object p_open_orders(Ctx& ctx) {
  return call_method(getattr(ctx.env(), N.broker), N.get_open_orders, ctx.order_book_id());
}

// --- parcel book

template <int S>
py::object p_holding_list(Ctx& ctx) {
  py::object result = steal(PySequence_List(getattr(ctx.self, N.old_list[S]).ptr()));
  py::object today = steal(PySequence_List(getattr(ctx.self, N.today_list[S]).ptr()));
  Py_ssize_t n = PyList_GET_SIZE(result.ptr());
  if (PyList_SetSlice(result.ptr(), n, n, today.ptr()) < 0) throw py::error_already_set();
  return result;
}
template <int S>
py::object p_holding_cost(Ctx& ctx) { return from_number(holding_cost(ctx, S)); }
py::object p_margin(Ctx& ctx) { return from_number(margin(ctx)); }

// --- quantities

template <int S>
py::object p_old_quantity(Ctx& ctx) {
  py::object list = getattr(ctx.self, N.old_list[S]);
  return from_number(quantity_of(read_parcels(list)));
}
template <int S>
py::object p_today_quantity(Ctx& ctx) {
  py::object list = getattr(ctx.self, N.today_list[S]);
  return from_number(quantity_of(read_parcels(list)));
}
template <int S>
py::object p_quantity(Ctx& ctx) { return from_number(ctx.side(S).quantity()); }
template <int S>
py::object p_close_order_quantity(Ctx& ctx) {
  return from_number(close_order_quantity(ctx, S == kBuy ? N.BUY : N.SELL));
}
// Pending closes of the other direction claim this side's contracts.
template <int S>
py::object p_closable_quantity(Ctx& ctx) {
  Number held = ctx.side(S).quantity();
  return from_number(held - close_order_quantity(ctx, S == kBuy ? N.SELL : N.BUY));
}

// --- valuation

template <int S>
py::object p_avg_holding_price(Ctx& ctx) { return from_number(avg_holding_price(ctx, S)); }
template <int S>
py::object p_realized_pnl(Ctx& ctx) { return from_number(realized_pnl(ctx, S)); }
py::object p_liverun_daily_pnl(Ctx& ctx) { return from_number(liverun_daily_pnl(ctx)); }
template <int S>
py::object p_avg_holding_price_before_settle(Ctx& ctx) {
  return from_number(avg_holding_price_before_settle(ctx, S));
}
template <int S>
py::object p_holding_pnl(Ctx& ctx) { return from_number(holding_pnl(ctx, S)); }
template <int S>
py::object p_daily_pnl(Ctx& ctx) { return from_number(daily_pnl(ctx, S)); }
template <int S>
py::object p_side_pnl(Ctx& ctx) { return from_number(side_pnl(ctx, S)); }
py::object p_pnl(Ctx& ctx) {
  Number buy = side_pnl(ctx, kBuy);
  return from_number(buy + side_pnl(ctx, kSell));
}
template <int S>
py::object p_avg_open_price(Ctx& ctx) { return from_number(ctx.c->side[S].avg_open_price); }
py::object p_market_value(Ctx& ctx) {
  Number net = ctx.side(kBuy).quantity() - ctx.side(kSell).quantity();
  return from_number(net * ctx.last_price_value() * ctx.multiplier());
}
template <int S>
py::object p_market_value_of(Ctx& ctx) { return from_number(market_value_of(ctx, S)); }

// --- prices

py::object p_last_price(Ctx& ctx) { return ctx.take_last_price(); }
py::object p_prev_settle_price(Ctx& ctx) { return prev_settle_price(ctx); }
py::object p_markup(Ctx& ctx) { return from_number(markup(ctx)); }

py::object calendar_date(py::handle value) {
  if (PyDateTime_Check(value.ptr())) return call_method(value, N.date);
  if (PyDate_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return call_method(value, N.date);
}

py::object m_is_expired(Ctx& ctx) {
  py::object expiry_date = getattr(ctx.instrument(), N.expiry_date);
  py::object current = getattr(ctx.env(), N.trading_dt);
  return py::bool_(equals(calendar_date(current), calendar_date(expiry_date)));
}

// --- day phases

template <bool OptionCore::*Flag, bool On>
py::object m_switch(py::handle self) {
  core(self).*Flag = On;
  return py::none();
}

py::object m_record_holding_price(Ctx& ctx) {
  Number buy = avg_holding_price(ctx, kBuy);
  Number sell = avg_holding_price(ctx, kSell);
  ctx.c->side[kBuy].avg_holding_price_before_settle = buy;
  ctx.c->side[kSell].avg_holding_price_before_settle = sell;
  return py::none();
}

py::object m_update_last_price(Ctx& ctx) {
  py::object price = call_method(getattr(ctx.env(), N.price_board), N.get_open_price,
                                 ctx.order_book_id());
  // A missing price never replaces a cached one.
  if (missing(price)) return py::none();
  Number value = to_number(price, "price");
  ctx.c->last_price = value;
  return py::none();
}

py::object m_update_settle_price(Ctx& ctx) {
  py::handle env = ctx.env();
  py::handle instrument = ctx.instrument();
  py::object price = call_method(getattr(env, N.data_source), N.get_settle_price, instrument,
                                 getattr(env, N.calendar_dt));
  if (missing(price)) return py::none();
  Number value = to_number(price, "price");
  ctx.c->settle_price = value;
  return py::none();
}

// --- settlement

py::object m_apply_settlement(Ctx& ctx) {
  // The settlement price is asked for first: a failure leaves the position as it was.
  py::handle env = ctx.env();
  py::object calendar_dt = getattr(env, N.calendar_dt);
  py::object settle = call_method(getattr(env, N.data_proxy), N.get_settle_price,
                                  ctx.order_book_id(), calendar_dt);
  // Everything that asks the engine comes before the parcels are read.
  ctx.last_price();
  ctx.multiplier();
  // The day's pnl as it reads once the realized pnl is frozen: in either state
  // its realized part is the realized pnl of the day.
  Number buy_daily = holding_pnl(ctx, kBuy) + ctx.c->side[kBuy].realized_pnl;
  Number sell_daily = holding_pnl(ctx, kSell) + ctx.c->side[kSell].realized_pnl;
  Number bq = ctx.side(kBuy).quantity();
  Number sq = ctx.side(kSell).quantity();

  // Without a settlement price the parcels take the cached last price, failing
  // that each side's average holding price: a NaN parcel would make the margin,
  // and from the next settlement on the cumulative pnl, NaN for good.
  py::object buy_price = settle, sell_price = settle;
  const char* fallback = nullptr;
  if (missing(settle)) {
    if (!ctx.c->last_price.is_nan()) {
      buy_price = sell_price = from_number(ctx.c->last_price);
      fallback = "last_price";
    } else {
      buy_price = from_number(avg_holding_price(ctx, kBuy));
      sell_price = from_number(avg_holding_price(ctx, kSell));
      fallback = "avg_holding_price";
    }
  } else {
    to_number(settle, "settle_price");  // refuse a non-number before anything changes
  }
  py::object buy_old = py::list(1), sell_old = py::list(1);
  PyList_SET_ITEM(buy_old.ptr(), 0, parcel(buy_price, bq).release().ptr());
  PyList_SET_ITEM(sell_old.ptr(), 0, parcel(sell_price, sq).release().ptr());
  py::object buy_today = py::list(), sell_today = py::list();

  OptionCore& c = *ctx.c;
  Number buy_old_pnl = c.side[kBuy].old_pnl + buy_daily;
  Number sell_old_pnl = c.side[kSell].old_pnl + sell_daily;
  for (int s : {kBuy, kSell}) c.side[s].realized_pnl_before_settle = c.side[s].realized_pnl;
  c.side[kBuy].old_pnl = buy_old_pnl;
  c.side[kSell].old_pnl = sell_old_pnl;
  for (int s : {kBuy, kSell}) c.side[s].realized_pnl = kFloatZero;
  // The replaced lists are still held by ctx until the end of the operation.
  ctx.side(kBuy);
  ctx.side(kSell);
  const std::pair<PyObject*, py::object*> lists[] = {
      {N.old_list[kBuy], &buy_old}, {N.old_list[kSell], &sell_old},
      {N.today_list[kBuy], &buy_today}, {N.today_list[kSell], &sell_today}};
  for (const auto& item : lists) {
    if (PyObject_SetAttr(ctx.self.ptr(), item.first, item.second->ptr()) < 0) {
      throw py::error_already_set();
    }
  }

  if (fallback != nullptr) {
    py::dict extra;
    extra["order_book_id"] = py::reinterpret_borrow<py::object>(ctx.order_book_id());
    extra["calendar_dt"] = calendar_dt;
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

py::dict position_row(Ctx& ctx, int s, const py::object& markup_value) {
  py::dict row;
  row["symbol_ty"] = "CUSTOM";
  row["asset_code"] = py::reinterpret_borrow<py::object>(ctx.order_book_id());
  row["profit_and_loss"] = from_number(side_pnl(ctx, s));
  row["avg_price"] = from_number(ctx.c->side[s].avg_open_price);
  row["close_price"] = ctx.last_price();
  row["pos_amount"] = from_number(ctx.side(s).quantity());
  row["pos_value"] = from_number(market_value_of(ctx, s));
  row["pos_type"] = "OPTION";
  row["pos_direction"] = s == kBuy ? "LONG" : "SHORT";
  row["margin"] = from_number(holding_cost(ctx, s));
  row["markup"] = markup_value;
  return row;
}

py::object m_output_json(Ctx& ctx) {
  py::object markup_value = from_number(markup(ctx));
  py::dict buy = position_row(ctx, kBuy, markup_value);
  py::dict sell = position_row(ctx, kSell, markup_value);
  py::list rows;
  for (py::dict* row : {&buy, &sell}) {
    if (truthy((*row)["pos_amount"])) rows.append(*row);
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Methods with arguments.

py::object margin_of(py::object self, py::object quantity, py::object price) {
  Ctx ctx(self);
  Number q = to_number(quantity, "quantity");
  Number p = to_number(price, "price");
  return from_number(q * ctx.multiplier() * p);
}

py::object cal_realized_pnl(py::object self, py::object cost_price, py::object trade_price,
                            py::object side, py::object consumed_quantity) {
  Ctx ctx(self);
  Number cost = to_number(cost_price, "cost_price");
  Number price = to_number(trade_price, "trade_price");
  Number consumed = to_number(consumed_quantity, "consumed_quantity");
  bool buy = equals(side, member(N.SIDE, N.BUY));
  return from_number(piece_pnl(cost, price, buy, consumed, ctx.multiplier()));
}

py::object cal_close_today_amount(py::object self, py::object trade_amount, py::object trade_side) {
  Ctx ctx(self);
  Number amount = to_number(trade_amount, "trade_amount");
  int other = equals(trade_side, member(N.SIDE, N.SELL)) ? kBuy : kSell;
  Number today = amount - quantity_of(read_parcels(getattr(self, N.old_list[other])));
  if (kZero > today) return py::int_(0);
  return from_number(today);
}

struct FillView {
  Number quantity, price, fee;
  py::object price_object;
  bool buy;
};

FillView read_closing_fill(py::handle trade) {
  FillView f;
  py::object quantity = getattr(trade, N.last_quantity);
  f.quantity = to_number(quantity, "last_quantity");
  f.price_object = getattr(trade, N.last_price);
  f.price = to_number(f.price_object, "last_price");
  f.buy = equals(getattr(trade, N.side), member(N.SIDE, N.BUY));
  return f;
}

// Reads the contract multiplier up front when any parcel will need it, so that
// no interpreter code runs between reading the parcels and changing them.
void preload_multiplier(Ctx& ctx, std::initializer_list<int> sides) {
  for (int s : sides) {
    for (PyObject* name : {N.old_list[s], N.today_list[s]}) {
      int held = PyObject_IsTrue(getattr(ctx.self, name).ptr());
      if (held < 0) throw py::error_already_set();
      if (held) {
        ctx.multiplier();
        return;
      }
    }
  }
}

py::object close_holding(py::object self, py::object trade) {
  Ctx ctx(self);
  FillView f = read_closing_fill(trade);
  int closed = f.buy ? kSell : kBuy;
  preload_multiplier(ctx, {closed});
  ClosePlan plan = plan_close(ctx, closed, f.buy, f.price, f.quantity);
  carry_out(ctx, closed, plan);
  replace_old_list(self, closed, plan);
  warn_dropped(ctx, closed, plan.left);
  return from_number(plan.delta);
}

py::object apply_trade(py::object self, py::object trade) {
  Ctx ctx(self);
  ctx.env();
  py::object quantity_object = getattr(trade, N.last_quantity);
  Number quantity = to_number(quantity_object, "last_quantity");
  Number commission = to_number(getattr(trade, N.commission), "commission");
  Number avg_commission = commission / quantity;  // a fill of nothing stops here
  bool buy = equals(getattr(trade, N.side), member(N.SIDE, N.BUY));
  bool open = equals(getattr(trade, N.position_effect), member(N.POSITION_EFFECT, N.OPEN));
  py::object price_object = getattr(trade, N.last_price);
  Number price = to_number(price_object, "last_price");
  Number fee = to_number(getattr(trade, N.transaction_cost), "transaction_cost");

  if (open) {
    int s = buy ? kBuy : kSell;
    py::object trading_dt = getattr(ctx.env(), N.trading_dt);
    Number premium = quantity * ctx.multiplier() * price;
    py::object today = getattr(self, N.today_list[s]);
    py::object history = getattr(self, N.history_list[s]);
    require_list(today, N.today_list[s]);
    require_list(history, N.history_list[s]);
    Number held = ctx.side(s).quantity();
    py::object new_parcel = steal(PyTuple_Pack(2, price_object.ptr(), quantity_object.ptr()));
    py::object commission_per_unit = from_number(avg_commission);
    py::object history_parcel = steal(PyTuple_Pack(4, price_object.ptr(), quantity_object.ptr(),
                                                   trading_dt.ptr(), commission_per_unit.ptr()));
    Number result = Number::of_int(-1) * premium;

    SideBook& b = ctx.c->side[s];
    // The old average weighs with the contracts still held.
    Number avg = (b.avg_open_price * held + quantity * price) / (held + quantity);
    Number cost = b.transaction_cost + fee;
    if (PyList_Insert(today.ptr(), 0, new_parcel.ptr()) < 0) throw py::error_already_set();
    if (PyList_Insert(history.ptr(), 0, history_parcel.ptr()) < 0) {
      py::error_already_set failed;
      PySequence_DelItem(today.ptr(), 0);  // take the parcel back out
      throw failed;
    }
    b.avg_open_price = avg;
    b.transaction_cost = cost;
    return from_number(result);
  }

  int closed = buy ? kSell : kBuy;
  preload_multiplier(ctx, {kBuy, kSell});
  Number old_margin = margin(ctx);
  ClosePlan plan = plan_close(ctx, closed, buy, price, quantity);
  Number other_cost = holding_cost(ctx, 1 - closed);
  Number closed_cost = sum_cost(ctx, plan.kept);
  Number new_margin = closed == kBuy ? closed_cost + other_cost : other_cost + closed_cost;
  Number released = old_margin - new_margin;
  SideBook& b = ctx.c->side[closed];
  // The fees of a closing fill go to the side it closes.
  Number cost = b.transaction_cost + fee;
  Number realized = b.realized_pnl + plan.delta;
  carry_out(ctx, closed, plan);
  b.transaction_cost = cost;
  b.realized_pnl = realized;
  replace_old_list(self, closed, plan);
  warn_dropped(ctx, closed, plan.left);
  return from_number(released);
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

py::object m_get_state(Ctx& ctx) {
  py::handle self = ctx.self;
  py::object last = py::reinterpret_borrow<py::object>(ctx.last_price());
  const OptionCore& c = *ctx.c;
  const SideBook& b = c.side[kBuy];
  const SideBook& s = c.side[kSell];
  py::object values[kStateSize] = {
      getattr(self, N.order_book_id_), last,
      getattr(self, N.old_list[kBuy]), getattr(self, N.old_list[kSell]),
      getattr(self, N.today_list[kBuy]), getattr(self, N.today_list[kSell]),
      from_number(b.avg_open_price), from_number(s.avg_open_price),
      from_number(b.transaction_cost), from_number(s.transaction_cost),
      getattr(self, N.history_list[kBuy]), getattr(self, N.history_list[kSell]),
      py::bool_(c.is_settled), py::bool_(c.is_pre_before_trading), py::bool_(c.is_before_trading),
      from_number(b.realized_pnl_before_settle), from_number(s.realized_pnl_before_settle),
      from_number(b.realized_pnl), from_number(s.realized_pnl),
      from_number(b.avg_holding_price_before_settle), from_number(s.avg_holding_price_before_settle),
      from_number(b.old_pnl), from_number(s.old_pnl)};
  py::object state = steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(kStateSize)));
  for (size_t i = 0; i < kStateSize; ++i) {
    if (PyDict_SetItem(state.ptr(), g_state_keys[i], values[i].ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  return state;
}

Number price_or_missing(py::handle value, const char* what) {
  return value.is_none() ? kMissing : to_number(value, what);
}

void set_state(py::object self, py::object state) {
  core(self);
  py::object id = steal(PyObject_GetItem(state.ptr(), g_state_keys[0]));
  if (g_assertions && !equals(getattr(self, N.order_book_id_), id)) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  // Every key is read, and every number checked, before anything is stored:
  // a state that fails to load leaves the position as it was.
  py::object v[kStateSize - 1];
  for (size_t i = 0; i + 1 < kStateSize; ++i) {
    v[i] = steal(PyObject_GetItem(state.ptr(), g_state_keys[i + 1]));
  }
  OptionCore next;
  next.last_price = price_or_missing(v[0], "last_price");
  next.side[kBuy].avg_open_price = to_number(v[5], "buy_avg_open_price");
  next.side[kSell].avg_open_price = to_number(v[6], "sell_avg_open_price");
  next.side[kBuy].transaction_cost = to_number(v[7], "buy_transaction_cost");
  next.side[kSell].transaction_cost = to_number(v[8], "sell_transaction_cost");
  next.is_settled = truthy(v[11]);
  next.is_pre_before_trading = truthy(v[12]);
  next.is_before_trading = truthy(v[13]);
  next.side[kBuy].realized_pnl_before_settle = to_number(v[14], "buy_realized_pnl_before_settle");
  next.side[kSell].realized_pnl_before_settle = to_number(v[15], "sell_realized_pnl_before_settle");
  next.side[kBuy].realized_pnl = to_number(v[16], "buy_realized_pnl");
  next.side[kSell].realized_pnl = to_number(v[17], "sell_realized_pnl");
  next.side[kBuy].avg_holding_price_before_settle =
      to_number(v[18], "buy_avg_holding_price_before_settle");
  next.side[kSell].avg_holding_price_before_settle =
      to_number(v[19], "sell_avg_holding_price_before_settle");
  next.side[kBuy].old_pnl = to_number(v[20], "old_buy_pnl");
  next.side[kSell].old_pnl = to_number(v[21], "old_sell_pnl");

  // Only the restored fields are written; the settlement price is not carried.
  OptionCore& c = core(self);
  next.settle_price = c.settle_price;
  c = next;
  const std::pair<PyObject*, int> lists[] = {
      {N.old_list[kBuy], 1},  {N.old_list[kSell], 2},     {N.today_list[kBuy], 3},
      {N.today_list[kSell], 4}, {N.history_list[kBuy], 9}, {N.history_list[kSell], 10}};
  for (const auto& item : lists) {
    if (PyObject_SetAttr(self.ptr(), item.first, v[item.second].ptr()) < 0) {
      throw py::error_already_set();
    }
  }
}

void init_fields(py::handle self) {
  for (PyObject* name : {N.old_list[kBuy], N.old_list[kSell], N.today_list[kBuy], N.today_list[kSell]}) {
    if (PyObject_SetAttr(self.ptr(), name, py::list().ptr()) < 0) throw py::error_already_set();
  }
  for (PyObject* name : {N.history_list[kBuy], N.history_list[kSell]}) {
    if (PyObject_SetAttr(self.ptr(), name, py::list().ptr()) < 0) throw py::error_already_set();
  }
  // The base's NaN, read through the position, is the first settlement price.
  Number first_settle = price_or_missing(getattr(self, N.NaN), "NaN");
  OptionCore& c = core(self);
  for (int s : {kBuy, kSell}) c.side[s] = SideBook();
  c.is_settled = c.is_pre_before_trading = c.is_before_trading = false;
  c.settle_price = first_settle;  // the last price stays as the base gave it
}

// ---------------------------------------------------------------------------
// Fields of the core that outside code reads and writes by name.

template <Number& (*Field)(OptionCore&)>
void add_number_field(py::class_<OptionCore>& cls, const char* name, bool none_is_missing = false) {
  cls.def_property(
      name, [](py::handle self) { return from_number(Field(core(self))); },
      [name, none_is_missing](py::handle self, py::handle value) {
        Number v = none_is_missing ? price_or_missing(value, name) : to_number(value, name);
        Field(core(self)) = v;
      });
}

template <int S, Number SideBook::*F>
Number& side_field(OptionCore& c) { return c.side[S].*F; }
Number& settle_field(OptionCore& c) { return c.settle_price; }
Number& last_field(OptionCore& c) { return c.last_price; }

template <bool OptionCore::*Flag>
void add_flag_field(py::class_<OptionCore>& cls, const char* name) {
  cls.def_property(
      name, [](py::handle self) { return core(self).*Flag; },
      [](py::handle self, py::handle value) {
        bool v = truthy(value);
        core(self).*Flag = v;
      });
}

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
  py::class_<OptionCore> core_cls(m, "_OptionHoldingCore");
  core_cls.def(py::init<>());
  g_core_info = py::detail::get_type_info(typeid(OptionCore));
  add_number_field<&side_field<kBuy, &SideBook::avg_open_price>>(core_cls, "_buy_avg_open_price");
  add_number_field<&side_field<kSell, &SideBook::avg_open_price>>(core_cls, "_sell_avg_open_price");
  add_number_field<&side_field<kBuy, &SideBook::transaction_cost>>(core_cls, "_buy_transaction_cost");
  add_number_field<&side_field<kSell, &SideBook::transaction_cost>>(core_cls, "_sell_transaction_cost");
  add_flag_field<&OptionCore::is_settled>(core_cls, "_is_settled");
  add_flag_field<&OptionCore::is_pre_before_trading>(core_cls, "_is_pre_before_trading");
  add_flag_field<&OptionCore::is_before_trading>(core_cls, "_is_before_trading");
  add_number_field<&settle_field>(core_cls, "_settle_price", true);
  add_number_field<&side_field<kBuy, &SideBook::realized_pnl_before_settle>>(
      core_cls, "_buy_realized_pnl_before_settle");
  add_number_field<&side_field<kSell, &SideBook::realized_pnl_before_settle>>(
      core_cls, "_sell_realized_pnl_before_settle");
  add_number_field<&side_field<kBuy, &SideBook::realized_pnl>>(core_cls, "_buy_realized_pnl");
  add_number_field<&side_field<kSell, &SideBook::realized_pnl>>(core_cls, "_sell_realized_pnl");
  add_number_field<&side_field<kBuy, &SideBook::avg_holding_price_before_settle>>(
      core_cls, "_buy_avg_holding_price_before_settle");
  add_number_field<&side_field<kSell, &SideBook::avg_holding_price_before_settle>>(
      core_cls, "_sell_avg_holding_price_before_settle");
  add_number_field<&side_field<kBuy, &SideBook::old_pnl>>(core_cls, "_old_buy_pnl");
  add_number_field<&side_field<kSell, &SideBook::old_pnl>>(core_cls, "_old_sell_pnl");
  add_number_field<&last_field>(core_cls, "_last_price", true);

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
  add_property<&with_ctx<&p_holding_list<kBuy>>>(cls, "buy_holding_list");
  add_property<&with_ctx<&p_holding_list<kSell>>>(cls, "sell_holding_list");
  add_property<&with_ctx<&p_holding_cost<kBuy>>>(cls, "_buy_holding_cost");
  add_property<&with_ctx<&p_holding_cost<kSell>>>(cls, "_sell_holding_cost");
  add_property<&with_ctx<&p_holding_cost<kBuy>>>(cls, "buy_margin");
  add_property<&with_ctx<&p_holding_cost<kSell>>>(cls, "sell_margin");
  add_property<&with_ctx<&p_margin>>(cls, "margin");
  add_property<&with_ctx<&p_old_quantity<kBuy>>>(cls, "buy_old_quantity");
  add_property<&with_ctx<&p_old_quantity<kSell>>>(cls, "sell_old_quantity");
  add_property<&with_ctx<&p_today_quantity<kBuy>>>(cls, "buy_today_quantity");
  add_property<&with_ctx<&p_today_quantity<kSell>>>(cls, "sell_today_quantity");
  add_property<&with_ctx<&p_quantity<kBuy>>>(cls, "buy_quantity");
  add_property<&with_ctx<&p_quantity<kSell>>>(cls, "sell_quantity");
  add_property<&with_ctx<&p_close_order_quantity<kBuy>>>(cls, "buy_close_order_quantity");
  add_property<&with_ctx<&p_close_order_quantity<kSell>>>(cls, "sell_close_order_quantity");
  add_property<&with_ctx<&p_closable_quantity<kBuy>>>(cls, "closable_buy_quantity");
  add_property<&with_ctx<&p_closable_quantity<kSell>>>(cls, "closable_sell_quantity");
  add_property<&with_ctx<&p_avg_holding_price<kBuy>>>(cls, "buy_avg_holding_price");
  add_property<&with_ctx<&p_avg_holding_price<kSell>>>(cls, "sell_avg_holding_price");
  add_property<&with_ctx<&p_realized_pnl<kBuy>>>(cls, "buy_realized_pnl");
  add_property<&with_ctx<&p_realized_pnl<kSell>>>(cls, "sell_realized_pnl");
  add_property<&with_ctx<&p_liverun_daily_pnl>>(cls, "liverun_daily_pnl");
  add_property<&with_ctx<&p_avg_holding_price_before_settle<kBuy>>>(
      cls, "buy_avg_holding_price_before_settle");
  add_property<&with_ctx<&p_avg_holding_price_before_settle<kSell>>>(
      cls, "sell_avg_holding_price_before_settle");
  add_property<&with_ctx<&p_holding_pnl<kBuy>>>(cls, "buy_holding_pnl");
  add_property<&with_ctx<&p_holding_pnl<kSell>>>(cls, "sell_holding_pnl");
  add_property<&with_ctx<&p_daily_pnl<kBuy>>>(cls, "buy_daily_pnl");
  add_property<&with_ctx<&p_daily_pnl<kSell>>>(cls, "sell_daily_pnl");
  add_property<&with_ctx<&p_side_pnl<kBuy>>>(cls, "buy_pnl");
  add_property<&with_ctx<&p_side_pnl<kSell>>>(cls, "sell_pnl");
  add_property<&with_ctx<&p_pnl>>(cls, "pnl");
  add_property<&with_ctx<&p_avg_open_price<kBuy>>>(cls, "buy_avg_open_price");
  add_property<&with_ctx<&p_avg_open_price<kSell>>>(cls, "sell_avg_open_price");
  add_property<&with_ctx<&p_market_value>>(cls, "market_value");
  add_property<&with_ctx<&p_market_value_of<kBuy>>>(cls, "buy_market_value");
  add_property<&with_ctx<&p_market_value_of<kSell>>>(cls, "sell_market_value");
  add_property<&with_ctx<&p_last_price>>(cls, "last_price");
  add_property<&with_ctx<&p_prev_settle_price>>(cls, "prev_settle_price");
  add_property<&with_ctx<&p_markup>>(cls, "markup");
  add_plain_method<&with_ctx<&m_is_expired>>(cls, "is_expired");
  add_method(cls, "cal_close_today_amount", &cal_close_today_amount, py::arg("trade_amount"),
             py::arg("trade_side"));
  add_method(cls, "_margin_of", &margin_of, py::arg("quantity"), py::arg("price"));
  add_plain_method<&m_switch<&OptionCore::is_settled, true>>(cls, "start_settlement");
  add_plain_method<&m_switch<&OptionCore::is_settled, false>>(cls, "end_settlement");
  add_plain_method<&m_switch<&OptionCore::is_pre_before_trading, true>>(cls, "start_pre_before_trading");
  add_plain_method<&m_switch<&OptionCore::is_pre_before_trading, false>>(cls, "end_pre_before_trading");
  add_plain_method<&m_switch<&OptionCore::is_before_trading, true>>(cls, "start_before_trading");
  add_plain_method<&m_switch<&OptionCore::is_before_trading, false>>(cls, "end_before_trading");
  add_plain_method<&with_ctx<&m_record_holding_price>>(cls, "record_holding_price");
  add_plain_method<&with_ctx<&m_update_last_price>>(cls, "update_last_price");
  add_plain_method<&with_ctx<&m_update_settle_price>>(cls, "update_settle_price");
  add_method(cls, "_cal_realized_pnl", &cal_realized_pnl, py::arg("cost_price"),
             py::arg("trade_price"), py::arg("side"), py::arg("consumed_quantity"));
  add_method(cls, "_close_holding", &close_holding, py::arg("trade"));
  add_method(cls, "apply_trade", &apply_trade, py::arg("trade"));
  add_plain_method<&with_ctx<&m_apply_settlement>>(cls, "apply_settlement");
  add_plain_method<&m_apply_exercise>(cls, "apply_exercise");
  add_plain_method<&with_ctx<&m_output_json>>(cls, "output_json");
}
