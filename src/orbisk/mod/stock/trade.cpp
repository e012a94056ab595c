// The record of one fill and its trade-log row.
//
// Fields keep the values (and numeric kinds) the engine gives: whether a quantity
// is an integer or a float shows in the trade-log row.
#include "pybridge/bridge.h"
#include "pybridge/class_call.h"
#include "pybridge/fast.h"
#include "pybridge/inline_record.h"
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

// The record sits inside the Python object: trades are made by the thousand.
struct TradeRecord {
  static constexpr const char* kClass = "Trade";
  PyObject* calendar_dt = nullptr;
  PyObject* trading_dt = nullptr;
  PyObject* price = nullptr;
  PyObject* amount = nullptr;
  PyObject* order_id = nullptr;
  PyObject* commission = nullptr;
  PyObject* tax = nullptr;
  PyObject* trade_id = nullptr;
  PyObject* close_today_amount = nullptr;
  PyObject* side = nullptr;
  PyObject* position_effect = nullptr;
  PyObject* order_book_id = nullptr;
  PyObject* frozen_price = nullptr;

  template <typename F>
  void for_each(F f) {
    for (PyObject** field : {&calendar_dt, &trading_dt, &price, &amount, &order_id, &commission, &tax,
                             &trade_id, &close_today_amount, &side, &position_effect, &order_book_id,
                             &frozen_price}) {
      f(*field);
    }
  }
};
using Trade = TradeRecord;
PyTypeObject* g_trade_type = nullptr;  // the class, kept for the process
PyObject* g_own_id_gen = nullptr;      // its trade_id_gen as defined here

ClassCall g_get_instance("get_instance");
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

py::handle or_default(py::handle given, const py::object& fallback) { return given ? given : py::handle(fallback); }

py::object from_create(py::handle cls, FastArgs a) {
  static const Signature sig("__from_create__",
                             {"order_id", "price", "amount", "side", "position_effect",
                              "order_book_id", "commission", "tax", "trade_id",
                              "close_today_amount", "frozen_price"},
                             6);
  py::handle arg[11];
  sig.bind(a, arg);
  py::object env = g_get_instance(environment());
  // The class itself is made without a call of its __init__ (a default record);
  // a subclass is called, as it may have its own.
  bool exact = cls.ptr() == reinterpret_cast<PyObject*>(g_trade_type);
  py::object self = exact ? new_record<Trade>(g_trade_type) : call(cls);
  Trade& t = record_of<Trade>(self);
  py::object calendar_dt = get(env, kCalendarDt);
  py::object trading_dt = get(env, kTradingDt);
  py::handle trade_id = arg[8];
  py::object id;
  if (trade_id && !trade_id.is_none()) {
    id = py::reinterpret_borrow<py::object>(trade_id);
  } else if (exact && class_attribute(g_trade_type, kTradeIdGen) == g_own_id_gen) {
    id = draw_class_id(cls, "_trade_id_gen");  // trade.trade_id_gen(), the class's own
  } else {
    id = call_method(self, kTradeIdGen);
  }
  put(t.calendar_dt, std::move(calendar_dt));
  put(t.trading_dt, std::move(trading_dt));
  put(t.price, arg[1]);
  put(t.amount, arg[2]);
  put(t.order_id, arg[0]);
  put(t.commission, or_default(arg[6], g_defaults->commission));
  put(t.tax, or_default(arg[7], g_defaults->tax));
  put(t.trade_id, std::move(id));
  put(t.close_today_amount, or_default(arg[9], g_defaults->close_today_amount));
  put(t.side, arg[3]);
  put(t.position_effect, arg[4]);
  put(t.order_book_id, arg[5]);
  put(t.frozen_price, or_default(arg[10], g_defaults->frozen_price));
  return self;
}

py::object transaction_cost(py::handle self) {
  const Trade& t = record_of<Trade>(self);
  return at(t.tax) + at(t.commission);
}

py::dict get_state(py::handle self) {
  check_c_stack();  // reached through pybind11, which does not check
  const Trade& t = record_of<Trade>(self);
  py::dict d;
  d["order_id"] = at(t.order_id);
  d["calendar_dt"] = at(t.calendar_dt);
  d["trading_dt"] = at(t.trading_dt);
  d["order_book_id"] = at(t.order_book_id);
  d["price"] = at(t.price);
  d["amount"] = at(t.amount);
  d["side"] = member_name(t.side);
  d["position_effect"] = at(t.position_effect).is_none() ? py::none() : member_name(t.position_effect);
  d["frozen_price"] = at(t.frozen_price);
  d["commission"] = at(t.commission);
  d["tax"] = at(t.tax);
  d["trade_id"] = at(t.trade_id);
  d["close_today_amount"] = at(t.close_today_amount);
  return d;
}

// Every key is read and converted, in the dictionary's order, before the first
// field changes: a state that fails to load leaves the trade as it was.
void set_state(py::handle self, py::object d) {
  check_c_stack();  // reached through pybind11, which does not check
  Trade& t = record_of<Trade>(self);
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

  put(t.order_id, std::move(order_id));
  put(t.calendar_dt, std::move(calendar_dt));
  put(t.trading_dt, std::move(trading_dt));
  put(t.order_book_id, std::move(order_book_id));
  put(t.price, std::move(price));
  put(t.amount, std::move(amount));
  put(t.side, std::move(side));
  put(t.position_effect, std::move(position_effect));
  put(t.frozen_price, std::move(frozen_price));
  put(t.commission, std::move(commission));
  put(t.tax, std::move(tax));
  put(t.trade_id, std::move(trade_id));
  put(t.close_today_amount, std::move(close_today_amount));
}

