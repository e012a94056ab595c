// The order record of a strategy and the order styles that price it.
//
// The order is a typed core: its fields hold the interpreter's own values, stored
// as given, because the engine passes quantities and prices of whatever numeric
// kind it uses and the state dictionary must hand them back unchanged.  The
// styles are Python-like classes: one is made per order request.
#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/engine.h"
#include "pybridge/fields.h"
#include "pybridge/module.h"
#include "pybridge/records.h"

namespace orbisk {
namespace {

// What the order takes from other modules: names of this module too, read at
// each use (a caller may replace them).
const Export g_side("SIDE", "pellix.const:SIDE");
const Export g_status("ORDER_STATUS", "pellix.const:ORDER_STATUS");
const Export g_type("ORDER_TYPE", "pellix.const:ORDER_TYPE");
const Export g_effects("POSITION_EFFECT", "pellix.const:POSITION_EFFECT");
const Export g_environment("Environment", "pellix.environment:Environment");
const Imported user_system_log("pellix.utils.logger", "user_system_log");

// The members the order compares with and sets, read through the module's names.
Member g_pending_new(g_status, "PENDING_NEW"), g_active(g_status, "ACTIVE"),
    g_pending_cancel(g_status, "PENDING_CANCEL"), g_filled(g_status, "FILLED"), g_rejected(g_status, "REJECTED"),
    g_cancelled(g_status, "CANCELLED");
Member g_market(g_type, "MARKET"), g_limit(g_type, "LIMIT");
Member g_sell(g_side, "SELL");

// The values a new order starts with, shared by every order.
const Kept kEmptyText([] { return py::object(py::str("")); });
const Kept kZero([] { return py::object(py::int_(0)); });
const Kept kZeroFloat([] { return py::object(py::float_(0.0)); });

constexpr Name kIdGenMethod("order_id_gen");
constexpr Name kOrderIdAttr("_order_id_gen");
constexpr Name kLimitPrice("limit_price");
// Property reads of records, kept per class while it is unchanged.
PropertyRead read_commission("commission");
PropertyRead read_filled_quantity("filled_quantity");
PropertyRead read_last_price("last_price");
PropertyRead read_last_quantity("last_quantity");
PropertyRead read_quantity("quantity");
PropertyRead read_tax("tax");
PropertyRead read_trading_datetime("trading_datetime");
PropertyRead read_unfilled_quantity("unfilled_quantity");

// Orders are made by the thousand: the record sits inside the Python object.
// Every field holds an object (None until set).
struct Order {
  py::object order_id = py::none(), secondary_order_id = py::none(), calendar_dt = py::none(),
             trading_dt = py::none(), quantity = py::none(), order_book_id = py::none(), side = py::none(),
             position_effect = py::none(), message = py::none(), filled_quantity = py::none(),
             status = py::none(), frozen_price = py::none(), type = py::none(), avg_price = py::none(),
             transaction_cost = py::none();

  template <typename F>
  void for_each_object(F f);  // the field table's objects

  bool is_final() const {
    return !(equals(status, g_pending_new()) || equals(status, g_active()) || equals(status, g_pending_cancel()));
  }

