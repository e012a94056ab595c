// The record of one fill and its trade-log row.
//
// Fields keep the values (and numeric kinds) the engine gives: whether a quantity
// is an integer or a float shows in the trade-log row.
#include "pybridge/bridge.h"
#include "pybridge/fast.h"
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

  template <typename F>
  void for_each_object(F f) {
    for (py::object* field : {&calendar_dt, &trading_dt, &price, &amount, &order_id, &commission, &tax,
                              &trade_id, &close_today_amount, &side, &position_effect, &order_book_id,
                              &frozen_price}) {
      f(*field);
    }
  }
};

const Name kGetInstance("get_instance");
const Name kCalendarDt("calendar_dt");
const Name kTradingDt("trading_dt");
const Name kTradeIdGen("trade_id_gen");

py::object trade_id_gen(py::handle cls, FastArgs a) {
  static const Signature sig("trade_id_gen", {});
  sig.bind(a, nullptr);
  return draw_class_id(cls, "_trade_id_gen");
}

// Defaults of the optional arguments, made once.
struct Defaults {
  py::object commission = py::float_(0.0), tax = py::float_(0.0), close_today_amount = py::int_(0),
             frozen_price = py::int_(0);
};
Defaults* g_defaults = nullptr;  // kept for the process

py::object or_default(py::handle given, const py::object& fallback) {
  return given ? py::reinterpret_borrow<py::object>(given) : fallback;
}

py::object from_create(py::handle cls, FastArgs a) {
  static const Signature sig("__from_create__",
                             {"order_id", "price", "amount", "side", "position_effect",
                              "order_book_id", "commission", "tax", "trade_id",
                              "close_today_amount", "frozen_price"},
                             6);
  py::handle arg[11];
  sig.bind(a, arg);
  py::object env = call_method(environment(), kGetInstance);
  // The class itself is made without a call of its __init__ (a default record);
  // a subclass is called, as it may have its own.
  py::object self = cls.ptr() == reinterpret_cast<PyObject*>(bound_type<Trade>())
                        ? py::cast(Trade(), py::return_value_policy::move)
                        : call(cls);
  Trade& t = checked<Trade>(self, "Trade");
  py::object calendar_dt = get(env, kCalendarDt);
  py::object trading_dt = get(env, kTradingDt);
  py::handle trade_id = arg[8];
  py::object id = (!trade_id || trade_id.is_none()) ? call_method(self, kTradeIdGen)
                                                    : py::reinterpret_borrow<py::object>(trade_id);
  t.calendar_dt = std::move(calendar_dt);
  t.trading_dt = std::move(trading_dt);
  t.price = py::reinterpret_borrow<py::object>(arg[1]);
  t.amount = py::reinterpret_borrow<py::object>(arg[2]);
  t.order_id = py::reinterpret_borrow<py::object>(arg[0]);
  t.commission = or_default(arg[6], g_defaults->commission);
  t.tax = or_default(arg[7], g_defaults->tax);
  t.trade_id = std::move(id);
  t.close_today_amount = or_default(arg[9], g_defaults->close_today_amount);
  t.side = py::reinterpret_borrow<py::object>(arg[3]);
  t.position_effect = py::reinterpret_borrow<py::object>(arg[4]);
  t.order_book_id = py::reinterpret_borrow<py::object>(arg[5]);
  t.frozen_price = or_default(arg[10], g_defaults->frozen_price);
  return self;
}

