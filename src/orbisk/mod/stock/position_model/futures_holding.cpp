// The futures position the engine keeps per contract: both sides as lots, margin
// taken and released, closes in the order the contract kind and the fill's effect
// require, valuation at market or settlement prices, the day-end collapse onto
// the settlement price, state, display rows and text form.
//
// The module kit's typed-core example.  The lot book is typed C++
// (native/futures_book.h, tested without Python); TypedClass puts it inside the
// Python object as _FuturesHoldingCore, and make_engine_class joins that core
// with the engine's BasePosition into FuturesHolding.  This file only binds:
// members are plain functions of the object (or of an operation's view of the
// engine) that turn Python values into the book's numbers and back; one field
// table gives the core's fields, the state dictionary and the text form.
//
// Every operation first makes all the calls into Python it needs (environment,
// broker, the fill's fields, number conversions), then changes the book without
// calling Python in between, so a failing lookup changes nothing and concurrent
// callers cannot lose each other's writes.
#include "native/futures_book.h"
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
// each use as a Python function reads its globals (a caller may replace them).
const Export g_base_position("BasePosition", "pellix.model.base_position:BasePosition");
const Export g_environment("Environment", "pellix.environment:Environment");
const Export g_side("SIDE", "pellix.const:SIDE");
const Export g_account_type("DEFAULT_ACCOUNT_TYPE", "pellix.const:DEFAULT_ACCOUNT_TYPE");
const Export g_effects("POSITION_EFFECT", "orbisk.mod.stock.utils.const:POSITION_EFFECT");
const Export g_instrument_type("INSTRUMENT_TYPE", "orbisk.mod.stock.model:INSTRUMENT_TYPE");
const Export g_update_invalid_nan("update_invalid_nan", "orbisk.mod.stock.utils:update_invalid_nan");
const Export g_system_log("system_log", "pellix.utils.logger:system_log");

// The members the position compares with, read through the module's names.
Member g_buy(g_side, "BUY"), g_sell(g_side, "SELL");
Member g_open(g_effects, "OPEN"), g_close(g_effects, "CLOSE"), g_close_today(g_effects, "CLOSE_TODAY"),
    g_close_only_today(g_effects, "CLOSE_ONLY_TODAY");
Member g_futures_kind(g_instrument_type, "FUTURES"), g_bond_futures_kind(g_instrument_type, "BOND_FUTURES");
Member g_future_account(g_account_type, "FUTURE");

using B = FuturesBook;
using S = FuturesSide;

const Number kOne = Number::of_int(1);

// Unary minus as the interpreter has it (a float zero turns into -0.0).
Number negated(Number n) { return n.is_int() ? kZero - n : Number::of_float(-n.as_double()); }

// ---------------------------------------------------------------------------
// One operation's view of the engine (engine.h): the members an operation
// reaches on the same position (the filtered properties the package decorator
// calls back, the settlement price update) share its lookups.

struct View : PositionView<FuturesBook> {
  explicit View(py::handle self) : PositionView(self, g_environment) {}

  Number rate(const Name& direction) { return to_number(margin_rate(direction), "margin rate"); }
  py::object last_price() {
    return call_method(price_board(), ORBISK_NAME("get_last_price"), order_book_id());
  }
};

// The contract size of the record the data proxy gives, for the margin of an
// opening fill.
Number proxy_size(View& view) {
  py::object record = call_method(view.data_proxy(), ORBISK_NAME("instruments"), view.order_book_id());
  return to_number(get(record, ORBISK_NAME("contract_multiplier")), "contract_multiplier");
}

// A filtered property read through the object, so the package filter (and any
// override) stands between it and whatever is built on it.
Number filtered(py::handle self, const Name& name) { return to_number(get(self, name), name.c_str()); }
Number last_price_raw(py::handle self) { return filtered(self, ORBISK_NAME("last_price")); }

// ---------------------------------------------------------------------------
// Lots <-> lists of (price, quantity) pairs.

py::list lots_to_list(const Lots& a, const Lots* b = nullptr) {
  py::list out;
  for (const Lots* lots : {&a, b}) {
    if (lots == nullptr) continue;
    for (const Lot& lot : *lots) out.append(py::make_tuple(from_number(lot.price), from_number(lot.quantity)));
  }
  return out;
}

