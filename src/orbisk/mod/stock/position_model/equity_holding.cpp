// The stock position the engine keeps per instrument: shares, average price with
// fees folded in, the T+1 lock, shares frozen by open sell orders, splits and
// cash dividends, valuation against the price board, and the display row.
//
// A typed core (_EquityHoldingCore) holds the numbers of native/equity_book.h
// and, in place of a dictionary, the attributes the engine's base class sets on
// every position; the public class EquityHolding joins it with the engine's
// BasePosition.  The broker mirror writes _quantity, _avg_price, _non_closable,
// _frozen and _transaction_cost directly, so those are the core's fields; one
// field table gives them, the state dictionary and the text form.
#include <optional>

#include "native/equity_book.h"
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
// each use, so a caller's replacement (a logger, the environment) takes effect.
const Export g_math("math", "math");
const Export g_base_position("BasePosition", "pellix.model.base_position:BasePosition");
const Export g_account_type("DEFAULT_ACCOUNT_TYPE", "pellix.const:DEFAULT_ACCOUNT_TYPE");
const Export g_side("SIDE", "pellix.const:SIDE");
const Export g_environment("Environment", "pellix.environment:Environment");
const Export g_gettext("_", "orbisk.mod.stock.utils.i18n:gettext");
const Export g_user_system_log("user_system_log", "pellix.utils.logger:user_system_log");
const Export g_event("EVENT", "pellix.events:EVENT");
const Export g_update_invalid_nan("update_invalid_nan", "orbisk.mod.stock.utils:update_invalid_nan");
const Export g_instrument_type("INSTRUMENT_TYPE", "orbisk.mod.stock.model:INSTRUMENT_TYPE");

// What an EquityHolding holds in place of a dictionary: the numbers and the
// attributes set on every position (empty until set, deletable).
struct Holding : EquityBook {
  py::object order_book_id, env, instrument, position_days;
  template <typename F>
  void for_each_object(F f) {
    f(order_book_id);
    f(env);
    f(instrument);
    f(position_days);
  }
};

// A property read through the object, so that the package decorator around it
// (and any subclass override) is honoured.
Number read_number(py::handle self, const Name& name) { return to_number(get(self, name), name.c_str()); }

// One operation's view of the engine and the position (holdings.h).
struct View : PositionView<Holding> {
  explicit View(py::handle self) : PositionView(self, g_environment) {}
};

// The members the position compares with, read through the module's names.
Member g_buy(g_side, "BUY"), g_sell(g_side, "SELL");
Member g_cbond(g_instrument_type, "CBOND");
Member g_stock_account(g_account_type, "STOCK");
Member g_settlement(g_event, "SETTLEMENT"), g_before_trading(g_event, "BEFORE_TRADING"),
    g_post_before_trading(g_event, "POST_BEFORE_TRADING");

// ---------------------------------------------------------------------------
// Construction and external records.

const Signature kSetEquityHolding("set_equity_holding", {"symbol_dict"});
py::object set_equity_holding(py::handle self, FastArgs a) {
  py::handle record;
  kSetEquityHolding.bind(a, &record);
  Holding& h = inline_value<Holding>(self);
  auto lookup = [&](const Name& key, py::handle fallback) {
    return call_method(record, ORBISK_NAME("get"), key, fallback);
  };
  // Convert everything before writing, so a bad record leaves the position as it was.
  py::int_ zero(0);
  py::object order_book_id = lookup(ORBISK_NAME("order_book_id"), py::none());
  Number transaction_cost = to_number(lookup(ORBISK_NAME("transaction_cost"), zero), "transaction_cost");
  py::object last_price_value = lookup(ORBISK_NAME("last_price"), zero);
  Number last_price =
      last_price_value.is_none() ? Number::of_float(kNaN) : to_number(last_price_value, "last_price");
  Number quantity = to_number(lookup(ORBISK_NAME("quantity"), zero), "quantity");
  Number frozen = to_number(lookup(ORBISK_NAME("forzen"), zero), "forzen");
  Number non_closable = to_number(lookup(ORBISK_NAME("non_closable"), zero), "non_closable");
  Number avg_price = to_number(lookup(ORBISK_NAME("avg_price"), zero), "avg_price");

  set(self, ORBISK_NAME("_order_book_id"), order_book_id);
  h.set(EquityBook::kTransactionCost, transaction_cost);
  h.set(EquityBook::kLastPrice, last_price);
  h.set(EquityBook::kQuantity, quantity);
  h.set(EquityBook::kFrozen, frozen);
  h.set(EquityBook::kNonClosable, non_closable);
  h.set(EquityBook::kAvgPrice, avg_price);
  return py::none();
}

