// The record of one fill and its trade-log row.
//
// A typed core: fields keep the values (and numeric kinds) the engine gives,
// since whether a quantity is an integer or a float shows in the trade-log row.
#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/module.h"
#include "pybridge/records.h"

namespace orbisk {
namespace {

const Imported side_enum("pellix.const", "SIDE");
const Imported engine_property_repr("pellix.utils.repr", "property_repr");
const Imported environment("pellix.environment", "Environment");
const Imported future_account_kinds("orbisk.mod.stock.model", "INST_TYPE_IN_FUTURE_ACCOUNT");
const Imported option_account_kinds("orbisk.mod.stock.model", "INST_TYPE_IN_OPTION_ACCOUNT");
const Imported builtin_round("builtins", "round");

// Trades are made by the thousand: the record sits inside the Python object.
// Every field holds an object (None until set).
struct Trade {
  py::object calendar_dt = py::none(), trading_dt = py::none(), price = py::none(), amount = py::none(),
             order_id = py::none(), commission = py::none(), tax = py::none(), trade_id = py::none(),
             close_today_amount = py::none(), side = py::none(), position_effect = py::none(),
             order_book_id = py::none(), frozen_price = py::none();

  template <typename F>
  void for_each_object(F f) {
    for (py::object* field : {&calendar_dt, &trading_dt, &price, &amount, &order_id, &commission, &tax, &trade_id,
                              &close_today_amount, &side, &position_effect, &order_book_id, &frozen_price}) {
      f(*field);
    }
  }
};
PyObject* g_own_id_gen = nullptr;  // Trade.trade_id_gen as defined here

ClassCall g_get_instance("get_instance");
constexpr Name kTradeIdGen("trade_id_gen");
constexpr Name kTradeIdAttr("_trade_id_gen");

// Defaults of the optional arguments, made once.
struct Defaults {
  py::object commission = py::float_(0.0), tax = py::float_(0.0), close_today_amount = py::int_(0),
             frozen_price = py::int_(0), buy;
};
Defaults* g_defaults = nullptr;  // kept for the process

py::object trade_id_gen(py::handle cls, FastArgs a) {
  static const Signature sig("trade_id_gen", {});
  sig.bind(a, nullptr);
  return draw_class_id(cls, kTradeIdAttr);
}

py::object given_or(py::handle given, const py::object& fallback) {
  return given ? py::reinterpret_borrow<py::object>(given) : fallback;
}

py::object from_create(py::handle cls, FastArgs a) {
  static const Signature sig("__from_create__",
                             {"order_id", "price", "amount", "side", "position_effect", "order_book_id", "commission",
                              "tax", "trade_id", "close_today_amount", "frozen_price"},
                             6);
  py::handle arg[11];
  sig.bind(a, arg);
  py::object env = g_get_instance(environment());
  // The class itself is made without a call of its __init__ (a default record);
  // a subclass is called, as it may have its own.
  PyTypeObject* trade_type = inline_type<Trade>();
  py::object self = cls.ptr() == reinterpret_cast<PyObject*>(trade_type) ? new_inline<Trade>() : call(cls);
  py::object calendar_dt = get(env, ORBISK_NAME("calendar_dt"));
  py::object trading_dt = get(env, ORBISK_NAME("trading_dt"));
  py::handle trade_id = arg[8];
  py::object id = trade_id && !trade_id.is_none()
                      ? py::reinterpret_borrow<py::object>(trade_id)
                      : next_record_id(self, trade_type, kTradeIdGen, g_own_id_gen, kTradeIdAttr);
  // The record is reached after the last call into Python code above.
  Trade& t = inline_value<Trade>(self);
  t.calendar_dt = std::move(calendar_dt);
  t.trading_dt = std::move(trading_dt);
  t.price = py::reinterpret_borrow<py::object>(arg[1]);
  t.amount = py::reinterpret_borrow<py::object>(arg[2]);
  t.order_id = py::reinterpret_borrow<py::object>(arg[0]);
  t.commission = given_or(arg[6], g_defaults->commission);
  t.tax = given_or(arg[7], g_defaults->tax);
  t.trade_id = std::move(id);
  t.close_today_amount = given_or(arg[9], g_defaults->close_today_amount);
  t.side = py::reinterpret_borrow<py::object>(arg[3]);
  t.position_effect = py::reinterpret_borrow<py::object>(arg[4]);
  t.order_book_id = py::reinterpret_borrow<py::object>(arg[5]);
  t.frozen_price = given_or(arg[10], g_defaults->frozen_price);
  return self;
}

py::object transaction_cost(py::handle self) {
  const Trade& t = inline_value<Trade>(self);
  return t.tax + t.commission;
}

py::object get_state(py::handle self, FastArgs a) {
  static const Signature sig("get_state", {});
  sig.bind(a, nullptr);
  Trade t = inline_value<Trade>(self);  // a copy: the names below are read through Python code
  py::dict d;
  d["order_id"] = t.order_id;
  d["calendar_dt"] = t.calendar_dt;
  d["trading_dt"] = t.trading_dt;
  d["order_book_id"] = t.order_book_id;
  d["price"] = t.price;
  d["amount"] = t.amount;
  d["side"] = member_name(t.side);
  d["position_effect"] = member_name_or_none(t.position_effect);
  d["frozen_price"] = t.frozen_price;
  d["commission"] = t.commission;
  d["tax"] = t.tax;
  d["trade_id"] = t.trade_id;
  d["close_today_amount"] = t.close_today_amount;
  return d;
}

// Every key is read and converted, in the dictionary's order, into a fresh
// record before the first field changes: a state that fails to load leaves the
// trade as it was.
py::object set_state(py::handle self, FastArgs a) {
  static const Signature sig("set_state", {"d"});
  py::handle d;
  sig.bind(a, &d);
  inline_value<Trade>(self);
  Trade next;
  next.order_id = item(d, ORBISK_NAME("order_id"));
  next.calendar_dt = item(d, ORBISK_NAME("calendar_dt"));
  next.trading_dt = item(d, ORBISK_NAME("trading_dt"));
  next.order_book_id = item(d, ORBISK_NAME("order_book_id"));
  next.price = item(d, ORBISK_NAME("price"));
  next.amount = item(d, ORBISK_NAME("amount"));
  next.side = member_named(side_enum(), item(d, ORBISK_NAME("side")));
  next.position_effect = position_effect_named(item(d, ORBISK_NAME("position_effect")));
  next.frozen_price = item(d, ORBISK_NAME("frozen_price"));
  next.commission = item(d, ORBISK_NAME("commission"));
  next.tax = item(d, ORBISK_NAME("tax"));
  next.trade_id = item(d, ORBISK_NAME("trade_id"));
  next.close_today_amount = item(d, ORBISK_NAME("close_today_amount"));
  std::swap(inline_value<Trade>(self), next);
  return py::none();
}

py::object absolute(py::handle v) {
  PyObject* r = PyNumber_Absolute(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The trade-log row: its keys, their order and their values are what the run
// services read back, so nothing here is converted to text.
py::object output_json(py::handle self, FastArgs a) {
  static const Signature sig("output_json", {});
  sig.bind(a, nullptr);
  Trade t = inline_value<Trade>(self);  // a copy: the row is built through Python code
  py::object env = g_get_instance(environment());

  bool is_buy = equals(t.side, g_defaults->buy);
  py::int_ sign(is_buy ? 1 : -1);
  py::object signed_quantity = is_buy ? t.amount : py::object(t.amount * py::int_(-1));
  if (PyFloat_Check(signed_quantity.ptr())) signed_quantity = call(builtin_round(), signed_quantity, py::int_(2));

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

  py::object instrument =
      call_method(get(env, ORBISK_NAME("data_proxy")), ORBISK_NAME("instruments"), t.order_book_id);
  py::object kind = get(instrument, ORBISK_NAME("enum_type"));
  if (contains(future_account_kinds(), kind)) {
    py::object rate = call_method(get(env, ORBISK_NAME("broker")), ORBISK_NAME("get_margin_rate"), t.order_book_id,
                                  py::str(is_buy ? "long" : "short"));
    row["margin"] = t.amount * t.frozen_price * rate;
  } else if (contains(option_account_kinds(), kind)) {
    row["trade_value"] = t.amount * t.price * get(instrument, ORBISK_NAME("contract_multiplier")) * sign;
  }
  return row;
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(trade, m) {
  using namespace orbisk;
  m.doc() = "The record of one fill and its trade-log row.";
  // Without the engine the module fails to import.
  for (const Imported* name : {&side_enum, &engine_property_repr, &environment}) name->get();
  g_defaults = new Defaults();
  g_defaults->buy = get(side_enum(), ORBISK_NAME("BUY"));

  TypedClass<Trade> record(m, "Trade", "The record of one fill.");
  py::object trade = record.finish();
  def_classmethod<from_create>(trade, "__from_create__");
  def_classmethod<trade_id_gen>(trade, "trade_id_gen");
  g_own_id_gen = class_attribute(inline_type<Trade>(), kTradeIdGen);
  def_method<get_state>(trade, "get_state");
  def_method<set_state>(trade, "set_state");
  def_record_members(trade);
  def_method<output_json>(trade, "output_json");
  // The engine's text form of records, taken over unchanged.
  set(trade, ORBISK_NAME("__repr__"), engine_property_repr());

  def_field_property<&Trade::order_book_id>(trade, "order_book_id");
  def_field_property<&Trade::trading_dt>(trade, "trading_datetime");
  def_field_property<&Trade::calendar_dt>(trade, "datetime");
  def_field_property<&Trade::order_id>(trade, "order_id");
  def_field_property<&Trade::price>(trade, "last_price");
  def_field_property<&Trade::amount>(trade, "last_quantity");
  def_field_property<&Trade::commission>(trade, "commission");
  def_field_property<&Trade::tax>(trade, "tax");
  def_property<transaction_cost>(trade, "transaction_cost");
  def_field_property<&Trade::side>(trade, "side");
  def_field_property<&Trade::position_effect>(trade, "position_effect");
  def_field_property<&Trade::trade_id>(trade, "exec_id");
  def_field_property<&Trade::frozen_price>(trade, "frozen_price");
  def_field_property<&Trade::close_today_amount>(trade, "close_today_amount");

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
