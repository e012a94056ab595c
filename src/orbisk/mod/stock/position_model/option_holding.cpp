// The option position the engine keeps per contract: both sides (long and short)
// as parcels of (price, quantity), one yesterday parcel and today's parcels
// newest first, a history parcel per opening fill, premium margin, a last price
// chosen by the phase of the trading day, daily settlement onto the settlement
// price, valuation and the display rows.
//
// A typed core (_OptionHoldingCore) holds the numbers and flags of
// native/option_book.h; the parcel and history lists stay interpreter lists in
// the instance dict, because the state dictionary shares them with the position
// both ways.  The public class OptionHolding joins the core with the engine's
// BasePosition; one field table gives the core's fields and the state.
//
// Every operation first reads what it needs from the interpreter (fills, the
// environment, parcels), then changes the position in one block without calling
// back into Python, so a failure leaves the position as it was and no write of
// another caller is lost.  A closing fill reads only the parcels it consumes.
#include <optional>
#include <utility>

#include "native/option_book.h"
#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/engine.h"
#include "pybridge/fields.h"
#include "pybridge/holdings.h"
#include "pybridge/module.h"
#include "pybridge/number.h"

namespace orbisk {
namespace {

// What the position takes from other modules: names of this module too, read at
// each use, so a caller's replacement (a logger, the environment) takes effect;
// and the date types, kept.
const Export g_side("SIDE", "pellix.const:SIDE");
const Export g_account_type("DEFAULT_ACCOUNT_TYPE", "pellix.const:DEFAULT_ACCOUNT_TYPE");
const Export g_base_position("BasePosition", "pellix.model.base_position:BasePosition");
const Export g_environment("Environment", "pellix.environment:Environment");
const Export g_property_repr("property_repr", "pellix.utils.repr:property_repr");
const Export g_effects("POSITION_EFFECT", "orbisk.mod.stock.utils.const:POSITION_EFFECT");
const Export g_system_log("system_log", "pellix.utils.logger:system_log");
const Imported g_date_type("datetime", "date");
const Imported g_datetime_type("datetime", "datetime");

const Number kMissing = Number::of_float(kNaN);

// The parcel lists of each side, by side.
const Name kOldList[2] = {Name("_buy_old_holding_list"), Name("_sell_old_holding_list")};
const Name kTodayList[2] = {Name("_buy_today_holding_list"), Name("_sell_today_holding_list")};
const Name kHistoryList[2] = {Name("_history_buy_holding_list"), Name("_history_sell_holding_list")};

// The members the position compares with, read through the module's names.
Member g_buy(g_side, "BUY"), g_sell(g_side, "SELL");
Member g_open(g_effects, "OPEN"), g_close(g_effects, "CLOSE"), g_close_today(g_effects, "CLOSE_TODAY"),
    g_close_only_today(g_effects, "CLOSE_ONLY_TODAY");
Member g_option_account(g_account_type, "OPTION");

// A price the source gave: None and NaN stand for none.
bool missing(py::handle price) { return price.is_none() || is_nan(price); }

Number price_or_missing(py::handle value, const char* what) {
  return value.is_none() ? kMissing : to_number(value, what);
}

// A list field that an operation is about to change in place.
void require_list(py::handle value, const Name& name) {
  if (!PyList_Check(value.ptr())) {
    raise_format(PyExc_TypeError, "%s must be a list, not %s", name.c_str(), Py_TYPE(value.ptr())->tp_name);
  }
}

// ---------------------------------------------------------------------------
// Parcels.

// Takes a parcel apart into exactly two values, as tuple unpacking does.
void unpack_pair(py::handle item, py::object& first, py::object& second) {
  PyObject* o = item.ptr();
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    if (n == 2) {
      first = borrow(PySequence_Fast_GET_ITEM(o, 0));
      second = borrow(PySequence_Fast_GET_ITEM(o, 1));
      return;
    }
    if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
  }
  PyObject* it = PyObject_GetIter(o);
  if (it == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(o)->tp_name);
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
    got[n] = steal(next);
  }
  if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (n < 2) raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", n);
  first = std::move(got[0]);
  second = std::move(got[1]);
}

// One parcel as a lot; `price_object` keeps the price as given, for the rest of
// a parcel a close cuts.
Lot read_parcel(py::handle item, py::object* price_object = nullptr) {
  py::object price, quantity;
  unpack_pair(item, price, quantity);
  Lot lot{to_number(price, "price"), to_number(quantity, "quantity")};
  if (price_object != nullptr) *price_object = std::move(price);
  return lot;
}

// Calls `f` with each parcel of a list (any iterable), in order; each is held
// while it is read, as a conversion may run Python code.
template <typename F>
void for_each_parcel(py::handle seq, F f) {
  if (PyList_CheckExact(seq.ptr())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
      f(borrow(PyList_GET_ITEM(seq.ptr(), i)));
    }
    return;
  }
  py::object iter = steal(PyObject_GetIter(seq.ptr()));
  while (PyObject* next = PyIter_Next(iter.ptr())) f(steal(next));
  if (PyErr_Occurred()) throw py::error_already_set();
}