// Any iterable of pairs of numbers; everything is converted before anything is kept.
Lots lots_from(py::handle value, const char* what) {
  py::object it = steal(PyObject_GetIter(value.ptr()));
  Lots lots;
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object entry = steal(raw);
    py::object pair = steal(PySequence_Fast(entry.ptr(), "a holding must be a (price, quantity) pair"));
    if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2) {
      raise_format(PyExc_ValueError, "%s: a holding must be a (price, quantity) pair", what);
    }
    PyObject** items = PySequence_Fast_ITEMS(pair.ptr());
    lots.push_back(Lot{to_number(items[0], "holding price"), to_number(items[1], "holding quantity")});
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return lots;
}

// The lot lists as fields and in the state.
struct LotsCodec {
  static py::object to_python(const Lots& lots) { return lots_to_list(lots); }
  static Lots from_python(py::handle value, const char* what) { return lots_from(value, what); }
};

// ---------------------------------------------------------------------------
// Values.

Number pnl_of(py::handle self) { return filtered(self, ORBISK_NAME("buy_pnl")) + filtered(self, ORBISK_NAME("sell_pnl")); }

Number profit_rate_of(py::handle self) {
  Number c = cost(inline_value<B>(self));
  if (c == kZero) return kZero;
  return pnl_of(self) / c;
}

Number margin_of(View& view, bool long_side, bool short_side) {
  Number multiplier = view.multiplier();
  Number long_rate = long_side ? view.rate(ORBISK_NAME("long")) : kZero;
  Number short_rate = short_side ? view.rate(ORBISK_NAME("short")) : kZero;
  const FuturesBook& b = view.book();
  Number r = kZero;
  if (long_side) r = side_margin(b, b.buy, multiplier, long_rate);
  if (short_side) r = (long_side ? r : kZero) + side_margin(b, b.sell, multiplier, short_rate);
  return r;
}

// Unfilled quantity of the pending closing orders of `side`.
Number close_orders(View& view, Member& side) {
  py::object orders = view.open_orders();
  return pending_quantity(orders, side(), {g_close(), g_close_today()});
}
// Pending closes of the other direction claim this side's contracts.
Number closable_buy(View& view) {
  Number orders = close_orders(view, g_sell);
  return side_quantity(view.book().buy) - orders;
}
Number closable_sell(View& view) {
  Number orders = close_orders(view, g_buy);
  return side_quantity(view.book().sell) - orders;
}

Number holding_pnl_of(py::handle self) {
  return filtered(self, ORBISK_NAME("buy_holding_pnl")) + filtered(self, ORBISK_NAME("sell_holding_pnl"));
}

// ---------------------------------------------------------------------------
// Properties.  A side's value is a template over the side: `Buy` for the long
// one.  Those that ask the engine run as operations and take its view.

constexpr FuturesSide FuturesBook::*side_of(bool buy) { return buy ? &FuturesBook::buy : &FuturesBook::sell; }

py::object symbol(View& view) { return borrow(view.order_book_id()); }
py::object type(View&) { return g_future_account.name(); }
template <bool Long>
py::object margin_rate(View& view) {
  return view.margin_rate(Long ? ORBISK_NAME("long") : ORBISK_NAME("short"));
}
py::object underlying_symbol(View& view) { return get(view.instrument(), ORBISK_NAME("underlying_symbol")); }
py::object contract_multiplier(View& view) { return get(view.instrument(), ORBISK_NAME("contract_multiplier")); }
py::object open_orders(View& view) { return view.open_orders(); }