// ---------------------------------------------------------------------------
// Prices and valuation.

py::object last_price(View& view) {
  const Holding& h = view.book();
  if (!h.last_price().is_nan()) return from_number(h.last_price());
  // Not stored: the next read asks the board again.
  return call_method(view.price_board(), ORBISK_NAME("get_last_price"), view.order_book_id());
}

const Signature kUpdateLastPrice("update_last_price", {"event=None"});
py::object update_last_price(py::handle self, FastArgs a) {
  py::handle event;
  Operation<View> op(self, kUpdateLastPrice, a, &event);
  View& view = op.view();
  const Name* read = &ORBISK_NAME("get_last_price");
  if (!event.is_none()) {
    py::object event_type = get(event, ORBISK_NAME("event_type"));
    if (equals(event_type, g_settlement()) || equals(event_type, g_before_trading())) {
      read = &ORBISK_NAME("get_close_price");
    } else if (equals(event_type, g_post_before_trading())) {
      view.book().set(EquityBook::kLastPrice, Number::of_float(kNaN));
      return py::none();
    }
  }
  py::object price = call_method(view.price_board(), *read, view.order_book_id());
  // A missing price (NaN, or None as the field takes it) never replaces a known one.
  if (price.is_none() || is_nan(price)) return py::none();
  Number value = to_number(price, "price");
  view.book().set(EquityBook::kLastPrice, value);
  return py::none();
}

py::object datetime(View& view) { return view.calendar_dt(); }

Number profit_rate_value(py::handle self) {
  Number c = read_number(self, ORBISK_NAME("cost"));
  if (c == kZero) return kZero;
  return profit_rate(read_number(self, ORBISK_NAME("pnl")), c);
}

// The close of the trading day before, ex-rights: (close - cash dividend) / split ratio
// for a dividend booked and a split effective on the current calendar day.
Number prev_close_value(py::handle self) {
  py::object env = get(self, ORBISK_NAME("_env"));
  py::object order_book_id = get(self, ORBISK_NAME("_order_book_id"));
  py::object instrument = call_method(env, ORBISK_NAME("get_instrument"), order_book_id);
  py::object calendar_dt = get(env, ORBISK_NAME("calendar_dt"));
  Number p = to_number(call_method(get(env, ORBISK_NAME("data_source")), ORBISK_NAME("get_pre_close_price"),
                                   instrument, calendar_dt),
                       "previous close");
  py::object day = call_method(calendar_dt, ORBISK_NAME("date"));
  py::object proxy = get(env, ORBISK_NAME("data_proxy"));

  py::object dividend = call_method(proxy, ORBISK_NAME("get_dividend_by_book_date"), order_book_id, day);
  std::optional<Number> per_share;
  py::object amount = get_optional(dividend, ORBISK_NAME("amount"));  // none when no dividend is booked today
  if (amount) per_share = to_number(amount, "dividend amount");

  py::object ratio = call_method(proxy, ORBISK_NAME("get_split_by_ex_date"), order_book_id, day);
  std::optional<Number> split_ratio;
  if (truthy(ratio)) split_ratio = to_number(ratio, "split ratio");
  return ex_rights_close(p, per_share ? &*per_share : nullptr, split_ratio ? &*split_ratio : nullptr);
}

py::object value_percent(View& view) {
  py::handle self = view.self();
  py::object accounts = get(get(view.env(), ORBISK_NAME("portfolio")), ORBISK_NAME("accounts"));
  py::object key = g_stock_account.name();
  if (!contains(accounts, key)) return py::int_(0);
  Number total = to_number(get(item(accounts, key), ORBISK_NAME("total_value")), "total_value");
  if (total == kZero) return py::int_(0);
  return from_number(read_number(self, ORBISK_NAME("market_value")) / total);
}