// The sum of the quantities of a list of parcels; prices are not read.
Number quantity_of(py::handle seq) {
  Number total = kZero;
  for_each_parcel(seq, [&](const py::object& parcel) {
    py::object price, quantity;
    unpack_pair(parcel, price, quantity);
    total = total + to_number(quantity, "quantity");
  });
  return total;
}

// Every parcel of a list, in list order.
Lots read_lots(py::handle seq) {
  Lots out;
  if (PyList_CheckExact(seq.ptr())) out.reserve(static_cast<size_t>(PyList_GET_SIZE(seq.ptr())));
  for_each_parcel(seq, [&](const py::object& parcel) { out.push_back(read_parcel(parcel)); });
  return out;
}

py::object parcel(py::handle price, Number quantity) {
  py::object q = from_number(quantity);
  return steal(PyTuple_Pack(2, price.ptr(), q.ptr()));
}

py::object one_parcel_list(py::handle price, Number quantity) {
  py::object list = steal(PyList_New(1));
  PyList_SET_ITEM(list.ptr(), 0, parcel(price, quantity).release().ptr());
  return list;
}

struct SideLots {
  Lots old, today;
  Number quantity() const { return total_quantity(today, total_quantity(old)); }
  bool empty() const { return old.empty() && today.empty(); }
};

// ---------------------------------------------------------------------------
// One operation's view of the engine (engine.h): the environment, the
// instrument, the contract multiplier and the last price are asked for once per
// operation, the parcels of a side read once.

struct View : PositionView<OptionBook> {
  explicit View(py::handle self) : PositionView(self, g_environment) {}