py::object absolute(py::handle v) {
  PyObject* r = PyNumber_Absolute(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The trade-log row: its keys, their order and their values are what the run
// services read back, so nothing here is converted to text.
py::dict output_json(py::handle self) {
  check_c_stack();  // reached through pybind11, which does not check
  const Trade& t = record_of<Trade>(self);
  py::object buy = side_enum().attr("BUY");
  py::object futures_kinds = py::reinterpret_borrow<py::object>(future_account_kinds());
  py::object option_kinds = py::reinterpret_borrow<py::object>(option_account_kinds());
  py::object env = environment().attr("get_instance")();

  bool is_buy = equals(t.side, buy);
  py::int_ sign(is_buy ? 1 : -1);
  py::object signed_quantity = is_buy ? at(t.amount) : py::object(at(t.amount) * py::int_(-1));
  if (PyFloat_Check(signed_quantity.ptr())) signed_quantity = builtin_round()(signed_quantity, 2);

  py::dict row;
  row["symbol_ty"] = "CUSTOM";
  row["dt"] = at(t.trading_dt);
  row["order_id"] = at(t.trade_id);
  row["asset_code"] = at(t.order_book_id);
  row["trade_price"] = at(t.price);
  row["commissions"] = at(t.commission);
  row["trade_amount"] = signed_quantity;
  row["trade_value"] = at(t.amount) * at(t.price) * sign;
  row["operation_type"] = is_buy ? "BUY" : "SALE";
  row["cost"] = is_buy ? py::none() : absolute(t.tax);

  py::object instrument = env.attr("data_proxy").attr("instruments")(at(t.order_book_id));
  py::object kind = instrument.attr("enum_type");
  if (futures_kinds.contains(kind)) {
    py::object rate = env.attr("broker").attr("get_margin_rate")(at(t.order_book_id),
                                                                 is_buy ? "long" : "short");
    row["margin"] = at(t.amount) * at(t.frozen_price) * rate;
  } else if (option_kinds.contains(kind)) {
    row["trade_value"] = at(t.amount) * at(t.price) * instrument.attr("contract_multiplier") * sign;
  }
  return row;
}

// The private fields, by name, for the engine (it may write the fees after the
// deciders priced the fill).
PyGetSetDef g_trade_fields[] = {
    record_field<&Trade::calendar_dt>("_calendar_dt"),
    record_field<&Trade::trading_dt>("_trading_dt"),
    record_field<&Trade::price>("_price"),
    record_field<&Trade::amount>("_amount"),
    record_field<&Trade::order_id>("_order_id"),
    record_field<&Trade::commission>("_commission"),
    record_field<&Trade::tax>("_tax"),
    record_field<&Trade::trade_id>("_trade_id"),
    record_field<&Trade::close_today_amount>("_close_today_amount"),
    record_field<&Trade::side>("_side"),
    record_field<&Trade::position_effect>("_position_effect"),
    record_field<&Trade::order_book_id>("_order_book_id"),
    record_field<&Trade::frozen_price>("_frozen_price"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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

  py::object trade = make_inline_type<RecordFields<Trade>>(m, "Trade", nullptr, g_trade_fields,
                                                           "The record of one fill.");
  g_trade_type = reinterpret_cast<PyTypeObject*>(keep(trade));
  g_defaults = new Defaults();
  def_classmethod<from_create>(trade, "__from_create__");
  guard_old_pickle_protocols();
  def_classmethod<trade_id_gen>(trade, "trade_id_gen");
  g_own_id_gen = class_attribute(g_trade_type, kTradeIdGen);
  def_record_method(trade, "get_state", &get_state);
  def_record_method(trade, "set_state", &set_state, py::arg("d"));
  def_record_static(trade, "_enum_to_str", [](py::object v) {
    check_c_stack();
    return member_name(v);
  }, py::arg("v"));
  def_record_static(trade, "_str_to_enum", [](py::object enum_class, py::object s) {
    check_c_stack();
    return member_named(enum_class, s);
  }, py::arg("enum_class"), py::arg("s"));
  def_record_method(trade, "__simple_object__", [](py::object self) {
    check_c_stack();
    return engine_properties()(self);
  });
  def_record_method(trade, "output_json", &output_json);
  // The engine's text form of records, taken over unchanged.
  trade.attr("__repr__") = engine_property_repr();

  def_record_property<&Trade::order_book_id>(trade, "order_book_id");
  def_record_property<&Trade::trading_dt>(trade, "trading_datetime");
  def_record_property<&Trade::calendar_dt>(trade, "datetime");
  def_record_property<&Trade::order_id>(trade, "order_id");
  def_record_property<&Trade::price>(trade, "last_price");
  def_record_property<&Trade::amount>(trade, "last_quantity");
  def_record_property<&Trade::commission>(trade, "commission");
  def_record_property<&Trade::tax>(trade, "tax");
  def_computed<transaction_cost>(trade, "transaction_cost");
  def_record_property<&Trade::side>(trade, "side");
  def_record_property<&Trade::position_effect>(trade, "position_effect");
  def_record_property<&Trade::trade_id>(trade, "exec_id");
  def_record_property<&Trade::frozen_price>(trade, "frozen_price");
  def_record_property<&Trade::close_today_amount>(trade, "close_today_amount");
}
