// The order record of a strategy and the order styles that price it.
//
// Fields hold the interpreter's own values, stored as given: the engine passes
// quantities and prices of whatever numeric kind it uses, and the state
// dictionary must hand them back unchanged.
#include "pybridge/bridge.h"
#include "pybridge/fast.h"
#include "pybridge/records.h"

namespace orbisk {
namespace {

Imported side_enum("pellix.const", "SIDE");
Imported status_enum("pellix.const", "ORDER_STATUS");
Imported type_enum("pellix.const", "ORDER_TYPE");
Imported effect_enum("pellix.const", "POSITION_EFFECT");
Imported engine_id_gen("pellix.utils", "id_gen");
Imported engine_properties("pellix.utils.repr", "properties");
Imported user_system_log("pellix.utils.logger", "user_system_log");
Imported environment("pellix.environment", "Environment");

py::object status(const char* name) { return status_enum().attr(name); }
py::object order_type(const char* name) { return type_enum().attr(name); }

// Enumeration members never change: taken once, at import.
struct Members {
  py::object pending_new, active, pending_cancel, filled, rejected, cancelled;
  py::object market, limit;
};
Members* g_members = nullptr;  // kept for the process

const Name kGetInstance("get_instance");
const Name kCalendarDt("calendar_dt");
const Name kTradingDt("trading_dt");
const Name kOrderIdGen("order_id_gen");
const Name kGetLimitPrice("get_limit_price");
const Name kTradingDatetime("trading_datetime");
const Name kLastQuantity("last_quantity");
const Name kLastPrice("last_price");
const Name kCommission("commission");
const Name kTax("tax");
const Name kFilledQuantity("filled_quantity");
const Name kQuantity("quantity");
const Name kUnfilledQuantity("unfilled_quantity");

struct Order {
  py::object order_id = py::none();
  py::object secondary_order_id = py::none();
  py::object calendar_dt = py::none();
  py::object trading_dt = py::none();
  py::object quantity = py::none();
  py::object order_book_id = py::none();
  py::object side = py::none();
  py::object position_effect = py::none();
  py::object message = py::none();
  py::object filled_quantity = py::none();
  py::object status = py::none();
  py::object frozen_price = py::none();
  py::object type = py::none();
  py::object avg_price = py::none();
  py::object transaction_cost = py::none();

  template <typename F>
  void for_each_object(F f) {
    for (py::object* field : {&order_id, &secondary_order_id, &calendar_dt, &trading_dt, &quantity,
                              &order_book_id, &side, &position_effect, &message, &filled_quantity,
                              &status, &frozen_price, &type, &avg_price, &transaction_cost}) {
      f(*field);
    }
  }

  bool is_final() const {
    return !(same_value(status, g_members->pending_new) || same_value(status, g_members->active) ||
             same_value(status, g_members->pending_cancel));
  }