  py::handle last_price();
  Number last_price_value() { return to_number(last_price(), "last_price"); }
  const SideLots& side(int s) {
    if (!sides_[s]) {
      SideLots lots;
      lots.old = read_lots(get(self(), kOldList[s]));
      lots.today = read_lots(get(self(), kTodayList[s]));
      sides_[s] = std::move(lots);
    }
    return *sides_[s];
  }
  Number quantity(int s) {
    if (sides_[s]) return sides_[s]->quantity();
    if (!quantities_[s]) {
      Number old = quantity_of(get(self(), kOldList[s]));
      quantities_[s] = old + quantity_of(get(self(), kTodayList[s]));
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
  py::object last_price_;
  std::optional<SideLots> sides_[2];
  std::optional<Number> quantities_[2];
};

Number margin(View& view) { return view.holding_cost(kBuySide) + view.holding_cost(kSellSide); }

// ---------------------------------------------------------------------------
// Prices.

py::object compute_last_price(View& view) {
  py::handle instrument = view.instrument();
  PriceChoice choice = choose_last_price(view.book());
  py::object pre_trade_dt;
  if (choice.asks_previous_day) {
    pre_trade_dt = call_method(view.data_source(), ORBISK_NAME("get_pre_trade_date"), view.calendar_dt());
  }
  switch (choice.source) {
    case PriceSource::kCached:
      return from_number(choice.cached);
    case PriceSource::kSettleToday:
      return call_method(view.data_source(), ORBISK_NAME("get_settle_price"), instrument, view.calendar_dt());
    case PriceSource::kSettlePreviousDay:
      // Without an earlier trading date there is no previous settlement to ask for.
      if (pre_trade_dt.is_none()) return py::float_(kNaN);
      return call_method(view.data_source(), ORBISK_NAME("get_settle_price"), instrument, pre_trade_dt);
    case PriceSource::kBoardOpen:
      break;
  }
  return call_method(view.price_board(), ORBISK_NAME("get_open_price"), view.order_book_id());
}

py::handle View::last_price() {
  if (!last_price_) last_price_ = compute_last_price(*this);
  return last_price_;
}

Number markup(View& view) {
  Number last = view.last_price_value();
  return day_change(last, to_number(view.prev_settle_price(), "prev_settle_price"));
}

// ---------------------------------------------------------------------------
// Valuation.

Number holding_pnl(View& view, int s) {
  Number avg =
      view.book().is_settled ? view.book().side[s].avg_holding_price_before_settle : view.avg_holding_price(s);
  Number last = view.last_price_value();
  return orbisk::holding_pnl(s, last, avg, view.quantity(s), view.multiplier());
}

Number daily_pnl(View& view, int s) {
  Number holding = holding_pnl(view, s);
  return holding + realized_pnl_of(view.book(), s);
}

Number pnl_of(View& view, int s) {
  if (view.book().is_settled) return view.book().side[s].old_pnl;
  return side_pnl(view.book(), s, daily_pnl(view, s));
}

Number market_value_of(View& view, int s) {
  Number quantity = view.quantity(s);
  Number last = view.last_price_value();
  return quantity * last * view.multiplier();
}

// Unfilled quantity of the pending close orders of `wanted` (a side member).
Number close_order_quantity(View& view, Member& wanted_side) {
  py::object orders = view.open_orders();
  return pending_quantity(orders, wanted_side(), {g_close(), g_close_today()});
}

// ---------------------------------------------------------------------------
// Fills.

void warn_dropped(View& view, int closed, Number dropped) {
  if (!(dropped > kZero)) return;
  py::dict extra;
  extra[ORBISK_NAME("order_book_id")] = view.order_book_id();
  extra[ORBISK_NAME("closed_side")] = py::str(closed == kBuySide ? "BUY" : "SELL");
  extra[ORBISK_NAME("dropped_quantity")] = from_number(dropped);
  log_event(g_system_log(), ORBISK_NAME("warn"), "close_quantity_exceeds_holding", extra);
}

// A closing fill on the side it closes, planned from the parcels it reaches
// (yesterday's parcel, then today's from the oldest) and carried out on the
// interpreter lists only when everything has been read.
struct Close {
  int closed = kBuySide;
  py::object old_list, today_list;
  Py_ssize_t old_count = 0, today_count = 0;
  py::object old_price, today_price;  // price objects of the parcels a close may cut
  ClosePlan plan;
  Number released;  // the parcel value that leaves the position
};

Py_ssize_t list_size(const py::object& list, const Name& name) {
  if (PyList_Check(list.ptr())) return PyList_GET_SIZE(list.ptr());
  if (truthy(list)) require_list(list, name);  // a parcel is to be taken out of it
  return 0;
}

Close plan_option_close(View& view, const Fill& f) {
  Close c;
  c.closed = closed_side(f.buy);
  c.old_list = get(view.self(), kOldList[c.closed]);
  c.today_list = get(view.self(), kTodayList[c.closed]);
  c.old_count = list_size(c.old_list, kOldList[c.closed]);
  c.today_count = list_size(c.today_list, kTodayList[c.closed]);
  // Everything that asks the engine comes before the parcels are read.
  Number multiplier = c.old_count + c.today_count > 0 ? view.multiplier() : Number::of_int(1);
  std::optional<Lot> old_back;
  if (c.old_count > 0) {
    py::object item = borrow(PyList_GET_ITEM(c.old_list.ptr(), c.old_count - 1));
    old_back = read_parcel(item, &c.old_price);
  }
  auto today_at = [&](std::size_t k) {
    Py_ssize_t i = c.today_count - 1 - static_cast<Py_ssize_t>(k);
    if (i < 0 || i >= PyList_GET_SIZE(c.today_list.ptr())) {
      raise(PyExc_RuntimeError, "the parcels changed while a fill was read");
    }
    py::object item = borrow(PyList_GET_ITEM(c.today_list.ptr(), i));
    return read_parcel(item, &c.today_price);
  };
  c.plan = plan_close(CloseRule::kOldFirst, old_back ? &*old_back : nullptr, static_cast<std::size_t>(c.today_count),
                      today_at, f.quantity, f.price, f.buy, multiplier);
  c.released = c.plan.released_cost;
  if (c.plan.old_kept && c.old_count > 1) {
    // The cut parcel's rest becomes the whole yesterday list: the others leave.
    Lots others;
    for (Py_ssize_t i = 0; i + 1 < c.old_count; ++i) {
      py::object item = borrow(PyList_GET_ITEM(c.old_list.ptr(), i));
      others.push_back(read_parcel(item));
    }
    c.released = lots_cost(others, multiplier, c.released);
  }
  return c;
}

// Changes the lists as planned.  The parcels taken out are held until the end,
// so that no interpreter code runs while the lists change.
void carry_out(View& view, const Close& c) {
  if ((PyList_Check(c.old_list.ptr()) && PyList_GET_SIZE(c.old_list.ptr()) != c.old_count) ||
      (PyList_Check(c.today_list.ptr()) && PyList_GET_SIZE(c.today_list.ptr()) != c.today_count)) {
    raise(PyExc_RuntimeError, "the parcels changed while a fill was read");
  }
  py::object new_old, rest;
  if (c.plan.old_kept) new_old = one_parcel_list(c.old_price, c.plan.old_rest);
  if (c.plan.today_kept) rest = parcel(c.today_price, c.plan.today_rest);
  py::object removed_old, removed_today;
  if (c.plan.take_old) {
    removed_old = steal(PyList_GetSlice(c.old_list.ptr(), c.old_count - 1, c.old_count));
    if (PyList_SetSlice(c.old_list.ptr(), c.old_count - 1, c.old_count, nullptr) < 0) throw py::error_already_set();
  }
  Py_ssize_t taken = static_cast<Py_ssize_t>(c.plan.today_taken);
  if (taken > 0) {
    Py_ssize_t from = c.today_count - taken;
    removed_today = steal(PyList_GetSlice(c.today_list.ptr(), from, c.today_count));
    if (PyList_SetSlice(c.today_list.ptr(), from, c.today_count, nullptr) < 0) throw py::error_already_set();
    if (rest && PyList_Append(c.today_list.ptr(), rest.ptr()) < 0) throw py::error_already_set();
  }
  if (new_old) set(view.self(), kOldList[c.closed], new_old);
}

// ---------------------------------------------------------------------------
// Properties and methods over one operation's view.

// --- identity and contract

py::object p_symbol(View& view) { return borrow(view.order_book_id()); }
py::object p_type(View&) { return g_option_account.name(); }
py::object p_option_type(View& view) { return get(view.instrument(), ORBISK_NAME("option_type")); }
py::object p_datetime(View& view) { return view.calendar_dt(); }
py::object p_contract_multiplier(View& view) { return get(view.instrument(), ORBISK_NAME("contract_multiplier")); }
py::object p_strike_price(View& view) { return get(view.instrument(), ORBISK_NAME("strike_price")); }
py::object p_transaction_cost(View& view) {
  return from_number(view.book().side[kBuySide].transaction_cost + view.book().side[kSellSide].transaction_cost);
}
py::object p_open_orders(View& view) {
  return view.open_orders();
}

// --- parcel book

template <int S>
py::object p_holding_list(View& view) {
  py::object result = steal(PySequence_List(get(view.self(), kOldList[S]).ptr()));
  py::object today = steal(PySequence_List(get(view.self(), kTodayList[S]).ptr()));
  Py_ssize_t n = PyList_GET_SIZE(result.ptr());
  if (PyList_SetSlice(result.ptr(), n, n, today.ptr()) < 0) throw py::error_already_set();
  return result;
}
template <int S>
py::object p_holding_cost(View& view) {
  return from_number(view.holding_cost(S));
}
py::object p_margin(View& view) { return from_number(margin(view)); }

// --- quantities

template <int S>
py::object p_old_quantity(View& view) {
  return from_number(quantity_of(get(view.self(), kOldList[S])));
}
template <int S>
py::object p_today_quantity(View& view) {
  return from_number(quantity_of(get(view.self(), kTodayList[S])));
}
template <int S>
py::object p_quantity(View& view) {
  return from_number(view.quantity(S));
}
template <int S>
py::object p_close_order_quantity(View& view) {
  return from_number(close_order_quantity(view, S == kBuySide ? g_buy : g_sell));
}
// Pending closes of the other direction claim this side's contracts.
template <int S>
py::object p_closable_quantity(View& view) {
  Number held = view.quantity(S);
  return from_number(held - close_order_quantity(view, S == kBuySide ? g_sell : g_buy));
}

// --- valuation

template <int S>
py::object p_avg_holding_price(View& view) {
  return from_number(view.avg_holding_price(S));
}
template <int S>
py::object p_realized_pnl(View& view) {
  return from_number(realized_pnl_of(view.book(), S));
}
py::object p_liverun_daily_pnl(View& view) {
  Number last = view.last_price_value();
  Number buy_avg = view.avg_holding_price(kBuySide);
  Number sell_avg = view.avg_holding_price(kSellSide);
  Number bq = view.quantity(kBuySide), sq = view.quantity(kSellSide);
  return from_number(liverun_daily_pnl(view.book(), last, buy_avg, bq, sell_avg, sq, view.multiplier()));
}
template <int S>
py::object p_avg_holding_price_before_settle(View& view) {
  if (view.book().is_settled) return from_number(view.book().side[S].avg_holding_price_before_settle);
  return from_number(view.avg_holding_price(S));
}
template <int S>
py::object p_holding_pnl(View& view) {
  return from_number(holding_pnl(view, S));
}
template <int S>
py::object p_daily_pnl(View& view) {
  return from_number(daily_pnl(view, S));
}
template <int S>
py::object p_side_pnl(View& view) {
  return from_number(pnl_of(view, S));
}
py::object p_pnl(View& view) {
  Number buy = pnl_of(view, kBuySide);
  return from_number(buy + pnl_of(view, kSellSide));
}
template <int S>
py::object p_avg_open_price(View& view) {
  return from_number(view.book().side[S].avg_open_price);
}
py::object p_market_value(View& view) {
  Number net = view.quantity(kBuySide) - view.quantity(kSellSide);
  return from_number(net * view.last_price_value() * view.multiplier());
}
template <int S>
py::object p_market_value_of(View& view) {
  return from_number(market_value_of(view, S));
}

// --- prices

py::object p_last_price(View& view) { return borrow(view.last_price()); }
py::object p_prev_settle_price(View& view) { return view.prev_settle_price(); }
py::object p_markup(View& view) { return from_number(markup(view)); }

// The calendar day of a date or a date-time.
py::object calendar_date(py::handle value) {
  if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(g_date_type().ptr())) &&
      !PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(g_datetime_type().ptr()))) {
    return borrow(value);
  }
  return call_method(value, ORBISK_NAME("date"));
}

