// The order record of a strategy and the order styles that price it.
//
// Fields hold the interpreter's own values, stored as given: the engine passes
// quantities and prices of whatever numeric kind it uses, and the state
// dictionary must hand them back unchanged.
#include "pybridge/bridge.h"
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

  bool is_final() const {
    return !(equals(status, ::orbisk::status("PENDING_NEW")) ||
             equals(status, ::orbisk::status("ACTIVE")) ||
             equals(status, ::orbisk::status("PENDING_CANCEL")));
  }

  py::object limit_price() const {
    if (equals(type, order_type("MARKET"))) return py::int_(0);
    return frozen_price;
  }
};

struct OrderStyle {};
struct MarketOrder : OrderStyle {};
// `limit_price` is a public attribute that callers may set to any value.
struct LimitOrder : OrderStyle {
  py::object limit_price = py::float_(0.0);
};

py::object name_or_none(const py::object& member) {
  return member.is_none() ? py::none() : member_name(member);
}

py::object order_id_gen(py::object cls) { return draw_class_id(cls, "_order_id_gen"); }

py::object from_create(py::object cls, py::object order_book_id, py::object quantity,
                       py::object side, py::object style, py::object position_effect) {
  py::object env = environment().attr("get_instance")();
  py::object self = cls();
  Order& o = self_as<Order>(self, "Order");
  o.order_id = self.attr("order_id_gen")();
  o.calendar_dt = env.attr("calendar_dt");
  o.trading_dt = env.attr("trading_dt");
  o.quantity = quantity;
  o.order_book_id = order_book_id;
  o.side = side;
  o.position_effect = position_effect;
  o.message = py::str("");
  o.filled_quantity = py::int_(0);
  o.status = status("PENDING_NEW");
  if (py::isinstance(style, py::type::of<LimitOrder>())) {
    o.frozen_price = style.attr("get_limit_price")();
    o.type = order_type("LIMIT");
  } else {
    o.frozen_price = py::float_(0.0);
    o.type = order_type("MARKET");
  }
  o.avg_price = py::int_(0);
  o.transaction_cost = py::int_(0);
  return self;
}

// Applies a fill.  Every check and every computation runs before the first field
// changes, so a refused fill (or one whose values cannot be added up) leaves the
// order exactly as it was.
void fill(py::object self, py::object trade) {
  Order& o = self_as<Order>(self, "Order");
  py::object trading_dt = trade.attr("trading_datetime");
  py::object q = trade.attr("last_quantity");
  py::object filled_now = self.attr("filled_quantity");
  if ((filled_now + q) > py::object(self.attr("quantity"))) raise_bare(PyExc_AssertionError);
  // A fill of nothing (or less) is no fill: with nothing filled yet it would leave
  // the average price undefined.
  if (!(q > py::int_(0))) {
    raise(PyExc_AssertionError,
          "fill quantity must be positive, got " + std::string(py::repr(q)));
  }
  py::object filled = o.filled_quantity + q;
  py::object price = trade.attr("last_price");
  py::object avg_price = (o.avg_price * o.filled_quantity + price * q) / filled;
  py::object commission = trade.attr("commission");
  py::object tax = trade.attr("tax");
  py::object cost = o.transaction_cost + (commission + tax);

  o.trading_dt = trading_dt;
  o.avg_price = avg_price;
  o.transaction_cost = cost;
  o.filled_quantity = filled;
  if (equals(self.attr("unfilled_quantity"), py::int_(0))) o.status = status("FILLED");
}

void mark_rejected(Order& o, py::object reject_reason) {
  if (o.is_final()) return;
  o.message = reject_reason;
  o.status = status("REJECTED");
  user_system_log().attr("warn")(reject_reason);
}