py::object market_value(View& view) {
  Number last = last_price_raw(view.self());
  Number multiplier = view.multiplier();
  const FuturesBook& b = view.book();
  return from_number((side_quantity(b.buy) - side_quantity(b.sell)) * last * multiplier);
}
template <bool Buy>
py::object side_market_value(View& view) {
  Number last = last_price_raw(view.self());
  Number multiplier = view.multiplier();
  return from_number(side_quantity(view.book().*side_of(Buy)) * last * multiplier);
}
template <bool Buy>
py::object side_holding_pnl(View& view) {
  Number last = last_price_raw(view.self());
  Number multiplier = view.multiplier();
  return from_number(holding_pnl(view.book().*side_of(Buy), Buy, last, multiplier));
}
template <bool Buy>
py::object side_realized_pnl(py::handle self) {
  return from_number((inline_value<B>(self).*side_of(Buy)).realized_pnl);
}
py::object holding_pnl(View& view) { return from_number(holding_pnl_of(view.self())); }
py::object realized_pnl(py::handle self) {
  const FuturesBook& b = inline_value<B>(self);
  return from_number(b.buy.realized_pnl + b.sell.realized_pnl);
}
template <bool Buy>
py::object side_daily_pnl(View& view) {
  Number h = filtered(view.self(), Buy ? ORBISK_NAME("buy_holding_pnl") : ORBISK_NAME("sell_holding_pnl"));
  return from_number(h + (view.book().*side_of(Buy)).realized_pnl);
}
py::object daily_pnl(View& view) {
  Number h = holding_pnl_of(view.self());
  const FuturesBook& b = view.book();
  return from_number(h + (b.buy.realized_pnl + b.sell.realized_pnl));
}
template <bool Buy>
py::object side_pnl(View& view) {
  Number last = last_price_raw(view.self());
  Number multiplier = view.multiplier();
  return from_number(open_pnl(view.book().*side_of(Buy), Buy, last, multiplier));
}
py::object pnl(View& view) { return from_number(pnl_of(view.self())); }
py::object position_days(View& view) {
  py::object first = get(view.self(), ORBISK_NAME("_position_days"));
  if (first.is_none()) return py::int_(0);
  return get(view.calendar_dt() - first, ORBISK_NAME("days"));
}
py::object avg_price(py::handle self) { return from_number(avg_open_price(inline_value<B>(self))); }
py::object profit_rate(View& view) { return from_number(profit_rate_of(view.self())); }
py::object cost(py::handle self) { return from_number(cost(inline_value<B>(self))); }
py::object quantity(py::handle self) {
  const FuturesBook& b = inline_value<B>(self);
  return from_number(side_quantity(b.buy) + side_quantity(b.sell));
}
py::object max_profit_rate(py::handle self) { return from_number(inline_value<B>(self).max_profit_rate); }
py::object draw_down(View& view) {
  Number rate = profit_rate_of(view.self());
  return from_number(abs((rate + kOne) / (view.book().max_profit_rate + kOne) - kOne));
}

template <bool Buy>
py::object open_order_quantity(View& view) {
  py::object orders = view.open_orders();
  return from_number(pending_quantity(orders, Buy ? g_buy() : g_sell(), {g_open()}));
}
template <bool Buy>
py::object close_order_quantity(View& view) {
  return from_number(close_orders(view, Buy ? g_buy : g_sell));
}
template <bool Buy>
py::object old_quantity(py::handle self) {
  return from_number(total_quantity((inline_value<B>(self).*side_of(Buy)).old_lots));
}
template <bool Buy>
py::object today_amount(py::handle self) {
  return from_number(total_quantity((inline_value<B>(self).*side_of(Buy)).today_lots));
}
template <bool Buy>
py::object amount(py::handle self) {
  return from_number(side_quantity(inline_value<B>(self).*side_of(Buy)));
}
template <bool Buy>
py::object closable_quantity(View& view) {
  return from_number(Buy ? closable_buy(view) : closable_sell(view));
}
template <bool Long, bool Short>
py::object margin(View& view) {
  return from_number(margin_of(view, Long, Short));
}
template <bool Buy>
py::object side_avg_holding_price(View& view) {
  Number multiplier = view.multiplier();
  return from_number(avg_holding_price(view.book().*side_of(Buy), multiplier));
}
template <bool Buy>
py::object side_holding_cost(View& view) {
  Number multiplier = view.multiplier();
  return from_number(holding_cost(view.book().*side_of(Buy), multiplier));
}
template <bool Buy>
py::object holding_list(py::handle self) {
  FuturesSide s = inline_value<B>(self).*side_of(Buy);  // a copy: building the pairs may run Python code
  return lots_to_list(s.old_lots, &s.today_lots);
}
template <bool Buy>
py::object cost_basis(py::handle self) {
  return from_number((inline_value<B>(self).*side_of(Buy)).avg_open_price);
}
template <bool Buy>
py::object side_transaction_cost(py::handle self) {
  return from_number((inline_value<B>(self).*side_of(Buy)).transaction_cost);
}
py::object transaction_cost(py::handle self) {
  const FuturesBook& b = inline_value<B>(self);
  return from_number(b.buy.transaction_cost + b.sell.transaction_cost);
}
py::object prev_settle_price(View& view) { return view.prev_settle_price(); }
py::object markup(View& view) {
  Number last = last_price_raw(view.self());
  return from_number(day_change(last, to_number(view.prev_settle_price(), "prev_settle_price")));
}
py::object last_price(View& view) {
  const FuturesBook& b = view.book();
  if (b.is_settled) return from_number(b.settle_price);
  return view.last_price();
}
py::object datetime(View& view) { return view.calendar_dt(); }
py::object date(View& view) { return view.trading_dt(); }
py::object todayamt(py::handle self) {
  const FuturesBook& b = inline_value<B>(self);
  return from_number(total_quantity(b.buy.today_lots) + total_quantity(b.sell.today_lots));
}
py::object closeablemat(View& view) {
  Number long_side = closable_buy(view);
  return from_number(long_side + closable_sell(view));
}