py::object m_is_expired(View& view) {
  py::object expiry_date = get(view.instrument(), ORBISK_NAME("expiry_date"));
  py::object current = view.trading_dt();
  return py::bool_(equals(calendar_date(current), calendar_date(expiry_date)));
}

// --- day phases

template <bool OptionBook::*Flag, bool On>
py::object m_switch(py::handle self) {
  inline_value<OptionBook>(self).*Flag = On;
  return py::none();
}

py::object m_record_holding_price(View& view) {
  Number buy = view.avg_holding_price(kBuySide);
  Number sell = view.avg_holding_price(kSellSide);
  view.book().side[kBuySide].avg_holding_price_before_settle = buy;
  view.book().side[kSellSide].avg_holding_price_before_settle = sell;
  return py::none();
}

py::object m_update_last_price(View& view) {
  py::object price =
      call_method(view.price_board(), ORBISK_NAME("get_open_price"), view.order_book_id());
  // A missing price never replaces a cached one.
  if (missing(price)) return py::none();
  Number value = to_number(price, "price");
  view.book().last_price = value;
  return py::none();
}

py::object m_update_settle_price(View& view) {
  py::handle instrument = view.instrument();
  py::object price = call_method(view.data_source(), ORBISK_NAME("get_settle_price"), instrument, view.calendar_dt());
  if (missing(price)) return py::none();
  Number value = to_number(price, "price");
  view.book().settle_price = value;
  return py::none();
}

