// The order record of a strategy and the order styles that price it.
//
// Fields hold the interpreter's own values, stored as given: the engine passes
// quantities and prices of whatever numeric kind it uses, and the state
// dictionary must hand them back unchanged.
#include "pybridge/bridge.h"
#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/fast.h"
#include "pybridge/inline_record.h"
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
  py::object empty = py::str(""), zero = py::int_(0), zero_float = py::float_(0.0);
};
Members* g_members = nullptr;  // kept for the process

ClassCall g_get_instance("get_instance");
const Name kCalendarDt("calendar_dt");
const Name kTradingDt("trading_dt");
const Name kOrderIdGen("order_id_gen");
const Name kGetLimitPrice("get_limit_price");
// Property reads of records, kept per class while it is unchanged.
PropertyRead read_commission("commission");
PropertyRead read_filled_quantity("filled_quantity");
PropertyRead read_last_price("last_price");
PropertyRead read_last_quantity("last_quantity");
PropertyRead read_quantity("quantity");
PropertyRead read_tax("tax");
PropertyRead read_trading_datetime("trading_datetime");
PropertyRead read_unfilled_quantity("unfilled_quantity");

// The record sits inside the Python object: orders are made by the thousand.
struct OrderRecord {
  static constexpr const char* kClass = "Order";
  PyObject* order_id = nullptr;
  PyObject* secondary_order_id = nullptr;
  PyObject* calendar_dt = nullptr;
  PyObject* trading_dt = nullptr;
  PyObject* quantity = nullptr;
  PyObject* order_book_id = nullptr;
  PyObject* side = nullptr;
  PyObject* position_effect = nullptr;
  PyObject* message = nullptr;
  PyObject* filled_quantity = nullptr;
  PyObject* status = nullptr;
  PyObject* frozen_price = nullptr;
  PyObject* type = nullptr;
  PyObject* avg_price = nullptr;
  PyObject* transaction_cost = nullptr;