py::object transaction_cost(py::handle self) {
  const Trade& t = checked<Trade>(self, "Trade");
  return t.tax + t.commission;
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

// Every key is read and converted, in the dictionary's order, before the first
// field changes: a state that fails to load leaves the trade as it was.
void set_state(Trade& t, py::object d) {
  py::object order_id = d["order_id"];
  py::object calendar_dt = d["calendar_dt"];
  py::object trading_dt = d["trading_dt"];
  py::object order_book_id = d["order_book_id"];
  py::object price = d["price"];
  py::object amount = d["amount"];
  py::object side = member_named(side_enum(), d["side"]);
  py::object effect = d["position_effect"];
  py::object position_effect = effect.is_none() ? py::object(py::none()) : position_effect_named(effect);
  py::object frozen_price = d["frozen_price"];
  py::object commission = d["commission"];
  py::object tax = d["tax"];
  py::object trade_id = d["trade_id"];
  py::object close_today_amount = d["close_today_amount"];

  t.order_id = std::move(order_id);
  t.calendar_dt = std::move(calendar_dt);
  t.trading_dt = std::move(trading_dt);
  t.order_book_id = std::move(order_book_id);
  t.price = std::move(price);
  t.amount = std::move(amount);
  t.side = std::move(side);
  t.position_effect = std::move(position_effect);
  t.frozen_price = std::move(frozen_price);
  t.commission = std::move(commission);
  t.tax = std::move(tax);
  t.trade_id = std::move(trade_id);
  t.close_today_amount = std::move(close_today_amount);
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

  py::class_<Trade> trade(m, "Trade", py::dynamic_attr(), gc_visible<Trade>(), "The record of one fill.");
  trade.def(py::init<>());
  g_defaults = new Defaults();
  def_classmethod<from_create>(trade, "__from_create__");
  guard_old_pickle_protocols();
  def_classmethod<trade_id_gen>(trade, "trade_id_gen");
  trade.def("get_state", &get_state);
  trade.def("set_state", &set_state, py::arg("d"));
  trade.def_static("_enum_to_str", [](py::object v) { return member_name(v); }, py::arg("v"));
  trade.def_static("_str_to_enum", &member_named, py::arg("enum_class"), py::arg("s"));
  trade.def("__simple_object__", [](py::object self) { return engine_properties()(self); });
  trade.def("output_json", &output_json);
  // The engine's text form of records, taken over unchanged.
  trade.attr("__repr__") = engine_property_repr();

  def_property<&Trade::order_book_id>(trade, "order_book_id");
  def_property<&Trade::trading_dt>(trade, "trading_datetime");
  def_property<&Trade::calendar_dt>(trade, "datetime");
  def_property<&Trade::order_id>(trade, "order_id");
  def_property<&Trade::price>(trade, "last_price");
  def_property<&Trade::amount>(trade, "last_quantity");
  def_property<&Trade::commission>(trade, "commission");
  def_property<&Trade::tax>(trade, "tax");
  def_computed<transaction_cost>(trade, "transaction_cost");
  def_property<&Trade::side>(trade, "side");
  def_property<&Trade::position_effect>(trade, "position_effect");
  def_property<&Trade::trade_id>(trade, "exec_id");
  def_property<&Trade::frozen_price>(trade, "frozen_price");
  def_property<&Trade::close_today_amount>(trade, "close_today_amount");

  // The private fields, by name, for the engine (it may write the fees after the
  // deciders priced the fill).
  def_field<&Trade::calendar_dt>(trade, "_calendar_dt", kReadWrite);
  def_field<&Trade::trading_dt>(trade, "_trading_dt", kReadWrite);
  def_field<&Trade::price>(trade, "_price", kReadWrite);
  def_field<&Trade::amount>(trade, "_amount", kReadWrite);
  def_field<&Trade::order_id>(trade, "_order_id", kReadWrite);
  def_field<&Trade::commission>(trade, "_commission", kReadWrite);
  def_field<&Trade::tax>(trade, "_tax", kReadWrite);
  def_field<&Trade::trade_id>(trade, "_trade_id", kReadWrite);
  def_field<&Trade::close_today_amount>(trade, "_close_today_amount", kReadWrite);
  def_field<&Trade::side>(trade, "_side", kReadWrite);
  def_field<&Trade::position_effect>(trade, "_position_effect", kReadWrite);
  def_field<&Trade::order_book_id>(trade, "_order_book_id", kReadWrite);
  def_field<&Trade::frozen_price>(trade, "_frozen_price", kReadWrite);
}