// --- settlement

py::object m_apply_settlement(View& view) {
  // The settlement price is asked for first: a failure leaves the position as it was.
  py::object calendar_dt = view.calendar_dt();
  py::object settle = call_method(view.data_proxy(), ORBISK_NAME("get_settle_price"),
                                  view.order_book_id(), calendar_dt);
  // Everything that asks the engine comes before the parcels are read.
  view.last_price();
  view.multiplier();
  Number bq = view.quantity(kBuySide);
  Number sq = view.quantity(kSellSide);
  // The day's pnl as it reads once the realized pnl is frozen: in either state
  // its realized part is the realized pnl of the day.
  Number buy_daily = holding_pnl(view, kBuySide) + view.book().side[kBuySide].realized_pnl;
  Number sell_daily = holding_pnl(view, kSellSide) + view.book().side[kSellSide].realized_pnl;

  // Without a settlement price the parcels take the cached last price, failing
  // that each side's average holding price: a NaN parcel would make the margin,
  // and from the next settlement on the cumulative pnl, NaN for good.
  py::object buy_price = settle, sell_price = settle;
  const char* fallback = nullptr;
  if (missing(settle)) {
    if (present(view.book().last_price)) {
      buy_price = sell_price = from_number(view.book().last_price);
      fallback = "last_price";
    } else {
      buy_price = from_number(view.avg_holding_price(kBuySide));
      sell_price = from_number(view.avg_holding_price(kSellSide));
      fallback = "avg_holding_price";
    }
  } else {
    to_number(settle, "settle_price");  // refuse a non-number before anything changes
  }
  py::object buy_old = one_parcel_list(buy_price, bq), sell_old = one_parcel_list(sell_price, sq);
  py::object buy_today = steal(PyList_New(0)), sell_today = steal(PyList_New(0));
  // The replaced lists are held until the end of the operation.
  py::object held_lists[4] = {get(view.self(), kOldList[kBuySide]), get(view.self(), kOldList[kSellSide]),
                              get(view.self(), kTodayList[kBuySide]), get(view.self(), kTodayList[kSellSide])};

  orbisk::settle(view.book(), buy_daily, sell_daily);
  set(view.self(), kOldList[kBuySide], buy_old);
  set(view.self(), kOldList[kSellSide], sell_old);
  set(view.self(), kTodayList[kBuySide], buy_today);
  set(view.self(), kTodayList[kSellSide], sell_today);

  if (fallback != nullptr) {
    py::dict extra;
    extra["order_book_id"] = view.order_book_id();
    extra["calendar_dt"] = calendar_dt;
    extra["fallback"] = fallback;
    extra["buy_price"] = buy_price;
    extra["sell_price"] = sell_price;
    log_event(g_system_log(), ORBISK_NAME("warn"), "settle_price_missing", extra);
  }
  return py::none();
}

py::object m_apply_exercise(View&) { return py::none(); }

// --- display

py::dict side_row(View& view, int s, py::handle markup_value) {
  // Every value first (each may ask the engine), then the row.
  Number pnl = pnl_of(view, s);
  Number value = market_value_of(view, s);
  Number margin = view.holding_cost(s);
  PositionRow r;
  r.asset_code = borrow(view.order_book_id());
  r.profit_and_loss = from_number(pnl);
  r.avg_price = from_number(view.book().side[s].avg_open_price);
  r.close_price = borrow(view.last_price());
  r.pos_amount = from_number(view.quantity(s));
  r.pos_value = from_number(value);
  r.pos_type = &ORBISK_NAME("OPTION");
  r.pos_direction = s == kBuySide ? &ORBISK_NAME("LONG") : &ORBISK_NAME("SHORT");
  r.margin = from_number(margin);
  r.markup = borrow(markup_value);
  return position_row(r);
}