  py::object limit_price() const {
    if (same_value(type, g_members->market)) return py::int_(0);
    return frozen_price;
  }
};

struct OrderStyle {};
struct MarketOrder : OrderStyle {};
// `limit_price` is a public attribute that callers may set to any value.
struct LimitOrder : OrderStyle {
  py::object limit_price = py::float_(0.0);
  template <typename F>
  void for_each_object(F f) {
    f(limit_price);
  }
};

py::object name_or_none(const py::object& member) {
  return member.is_none() ? py::none() : member_name(member);
}

py::object order_id_gen(py::handle cls, FastArgs a) {
  static const Signature sig("order_id_gen", {});
  sig.bind(a, nullptr);
  return draw_class_id(cls, "_order_id_gen");
}

py::object from_create(py::handle cls, FastArgs a) {
  static const Signature sig("__from_create__",
                             {"order_book_id", "quantity", "side", "style", "position_effect"});
  py::handle arg[5];
  sig.bind(a, arg);
  py::handle order_book_id = arg[0], quantity = arg[1], side = arg[2], style = arg[3],
             position_effect = arg[4];
  py::object env = call_method(environment(), kGetInstance);
  // The class itself is made without a call of its __init__ (a default record);
  // a subclass is called, as it may have its own.
  py::object self = cls.ptr() == reinterpret_cast<PyObject*>(bound_type<Order>())
                        ? py::cast(Order(), py::return_value_policy::move)
                        : call(cls);
  Order& o = checked<Order>(self, "Order");
  py::object order_id = call_method(self, kOrderIdGen);
  py::object calendar_dt = get(env, kCalendarDt);
  py::object trading_dt = get(env, kTradingDt);
  py::object frozen_price, type;
  int limit = PyObject_IsInstance(style.ptr(), reinterpret_cast<PyObject*>(bound_type<LimitOrder>()));
  if (limit < 0) throw py::error_already_set();
  if (limit) {
    frozen_price = call_method(style, kGetLimitPrice);
    type = g_members->limit;
  } else {
    frozen_price = py::float_(0.0);
    type = g_members->market;
  }
  o.order_id = std::move(order_id);
  o.calendar_dt = std::move(calendar_dt);
  o.trading_dt = std::move(trading_dt);
  o.quantity = py::reinterpret_borrow<py::object>(quantity);
  o.order_book_id = py::reinterpret_borrow<py::object>(order_book_id);
  o.side = py::reinterpret_borrow<py::object>(side);
  o.position_effect = py::reinterpret_borrow<py::object>(position_effect);
  o.message = py::str("");
  o.filled_quantity = py::int_(0);
  o.status = g_members->pending_new;
  o.frozen_price = std::move(frozen_price);
  o.type = std::move(type);
  o.avg_price = py::int_(0);
  o.transaction_cost = py::int_(0);
  return self;
}

bool greater(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Applies a fill.  Every check and every computation runs before the first field
// changes, so a refused fill (or one whose values cannot be added up) leaves the
// order exactly as it was.
py::object fill(py::handle self, FastArgs a) {
  static const Signature sig("fill", {"trade"});
  py::handle trade;
  sig.bind(a, &trade);
  Order& o = checked<Order>(self, "Order");
  py::object trading_dt = get(trade, kTradingDatetime);
  py::object q = get(trade, kLastQuantity);
  py::object filled_now = get(self, kFilledQuantity);
  if (greater(filled_now + q, get(self, kQuantity))) raise_bare(PyExc_AssertionError);
  // A fill of nothing (or less) is no fill: with nothing filled yet it would leave
  // the average price undefined.
  if (!greater(q, py::int_(0))) {
    raise(PyExc_AssertionError,
          "fill quantity must be positive, got " + std::string(py::repr(q)));
  }
  py::object filled = o.filled_quantity + q;
  py::object price = get(trade, kLastPrice);
  py::object avg_price = (o.avg_price * o.filled_quantity + price * q) / filled;
  py::object commission = get(trade, kCommission);
  py::object tax = get(trade, kTax);
  py::object cost = o.transaction_cost + (commission + tax);

  o.trading_dt = trading_dt;
  o.avg_price = avg_price;
  o.transaction_cost = cost;
  o.filled_quantity = filled;
  if (same_value(get(self, kUnfilledQuantity), py::int_(0))) o.status = g_members->filled;
  return py::none();
}

py::object unfilled_quantity(py::handle self) {
  const Order& o = checked<Order>(self, "Order");
  return o.quantity - o.filled_quantity;
}

py::object limit_price(py::handle self) { return checked<Order>(self, "Order").limit_price(); }

template <const char* kFn>
Order& unbound(py::handle self, FastArgs a) {
  static const Signature sig(kFn, {});
  sig.bind(a, nullptr);
  return checked<Order>(self, "Order");
}

constexpr char kIsFinal[] = "is_final";
constexpr char kIsActive[] = "is_active";
constexpr char kActive[] = "active";
constexpr char kSetPendingCancel[] = "set_pending_cancel";

py::object is_final(py::handle self, FastArgs a) {
  return py::bool_(unbound<kIsFinal>(self, a).is_final());
}
py::object is_active(py::handle self, FastArgs a) {
  return py::bool_(same_value(unbound<kIsActive>(self, a).status, g_members->active));
}
py::object activate(py::handle self, FastArgs a) {
  unbound<kActive>(self, a).status = g_members->active;
  return py::none();
}
py::object set_pending_cancel(py::handle self, FastArgs a) {
  Order& o = unbound<kSetPendingCancel>(self, a);
  if (!o.is_final()) o.status = g_members->pending_cancel;
  return py::none();
}

void mark_rejected(Order& o, py::object reject_reason) {
  if (o.is_final()) return;
  o.message = reject_reason;
  o.status = g_members->rejected;
  user_system_log().attr("warn")(reject_reason);
}

void mark_cancelled(Order& o, py::object cancelled_reason, py::object user_warn) {
  if (o.is_final()) return;
  o.message = cancelled_reason;
  o.status = g_members->cancelled;
  if (py::bool_(user_warn)) user_system_log().attr("warn")(cancelled_reason);
}

py::dict get_state(const Order& o) {
  py::dict d;
  d["order_id"] = o.order_id;
  d["secondary_order_id"] = o.secondary_order_id;
  d["calendar_dt"] = o.calendar_dt;
  d["trading_dt"] = o.trading_dt;
  d["order_book_id"] = o.order_book_id;
  d["quantity"] = o.quantity;
  d["side"] = member_name(o.side);
  d["position_effect"] = name_or_none(o.position_effect);
  d["message"] = o.message;
  d["filled_quantity"] = o.filled_quantity;
  d["status"] = member_name(o.status);
  d["frozen_price"] = o.frozen_price;
  d["type"] = member_name(o.type);
  d["transaction_cost"] = o.transaction_cost;
  d["avg_price"] = o.avg_price;
  return d;
}

// Every key is read and converted, in the dictionary's order, before the first
// field changes: a state that fails to load leaves the order as it was.
void set_state(Order& o, py::object d) {
  py::object order_id = d["order_id"];
  py::str secondary("secondary_order_id");
  bool has_secondary = d.contains(secondary);
  py::object secondary_order_id = has_secondary ? py::object(d[secondary]) : py::object();
  py::object calendar_dt = d["calendar_dt"];
  py::object trading_dt = d["trading_dt"];
  py::object order_book_id = d["order_book_id"];
  py::object quantity = d["quantity"];
  py::object side = member_named(side_enum(), d["side"]);
  py::object effect = d["position_effect"];
  py::object position_effect = effect.is_none() ? py::object(py::none()) : position_effect_named(effect);
  py::object message = d["message"];
  py::object filled_quantity = d["filled_quantity"];
  py::object status = member_named(status_enum(), d["status"]);
  py::object frozen_price = d["frozen_price"];
  py::object type = member_named(type_enum(), d["type"]);
  py::object transaction_cost = d["transaction_cost"];
  py::object avg_price = d["avg_price"];

  o.order_id = std::move(order_id);
  if (has_secondary) o.secondary_order_id = std::move(secondary_order_id);
  o.calendar_dt = std::move(calendar_dt);
  o.trading_dt = std::move(trading_dt);
  o.order_book_id = std::move(order_book_id);
  o.quantity = std::move(quantity);
  o.side = std::move(side);
  o.position_effect = std::move(position_effect);
  o.message = std::move(message);
  o.filled_quantity = std::move(filled_quantity);
  o.status = std::move(status);
  o.frozen_price = std::move(frozen_price);
  o.type = std::move(type);
  o.transaction_cost = std::move(transaction_cost);
  o.avg_price = std::move(avg_price);
}

py::str order_repr(const Order& o) {
  py::dict d;
  d["order_id"] = o.order_id;
  d["symbol"] = o.order_book_id;
  d["created"] = o.calendar_dt;
  d["order_type"] = py::str(equals(o.side, side_enum().attr("SELL")) ? "SHORT" : "LONG");
  d["limit_price"] = o.limit_price();
  d["amount"] = o.quantity;
  d["filled_amount"] = o.filled_quantity;
  d["type"] = o.type;
  d["transaction_cost"] = o.transaction_cost;
  d["avg_price"] = o.avg_price;
  d["status"] = o.status;
  d["datetime"] = o.trading_dt;
  d["offset_flag"] = name_or_none(o.position_effect);
  return py::str("Order({})").format(d);
}

py::object limit_style_price(py::handle self, FastArgs a) {
  static const Signature sig("get_limit_price", {});
  sig.bind(a, nullptr);
  return checked<LimitOrder>(self, "LimitOrder").limit_price;
}

py::object cal_style(py::object price, py::object style) {
  if (price.is_none() && style.is_none()) return py::cast(MarketOrder{});
  py::handle base = py::type::of<OrderStyle>();
  if (!style.is_none()) {
    if (py::isinstance(style, base)) return style;
    raise_bare(PyExc_RuntimeError);
  }
  if (py::isinstance(price, base)) return price;
  return py::type::of<LimitOrder>()(price);
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(order, m) {
  using namespace orbisk;
  m.doc() = "The order record of a strategy and its order styles.";
  // The engine names are imported with the module: without the engine it fails to import.
  for (const Imported* name : {&side_enum, &status_enum, &type_enum, &effect_enum, &engine_id_gen,
                               &engine_properties, &user_system_log, &environment}) {
    name->get();
  }
  g_members = new Members{status("PENDING_NEW"), status("ACTIVE"), status("PENDING_CANCEL"),
                          status("FILLED"),      status("REJECTED"), status("CANCELLED"),
                          order_type("MARKET"),  order_type("LIMIT")};

  py::class_<Order> order(m, "Order", py::dynamic_attr(), gc_visible<Order>(),
                          "The record of one order of a strategy.");
  def_classmethod<order_id_gen>(order, "order_id_gen");
  order.def(py::init<>());
  order.def_static("_enum_to_str", [](py::object v) { return member_name(v); }, py::arg("v"));
  order.def_static("_str_to_enum", &member_named, py::arg("enum_class"), py::arg("s"));
  order.def("get_state", &get_state);
  order.def("__repr__", &order_repr);
  order.def("set_state", &set_state, py::arg("d"));
  def_classmethod<from_create>(order, "__from_create__");

  def_property<&Order::order_id>(order, "order_id", "[int] 唯一标识订单的id");
  def_property<&Order::secondary_order_id>(order, "secondary_order_id", "[str] 实盘交易中交易所产生的订单ID");
  def_property<&Order::trading_dt>(order, "datetime", "[datetime.datetime] 订单的交易日期（对应期货夜盘）");
  def_property<&Order::calendar_dt>(order, "created", "[datetime.datetime] 订单创建时间");
  def_property<&Order::quantity>(order, "amount", "[int] 订单数量");
  def_property<&Order::quantity>(order, "quantity");
  def_computed<unfilled_quantity>(order, "unfilled_quantity", "[int] 订单未成交数量");
  def_property<&Order::order_book_id>(order, "symbol", "[str] 合约代码");
  def_property<&Order::order_book_id>(order, "order_book_id");
  def_property<&Order::side>(order, "order_type", "[SIDE] 订单方向");
  def_property<&Order::side>(order, "side");
  def_property<&Order::position_effect>(order, "offset_flag", "[POSITION_EFFECT] 订单开平（期货专用）");
  def_property<&Order::message>(order, "message", "[str] 信息。比如拒单时候此处会提示拒单原因");
  def_property<&Order::filled_quantity>(order, "filled_amount", "[int] 订单已成交数量");
  def_property<&Order::filled_quantity>(order, "filled_quantity", "[int] 订单已成交数量");
  def_property<&Order::status>(order, "status", "[ORDER_STATUS] 订单状态");
  def_computed<limit_price>(order, "limit_price", "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义");
  def_property<&Order::type>(order, "type", "[ORDER_TYPE] 订单类型");
  def_property<&Order::avg_price>(order, "avg_price", "[float] 成交均价");
  def_property<&Order::transaction_cost>(order, "transaction_cost", "[float] 费用");
  def_property<&Order::frozen_price>(order, "frozen_price", "[float] 冻结价格");

  def_method<is_final>(order, "is_final");
  def_method<is_active>(order, "is_active");
  def_method<activate>(order, "active");
  def_method<set_pending_cancel>(order, "set_pending_cancel");
  def_method<fill>(order, "fill");
  order.def("mark_rejected", &mark_rejected, py::arg("reject_reason"))
      .def("mark_cancelled", &mark_cancelled, py::arg("cancelled_reason"),
           py::arg("user_warn") = true)
      .def("set_frozen_price", [](Order& o, py::object value) { o.frozen_price = value; },
           py::arg("value"))
      .def("set_secondary_order_id",
           [](Order& o, py::object secondary_order_id) {
             o.secondary_order_id = py::str(secondary_order_id);
           },
           py::arg("secondary_order_id"))
      .def("__simple_object__",
           [](py::object self) { return engine_properties()(self); });

  // The private fields, by name, for the engine and the account mirrors.
  def_field<&Order::order_id>(order, "_order_id", kReadWrite);
  def_field<&Order::secondary_order_id>(order, "_secondary_order_id", kReadWrite);
  def_field<&Order::calendar_dt>(order, "_calendar_dt", kReadWrite);
  def_field<&Order::trading_dt>(order, "_trading_dt", kReadWrite);
  def_field<&Order::quantity>(order, "_quantity", kReadWrite);
  def_field<&Order::order_book_id>(order, "_order_book_id", kReadWrite);
  def_field<&Order::side>(order, "_side", kReadWrite);
  def_field<&Order::position_effect>(order, "_position_effect", kReadWrite);
  def_field<&Order::message>(order, "_message", kReadWrite);
  def_field<&Order::filled_quantity>(order, "_filled_quantity", kReadWrite);
  def_field<&Order::status>(order, "_status", kReadWrite);
  def_field<&Order::frozen_price>(order, "_frozen_price", kReadWrite);
  def_field<&Order::type>(order, "_type", kReadWrite);
  def_field<&Order::avg_price>(order, "_avg_price", kReadWrite);
  def_field<&Order::transaction_cost>(order, "_transaction_cost", kReadWrite);

  // Order styles.  The two kinds show as the engine's order-type members.
  py::object market_repr = type_enum().attr("MARKET").attr("__repr__");
  py::object limit_repr = type_enum().attr("LIMIT").attr("__repr__");

  py::class_<OrderStyle>(m, "OrderStyle", py::dynamic_attr(), "How an order is priced.")
      .def(py::init<>())
      .def("get_limit_price", [](py::object) -> py::object {
        raise_bare(PyExc_NotImplementedError);
      });
  py::class_<MarketOrder, OrderStyle>(m, "MarketOrder", "An order at the market price.")
      .def(py::init<>())
      .def("get_limit_price", [](const MarketOrder&) { return py::none(); })
      .def("__repr__", [market_repr](py::object) { return market_repr(); });
  py::class_<LimitOrder, OrderStyle>(m, "LimitOrder", gc_visible<LimitOrder>(), "An order at a limit price.")
      .def(py::init([](py::object limit_price) {
             LimitOrder style;
             style.limit_price = py::float_(float_of(limit_price));
             return style;
           }),
           py::arg("limit_price"))
      .def("__repr__", [limit_repr](py::object) { return limit_repr(); });

  def_field<&LimitOrder::limit_price>(m.attr("LimitOrder"), "limit_price", kReadWrite);
  def_method<limit_style_price>(m.attr("LimitOrder"), "get_limit_price");
  guard_old_pickle_protocols();

  m.def("cal_style", &cal_style, py::arg("price"), py::arg("style"),
        "The order style of an order request's price and style arguments.");
}