  template <typename F>
  void for_each(F f) {
    for (PyObject** field : {&order_id, &secondary_order_id, &calendar_dt, &trading_dt, &quantity,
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
    return py::reinterpret_borrow<py::object>(frozen_price);
  }
};
using Order = OrderRecord;
PyTypeObject* g_order_type = nullptr;  // the class, kept for the process
PyObject* g_own_id_gen = nullptr;      // its order_id_gen as defined here

// The order styles are plain classes: one is made per order request, so making
// one goes through the interpreter's own slots (object's __new__, an __init__
// called without a binding layer), and `limit_price` is an ordinary instance
// attribute that callers may set to any value.
PyObject* g_style_type = nullptr;   // OrderStyle, kept for the process
PyObject* g_market_type = nullptr;  // MarketOrder
PyObject* g_limit_type = nullptr;   // LimitOrder
const Name kLimitPrice("limit_price");

py::object name_or_none(py::handle member) {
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
  py::object env = g_get_instance(environment());
  // The class itself is made without a call of its __init__ (a default record);
  // a subclass is called, as it may have its own.
  bool exact = cls.ptr() == reinterpret_cast<PyObject*>(g_order_type);
  py::object self = exact ? new_record<Order>(g_order_type) : call(cls);
  Order& o = record_of<Order>(self);
  // order.order_id_gen(): with the class's own class method (and no __init__ that
  // could have given the new object one), the draw itself.
  py::object order_id = exact && class_attribute(g_order_type, kOrderIdGen) == g_own_id_gen
                            ? draw_class_id(cls, "_order_id_gen")
                            : call_method(self, kOrderIdGen);
  py::object calendar_dt = get(env, kCalendarDt);
  py::object trading_dt = get(env, kTradingDt);
  py::object frozen_price, type;
  // The two styles of this module answer isinstance() as their own class says.
  PyObject* style_type = reinterpret_cast<PyObject*>(Py_TYPE(style.ptr()));
  int limit = style_type == g_limit_type    ? 1
              : style_type == g_market_type ? 0
                                            : PyObject_IsInstance(style.ptr(), g_limit_type);
  if (limit < 0) throw py::error_already_set();
  if (limit) {
    frozen_price = call_method(style, kGetLimitPrice);
    type = g_members->limit;
  } else {
    frozen_price = g_members->zero_float;
    type = g_members->market;
  }
  put(o.order_id, std::move(order_id));
  put(o.calendar_dt, std::move(calendar_dt));
  put(o.trading_dt, std::move(trading_dt));
  put(o.quantity, quantity);
  put(o.order_book_id, order_book_id);
  put(o.side, side);
  put(o.position_effect, position_effect);
  put(o.message, g_members->empty);
  put(o.filled_quantity, g_members->zero);
  put(o.status, g_members->pending_new);
  put(o.frozen_price, std::move(frozen_price));
  put(o.type, std::move(type));
  put(o.avg_price, g_members->zero);
  put(o.transaction_cost, g_members->zero);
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
  Order& o = record_of<Order>(self);
  py::object trading_dt = read_trading_datetime(trade);
  py::object q = read_last_quantity(trade);
  py::object filled_now = read_filled_quantity(self);
  if (greater(filled_now + q, read_quantity(self))) raise_bare(PyExc_AssertionError);
  // A fill of nothing (or less) is no fill: with nothing filled yet it would leave
  // the average price undefined.
  if (!greater(q, py::int_(0))) {
    raise(PyExc_AssertionError,
          "fill quantity must be positive, got " + std::string(py::repr(q)));
  }
  py::object price = read_last_price(trade);
  py::object commission = read_commission(trade);
  py::object tax = read_tax(trade);
  // The fields are read after the last call into Python code above.
  py::object filled = at(o.filled_quantity) + q;
  py::object avg_price = (at(o.avg_price) * at(o.filled_quantity) + price * q) / filled;
  py::object cost = at(o.transaction_cost) + (commission + tax);

  put(o.trading_dt, std::move(trading_dt));
  put(o.avg_price, std::move(avg_price));
  put(o.transaction_cost, std::move(cost));
  put(o.filled_quantity, std::move(filled));
  if (same_value(read_unfilled_quantity(self), g_members->zero)) put(o.status, g_members->filled);
  return py::none();
}

py::object unfilled_quantity(py::handle self) {
  const Order& o = record_of<Order>(self);
  return at(o.quantity) - at(o.filled_quantity);
}

py::object limit_price(py::handle self) { return record_of<Order>(self).limit_price(); }

template <const char* kFn>
Order& unbound(py::handle self, FastArgs a) {
  static const Signature sig(kFn, {});
  sig.bind(a, nullptr);
  return record_of<Order>(self);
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
  put(unbound<kActive>(self, a).status, g_members->active);
  return py::none();
}
py::object set_pending_cancel(py::handle self, FastArgs a) {
  Order& o = unbound<kSetPendingCancel>(self, a);
  if (!o.is_final()) put(o.status, g_members->pending_cancel);
  return py::none();
}

void mark_rejected(py::handle self, py::object reject_reason) {
  check_c_stack();  // reached through pybind11, which does not check
  Order& o = record_of<Order>(self);
  if (o.is_final()) return;
  put(o.message, reject_reason);
  put(o.status, g_members->rejected);
  user_system_log().attr("warn")(reject_reason);
}

void mark_cancelled(py::handle self, py::object cancelled_reason, py::object user_warn) {
  check_c_stack();  // reached through pybind11, which does not check
  Order& o = record_of<Order>(self);
  if (o.is_final()) return;
  put(o.message, cancelled_reason);
  put(o.status, g_members->cancelled);
  if (py::bool_(user_warn)) user_system_log().attr("warn")(cancelled_reason);
}

py::dict get_state(py::handle self) {
  check_c_stack();  // reached through pybind11, which does not check
  const Order& o = record_of<Order>(self);
  py::dict d;
  d["order_id"] = at(o.order_id);
  d["secondary_order_id"] = at(o.secondary_order_id);
  d["calendar_dt"] = at(o.calendar_dt);
  d["trading_dt"] = at(o.trading_dt);
  d["order_book_id"] = at(o.order_book_id);
  d["quantity"] = at(o.quantity);
  d["side"] = member_name(at(o.side));
  d["position_effect"] = name_or_none(at(o.position_effect));
  d["message"] = at(o.message);
  d["filled_quantity"] = at(o.filled_quantity);
  d["status"] = member_name(at(o.status));
  d["frozen_price"] = at(o.frozen_price);
  d["type"] = member_name(at(o.type));
  d["transaction_cost"] = at(o.transaction_cost);
  d["avg_price"] = at(o.avg_price);
  return d;
}

// Every key is read and converted, in the dictionary's order, before the first
// field changes: a state that fails to load leaves the order as it was.
void set_state(py::handle self, py::object d) {
  check_c_stack();  // reached through pybind11, which does not check
  Order& o = record_of<Order>(self);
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

  put(o.order_id, std::move(order_id));
  if (has_secondary) put(o.secondary_order_id, std::move(secondary_order_id));
  put(o.calendar_dt, std::move(calendar_dt));
  put(o.trading_dt, std::move(trading_dt));
  put(o.order_book_id, std::move(order_book_id));
  put(o.quantity, std::move(quantity));
  put(o.side, std::move(side));
  put(o.position_effect, std::move(position_effect));
  put(o.message, std::move(message));
  put(o.filled_quantity, std::move(filled_quantity));
  put(o.status, std::move(status));
  put(o.frozen_price, std::move(frozen_price));
  put(o.type, std::move(type));
  put(o.transaction_cost, std::move(transaction_cost));
  put(o.avg_price, std::move(avg_price));
}

py::str order_repr(py::handle self) {
  check_c_stack();  // reached through pybind11, which does not check
  const Order& o = record_of<Order>(self);
  py::dict d;
  d["order_id"] = at(o.order_id);
  d["symbol"] = at(o.order_book_id);
  d["created"] = at(o.calendar_dt);
  d["order_type"] = py::str(equals(at(o.side), side_enum().attr("SELL")) ? "SHORT" : "LONG");
  d["limit_price"] = o.limit_price();
  d["amount"] = at(o.quantity);
  d["filled_amount"] = at(o.filled_quantity);
  d["type"] = at(o.type);
  d["transaction_cost"] = at(o.transaction_cost);
  d["avg_price"] = at(o.avg_price);
  d["status"] = at(o.status);
  d["datetime"] = at(o.trading_dt);
  d["offset_flag"] = name_or_none(at(o.position_effect));
  return py::str("Order({})").format(d);
}

// LimitOrder(limit_price): the price through the interpreter's float().
py::object limit_style_init(py::handle self, FastArgs a) {
  static const Signature sig("__init__", {"limit_price"});
  py::handle limit_price;
  sig.bind(a, &limit_price);
  set(self, kLimitPrice, py::float_(float_of(limit_price)));
  return py::none();
}

py::object limit_style_price(py::handle self, FastArgs a) {
  static const Signature sig("get_limit_price", {});
  sig.bind(a, nullptr);
  return get(self, kLimitPrice);
}

py::object market_style_price(py::handle, FastArgs a) {
  static const Signature sig("get_limit_price", {});
  sig.bind(a, nullptr);
  return py::none();
}

bool is_style(py::handle value) {
  int r = PyObject_IsInstance(value.ptr(), g_style_type);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object cal_style(py::object price, py::object style) {
  check_c_stack();  // reached through pybind11, which does not check
  if (price.is_none() && style.is_none()) return call(g_market_type);
  if (!style.is_none()) {
    if (is_style(style)) return style;
    raise_bare(PyExc_RuntimeError);
  }
  if (is_style(price)) return price;
  return call(g_limit_type, price);
}

// The private fields, by name, for the engine and the account mirrors.
PyGetSetDef g_order_fields[] = {
    record_field<&Order::order_id>("_order_id"),
    record_field<&Order::secondary_order_id>("_secondary_order_id"),
    record_field<&Order::calendar_dt>("_calendar_dt"),
    record_field<&Order::trading_dt>("_trading_dt"),
    record_field<&Order::quantity>("_quantity"),
    record_field<&Order::order_book_id>("_order_book_id"),
    record_field<&Order::side>("_side"),
    record_field<&Order::position_effect>("_position_effect"),
    record_field<&Order::message>("_message"),
    record_field<&Order::filled_quantity>("_filled_quantity"),
    record_field<&Order::status>("_status"),
    record_field<&Order::frozen_price>("_frozen_price"),
    record_field<&Order::type>("_type"),
    record_field<&Order::avg_price>("_avg_price"),
    record_field<&Order::transaction_cost>("_transaction_cost"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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

  py::object order = make_inline_type<RecordFields<Order>>(m, "Order", nullptr, g_order_fields,
                                                           "The record of one order of a strategy.");
  g_order_type = reinterpret_cast<PyTypeObject*>(keep(order));
  def_classmethod<order_id_gen>(order, "order_id_gen");
  g_own_id_gen = class_attribute(g_order_type, kOrderIdGen);
  def_record_static(order, "_enum_to_str", [](py::object v) {
    check_c_stack();
    return member_name(v);
  }, py::arg("v"));
  def_record_static(order, "_str_to_enum", [](py::object enum_class, py::object s) {
    check_c_stack();
    return member_named(enum_class, s);
  }, py::arg("enum_class"), py::arg("s"));
  def_record_method(order, "get_state", &get_state);
  def_record_method(order, "__repr__", &order_repr);
  def_record_method(order, "set_state", &set_state, py::arg("d"));
  def_classmethod<from_create>(order, "__from_create__");

  def_record_property<&Order::order_id>(order, "order_id", "[int] 唯一标识订单的id");
  def_record_property<&Order::secondary_order_id>(order, "secondary_order_id", "[str] 实盘交易中交易所产生的订单ID");
  def_record_property<&Order::trading_dt>(order, "datetime", "[datetime.datetime] 订单的交易日期（对应期货夜盘）");
  def_record_property<&Order::calendar_dt>(order, "created", "[datetime.datetime] 订单创建时间");
  def_record_property<&Order::quantity>(order, "amount", "[int] 订单数量");
  def_record_property<&Order::quantity>(order, "quantity");
  def_computed<unfilled_quantity>(order, "unfilled_quantity", "[int] 订单未成交数量");
  def_record_property<&Order::order_book_id>(order, "symbol", "[str] 合约代码");
  def_record_property<&Order::order_book_id>(order, "order_book_id");
  def_record_property<&Order::side>(order, "order_type", "[SIDE] 订单方向");
  def_record_property<&Order::side>(order, "side");
  def_record_property<&Order::position_effect>(order, "offset_flag", "[POSITION_EFFECT] 订单开平（期货专用）");
  def_record_property<&Order::message>(order, "message", "[str] 信息。比如拒单时候此处会提示拒单原因");
  def_record_property<&Order::filled_quantity>(order, "filled_amount", "[int] 订单已成交数量");
  def_record_property<&Order::filled_quantity>(order, "filled_quantity", "[int] 订单已成交数量");
  def_record_property<&Order::status>(order, "status", "[ORDER_STATUS] 订单状态");
  def_computed<limit_price>(order, "limit_price", "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义");
  def_record_property<&Order::type>(order, "type", "[ORDER_TYPE] 订单类型");
  def_record_property<&Order::avg_price>(order, "avg_price", "[float] 成交均价");
  def_record_property<&Order::transaction_cost>(order, "transaction_cost", "[float] 费用");
  def_record_property<&Order::frozen_price>(order, "frozen_price", "[float] 冻结价格");

  def_method<is_final>(order, "is_final");
  def_method<is_active>(order, "is_active");
  def_method<activate>(order, "active");
  def_method<set_pending_cancel>(order, "set_pending_cancel");
  def_method<fill>(order, "fill");
  def_record_method(order, "mark_rejected", &mark_rejected, py::arg("reject_reason"));
  def_record_method(order, "mark_cancelled", &mark_cancelled, py::arg("cancelled_reason"),
                    py::arg("user_warn") = true);
  def_record_method(order, "set_frozen_price",
                    [](py::handle self, py::object value) { put(record_of<Order>(self).frozen_price, value); },
                    py::arg("value"));
  def_record_method(order, "set_secondary_order_id",
                    [](py::handle self, py::object secondary_order_id) {
                      check_c_stack();
                      Order& o = record_of<Order>(self);
                      py::str text(secondary_order_id);
                      put(o.secondary_order_id, std::move(text));
                    },
                    py::arg("secondary_order_id"));
  def_record_method(order, "__simple_object__", [](py::object self) {
    check_c_stack();
    return engine_properties()(self);
  });

  // Order styles.  The two kinds show as the engine's order-type members.
  py::object market_repr = type_enum().attr("MARKET").attr("__repr__");
  py::object limit_repr = type_enum().attr("LIMIT").attr("__repr__");

  guard_old_pickle_protocols();
  // Python-like classes: made, subclassed and pickled as classes of a Python module are.
  py::object style = ClassBuilder(m, "OrderStyle", "How an order is priced.")
                         .def("get_limit_price", [](py::object) -> py::object {
                           raise_bare(PyExc_NotImplementedError);
                         })
                         .finish();
  py::object market = ClassBuilder(m, "MarketOrder", "An order at the market price.", py::make_tuple(style))
                          .def("__repr__", [market_repr](py::object) { return market_repr(); })
                          .method<market_style_price>("get_limit_price")
                          .finish();
  py::object limit = ClassBuilder(m, "LimitOrder", "An order at a limit price.", py::make_tuple(style))
                         .def("__repr__", [limit_repr](py::object) { return limit_repr(); })
                         .method<limit_style_init>("__init__")
                         .method<limit_style_price>("get_limit_price")
                         .finish();
  g_style_type = keep(style);
  g_market_type = keep(market);
  g_limit_type = keep(limit);

  m.def("cal_style", &cal_style, py::arg("price"), py::arg("style"),
        "The order style of an order request's price and style arguments.");
}