py::object m_output_json(View& view) {
  py::object markup_value = from_number(markup(view));
  py::dict rows[] = {side_row(view, kBuySide, markup_value), side_row(view, kSellSide, markup_value)};
  py::list out;
  for (const py::dict& row : rows) {
    if (truthy(item(row, ORBISK_NAME("pos_amount")))) out.append(row);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Methods with arguments, bound by position or keyword as a def's.

// The yesterday parcels of a side, which a closing fill takes before today's.
Number old_quantity_of(View& view, bool long_side) {
  return quantity_of(get(view.self(), kOldList[long_side ? kBuySide : kSellSide]));
}

const Signature kCloseHolding("_close_holding", {"trade"});
py::object m_close_holding(py::handle self, FastArgs a) {
  py::handle trade;
  Operation<View> op(self, kCloseHolding, a, &trade);
  View& view = op.view();
  Fill f = read_fill(trade, g_buy, g_sell, "contracts");
  Close c = plan_option_close(view, f);
  carry_out(view, c);
  warn_dropped(view, c.closed, c.plan.left);
  return from_number(c.plan.realized);
}

const Signature kApplyTrade("apply_trade", {"trade"});
py::object m_apply_trade(py::handle self, FastArgs a) {
  py::handle trade;
  Operation<View> op(self, kApplyTrade, a, &trade);
  View& view = op.view();
  Fill f = read_fill(trade, g_buy, g_sell, "contracts");
  Number commission = fill_commission(trade);
  Number avg_commission = commission / f.quantity;  // a fill of nothing stops here
  py::object effect = fill_effect(trade);
  bool open = equals(effect, g_open());
  if (!open && !equals(effect, g_close()) && !equals(effect, g_close_today()) &&
      !equals(effect, g_close_only_today())) {
    raise_format(PyExc_ValueError, "position_effect must be OPEN, CLOSE or CLOSE_TODAY, not %R", effect.ptr());
  }
  Number fee = fill_fee(trade);
  view.env();

  if (open) {
    int s = opened_side(f.buy);
    py::object trading_dt = view.trading_dt();
    Number premium = f.quantity * view.multiplier() * f.price;
    py::object today = get(self, kTodayList[s]);
    py::object history = get(self, kHistoryList[s]);
    require_list(today, kTodayList[s]);
    require_list(history, kHistoryList[s]);
    Number held = view.quantity(s);
    py::object new_parcel = steal(PyTuple_Pack(2, f.price_object.ptr(), f.quantity_object.ptr()));
    py::object commission_per_unit = from_number(avg_commission);
    py::object history_parcel = steal(PyTuple_Pack(4, f.price_object.ptr(), f.quantity_object.ptr(),
                                                            trading_dt.ptr(), commission_per_unit.ptr()));
    Number result = Number::of_int(-1) * premium;
    OptionSide next = view.book().side[s];
    book_open(next, held, f.quantity, f.price, fee);
    if (PyList_Insert(today.ptr(), 0, new_parcel.ptr()) < 0) throw py::error_already_set();
    if (PyList_Insert(history.ptr(), 0, history_parcel.ptr()) < 0) {
      py::error_already_set failed;
      PySequence_DelItem(today.ptr(), 0);  // take the parcel back out
      throw failed;
    }
    view.book().side[s] = next;
    return from_number(result);
  }

  // The margin a close frees is the value of the parcels it takes out, at their
  // own prices; the other side's parcels do not move.
  Close c = plan_option_close(view, f);
  OptionSide next = view.book().side[c.closed];
  book_close(next, fee, c.plan.realized);  // the fees of a closing fill go to the side it closes
  carry_out(view, c);
  view.book().side[c.closed] = next;
  warn_dropped(view, c.closed, c.plan.left);
  return from_number(c.released);
}

// OptionHolding(order_book_id): a fresh book, the engine base's attributes, empty parcel lists.
void init_holding(py::object self, py::object order_book_id) {
  py::handle core = reinterpret_cast<PyObject*>(inline_type<OptionBook>());
  call(get(core, ORBISK_NAME("__init__")), self);
  call(get(g_base_position(), ORBISK_NAME("__init__")), self, order_book_id);
  for (int s : {kBuySide, kSellSide}) {
    for (const Name* name : {&kOldList[s], &kTodayList[s], &kHistoryList[s]}) set(self, *name, py::list());
  }
  // The base's NaN, read through the position, is the first settlement price.
  Number first_settle = price_or_missing(get(self, ORBISK_NAME("NaN")), "NaN");
  OptionBook& c = inline_value<OptionBook>(self);
  for (OptionSide& s : c.side) s = OptionSide();
  c.is_settled = c.is_pre_before_trading = c.is_before_trading = false;
  c.settle_price = first_settle;  // the last price stays as the base gave it
}

// ---------------------------------------------------------------------------
// The core's fields and the state dictionary.

template <int S, Number OptionSide::*F>
Number side_number(const OptionBook& c) {
  return c.side[S].*F;
}
template <int S, Number OptionSide::*F>
void set_side_number(OptionBook& c, Number n) {
  c.side[S].*F = n;
}
template <int S, Number OptionSide::*F>
Field<OptionBook> side_field(const char* attribute, const char* key) {
  return number_field<&side_number<S, F>, &set_side_number<S, F>>(attribute, key);
}

// The state's last price is the one the position reads, not only the one it keeps.
py::object state_last_price(py::handle self) {
  Operation<View> op(self);
  return borrow(op.view().last_price());
}
Field<OptionBook> last_price_field() {
  Field<OptionBook> f =
      number_member<&OptionBook::last_price>("_last_price", "last_price", InState::kRequired, kNoneIsNaN);
  f.read = &state_last_price;
  return f;
}

using B = OptionBook;
using S = OptionSide;
// Every key is read, and every number checked, before anything is stored: a
// state that fails to load leaves the position as it was.  The settlement price
// is not carried.  Prices not known read NaN, and None writes as NaN.
const FieldTable<OptionBook> kOptionFields(
    "OptionHolding", "state",
    {
        contract_check<B>(),
        last_price_field(),
        object_attribute<B>("_buy_old_holding_list", "buy_old_holding_list"),
        object_attribute<B>("_sell_old_holding_list", "sell_old_holding_list"),
        object_attribute<B>("_buy_today_holding_list", "buy_today_holding_list"),
        object_attribute<B>("_sell_today_holding_list", "sell_today_holding_list"),
        side_field<kBuySide, &S::avg_open_price>("_buy_avg_open_price", "buy_avg_open_price"),
        side_field<kSellSide, &S::avg_open_price>("_sell_avg_open_price", "sell_avg_open_price"),
        side_field<kBuySide, &S::transaction_cost>("_buy_transaction_cost", "buy_transaction_cost"),
        side_field<kSellSide, &S::transaction_cost>("_sell_transaction_cost", "sell_transaction_cost"),
        object_attribute<B>("_history_buy_holding_list", "history_buy_holding_list"),
        object_attribute<B>("_history_sell_holding_list", "history_sell_holding_list"),
        member_field<&B::is_settled>("_is_settled", "is_settled"),
        member_field<&B::is_pre_before_trading>("_is_pre_before_trading", "is_pre_before_trading"),
        member_field<&B::is_before_trading>("_is_before_trading", "is_before_trading"),
        number_member<&B::settle_price>("_settle_price", nullptr, InState::kRequired, kNoneIsNaN),
        side_field<kBuySide, &S::realized_pnl_before_settle>("_buy_realized_pnl_before_settle",
                                                             "buy_realized_pnl_before_settle"),
        side_field<kSellSide, &S::realized_pnl_before_settle>("_sell_realized_pnl_before_settle",
                                                              "sell_realized_pnl_before_settle"),
        side_field<kBuySide, &S::realized_pnl>("_buy_realized_pnl", "buy_realized_pnl"),
        side_field<kSellSide, &S::realized_pnl>("_sell_realized_pnl", "sell_realized_pnl"),
        side_field<kBuySide, &S::avg_holding_price_before_settle>("_buy_avg_holding_price_before_settle",
                                                                  "buy_avg_holding_price_before_settle"),
        side_field<kSellSide, &S::avg_holding_price_before_settle>("_sell_avg_holding_price_before_settle",
                                                                   "sell_avg_holding_price_before_settle"),
        side_field<kBuySide, &S::old_pnl>("_old_buy_pnl", "old_buy_pnl"),
        side_field<kSellSide, &S::old_pnl>("_old_sell_pnl", "old_sell_pnl"),
    });

const Signature kIsExpired("is_expired", {}), kStartSettlement("start_settlement", {}),
    kEndSettlement("end_settlement", {}), kStartPreBeforeTrading("start_pre_before_trading", {}),
    kEndPreBeforeTrading("end_pre_before_trading", {}), kStartBeforeTrading("start_before_trading", {}),
    kEndBeforeTrading("end_before_trading", {}), kRecordHoldingPrice("record_holding_price", {}),
    kUpdateLastPrice("update_last_price", {}), kUpdateSettlePrice("update_settle_price", {}),
    kApplySettlement("apply_settlement", {}), kApplyExercise("apply_exercise", {}), kOutputJson("output_json", {});

// The members, in the order of the class body.
void def_members(py::handle cls) {
  def_method<state_getter<kOptionFields>>(cls, kGetState);
  def_method<state_setter<kOptionFields>>(cls, kOptionFields.set_state_signature());
  def_property<operation<p_symbol>>(cls, "symbol");
  def_property<operation<p_type>>(cls, "type");
  def_property<operation<p_option_type>>(cls, "option_type");
  def_property<operation<p_datetime>>(cls, "datetime");
  def_property<operation<p_contract_multiplier>>(cls, "contract_multiplier");
  def_property<operation<p_strike_price>>(cls, "strike_price");
  def_property<operation<p_transaction_cost>>(cls, "transaction_cost");
  def_property<operation<p_open_orders>>(cls, "open_orders");
  def_property<operation<p_holding_list<kBuySide>>>(cls, "buy_holding_list");
  def_property<operation<p_holding_list<kSellSide>>>(cls, "sell_holding_list");
  def_property<operation<p_holding_cost<kBuySide>>>(cls, "_buy_holding_cost");
  def_property<operation<p_holding_cost<kSellSide>>>(cls, "_sell_holding_cost");
  def_property<operation<p_holding_cost<kBuySide>>>(cls, "buy_margin");
  def_property<operation<p_holding_cost<kSellSide>>>(cls, "sell_margin");
  def_property<operation<p_margin>>(cls, "margin");
  def_property<operation<p_old_quantity<kBuySide>>>(cls, "buy_old_quantity");
  def_property<operation<p_old_quantity<kSellSide>>>(cls, "sell_old_quantity");
  def_property<operation<p_today_quantity<kBuySide>>>(cls, "buy_today_quantity");
  def_property<operation<p_today_quantity<kSellSide>>>(cls, "sell_today_quantity");
  def_property<operation<p_quantity<kBuySide>>>(cls, "buy_quantity");
  def_property<operation<p_quantity<kSellSide>>>(cls, "sell_quantity");
  def_property<operation<p_close_order_quantity<kBuySide>>>(cls, "buy_close_order_quantity");
  def_property<operation<p_close_order_quantity<kSellSide>>>(cls, "sell_close_order_quantity");
  def_property<operation<p_closable_quantity<kBuySide>>>(cls, "closable_buy_quantity");
  def_property<operation<p_closable_quantity<kSellSide>>>(cls, "closable_sell_quantity");
  def_property<operation<p_avg_holding_price<kBuySide>>>(cls, "buy_avg_holding_price");
  def_property<operation<p_avg_holding_price<kSellSide>>>(cls, "sell_avg_holding_price");
  def_property<operation<p_realized_pnl<kBuySide>>>(cls, "buy_realized_pnl");
  def_property<operation<p_realized_pnl<kSellSide>>>(cls, "sell_realized_pnl");
  def_property<operation<p_liverun_daily_pnl>>(cls, "liverun_daily_pnl");
  def_property<operation<p_avg_holding_price_before_settle<kBuySide>>>(cls, "buy_avg_holding_price_before_settle");
  def_property<operation<p_avg_holding_price_before_settle<kSellSide>>>(cls, "sell_avg_holding_price_before_settle");
  def_property<operation<p_holding_pnl<kBuySide>>>(cls, "buy_holding_pnl");
  def_property<operation<p_holding_pnl<kSellSide>>>(cls, "sell_holding_pnl");
  def_property<operation<p_daily_pnl<kBuySide>>>(cls, "buy_daily_pnl");
  def_property<operation<p_daily_pnl<kSellSide>>>(cls, "sell_daily_pnl");
  def_property<operation<p_side_pnl<kBuySide>>>(cls, "buy_pnl");
  def_property<operation<p_side_pnl<kSellSide>>>(cls, "sell_pnl");
  def_property<operation<p_pnl>>(cls, "pnl");
  def_property<operation<p_avg_open_price<kBuySide>>>(cls, "buy_avg_open_price");
  def_property<operation<p_avg_open_price<kSellSide>>>(cls, "sell_avg_open_price");
  def_property<operation<p_market_value>>(cls, "market_value");
  def_property<operation<p_market_value_of<kBuySide>>>(cls, "buy_market_value");
  def_property<operation<p_market_value_of<kSellSide>>>(cls, "sell_market_value");
  def_property<operation<p_last_price>>(cls, "last_price");
  def_property<operation<p_prev_settle_price>>(cls, "prev_settle_price");
  def_property<operation<p_markup>>(cls, "markup");
  def_method<no_arguments<m_is_expired, kIsExpired>>(cls, kIsExpired);
  def_method<cal_close_today_amount<old_quantity_of, g_sell>>(cls, kCalCloseTodayAmount);
  def_method<notional_of<instrument_size<View>>>(cls, kMarginOf);
  def_method<no_arguments<m_switch<&OptionBook::is_settled, true>, kStartSettlement>>(cls, kStartSettlement);
  def_method<no_arguments<m_switch<&OptionBook::is_settled, false>, kEndSettlement>>(cls, kEndSettlement);
  def_method<no_arguments<m_switch<&OptionBook::is_pre_before_trading, true>, kStartPreBeforeTrading>>(
      cls, kStartPreBeforeTrading);
  def_method<no_arguments<m_switch<&OptionBook::is_pre_before_trading, false>, kEndPreBeforeTrading>>(
      cls, kEndPreBeforeTrading);
  def_method<no_arguments<m_switch<&OptionBook::is_before_trading, true>, kStartBeforeTrading>>(
      cls, kStartBeforeTrading);
  def_method<no_arguments<m_switch<&OptionBook::is_before_trading, false>, kEndBeforeTrading>>(
      cls, kEndBeforeTrading);
  def_method<no_arguments<m_record_holding_price, kRecordHoldingPrice>>(cls, kRecordHoldingPrice);
  def_method<no_arguments<m_update_last_price, kUpdateLastPrice>>(cls, kUpdateLastPrice);
  def_method<no_arguments<m_update_settle_price, kUpdateSettlePrice>>(cls, kUpdateSettlePrice);
  def_method<cal_realized_pnl<View, g_buy>>(cls, kCalRealizedPnl);
  def_method<m_close_holding>(cls, kCloseHolding);
  def_method<m_apply_trade>(cls, kApplyTrade);
  def_method<no_arguments<m_apply_settlement, kApplySettlement>>(cls, kApplySettlement);
  def_method<no_arguments<m_apply_exercise, kApplyExercise>>(cls, kApplyExercise);
  def_method<no_arguments<m_output_json, kOutputJson>>(cls, kOutputJson);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(option_holding, m) {
  using namespace orbisk;
  m.doc() = "The option position model: OptionHolding.";

  py::dict body;
  body["__doc__"] = "The position of one option contract: both sides, as parcels.";
  body["__abandon_properties__"] = py::list();
  body["__repr__"] = g_property_repr();
  py::object cls = position_class(m, "OptionHolding", "_OptionHoldingCore", nullptr, kOptionFields,
                                  g_base_position(), body, &init_holding);
  def_members(cls);
}