void mark_cancelled(Order& o, py::object cancelled_reason, py::object user_warn) {
  if (o.is_final()) return;
  o.message = cancelled_reason;
  o.status = status("CANCELLED");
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

void set_state(Order& o, py::object d) {
  o.order_id = d["order_id"];
  py::str secondary("secondary_order_id");
  if (d.contains(secondary)) o.secondary_order_id = d[secondary];
  o.calendar_dt = d["calendar_dt"];
  o.trading_dt = d["trading_dt"];
  o.order_book_id = d["order_book_id"];
  o.quantity = d["quantity"];
  o.side = member_named(side_enum(), d["side"]);
  py::object effect = d["position_effect"];
  o.position_effect = effect.is_none() ? py::none() : position_effect_named(effect);
  o.message = d["message"];
  o.filled_quantity = d["filled_quantity"];
  o.status = member_named(status_enum(), d["status"]);
  o.frozen_price = d["frozen_price"];
  o.type = member_named(type_enum(), d["type"]);
  o.transaction_cost = d["transaction_cost"];
  o.avg_price = d["avg_price"];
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

  py::class_<Order> order(m, "Order", py::dynamic_attr(), "The record of one order of a strategy.");
  order.attr("order_id_gen") =
      as_classmethod(py::cpp_function(&order_id_gen, py::name("order_id_gen"), py::arg("cls")));
  order.def(py::init<>());
  order.def_static("_enum_to_str", [](py::object v) { return member_name(v); }, py::arg("v"));
  order.def_static("_str_to_enum", &member_named, py::arg("enum_class"), py::arg("s"));
  order.def("get_state", &get_state);
  order.def("__repr__", &order_repr);
  order.def("set_state", &set_state, py::arg("d"));
  order.attr("__from_create__") = as_classmethod(py::cpp_function(
      &from_create, py::name("__from_create__"), py::arg("cls"), py::arg("order_book_id"),
      py::arg("quantity"), py::arg("side"), py::arg("style"), py::arg("position_effect")));

  order.def_property_readonly("order_id", &read_field<&Order::order_id>, "[int] 唯一标识订单的id")
      .def_property_readonly("secondary_order_id", &read_field<&Order::secondary_order_id>,
                             "[str] 实盘交易中交易所产生的订单ID")
      .def_property_readonly("datetime", &read_field<&Order::trading_dt>,
                             "[datetime.datetime] 订单的交易日期（对应期货夜盘）")
      .def_property_readonly("created", &read_field<&Order::calendar_dt>,
                             "[datetime.datetime] 订单创建时间")
      .def_property_readonly("amount", &read_field<&Order::quantity>, "[int] 订单数量")
      .def_property_readonly("quantity", &read_field<&Order::quantity>)
      .def_property_readonly(
          "unfilled_quantity",
          [](const Order& o) -> py::object { return o.quantity - o.filled_quantity; },
          "[int] 订单未成交数量")
      .def_property_readonly("symbol", &read_field<&Order::order_book_id>, "[str] 合约代码")
      .def_property_readonly("order_book_id", &read_field<&Order::order_book_id>)
      .def_property_readonly("order_type", &read_field<&Order::side>, "[SIDE] 订单方向")
      .def_property_readonly("side", &read_field<&Order::side>)
      .def_property_readonly("offset_flag", &read_field<&Order::position_effect>,
                             "[POSITION_EFFECT] 订单开平（期货专用）")
      .def_property_readonly("message", &read_field<&Order::message>,
                             "[str] 信息。比如拒单时候此处会提示拒单原因")
      .def_property_readonly("filled_amount", &read_field<&Order::filled_quantity>,
                             "[int] 订单已成交数量")
      .def_property_readonly("filled_quantity", &read_field<&Order::filled_quantity>,
                             "[int] 订单已成交数量")
      .def_property_readonly("status", &read_field<&Order::status>, "[ORDER_STATUS] 订单状态")
      .def_property_readonly("limit_price", &Order::limit_price,
                             "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义")
      .def_property_readonly("type", &read_field<&Order::type>, "[ORDER_TYPE] 订单类型")
      .def_property_readonly("avg_price", &read_field<&Order::avg_price>, "[float] 成交均价")
      .def_property_readonly("transaction_cost", &read_field<&Order::transaction_cost>, "[float] 费用")
      .def_property_readonly("frozen_price", &read_field<&Order::frozen_price>, "[float] 冻结价格");

  order.def("is_final", &Order::is_final)
      .def("is_active", [](const Order& o) { return equals(o.status, status("ACTIVE")); })
      .def("active", [](Order& o) { o.status = status("ACTIVE"); })
      .def("set_pending_cancel",
           [](Order& o) {
             if (!o.is_final()) o.status = status("PENDING_CANCEL");
           })
      .def("fill", &fill, py::arg("trade"))
      .def("mark_rejected", &mark_rejected, py::arg("reject_reason"))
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
  order.def_readwrite("_order_id", &Order::order_id)
      .def_readwrite("_secondary_order_id", &Order::secondary_order_id)
      .def_readwrite("_calendar_dt", &Order::calendar_dt)
      .def_readwrite("_trading_dt", &Order::trading_dt)
      .def_readwrite("_quantity", &Order::quantity)
      .def_readwrite("_order_book_id", &Order::order_book_id)
      .def_readwrite("_side", &Order::side)
      .def_readwrite("_position_effect", &Order::position_effect)
      .def_readwrite("_message", &Order::message)
      .def_readwrite("_filled_quantity", &Order::filled_quantity)
      .def_readwrite("_status", &Order::status)
      .def_readwrite("_frozen_price", &Order::frozen_price)
      .def_readwrite("_type", &Order::type)
      .def_readwrite("_avg_price", &Order::avg_price)
      .def_readwrite("_transaction_cost", &Order::transaction_cost);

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
  py::class_<LimitOrder, OrderStyle>(m, "LimitOrder", "An order at a limit price.")
      .def(py::init([](py::object limit_price) {
             LimitOrder style;
             style.limit_price = py::float_(float_of(limit_price));
             return style;
           }),
           py::arg("limit_price"))
      .def_readwrite("limit_price", &LimitOrder::limit_price)
      .def("get_limit_price", [](const LimitOrder& s) -> py::object { return s.limit_price; })
      .def("__repr__", [limit_repr](py::object) { return limit_repr(); });

  m.def("cal_style", &cal_style, py::arg("price"), py::arg("style"),
        "The order style of an order request's price and style arguments.");
}
