// The record of one fill and its trade-log row.
//
// A typed core: fields keep the values (and numeric kinds) the engine gives,
// since whether a quantity is an integer or a float shows in the trade-log row.
#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/engine.h"
#include "pybridge/fields.h"
#include "pybridge/module.h"
#include "pybridge/records.h"

namespace orbisk {
namespace {

// What the trade takes from other modules: names of this module too, read at
// each use (a caller may replace them); and constants, kept.
const Export g_side("SIDE", "pellix.const:SIDE");
const Export g_effects("POSITION_EFFECT", "pellix.const:POSITION_EFFECT");
const Export g_environment("Environment", "pellix.environment:Environment");
const Imported engine_property_repr("pellix.utils.repr", "property_repr");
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
  void for_each_object(F f);  // the field table's objects
};
const Kept g_own_id_gen;  // Trade.trade_id_gen as defined here

constexpr Name kIdGenMethod("trade_id_gen");
constexpr Name kTradeIdAttr("_trade_id_gen");

Member g_buy(g_side, "BUY");

const Signature kTradeIdGen("trade_id_gen", {});
py::object trade_id_gen(py::handle cls, FastArgs a) {
  kTradeIdGen.bind(a, nullptr);
  return draw_class_id(cls, kTradeIdAttr);
}

const Signature kFromCreate("__from_create__",
                            {"order_id", "price", "amount", "side", "position_effect", "order_book_id",
                             "commission=0.0", "tax=0.0", "trade_id=None", "close_today_amount=0", "frozen_price=0"});
py::object from_create(py::handle cls, FastArgs a) {
  py::handle arg[11];
  kFromCreate.bind(a, arg);
  py::object env = engine_environment(g_environment());
  // The class itself is made without a call of its __init__ (a default record);
  // a subclass is called, as it may have its own.
  PyTypeObject* trade_type = inline_type<Trade>();
  py::object self = cls.ptr() == reinterpret_cast<PyObject*>(trade_type) ? new_inline<Trade>() : call(cls);
  py::object calendar_dt = get(env, ORBISK_NAME("calendar_dt"));
  py::object trading_dt = get(env, ORBISK_NAME("trading_dt"));
  py::handle trade_id = arg[8];
  py::object id = !trade_id.is_none()
                      ? borrow(trade_id)
                      : next_record_id(self, trade_type, kIdGenMethod, g_own_id_gen().ptr(), kTradeIdAttr);
  // The record is reached after the last call into Python code above.
  Trade& t = inline_value<Trade>(self);
  t.calendar_dt = std::move(calendar_dt);
  t.trading_dt = std::move(trading_dt);
  t.price = borrow(arg[1]);
  t.amount = borrow(arg[2]);
  t.order_id = borrow(arg[0]);
  t.commission = borrow(arg[6]);
  t.tax = borrow(arg[7]);
  t.trade_id = std::move(id);
  t.close_today_amount = borrow(arg[9]);
  t.side = borrow(arg[3]);
  t.position_effect = borrow(arg[4]);
  t.order_book_id = borrow(arg[5]);
  t.frozen_price = borrow(arg[10]);
  return self;
}

py::object transaction_cost(py::handle self) {
  const Trade& t = inline_value<Trade>(self);
  return t.tax + t.commission;
}

// The trade's fields, its state dictionary and its public properties.
const FieldTable<Trade> kTradeFields(
    "Trade", "d",
    {
        member_field<&Trade::order_id>("_order_id", "order_id").alias("order_id"),
        member_field<&Trade::calendar_dt>("_calendar_dt", "calendar_dt").alias("datetime"),
        member_field<&Trade::trading_dt>("_trading_dt", "trading_dt").alias("trading_datetime"),
        member_field<&Trade::order_book_id>("_order_book_id", "order_book_id").alias("order_book_id"),
        member_field<&Trade::price>("_price", "price").alias("last_price"),
        member_field<&Trade::amount>("_amount", "amount").alias("last_quantity"),
        member_field<&Trade::side, ByName<g_side>>("_side", "side").alias("side"),
        member_field<&Trade::position_effect, EffectByName<g_effects>>("_position_effect", "position_effect")
            .alias("position_effect"),
        member_field<&Trade::frozen_price>("_frozen_price", "frozen_price").alias("frozen_price"),
        member_field<&Trade::commission>("_commission", "commission").alias("commission"),
        member_field<&Trade::tax>("_tax", "tax").alias("tax"),
        member_field<&Trade::trade_id>("_trade_id", "trade_id").alias("exec_id"),
        member_field<&Trade::close_today_amount>("_close_today_amount", "close_today_amount")
            .alias("close_today_amount"),
    },
    {},
    {"order_book_id", "trading_datetime", "datetime", "order_id", "last_price", "last_quantity", "commission", "tax",
     computed<transaction_cost>("transaction_cost"), "side", "position_effect", "exec_id", "frozen_price",
     "close_today_amount"});

template <typename F>
void Trade::for_each_object(F f) {
  kTradeFields.for_each_object(*this, f);
}

// The trade-log row: its keys, their order and their values are what the run
// services read back, so nothing here is converted to text.
const Signature kOutputJson("output_json", {});
py::object output_json(py::handle self, FastArgs a) {
  kOutputJson.bind(a, nullptr);
  Trade t = inline_value<Trade>(self);  // a copy: the row is built through Python code
  py::object env = engine_environment(g_environment());

  bool is_buy = equals(t.side, g_buy());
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
  row["cost"] = is_buy ? py::none() : steal(PyNumber_Absolute(t.tax.ptr()));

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

  TypedClass<Trade> record(m, "Trade", "The record of one fill.");
  py::object trade = record.finish();
  def_classmethod<from_create>(trade, kFromCreate);
  def_classmethod<trade_id_gen>(trade, kTradeIdGen);
  g_own_id_gen.keep(borrow(class_attribute(inline_type<Trade>(), kIdGenMethod)));
  def_method<state_getter<kTradeFields>>(trade, kGetState);
  def_method<state_setter<kTradeFields>>(trade, kTradeFields.set_state_signature());
  def_record_members(trade);
  def_method<output_json>(trade, kOutputJson);
  // The engine's text form of records, taken over unchanged.
  set(trade, ORBISK_NAME("__repr__"), engine_property_repr());
  kTradeFields.define_properties(trade);

  // The private fields, by name, for the engine (it may write the fees after the
  // deciders priced the fill).
  kTradeFields.define(trade);
}