// ---------------------------------------------------------------------------
// Holding operations.

py::object account_type(View&) { return g_stock_account.name(); }

py::object position_days(py::handle self) {
  py::object first = get(self, ORBISK_NAME("_position_days"));
  if (!truthy(first)) return py::int_(0);
  py::object now = get(self, ORBISK_NAME("datetime"));
  return get(now - first, ORBISK_NAME("days"));
}

const Signature kApplyTrade("apply_trade", {"trade"});
py::object apply_trade(py::handle self, FastArgs a) {
  py::handle trade;
  kApplyTrade.bind(a, &trade);
  Holding& h = inline_value<Holding>(self);
  // Everything that runs Python code comes first, the whole fill read and checked...
  Fill f = read_fill(trade, g_buy, g_sell, "shares");
  Number fee = fill_fee(trade);
  bool first_fill = get(self, ORBISK_NAME("_position_days")).is_none();
  py::object first_dt = first_fill ? get(self, ORBISK_NAME("datetime")) : py::none();
  // Convertible bonds trade T+0.
  bool locks = f.buy && truthy(get(self, ORBISK_NAME("stock_t1"))) &&
               !equals(get(get(self, ORBISK_NAME("_instrument")), ORBISK_NAME("type")), g_cbond.value());

  // ... then the fields it changes are read, computed and written with none in
  // between, so a concurrent writer's change (the broker's _frozen) stays.
  apply_fill(h, EquityFill{f.buy, f.quantity, f.price, fee, locks});
  if (first_fill) h.position_days = std::move(first_dt);
  return py::none();
}

const Signature kApplySettlement("apply_settlement", {});
py::object apply_settlement(py::handle self) {
  Holding& h = inline_value<Holding>(self);
  Number rate = read_number(self, ORBISK_NAME("profit_rate"));
  // The rate is read again for the assignment, as the position always did.
  Number again = h.max_profit_rate() > rate ? rate : read_number(self, ORBISK_NAME("profit_rate"));
  settle(h, rate, again);
  return py::none();
}

const Signature kResetFrozen("reset_frozen", {"frozen"});
py::object reset_frozen(py::handle self, FastArgs a) {
  py::handle frozen;
  kResetFrozen.bind(a, &frozen);
  Holding& h = inline_value<Holding>(self);
  Number value = to_number(frozen, "frozen");
  h.set(EquityBook::kFrozen, value);
  return py::none();
}

// A stock position never reports part of a closing fill as closing today's
// shares, whatever positions it is given.
const Signature kNoCloseTodayAmount("cal_close_today_amount", {"*args"});
py::object cal_close_today_amount(py::handle, FastArgs a) {
  py::tuple ignored;
  kNoCloseTodayAmount.bind(a, nullptr, ignored);
  return py::int_(0);
}

const Signature kSplitShares("split_", {"ratio"});
py::object split_shares(py::handle self, FastArgs a) {
  py::handle ratio;
  kSplitShares.bind(a, &ratio);
  Holding& h = inline_value<Holding>(self);
  Number r = to_number(ratio, "ratio");
  // Computed in full before the first write (a failed rounding changes nothing).
  split(h, r);
  return py::none();
}

const Signature kPayDividend("dividend_", {"dividend_per_share"});
py::object pay_dividend(py::handle self, FastArgs a) {
  py::handle per_share;
  kPayDividend.bind(a, &per_share);
  Holding& h = inline_value<Holding>(self);
  Number d = to_number(per_share, "dividend_per_share");
  dividend(h, d);
  return py::none();
}