// ---------------------------------------------------------------------------
// Fills.

// A closing fill larger than its closing operation can consume keeps the
// results it always had, but is never dropped silently.
void warn_dropped(py::handle self, const Fill& f, Number left) {
  if (!(left > kZero)) return;
  py::dict extra;
  extra["order_book_id"] = get(self, ORBISK_NAME("_order_book_id"));
  extra["side"] = f.side;
  extra["quantity"] = from_number(f.quantity);
  extra["dropped"] = from_number(left);
  log_event(g_system_log(), ORBISK_NAME("warn"), "futures_close_surplus_dropped", extra);
}

bool is_futures_kind(py::handle instrument) {
  py::object kind = get(instrument, ORBISK_NAME("type"));
  return equals(kind, g_futures_kind.value()) || equals(kind, g_bond_futures_kind.value());
}

// The closing operations on their own: the rule, then the lots of the closed side.
const Signature kCloseTodayHolding("_close_today_holding", {"trade"});
const Signature kCloseTodayFirst("_close_today_first", {"trade"});
const Signature kCloseHolding("_close_holding", {"trade"});
template <CloseRule Rule, const Signature& kSig>
py::object close_lots_member(py::handle self, FastArgs a) {
  py::handle trade;
  Operation<View> op(self, kSig, a, &trade);
  View& view = op.view();
  Fill f = read_fill(trade, g_buy, g_sell, "contracts");
  py::handle instrument = view.instrument();
  CloseRule rule = Rule;
  // _close_holding closes by the contract kind.
  if (Rule == CloseRule::kOldFirst) rule = is_futures_kind(instrument) ? CloseRule::kTodayFirst : CloseRule::kOldFirst;
  Number multiplier = view.multiplier();
  FuturesSide& side = view.book().closed_by(f.buy);
  ClosePlan plan = plan_close(side, rule, f.quantity, f.price, f.buy, multiplier);
  apply_close(side, plan);
  warn_dropped(view.self(), f, plan.left);
  return from_number(plan.realized);
}