  py::object limit_price() const {
    if (equals(type, g_market())) return py::int_(0);
    return frozen_price;
  }
};
const Kept g_own_id_gen;  // Order.order_id_gen as defined here

// The order styles the module makes.
const Kept g_style_type;   // OrderStyle
const Kept g_market_type;  // MarketOrder
const Kept g_limit_type;   // LimitOrder

const Signature kOrderIdGen("order_id_gen", {});
py::object order_id_gen(py::handle cls, FastArgs a) {
  kOrderIdGen.bind(a, nullptr);
  return draw_class_id(cls, kOrderIdAttr);
}

const Signature kFromCreate("__from_create__", {"order_book_id", "quantity", "side", "style", "position_effect"});
py::object from_create(py::handle cls, FastArgs a) {
  py::handle arg[5];
  kFromCreate.bind(a, arg);
  py::handle order_book_id = arg[0], quantity = arg[1], side = arg[2], style = arg[3], position_effect = arg[4];
  py::object env = engine_environment(g_environment());
  // The class itself is made without a call of its __init__ (a default record);
  // a subclass is called, as it may have its own.
  PyTypeObject* order_type = inline_type<Order>();
  py::object self = cls.ptr() == reinterpret_cast<PyObject*>(order_type) ? new_inline<Order>() : call(cls);
  py::object order_id = next_record_id(self, order_type, kIdGenMethod, g_own_id_gen().ptr(), kOrderIdAttr);
  py::object calendar_dt = get(env, ORBISK_NAME("calendar_dt"));
  py::object trading_dt = get(env, ORBISK_NAME("trading_dt"));
  py::object frozen_price, type;
  // The two styles of this module answer isinstance() as their own class says.
  py::handle style_type = reinterpret_cast<PyObject*>(Py_TYPE(style.ptr()));
  bool limit = style_type.is(g_limit_type())    ? true
               : style_type.is(g_market_type()) ? false
                                                : is_instance(style, g_limit_type());
  if (limit) {
    frozen_price = call_method(style, ORBISK_NAME("get_limit_price"));
    type = g_limit();
  } else {
    frozen_price = borrow(kZeroFloat());
    type = g_market();
  }
  py::object status = g_pending_new();
  // The record is reached after the last call into Python code above.
  Order& o = inline_value<Order>(self);
  o.order_id = std::move(order_id);
  o.calendar_dt = std::move(calendar_dt);
  o.trading_dt = std::move(trading_dt);
  o.quantity = borrow(quantity);
  o.order_book_id = borrow(order_book_id);
  o.side = borrow(side);
  o.position_effect = borrow(position_effect);
  o.message = borrow(kEmptyText());
  o.filled_quantity = borrow(kZero());
  o.status = std::move(status);
  o.frozen_price = std::move(frozen_price);
  o.type = std::move(type);
  o.avg_price = borrow(kZero());
  o.transaction_cost = borrow(kZero());
  return self;
}

// Applies a fill.  Every check and every computation runs before the first field
// changes, so a refused fill (or one whose values cannot be added up) leaves the
// order exactly as it was.
const Signature kFill("fill", {"trade"});
py::object fill(py::handle self, FastArgs a) {
  py::handle trade;
  kFill.bind(a, &trade);
  Order& o = inline_value<Order>(self);
  py::object trading_dt = read_trading_datetime(trade);
  py::object q = read_last_quantity(trade);
  py::object filled_now = read_filled_quantity(self);
  if (compare(filled_now + q, read_quantity(self), Py_GT)) raise_bare(PyExc_AssertionError);
  // A fill of nothing (or less) is no fill: with nothing filled yet it would leave
  // the average price undefined.
  if (!compare(q, py::int_(0), Py_GT)) raise_format(PyExc_AssertionError, "fill quantity must be positive, got %R", q.ptr());
  py::object price = read_last_price(trade);
  py::object commission = read_commission(trade);
  py::object tax = read_tax(trade);
  // The fields are read after the last call into Python code above; the
  // arithmetic below may run a number's own operators, so the fields it uses are held.
  py::object filled_before = o.filled_quantity;
  py::object filled = filled_before + q;
  py::object avg_price = (py::object(o.avg_price) * filled_before + price * q) / filled;
  py::object cost = py::object(o.transaction_cost) + (commission + tax);

  o.trading_dt = std::move(trading_dt);
  o.avg_price = std::move(avg_price);
  o.transaction_cost = std::move(cost);
  o.filled_quantity = std::move(filled);
  if (equals(read_unfilled_quantity(self), kZero())) {
    py::object filled_status = g_filled();
    o.status = std::move(filled_status);
  }
  return py::none();
}

py::object unfilled_quantity(py::handle self) {
  const Order& o = inline_value<Order>(self);
  return o.quantity - o.filled_quantity;
}

py::object limit_price(py::handle self) { return inline_value<Order>(self).limit_price(); }

// A method without arguments: its record.
Order& record(py::handle self, FastArgs a, const Signature& sig) {
  sig.bind(a, nullptr);
  return inline_value<Order>(self);
}

const Signature kIsFinal("is_final", {});
py::object is_final(py::handle self, FastArgs a) { return py::bool_(record(self, a, kIsFinal).is_final()); }

const Signature kIsActive("is_active", {});
py::object is_active(py::handle self, FastArgs a) {
  const Order& o = record(self, a, kIsActive);
  return py::bool_(equals(o.status, g_active()));
}

const Signature kActivate("active", {});
py::object activate(py::handle self, FastArgs a) {
  Order& o = record(self, a, kActivate);
  py::object active = g_active();
  o.status = std::move(active);
  return py::none();
}

const Signature kSetPendingCancel("set_pending_cancel", {});
py::object set_pending_cancel(py::handle self, FastArgs a) {
  Order& o = record(self, a, kSetPendingCancel);
  if (o.is_final()) return py::none();
  py::object pending_cancel = g_pending_cancel();
  o.status = std::move(pending_cancel);
  return py::none();
}

const Signature kMarkRejected("mark_rejected", {"reject_reason"});
py::object mark_rejected(py::handle self, FastArgs a) {
  py::handle reason;
  kMarkRejected.bind(a, &reason);
  Order& o = inline_value<Order>(self);
  if (o.is_final()) return py::none();
  py::object rejected = g_rejected();
  o.message = borrow(reason);
  o.status = std::move(rejected);
  call_method(user_system_log(), ORBISK_NAME("warn"), reason);
  return py::none();
}

const Signature kMarkCancelled("mark_cancelled", {"cancelled_reason", "user_warn=True"});
py::object mark_cancelled(py::handle self, FastArgs a) {
  py::handle arg[2];
  kMarkCancelled.bind(a, arg);
  Order& o = inline_value<Order>(self);
  if (o.is_final()) return py::none();
  py::object cancelled = g_cancelled();
  o.message = borrow(arg[0]);
  o.status = std::move(cancelled);
  if (truthy(arg[1])) call_method(user_system_log(), ORBISK_NAME("warn"), arg[0]);
  return py::none();
}

const Signature kSetFrozenPrice("set_frozen_price", {"value"});
py::object set_frozen_price(py::handle self, FastArgs a) {
  py::handle value;
  kSetFrozenPrice.bind(a, &value);
  inline_value<Order>(self).frozen_price = borrow(value);
  return py::none();
}

const Signature kSetSecondaryOrderId("set_secondary_order_id", {"secondary_order_id"});
py::object set_secondary_order_id(py::handle self, FastArgs a) {
  py::handle id;
  kSetSecondaryOrderId.bind(a, &id);
  Order& o = inline_value<Order>(self);
  py::str text(id);
  o.secondary_order_id = std::move(text);
  return py::none();
}

// The order's fields, its state dictionary and its text form.
py::object order_type_shown(const Order& o) { return py::str(equals(o.side, g_sell()) ? "SHORT" : "LONG"); }
py::object limit_price_shown(const Order& o) { return o.limit_price(); }

const FieldTable<Order> kOrderFields(
    "Order", "d",
    {
        member_field<&Order::order_id>("_order_id", "order_id").alias("order_id", "[int] 唯一标识订单的id"),
        // A state without it keeps the id the exchange gave.
        member_field<&Order::secondary_order_id>("_secondary_order_id", "secondary_order_id", InState::kOptional)
            .alias("secondary_order_id", "[str] 实盘交易中交易所产生的订单ID"),
        member_field<&Order::calendar_dt>("_calendar_dt", "calendar_dt").alias("created", "[datetime.datetime] 订单创建时间"),
        member_field<&Order::trading_dt>("_trading_dt", "trading_dt")
            .alias("datetime", "[datetime.datetime] 订单的交易日期（对应期货夜盘）"),
        member_field<&Order::order_book_id>("_order_book_id", "order_book_id")
            .alias("symbol", "[str] 合约代码")
            .alias("order_book_id"),
        member_field<&Order::quantity>("_quantity", "quantity").alias("amount", "[int] 订单数量").alias("quantity"),
        member_field<&Order::side, ByName<g_side>>("_side", "side").alias("order_type", "[SIDE] 订单方向").alias("side"),
        member_field<&Order::position_effect, EffectByName<g_effects>>("_position_effect", "position_effect")
            .alias("offset_flag", "[POSITION_EFFECT] 订单开平（期货专用）"),
        member_field<&Order::message>("_message", "message").alias("message", "[str] 信息。比如拒单时候此处会提示拒单原因"),
        member_field<&Order::filled_quantity>("_filled_quantity", "filled_quantity")
            .alias("filled_amount", "[int] 订单已成交数量")
            .alias("filled_quantity", "[int] 订单已成交数量"),
        member_field<&Order::status, ByName<g_status>>("_status", "status").alias("status", "[ORDER_STATUS] 订单状态"),
        member_field<&Order::frozen_price>("_frozen_price", "frozen_price").alias("frozen_price", "[float] 冻结价格"),
        member_field<&Order::type, ByName<g_type>>("_type", "type").alias("type", "[ORDER_TYPE] 订单类型"),
        member_field<&Order::transaction_cost>("_transaction_cost", "transaction_cost")
            .alias("transaction_cost", "[float] 费用"),
        member_field<&Order::avg_price>("_avg_price", "avg_price").alias("avg_price", "[float] 成交均价"),
    },
    {
        shown_member<&Order::order_id>("order_id"),
        shown_member<&Order::order_book_id>("symbol"),
        shown_member<&Order::calendar_dt>("created"),
        {"order_type", &order_type_shown},
        {"limit_price", &limit_price_shown},
        shown_member<&Order::quantity>("amount"),
        shown_member<&Order::filled_quantity>("filled_amount"),
        shown_member<&Order::type>("type"),
        shown_member<&Order::transaction_cost>("transaction_cost"),
        shown_member<&Order::avg_price>("avg_price"),
        shown_member<&Order::status>("status"),
        shown_member<&Order::trading_dt>("datetime"),
        shown_member<&Order::position_effect, EffectByName<g_effects>>("offset_flag"),
    },
    {"order_id", "secondary_order_id", "datetime", "created", "amount", "quantity",
     computed<unfilled_quantity>("unfilled_quantity", "[int] 订单未成交数量"), "symbol", "order_book_id",
     "order_type", "side", "offset_flag", "message", "filled_amount", "filled_quantity", "status",
     computed<limit_price>("limit_price", "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义"), "type",
     "avg_price", "transaction_cost", "frozen_price"});

template <typename F>
void Order::for_each_object(F f) {
  kOrderFields.for_each_object(*this, f);
}

// LimitOrder(limit_price): the price through the interpreter's float().
const Signature kLimitStyleInit("__init__", {"limit_price"});
py::object limit_style_init(py::handle self, FastArgs a) {
  py::handle limit_price;
  kLimitStyleInit.bind(a, &limit_price);
  set(self, kLimitPrice, py::float_(float_of(limit_price)));
  return py::none();
}

// get_limit_price() of both kinds.
const Signature kGetLimitPrice("get_limit_price", {});
py::object limit_style_price(py::handle self, FastArgs a) {
  kGetLimitPrice.bind(a, nullptr);
  return get(self, kLimitPrice);
}

py::object market_style_price(py::handle, FastArgs a) {
  kGetLimitPrice.bind(a, nullptr);
  return py::none();
}

py::object cal_style(py::object price, py::object style) {
  if (price.is_none() && style.is_none()) return call(g_market_type());
  if (!style.is_none()) {
    if (is_instance(style, g_style_type())) return style;
    raise_bare(PyExc_RuntimeError);
  }
  if (is_instance(price, g_style_type())) return price;
  return call(g_limit_type(), price);
}

void def_order_members(py::object& order) {
  def_classmethod<order_id_gen>(order, kOrderIdGen);
  g_own_id_gen.keep(borrow(class_attribute(inline_type<Order>(), kIdGenMethod)));
  def_record_members(order);
  def_method<state_getter<kOrderFields>>(order, kGetState);
  def_method<state_setter<kOrderFields>>(order, kOrderFields.set_state_signature());
  def_classmethod<from_create>(order, kFromCreate);

  kOrderFields.define_properties(order);

  def_method<is_final>(order, kIsFinal);
  def_method<is_active>(order, kIsActive);
  def_method<activate>(order, kActivate);
  def_method<set_pending_cancel>(order, kSetPendingCancel);
  def_method<fill>(order, kFill);
  def_method<mark_rejected>(order, kMarkRejected);
  def_method<mark_cancelled>(order, kMarkCancelled);
  def_method<set_frozen_price>(order, kSetFrozenPrice);
  def_method<set_secondary_order_id>(order, kSetSecondaryOrderId);

  // The private fields, by name, for the engine and the account mirrors.
  kOrderFields.define(order);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(order, m) {
  using namespace orbisk;
  m.doc() = "The order record of a strategy and its order styles.";
  // Without the engine the module fails to import.
  user_system_log.get();

  TypedClass<Order> record(m, "Order", "The record of one order of a strategy.");
  py::object order = record.repr<shown_repr<kOrderFields>>().finish();
  def_order_members(order);

  // Order styles, Python-like classes: made, subclassed and pickled as classes of
  // a Python module are.  The two kinds show as the engine's order-type members.
  py::object market_repr = get(g_market(), ORBISK_NAME("__repr__"));
  py::object limit_repr = get(g_limit(), ORBISK_NAME("__repr__"));
  py::object style = ClassBuilder(m, "OrderStyle", "How an order is priced.")
                         .def("get_limit_price", [](py::object) -> py::object { raise_bare(PyExc_NotImplementedError); },
                              py::arg("self"))
                         .finish();
  py::object market = ClassBuilder(m, "MarketOrder", "An order at the market price.", py::make_tuple(style))
                          .def("__repr__", [market_repr](py::object) { return market_repr(); }, py::arg("self"))
                          .method<market_style_price>(kGetLimitPrice)
                          .finish();
  py::object limit = ClassBuilder(m, "LimitOrder", "An order at a limit price.", py::make_tuple(style))
                         .def("__repr__", [limit_repr](py::object) { return limit_repr(); }, py::arg("self"))
                         .method<limit_style_init>(kLimitStyleInit)
                         .method<limit_style_price>(kGetLimitPrice)
                         .finish();
  g_style_type.keep(style);
  g_market_type.keep(market);
  g_limit_type.keep(limit);

  define(m, "cal_style", &cal_style, py::arg("price"), py::arg("style"),
         "The order style of an order request's price and style arguments.");
}