// Only sell orders move the frozen count: +1 freezes the order's quantity, -1
// releases its quantity (a refused creation) or its unfilled part (a cancel).
const Signature kOnOrderPendingNew("on_order_pending_new_", {"order"});
const Signature kOnOrderCreationReject("on_order_creation_reject_", {"order"});
const Signature kOnOrderCancel("on_order_cancel_", {"order"});
template <int kSign, bool kUnfilled, const Signature& kSig>
py::object order_notice(py::handle self, FastArgs a) {
  py::handle order;
  kSig.bind(a, &order);
  Holding& h = inline_value<Holding>(self);
  if (!equals(get(order, ORBISK_NAME("side")), g_sell())) return py::none();
  Number amount = kUnfilled ? to_number(get(order, ORBISK_NAME("unfilled_quantity")), "unfilled_quantity")
                            : to_number(get(order, ORBISK_NAME("quantity")), "quantity");
  adjust_frozen(h, amount, kSign);
  return py::none();
}

// ---------------------------------------------------------------------------
// Display.

const Signature kOutputJson("output_json", {});
py::object output_json(View& view) {
  py::handle self = view.self();
  PositionRow r;
  r.asset_code = get(self, ORBISK_NAME("order_book_id"));
  r.profit_and_loss = get(self, ORBISK_NAME("pnl"));
  r.avg_price = get(self, ORBISK_NAME("avg_price"));
  r.close_price = get(self, ORBISK_NAME("last_price"));
  r.pos_amount = get(self, ORBISK_NAME("quantity"));
  r.pos_value = get(self, ORBISK_NAME("market_value"));
  r.pos_type = &ORBISK_NAME("STOCK");
  r.markup = get(self, ORBISK_NAME("markup"));
  py::dict row = position_row(r);
  py::list rows;
  if (compare(r.pos_amount, py::int_(0), Py_GT)) rows.append(row);
  return rows;
}

// A property withdrawn from use: it warns on every read, then answers as it did.
template <const Name& kQualifiedName, py::object (*F)(const EquityBook&)>
py::object withdrawn(py::handle self) {
  const Holding& h = inline_value<Holding>(self);
  py::object text = call(g_gettext(), ORBISK_NAME("[abandon] {} is no longer valid."));
  call_method(g_user_system_log(), ORBISK_NAME("warn"), call_method(text, ORBISK_NAME("format"), kQualifiedName));
  return F(h);
}
constexpr Name kBoughtQuantity("equity_holding.bought_quantity"), kSoldQuantity("equity_holding.sold_quantity"),
    kBoughtValue("equity_holding.bought_value"), kSoldValue("equity_holding.sold_value"),
    kAverageCost("equity_holding.average_cost");
py::object zero_of(const EquityBook&) { return py::int_(0); }
py::object quantity_of(const EquityBook& c) { return from_number(c.quantity()); }
py::object value_of(const EquityBook& c) { return from_number(c.quantity() * c.avg_price()); }
py::object avg_price_of(const EquityBook& c) { return from_number(c.avg_price()); }

// ---------------------------------------------------------------------------
// Properties.

py::object quantity_getter(py::handle self) { return from_number(inline_value<Holding>(self).quantity()); }
py::object avg_price_getter(py::handle self) { return from_number(reported_avg_price(inline_value<Holding>(self))); }
py::object pnl_getter(py::handle self) {
  Number price = read_number(self, ORBISK_NAME("last_price"));
  return from_number(pnl(inline_value<Holding>(self), price));
}
py::object market_value_getter(py::handle self) {
  Number price = read_number(self, ORBISK_NAME("last_price"));
  return from_number(market_value(inline_value<Holding>(self), price));
}
py::object cost_getter(py::handle self) {
  Number avg = read_number(self, ORBISK_NAME("avg_price"));
  return from_number(cost(inline_value<Holding>(self), avg));
}
py::object draw_down_getter(py::handle self) {
  Number rate = read_number(self, ORBISK_NAME("profit_rate"));
  return from_number(draw_down(rate, inline_value<Holding>(self).max_profit_rate()));
}
py::object markup_getter(py::handle self) {
  Number price = read_number(self, ORBISK_NAME("last_price"));
  // Without a previous close there is no change of the day to report.
  return from_number(markup(price, read_number(self, ORBISK_NAME("prev_close_price"))));
}

// ---------------------------------------------------------------------------
// The core's fields, the state dictionary and the text form.