const Signature kApplyTrade("apply_trade", {"trade"});
py::object apply_trade(py::handle self, FastArgs a) {
  py::handle trade;
  Operation<View> op(self, kApplyTrade, a, &trade);
  View& view = op.view();
  // The whole fill, and every outside value the operation needs, first.
  Fill f = read_fill(trade, g_buy, g_sell, "contracts");
  py::object effect = fill_effect(trade);
  bool opening = equals(effect, g_open());
  bool today_only = !opening && equals(effect, g_close_only_today());
  if (!opening && !today_only && !equals(effect, g_close()) && !equals(effect, g_close_today())) {
    raise_format(PyExc_ValueError, "position_effect must be OPEN, CLOSE, CLOSE_TODAY or CLOSE_ONLY_TODAY, not %R",
                 effect.ptr());
  }
  Number fee = fill_fee(trade);
  py::object first_dt;
  if (get(self, ORBISK_NAME("_position_days")).is_none()) first_dt = view.calendar_dt();

  Number result;
  Number left = kZero;
  if (opening) {
    Number multiplier = proxy_size(view);
    Number rate = view.rate(f.buy ? ORBISK_NAME("long") : ORBISK_NAME("short"));
    result = negated(f.quantity * multiplier * f.price) * rate;
    open_lot(view.book().opened_by(f.buy), f.quantity, f.price, fee);
  } else {
    py::handle instrument = view.instrument();
    CloseRule rule = CloseRule::kTodayOnly;
    if (!today_only) rule = is_futures_kind(instrument) ? CloseRule::kTodayFirst : CloseRule::kOldFirst;
    Number multiplier = view.multiplier();
    // A buy closes the short side: only that side's margin moves.
    Number rate = view.rate(f.buy ? ORBISK_NAME("short") : ORBISK_NAME("long"));
    FuturesBook& b = view.book();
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
  if (first_dt) set(self, ORBISK_NAME("_position_days"), first_dt);
  warn_dropped(self, f, left);
  return from_number(result);
}

// The old contracts of a side, which a closing fill takes before today's.
Number old_quantity_of(View& view, bool long_side) {
  const FuturesBook& b = view.book();
  return total_quantity(long_side ? b.buy.old_lots : b.sell.old_lots);
}

const Signature kGetCloseTodayAmount("get_close_today_amount", {"trade_side"});
py::object get_close_today_amount(py::handle self, FastArgs a) {
  py::handle side;
  kGetCloseTodayAmount.bind(a, &side);
  const FuturesBook& b = inline_value<B>(self);
  bool sell = equals(side, g_sell());
  return from_number(total_quantity(sell ? b.buy.today_lots : b.sell.today_lots));
}


// ---------------------------------------------------------------------------
// Settlement.

// A day without a settlement price in the data source settles at the contract's
// last price, failing that stays at the previous settlement price: a NaN stored
// here would carry into the next day's lots.
py::object update_settle_price(View& view) {
  py::handle instrument = view.instrument();
  py::object when = view.calendar_dt();
  py::object price = call_method(view.data_source(), ORBISK_NAME("get_settle_price"), instrument, when);
  if (!price.is_none() && !is_nan(price)) {
    Number settle = to_number(price, "settle price");
    view.book().settle_price = settle;
    return py::none();
  }
  py::object last = view.last_price();
  bool usable = !last.is_none() && !is_nan(last);
  Number fallback = usable ? to_number(last, "last price") : kZero;
  FuturesBook& b = view.book();
  if (usable) b.settle_price = fallback;
  py::dict extra;
  extra["order_book_id"] = view.order_book_id();
  extra["date"] = when;
  extra["fallback"] = usable ? "last_price" : "previous_settle_price";
  extra["settle_price"] = from_number(b.settle_price);
  log_event(g_system_log(), ORBISK_NAME("warn"), "settle_price_missing", extra);
  return py::none();
}

// The day-phase switches and the collapse: methods without arguments.
const Signature kApplySettlement("apply_settlement", {}), kInitPosition("_init_position", {}),
    kUpdateSettlePrice("update_settle_price", {}), kStartSettlement("start_settlement", {}),
    kEndSettlement("end_settlement", {}), kInitPositionState("init_position_state", {}),
    kUpdateTradingState("update_trading_state", {});

py::object apply_settlement(View& view) {
  view.book().is_settled = true;
  update_settle_price(view);
  Number rate = profit_rate_of(view.self());
  FuturesBook& b = view.book();
  if (!(b.max_profit_rate > rate)) b.max_profit_rate = rate;
  return py::none();
}
py::object collapse_lots(py::handle self) {
  collapse(inline_value<B>(self));
  return py::none();
}
template <bool On>
py::object settling(py::handle self) {
  inline_value<B>(self).is_settled = On;
  return py::none();
}
py::object update_trading_state(py::handle self) {
  FuturesBook& b = inline_value<B>(self);
  b.is_trading = !b.is_trading;
  return py::none();
}

// ---------------------------------------------------------------------------
// The core's fields, the state dictionary and the text form.

// Everything is read and checked into a staged book before any field changes;
// the realized profit of the day is not part of the state and stays.
const FieldTable<FuturesBook> kFuturesFields(
    "FuturesHolding", "state",
    {
        contract_check<B>(),
        codec_field<LotsCodec, &B::buy, &S::old_lots>("_buy_old_holding_list", "buy_old_holding_list"),
        codec_field<LotsCodec, &B::sell, &S::old_lots>("_sell_old_holding_list", "sell_old_holding_list"),
        codec_field<LotsCodec, &B::buy, &S::today_lots>("_buy_today_holding_list", "buy_today_holding_list"),
        codec_field<LotsCodec, &B::sell, &S::today_lots>("_sell_today_holding_list", "sell_today_holding_list"),
        number_member<&B::buy, &S::transaction_cost>("_buy_transaction_cost", "buy_transaction_cost"),
        number_member<&B::sell, &S::transaction_cost>("_sell_transaction_cost", "sell_transaction_cost"),
        number_member<&B::buy, &S::realized_pnl>("_buy_realized_pnl", nullptr),
        number_member<&B::sell, &S::realized_pnl>("_sell_realized_pnl", nullptr),
        number_member<&B::buy, &S::avg_open_price>("_buy_avg_open_price", "buy_avg_open_price"),
        number_member<&B::sell, &S::avg_open_price>("_sell_avg_open_price", "sell_avg_open_price"),
        number_member<&B::settle_price>("_settle_price", "settle_price"),
        member_field<&B::is_settled>("_is_settled", "is_settled"),
        member_field<&B::is_trading>("_is_trading", "is_trading"),
        object_attribute<B>("_position_days", "positions_days", InState::kOptional),
        number_member<&B::max_profit_rate>("_max_profit_rate", "max_profit_rate", InState::kOptional),
    },
    {"symbol", "pnl", "daily_pnl", "transaction_cost", "margin", "market_value", "long_transaction_cost",
     "long_margin", "long_today_amount", "long_amount", "long_cost_basis", "short_transaction_cost", "short_margin",
     "short_today_amount", "short_amount", "short_cost_basis", "last_price", "datetime", "position_days",
     "profit_rate", "draw_down", "markup"});

// ---------------------------------------------------------------------------
// Display.

// A side's row, every value read through the position (the package filter
// stands between it and the row).
py::dict side_row(py::handle self, bool long_side) {
  PositionRow r;
  r.asset_code = get(self, ORBISK_NAME("order_book_id"));
  r.profit_and_loss = get(self, long_side ? ORBISK_NAME("buy_pnl") : ORBISK_NAME("sell_pnl"));
  r.avg_price = get(self, long_side ? ORBISK_NAME("long_cost_basis") : ORBISK_NAME("short_cost_basis"));
  r.close_price = get(self, ORBISK_NAME("last_price"));
  r.pos_amount = get(self, long_side ? ORBISK_NAME("long_amount") : ORBISK_NAME("short_amount"));
  r.pos_value =
      r.pos_amount * get(self, ORBISK_NAME("last_price")) * get(self, ORBISK_NAME("contract_multiplier"));
  r.pos_type = &ORBISK_NAME("FUTURE");
  r.pos_direction = long_side ? &ORBISK_NAME("LONG") : &ORBISK_NAME("SHORT");
  r.margin = get(self, long_side ? ORBISK_NAME("long_margin") : ORBISK_NAME("short_margin"));
  r.markup = get(self, ORBISK_NAME("markup"));
  return position_row(r);
}

const Signature kOutputJson("output_json", {});
py::object output_json(View& view) {
  py::handle self = view.self();
  py::dict rows[] = {side_row(self, true), side_row(self, false)};
  py::list out;
  py::int_ zero(0);
  for (py::dict& row : rows) {
    if (compare(item(row, ORBISK_NAME("pos_amount")), zero, Py_GT)) out.append(row);
  }
  return out;
}

// FuturesHolding(order_book_id): the engine base's attributes, an empty book.
void init_holding(py::object self, py::object order_book_id) {
  call(get(g_base_position(), ORBISK_NAME("__init__")), self, order_book_id);
  py::handle core = reinterpret_cast<PyObject*>(inline_type<FuturesBook>());
  call(get(core, ORBISK_NAME("__init__")), self);
  set(self, ORBISK_NAME("_position_days"), py::none());
}

// The members, in the order of the class body.  `filter` (the package's
// update_invalid_nan) wraps the getters whose NaN reads as 0.
void def_members(py::handle cls, py::handle filter) {
  def_method<shown_repr_method<kFuturesFields>>(cls, kShownRepr);
  def_method<state_getter<kFuturesFields>>(cls, kGetState);
  def_method<state_setter<kFuturesFields>>(cls, kFuturesFields.set_state_signature());
  def_property<operation<type>>(cls, "type");
  def_property<operation<margin_rate<true>>>(cls, "long_margin_rate");
  def_property<operation<margin_rate<false>>>(cls, "short_margin_rate");
  def_property<operation<underlying_symbol>>(cls, "underlying_symbol");
  def_property<operation<symbol>>(cls, "symbol");
  def_property<operation<market_value>>(cls, "market_value", nullptr, filter);
  def_property<operation<side_market_value<true>>>(cls, "buy_market_value", nullptr, filter);
  def_property<operation<side_market_value<false>>>(cls, "sell_market_value", nullptr, filter);
  def_property<operation<contract_multiplier>>(cls, "contract_multiplier");
  def_property<operation<open_orders>>(cls, "open_orders");
  def_property<operation<side_holding_pnl<true>>>(cls, "buy_holding_pnl", "[float] 买方向当日持仓盈亏", filter);
  def_property<operation<side_holding_pnl<false>>>(cls, "sell_holding_pnl", "[float] 卖方向当日持仓盈亏", filter);
  def_property<side_realized_pnl<true>>(cls, "buy_realized_pnl", "[float] 买方向平仓盈亏");
  def_property<side_realized_pnl<false>>(cls, "sell_realized_pnl", "[float] 卖方向平仓盈亏");
  def_property<operation<holding_pnl>>(cls, "holding_pnl", "[float] 当日持仓盈亏");
  def_property<realized_pnl>(cls, "realized_pnl", "[float] 当日平仓盈亏");
  def_property<operation<side_daily_pnl<true>>>(cls, "buy_daily_pnl", "[float] 当日买方向盈亏");
  def_property<operation<side_daily_pnl<false>>>(cls, "sell_daily_pnl", "[float] 当日卖方向盈亏");
  def_property<operation<daily_pnl>>(cls, "daily_pnl", "[float] 当日盈亏");
  def_property<operation<side_pnl<true>>>(cls, "buy_pnl", "[float] 买方向累计盈亏", filter);
  def_property<operation<side_pnl<false>>>(cls, "sell_pnl", "[float] 卖方向累计盈亏", filter);
  def_property<operation<pnl>>(cls, "pnl", "[float] 累计盈亏");
  def_property<operation<position_days>>(cls, "position_days");
  def_property<avg_price>(cls, "avg_price");
  def_property<operation<profit_rate>>(cls, "profit_rate");
  def_property<cost>(cls, "cost");
  def_property<quantity>(cls, "quantity");
  def_property<max_profit_rate>(cls, "max_profit_rate");
  def_property<operation<draw_down>>(cls, "draw_down");
  def_property<operation<open_order_quantity<true>>>(cls, "buy_open_order_quantity", "[int] 买方向挂单量");
  def_property<operation<open_order_quantity<false>>>(cls, "sell_open_order_quantity", "[int] 卖方向挂单量");
  def_property<operation<close_order_quantity<true>>>(cls, "buy_close_order_quantity", "[int] 买方向挂单量");
  def_property<operation<close_order_quantity<false>>>(cls, "sell_close_order_quantity", "[int] 卖方向挂单量");
  def_property<old_quantity<true>>(cls, "buy_old_quantity", "[int] 买方向昨仓");
  def_property<old_quantity<false>>(cls, "sell_old_quantity", "[int] 卖方向昨仓");
  def_property<today_amount<true>>(cls, "long_today_amount", "[int] 买方向今仓");
  def_property<today_amount<false>>(cls, "short_today_amount", "[int] 卖方向今仓");
  def_property<amount<true>>(cls, "long_amount", "[int] 买方向持仓");
  def_property<amount<false>>(cls, "short_amount", "[int] 卖方向持仓");
  def_property<operation<closable_quantity<true>>>(cls, "closable_buy_quantity", "[float] 可平买方向持仓");
  def_property<operation<closable_quantity<false>>>(cls, "closable_sell_quantity", "[float] 可平卖方向持仓");
  def_property<operation<margin<true, false>>>(cls, "long_margin", "[float] 买方向持仓保证金");
  def_property<operation<margin<false, true>>>(cls, "short_margin", "[float] 卖方向持仓保证金");
  def_property<operation<margin<true, true>>>(cls, "margin", "[float] 保证金");
  def_property<operation<side_avg_holding_price<true>>>(cls, "buy_avg_holding_price", "[float] 买方向持仓均价");
  def_property<operation<side_avg_holding_price<false>>>(cls, "sell_avg_holding_price", "[float] 卖方向持仓均价");
  def_property<operation<side_holding_cost<true>>>(cls, "_buy_holding_cost");
  def_property<operation<side_holding_cost<false>>>(cls, "_sell_holding_cost");
  def_property<holding_list<true>>(cls, "buy_holding_list");
  def_property<holding_list<false>>(cls, "sell_holding_list");
  def_property<cost_basis<true>>(cls, "long_cost_basis");
  def_property<cost_basis<false>>(cls, "short_cost_basis");
  def_property<side_transaction_cost<true>>(cls, "long_transaction_cost");
  def_property<side_transaction_cost<false>>(cls, "short_transaction_cost");
  def_property<transaction_cost>(cls, "transaction_cost");
  def_property<operation<prev_settle_price>>(cls, "prev_settle_price", "昨日结算价\n:return: float");
  def_property<operation<markup>>(cls, "markup", "当日涨跌幅\n:return: float", filter);
  def_method<cal_close_today_amount<old_quantity_of, g_sell>>(cls, kCalCloseTodayAmount);
  def_method<get_close_today_amount>(cls, kGetCloseTodayAmount);
  def_method<no_arguments<apply_settlement, kApplySettlement>>(cls, kApplySettlement,
                                                                                      "开始结算时执行的方法\n:return:");
  def_method<no_arguments<collapse_lots, kInitPosition>>(cls, kInitPosition);
  def_method<notional_of<proxy_size>>(cls, kMarginOf);
  def_method<apply_trade>(cls, kApplyTrade);
  def_method<close_lots_member<CloseRule::kTodayOnly, kCloseTodayHolding>>(cls, kCloseTodayHolding);
  def_method<close_lots_member<CloseRule::kTodayFirst, kCloseTodayFirst>>(cls, kCloseTodayFirst);
  def_method<close_lots_member<CloseRule::kOldFirst, kCloseHolding>>(cls, kCloseHolding);
  def_method<cal_realized_pnl<View, g_buy>>(cls, kCalRealizedPnl);
  def_method<no_arguments<update_settle_price, kUpdateSettlePrice>>(cls, kUpdateSettlePrice,
                                                                                               "更新结算价");
  def_property<operation<last_price>>(
      cls, "last_price",
      "最新价格，与原有的取close price作为最新价不同，这里选取每个bar的open price作为最新价\n:return: float", filter);
  def_property<operation<datetime>>(cls, "datetime");
  def_method<no_arguments<settling<true>, kStartSettlement>>(
      cls, kStartSettlement, "开始结算时就要按结算价计算holding_pnl了\n同时更新结算价格，否则价格为昨日的");
  def_method<no_arguments<settling<false>, kEndSettlement>>(cls, kEndSettlement,
                                                                     "每天开始交易前将持仓的结算状态重置");
  def_method<no_arguments<collapse_lots, kInitPositionState>>(cls, kInitPositionState);
  def_method<no_arguments<update_trading_state, kUpdateTradingState>>(cls, kUpdateTradingState);
  def_property<quantity>(cls, "totalamt", "总持仓手数：多头持仓 + 空头持仓");
  def_property<todayamt>(cls, "todayamt", "今开仓总数：多头今仓 + 空头今仓");
  def_property<operation<closeablemat>>(cls, "closeablemat", "可平仓数量: 可平多头仓 + 可平空头仓");
  def_property<operation<date>>(cls, "date");
  def_method<no_arguments<output_json, kOutputJson>>(cls, kOutputJson);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(futures_holding, m) {
  using namespace orbisk;
  m.doc() = "The futures position model: FuturesHolding.";

  py::dict body;
  body["__doc__"] = "The position of one futures contract: its long and short side as lots.";
  body["__abandon_properties__"] = py::list();
  py::object cls = position_class(m, "FuturesHolding", "_FuturesHoldingCore", "The lot book of a futures position.",
                                  kFuturesFields, g_base_position(), body, &init_holding);
  def_members(cls, g_update_invalid_nan());
}
