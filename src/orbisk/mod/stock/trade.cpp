// The record of one fill and its trade-log row.
//
// Fields keep the values (and numeric kinds) the engine gives: whether a quantity
// is an integer or a float shows in the trade-log row.
#include "pybridge/bridge.h"
#include "pybridge/records.h"

namespace orbisk {
namespace {

Imported side_enum("pellix.const", "SIDE");
Imported effect_enum("pellix.const", "POSITION_EFFECT");
Imported engine_id_gen("pellix.utils", "id_gen");
Imported engine_properties("pellix.utils.repr", "properties");
Imported engine_property_repr("pellix.utils.repr", "property_repr");
Imported environment("pellix.environment", "Environment");
Imported future_account_kinds("orbisk.mod.stock.model", "INST_TYPE_IN_FUTURE_ACCOUNT");
Imported option_account_kinds("orbisk.mod.stock.model", "INST_TYPE_IN_OPTION_ACCOUNT");
Imported builtin_round("builtins", "round");

struct Trade {
  py::object calendar_dt = py::none();
  py::object trading_dt = py::none();
  py::object price = py::none();
  py::object amount = py::none();
  py::object order_id = py::none();
  py::object commission = py::none();
  py::object tax = py::none();
  py::object trade_id = py::none();
  py::object close_today_amount = py::none();
  py::object side = py::none();
  py::object position_effect = py::none();
  py::object order_book_id = py::none();
  py::object frozen_price = py::none();
};

py::object trade_id_gen(py::object cls) { return draw_class_id(cls, "_trade_id_gen"); }

py::object from_create(py::object cls, py::object order_id, py::object price, py::object amount,
                       py::object side, py::object position_effect, py::object order_book_id,
                       py::object commission, py::object tax, py::object trade_id,
                       py::object close_today_amount, py::object frozen_price) {
  py::object env = environment().attr("get_instance")();
  py::object self = cls();
  Trade& t = self.cast<Trade&>();
  t.calendar_dt = env.attr("calendar_dt");
  t.trading_dt = env.attr("trading_dt");
  t.price = price;
  t.amount = amount;
  t.order_id = order_id;
  t.commission = commission;
  t.tax = tax;
  t.trade_id = trade_id.is_none() ? py::object(self.attr("trade_id_gen")()) : trade_id;
  t.close_today_amount = close_today_amount;
  t.side = side;
  t.position_effect = position_effect;
  t.order_book_id = order_book_id;
  t.frozen_price = frozen_price;
  return self;
}

py::dict get_state(const Trade& t) {
  py::dict d;
  d["order_id"] = t.order_id;
  d["calendar_dt"] = t.calendar_dt;
  d["trading_dt"] = t.trading_dt;
  d["order_book_id"] = t.order_book_id;
  d["price"] = t.price;
  d["amount"] = t.amount;
  d["side"] = member_name(t.side);
  d["position_effect"] = t.position_effect.is_none() ? py::none() : member_name(t.position_effect);
  d["frozen_price"] = t.frozen_price;
  d["commission"] = t.commission;
  d["tax"] = t.tax;
  d["trade_id"] = t.trade_id;
  d["close_today_amount"] = t.close_today_amount;
  return d;
}

void set_state(Trade& t, py::object d) {
  t.order_id = d["order_id"];
  t.calendar_dt = d["calendar_dt"];
  t.trading_dt = d["trading_dt"];
  t.order_book_id = d["order_book_id"];
  t.price = d["price"];
  t.amount = d["amount"];
  t.side = member_named(side_enum(), d["side"]);
  py::object effect = d["position_effect"];
  t.position_effect = effect.is_none() ? py::none() : position_effect_named(effect);
  t.frozen_price = d["frozen_price"];
  t.commission = d["commission"];
  t.tax = d["tax"];
  t.trade_id = d["trade_id"];
  t.close_today_amount = d["close_today_amount"];
}

py::object absolute(py::handle v) {
  PyObject* r = PyNumber_Absolute(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The trade-log row: its keys, their order and their values are what the run
// services read back, so nothing here is converted to text.
py::dict output_json(const Trade& t) {
  py::object buy = side_enum().attr("BUY");
  py::object futures_kinds = py::reinterpret_borrow<py::object>(future_account_kinds());
  py::object option_kinds = py::reinterpret_borrow<py::object>(option_account_kinds());
  py::object env = environment().attr("get_instance")();

  bool is_buy = equals(t.side, buy);
  py::int_ sign(is_buy ? 1 : -1);
  py::object signed_quantity = is_buy ? t.amount : py::object(t.amount * py::int_(-1));
  if (PyFloat_Check(signed_quantity.ptr())) signed_quantity = builtin_round()(signed_quantity, 2);

  py::dict row;
  row["symbol_ty"] = "CUSTOM";
  row["dt"] = t.trading_dt;
  row["order_id"] = t.trade_id;
  row["asset_code"] = t.order_book_id;
  row["trade_price"] = t.price;
  row["commissions"] = t.commission;
  row["trade_amount"] = signed_quantity;
  row["trade_value"] = t.amount * t.price * sign;
  row["operation_type"] = is_buy ? "BUY" : "SALE";
  row["cost"] = is_buy ? py::none() : absolute(t.tax);

  py::object instrument = env.attr("data_proxy").attr("instruments")(t.order_book_id);
  py::object kind = instrument.attr("enum_type");
  if (futures_kinds.contains(kind)) {
    py::object rate = env.attr("broker").attr("get_margin_rate")(t.order_book_id,
                                                                 is_buy ? "long" : "short");
    row["margin"] = t.amount * t.frozen_price * rate;
  } else if (option_kinds.contains(kind)) {
    row["trade_value"] = t.amount * t.price * instrument.attr("contract_multiplier") * sign;
  }
  return row;
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(trade, m) {
  using namespace orbisk;
  m.doc() = "The record of one fill and its trade-log row.";
  // The engine names are imported with the module: without the engine it fails to import.
  for (const Imported* name : {&side_enum, &effect_enum, &engine_id_gen, &engine_properties,
                               &engine_property_repr, &environment}) {
    name->get();
  }

  py::class_<Trade> trade(m, "Trade", py::dynamic_attr(), "The record of one fill.");
  trade.def(py::init<>());
  trade.attr("__from_create__") = as_classmethod(py::cpp_function(
      &from_create, py::name("__from_create__"), py::arg("cls"), py::arg("order_id"),
      py::arg("price"), py::arg("amount"), py::arg("side"), py::arg("position_effect"),
      py::arg("order_book_id"), py::arg("commission") = 0.0, py::arg("tax") = 0.0,
      py::arg("trade_id") = py::none(), py::arg("close_today_amount") = 0,
      py::arg("frozen_price") = 0));
  trade.attr("trade_id_gen") =
      as_classmethod(py::cpp_function(&trade_id_gen, py::name("trade_id_gen"), py::arg("cls")));
  trade.def("get_state", &get_state);
  trade.def("set_state", &set_state, py::arg("d"));
  trade.def_static("_enum_to_str", [](py::object v) { return member_name(v); }, py::arg("v"));
  trade.def_static("_str_to_enum", &member_named, py::arg("enum_class"), py::arg("s"));
  trade.def("__simple_object__", [](py::object self) { return engine_properties()(self); });
  trade.def("output_json", &output_json);
  // The engine's text form of records, taken over unchanged.
  trade.attr("__repr__") = engine_property_repr();

  trade.def_property_readonly("order_book_id", &read_field<&Trade::order_book_id>)
      .def_property_readonly("trading_datetime", &read_field<&Trade::trading_dt>)
      .def_property_readonly("datetime", &read_field<&Trade::calendar_dt>)
      .def_property_readonly("order_id", &read_field<&Trade::order_id>)
      .def_property_readonly("last_price", &read_field<&Trade::price>)
      .def_property_readonly("last_quantity", &read_field<&Trade::amount>)
      .def_property_readonly("commission", &read_field<&Trade::commission>)
      .def_property_readonly("tax", &read_field<&Trade::tax>)
      .def_property_readonly("transaction_cost",
                             [](const Trade& t) -> py::object { return t.tax + t.commission; })
      .def_property_readonly("side", &read_field<&Trade::side>)
      .def_property_readonly("position_effect", &read_field<&Trade::position_effect>)
      .def_property_readonly("exec_id", &read_field<&Trade::trade_id>)
      .def_property_readonly("frozen_price", &read_field<&Trade::frozen_price>)
      .def_property_readonly("close_today_amount", &read_field<&Trade::close_today_amount>);

  // The private fields, by name, for the engine (it may write the fees after the
  // deciders priced the fill).
  trade.def_readwrite("_calendar_dt", &Trade::calendar_dt)
      .def_readwrite("_trading_dt", &Trade::trading_dt)
      .def_readwrite("_price", &Trade::price)
      .def_readwrite("_amount", &Trade::amount)
      .def_readwrite("_order_id", &Trade::order_id)
      .def_readwrite("_commission", &Trade::commission)
      .def_readwrite("_tax", &Trade::tax)
      .def_readwrite("_trade_id", &Trade::trade_id)
      .def_readwrite("_close_today_amount", &Trade::close_today_amount)
      .def_readwrite("_side", &Trade::side)
      .def_readwrite("_position_effect", &Trade::position_effect)
      .def_readwrite("_order_book_id", &Trade::order_book_id)
      .def_readwrite("_frozen_price", &Trade::frozen_price);
}