template <EquityBook::Field F>
Number field_of(const Holding& h) {
  return h.get(F);
}
template <EquityBook::Field F>
void set_field(Holding& h, Number n) {
  h.set(F, n);
}
template <EquityBook::Field F, NoneAs None = kNoneRefused>
Field<Holding> book_field(const char* attribute, const char* key, InState in_state = InState::kRequired) {
  return number_field<&field_of<F>, &set_field<F>, None>(attribute, key, in_state);
}

// The state's last price is the one the position reads (through the package
// filter), not only the one it keeps.
py::object state_last_price(py::handle self) { return get(self, ORBISK_NAME("last_price")); }
Field<Holding> last_price_field() {
  Field<Holding> f = book_field<EquityBook::kLastPrice, kNoneIsNaN>("_last_price", "last_price", InState::kOptional);
  f.read = &state_last_price;
  return f;
}

// Every value is read and checked before any field changes: a state that fails
// to load leaves the position as it was.  The fields the state names are
// written, the others keep what concurrent writers gave them.  The attributes
// the engine's base sets may be empty (deleted): those read as missing.
const FieldTable<Holding> kEquityFields(
    "EquityHolding", "state",
    {
        member_field<&Holding::order_book_id, AsIs, kOptional>("_order_book_id", "order_book_id", InState::kChecked),
        member_field<&Holding::env, AsIs, kOptional>("_env", nullptr),
        member_field<&Holding::instrument, AsIs, kOptional>("_instrument", nullptr),
        book_field<EquityBook::kQuantity>("_quantity", "quantity"),
        book_field<EquityBook::kAvgPrice>("_avg_price", "avg_price"),
        book_field<EquityBook::kNonClosable>("_non_closable", "non_closable"),
        book_field<EquityBook::kFrozen>("_frozen", "frozen"),
        book_field<EquityBook::kTransactionCost>("_transaction_cost", "transaction_cost"),
        member_field<&Holding::position_days, AsIs, kOptional>("_position_days", "positions_days", InState::kOptional),
        book_field<EquityBook::kMaxProfitRate>("_max_profit_rate", "max_profit_rate", InState::kOptional),
        last_price_field(),
    },
    {{"symbol", "_order_book_id"}, {"amount", "_quantity"}, {"available_amount", "sellable"}, "pnl", "market_value",
     "cost_basis", "last_price", "datetime", "position_days", "profit_rate", "draw_down", "markup",
     {"pre_price", "prev_close_price"}});

void init_holding(py::object self, py::object order_book_id) {
  py::handle core = reinterpret_cast<PyObject*>(inline_type<Holding>());
  call(get(core, ORBISK_NAME("__init__")), self);
  call(get(g_base_position(), ORBISK_NAME("__init__")), self, order_book_id);
  Holding& h = inline_value<Holding>(self);
  for (EquityBook::Field f : {EquityBook::kQuantity, EquityBook::kAvgPrice, EquityBook::kNonClosable,
                              EquityBook::kFrozen, EquityBook::kTransactionCost}) {
    h.set(f, kZero);
  }
  h.position_days = py::none();
  h.set(EquityBook::kMaxProfitRate, kZero);
}

