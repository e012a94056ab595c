/*
 * Answers one operation's questions about the engine on demand, through Python attribute reads and
 * method calls. The members chain: the multiplier needs the instrument, which needs the
 * environment and the order book id, and each of these results stays in the view for the next
 * caller. Dates, open orders and margin rates are asked for anew at each call.
 */
#include "pybridge/engine.h"

#include "pybridge/class_call.h"
#include "pybridge/number.h"

namespace orbisk {

py::object engine_environment(py::handle environment_class) {
  static ClassCall get_instance("get_instance");
  return get_instance(environment_class);
}

py::handle EngineView::env() {
  if (!env_) env_ = engine_environment(environment_.get());
  return env_;
}

py::handle EngineView::order_book_id() {
  if (!order_book_id_) order_book_id_ = get(self_, ORBISK_NAME("_order_book_id"));
  return order_book_id_;
}

py::handle EngineView::instrument() {
  if (!instrument_) instrument_ = call_method(env(), ORBISK_NAME("get_instrument"), order_book_id());
  return instrument_;
}

Number EngineView::multiplier() {
  // Tests whether a value is present, not the number itself, so a multiplier of 0 is kept too; if
  // the conversion throws, nothing is kept and the next call asks again.
  if (!multiplier_) multiplier_ = to_number(get(instrument(), ORBISK_NAME("contract_multiplier")), "contract_multiplier");
  return *multiplier_;
}

py::handle EngineView::broker() {
  if (!broker_) broker_ = get(env(), ORBISK_NAME("broker"));
  return broker_;
}

py::object EngineView::calendar_dt() { return get(env(), ORBISK_NAME("calendar_dt")); }
py::object EngineView::trading_dt() { return get(env(), ORBISK_NAME("trading_dt")); }
py::object EngineView::data_source() { return get(env(), ORBISK_NAME("data_source")); }
py::object EngineView::data_proxy() { return get(env(), ORBISK_NAME("data_proxy")); }
py::object EngineView::price_board() { return get(env(), ORBISK_NAME("price_board")); }

py::object EngineView::open_orders() {
  return call_method(broker(), ORBISK_NAME("get_open_orders"), order_book_id());
}

py::object EngineView::margin_rate(const Name& direction) {
  return call_method(broker(), ORBISK_NAME("get_margin_rate"), order_book_id(), direction);
}

py::object EngineView::prev_settle_price() {
  py::handle contract = instrument();
  return call_method(data_source(), ORBISK_NAME("get_pre_settle_price"), contract, calendar_dt());
}

}  // namespace orbisk