// The members in the order of the class body.
void def_members(py::handle cls, py::handle nan_filter) {
  def_method<shown_repr_method<kEquityFields>>(cls, kShownRepr);
  def_method<set_equity_holding>(cls, kSetEquityHolding);
  def_property(cls, "symbol", [](py::handle self) { return get(self, ORBISK_NAME("_order_book_id")); });
  def_property(cls, "amount", [](py::handle self) { return from_number(inline_value<Holding>(self).quantity()); });
  def_property(cls, "available_amount", [](py::handle self) { return get(self, ORBISK_NAME("sellable")); });
  def_property(cls, "cost_basis", [](py::handle self) { return get(self, ORBISK_NAME("avg_price")); });
  def_property<operation<datetime>>(cls, "datetime");
  def_property<position_days>(cls, "position_days");
  def_property(cls, "profit_rate", [](py::handle self) { return from_number(profit_rate_value(self)); });
  def_property<cost_getter>(cls, "cost");
  def_property(cls, "max_profit_rate", [](py::handle self) { return from_number(inline_value<Holding>(self).max_profit_rate()); });
  def_property<draw_down_getter>(cls, "draw_down");
  def_method<state_getter<kEquityFields>>(cls, kGetState);
  def_method<state_setter<kEquityFields>>(cls, kEquityFields.set_state_signature());
  def_method<apply_trade>(cls, kApplyTrade);
  def_method<no_arguments<apply_settlement, kApplySettlement>>(cls, kApplySettlement);
  def_method<reset_frozen>(cls, kResetFrozen);
  def_method<cal_close_today_amount>(cls, kNoCloseTodayAmount);
  def_property<operation<account_type>>(cls, "type");
  def_method<split_shares>(cls, kSplitShares);
  def_method<pay_dividend>(cls, kPayDividend);
  def_method<order_notice<+1, false, kOnOrderPendingNew>>(cls, kOnOrderPendingNew);
  def_method<order_notice<-1, false, kOnOrderCreationReject>>(cls, kOnOrderCreationReject);
  def_method<order_notice<-1, true, kOnOrderCancel>>(cls, kOnOrderCancel);
  // The valuation reads, called per bar and per fill.
  def_property<quantity_getter>(cls, "quantity", "[int] 当前持仓股数");
  def_property<avg_price_getter>(cls, "avg_price", "[float] 获得该持仓的买入均价，计算方法为每次买入的数量做加权平均",
                                 nan_filter);
  def_property<pnl_getter>(cls, "pnl", nullptr, nan_filter);
  def_property(cls, "sellable", [](py::handle self) { return from_number(sellable(inline_value<Holding>(self))); },
               "[int] 该仓位可卖出股数。T＋1的市场中sellable = 所有持仓 - 今日买入的仓位 - 已冻结");
  def_property<market_value_getter>(cls, "market_value", nullptr, nan_filter);
  def_property(cls, "transaction_cost", [](py::handle self) { return from_number(inline_value<Holding>(self).transaction_cost()); });
  def_property<operation<value_percent>>(cls, "value_percent",
                              "[float] 获得该持仓的实时市场价值在股票投资组合价值中所占比例，取值范围[0, 1]");
  def_property(cls, "prev_close_price", [](py::handle self) { return from_number(prev_close_value(self)); },
               "昨日结算价\n:return: float");
  def_property<markup_getter>(cls, "markup", "当日涨跌幅\n:return: float", nan_filter);
  def_property<operation<last_price>>(cls, "last_price", nullptr, nan_filter);
  def_method<update_last_price>(cls, kUpdateLastPrice);
  def_method<no_arguments<output_json, kOutputJson>>(cls, kOutputJson, "输出到web展示的字段\nsymbol_ty: 'CUSTOM'代表定制直接字段展示");
  def_property<withdrawn<kBoughtQuantity, quantity_of>>(cls, "bought_quantity", "[已弃用]");
  def_property<withdrawn<kSoldQuantity, zero_of>>(cls, "sold_quantity", "[已弃用]");
  def_property<withdrawn<kBoughtValue, value_of>>(cls, "bought_value", "[已弃用]");
  def_property<withdrawn<kSoldValue, zero_of>>(cls, "sold_value", "[已弃用]");
  def_property<withdrawn<kAverageCost, avg_price_of>>(cls, "average_cost", "[已弃用] 请使用 avg_price 获取持仓买入均价");
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(equity_holding, m) {
  using namespace orbisk;
  m.doc() = "The stock position model: EquityHolding.";

  py::dict body;
  body["__doc__"] = "The position of one instrument held in the stock account.";
  py::list abandon;
  for (const char* name : {"bought_quantity", "sold_quantity", "bought_value", "sold_value", "average_cost"}) {
    abandon.append(name);
  }
  body["__abandon_properties__"] = abandon;
  body["stock_t1"] = true;
  body["cash_return_by_stock_delisted"] = true;
  py::object cls = position_class(m, "EquityHolding", "_EquityHoldingCore", nullptr, kEquityFields,
                                  g_base_position(), body, &init_holding);
  def_members(cls, g_update_invalid_nan());
}
