// Commission deciders of stock (and fund), futures and option accounts.
//
// Python-like classes: a decider's state is its instance attributes, set by its
// constructor in the order a reader of vars() expects.  Each decider prices one
// fill, reads the trade without changing it and returns an unrounded amount.
// Money is computed in doubles, products left to right.
#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/engine.h"
#include "pybridge/functions.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// What the deciders take from other modules: names of this module too, read at
// each use (a caller may replace them); and classes and library functions, kept.
const Export g_side("SIDE", "pellix.const:SIDE");
const Export g_hedge_type("HEDGE_TYPE", "pellix.const:HEDGE_TYPE");
const Export g_commission_type("COMMISSION_TYPE", "pellix.const:COMMISSION_TYPE");
const Export g_account_type("DEFAULT_ACCOUNT_TYPE", "pellix.const:DEFAULT_ACCOUNT_TYPE");
const Export g_environment("Environment", "pellix.environment:Environment");
const Export g_effects("POSITION_EFFECT", "orbisk.mod.stock.utils.const:POSITION_EFFECT");
const Imported per_share("orbisk.mod.stock.model", "PerShare");
const Imported per_trade("orbisk.mod.stock.model", "PerTrade");
const Imported deep_copy("copy", "deepcopy");
const Imported default_dict("collections", "defaultdict");
const Imported abc_meta("abc", "ABCMeta");
const Imported abstract_method("abc", "abstractmethod");

// Style keys of the three futures fees and the instrument fields they stand for.
const Name kConvertFields[][2] = {
    {Name("open_cost"), Name("open_position_fee")},
    {Name("close_cost"), Name("close_position_fee")},
    {Name("close_today_cost"), Name("close_today_position_fee")},
};

constexpr Name kCalStyles("cal_styles");
constexpr Name kRate("rate");
constexpr Name kMultiplier("multiplier");
constexpr Name kMinCommission("min_commission");
constexpr Name kCost("cost");
constexpr Name kValues("values");
constexpr Name kGetSymbolCalStyleMethod("get_symbol_cal_style");

// Property reads of records, kept per class while it is unchanged.
PropertyRead read_last_price("last_price");
PropertyRead read_last_quantity("last_quantity");
PropertyRead read_order_book_id("order_book_id");
PropertyRead read_side("side");
PropertyRead read_position_effect("position_effect");
PropertyRead read_close_today_amount("close_today_amount");

// The members the deciders compare with, read through the module's names.
Member g_buy(g_side, "BUY"), g_sell(g_side, "SELL");
Member g_open(g_effects, "OPEN"), g_close_only_today(g_effects, "CLOSE_ONLY_TODAY");
Member g_by_money(g_commission_type, "BY_MONEY");
Member g_future_account(g_account_type, "FUTURE");
Member g_speculation(g_hedge_type, "SPECULATION");

// An attribute the decider's constructor sets: an object made by __new__ alone
// has none and is refused as not initialised.
py::object own(py::handle self, const Name& name) {
  py::object value = get_optional(self, name);
  if (!value) raise_not_initialised(self);
  return value;
}

// ---------------------------------------------------------------------- base

void init_styles(py::handle self) { set(self, kCalStyles, call(default_dict(), per_share())); }

// BaseCommission.get_commission(self, trade), a function of the class body.
const Signature kAbstractGetCommission("get_commission", {"self", "trade"});
py::object abstract_get_commission(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[2];
  kAbstractGetCommission.bind(args.ptr(), kwargs ? kwargs.ptr() : nullptr, arg);
  raise_bare(PyExc_NotImplementedError);
}

const Signature kSetSymbolCalStyle("set_symbol_cal_style", {"cal_style"});
py::object set_symbol_cal_style(py::handle self, FastArgs a) {
  py::handle cal_style;
  kSetSymbolCalStyle.bind(a, &cal_style);
  py::object styles = own(self, kCalStyles);
  put(styles, get(cal_style, ORBISK_NAME("symbol")), cal_style);
  return py::none();
}

// Every read leaves an entry behind: an absent symbol gets a new default style.
const Signature kGetSymbolCalStyle("get_symbol_cal_style", {"symbol='default'"});
py::object get_symbol_cal_style(py::handle self, FastArgs a) {
  py::handle symbol;
  kGetSymbolCalStyle.bind(a, &symbol);
  py::object styles = own(self, kCalStyles);
  if (contains(styles, symbol)) return item(styles, symbol);
  py::object style = call(per_share());
  put(styles, symbol, style);
  return style;
}

// The style stored under "default", whatever the fill's instrument.
py::object default_style(py::handle self) { return call_method(self, kGetSymbolCalStyleMethod); }

// ---------------------------------------------------------------- stock and fund

const Signature kStockPerTradeCost("get_per_trade_cost", {});
py::object stock_per_trade_cost(py::handle self, FastArgs a) {
  kStockPerTradeCost.bind(a, nullptr);
  py::object style = default_style(self);
  py::object minimum = own(self, kMinCommission);
  if (!is_instance(style, per_trade())) return py::float_(as_double(minimum));
  py::object cost = call_method(get(style, kValues), ORBISK_NAME("get"), ORBISK_NAME("cost"), minimum);
  return py::float_(float_of(cost) * as_double(own(self, kMultiplier)));
}

const Signature kStockRate("get_rate", {});
py::object stock_rate(py::handle self, FastArgs a) {
  kStockRate.bind(a, nullptr);
  py::object style = default_style(self);
  py::object rate = own(self, kRate);
  if (!is_instance(style, per_share())) return rate;
  return call_method(get(style, kValues), ORBISK_NAME("get"), ORBISK_NAME("cost"), rate);
}

const Signature kStockMinCommission("get_min_commission", {});
py::object stock_min_commission(py::handle self, FastArgs a) {
  kStockMinCommission.bind(a, nullptr);
  py::object style = default_style(self);
  py::object minimum = own(self, kMinCommission);
  if (!is_instance(style, per_share())) return minimum;
  return call_method(get(style, kValues), ORBISK_NAME("get"), ORBISK_NAME("min_trade_cost"), minimum);
}

double turnover(py::handle trade) { return as_double(read_last_price(trade)) * as_double(read_last_quantity(trade)); }

// get_commission(trade) of the three deciders.
const Signature kGetCommission("get_commission", {"trade"});
py::object stock_commission(py::handle self, FastArgs a) {
  py::handle trade;
  kGetCommission.bind(a, &trade);
  own(self, kCalStyles);
  py::object order_book_id = read_order_book_id(trade);
  py::object env = engine_environment(g_environment());
  py::object style = default_style(self);
  py::object data_proxy = get(env, ORBISK_NAME("data_proxy"));

  py::object instrument = call_method(data_proxy, ORBISK_NAME("instruments"), order_book_id);
  if (equals(get(instrument, ORBISK_NAME("type")), ORBISK_NAME("PublicFund"))) {
    // Fund fees: the front-end rate r is charged on the net amount, so as a
    // fraction of the turnover it is r / (1 + r).  No minimum applies.
    bool buy = equals(read_side(trade), g_buy());
    double r = as_double(
        call_method(data_proxy, ORBISK_NAME("public_fund_commission"), order_book_id, py::bool_(buy)));
    if (buy) {
      if (1 + r == 0) raise(PyExc_ZeroDivisionError, "float division by zero");
      r = r / (1 + r);
    }
    double value = turnover(trade);
    return py::float_(value * r * as_double(own(self, kMultiplier)));
  }

  if (truthy(get(style, kValues))) {
    if (is_instance(style, per_trade())) return call_method(self, ORBISK_NAME("get_per_trade_cost"));
    if (is_instance(style, per_share())) {
      // The style's values become the decider's own and outlast this fill.
      set(self, kMinCommission, py::float_(as_double(call_method(self, ORBISK_NAME("get_min_commission")))));
      set(self, kRate, py::float_(as_double(call_method(self, ORBISK_NAME("get_rate")))));
    }
  }
  double cost = turnover(trade) * as_double(own(self, kRate)) * as_double(own(self, kMultiplier));
  double minimum = as_double(own(self, kMinCommission));
  return py::float_(cost < minimum ? minimum : cost);
}

// ---------------------------------------------------------------------- futures

// A style applies to a copy of the instrument when it is filed for that very
// variety and for futures accounts.
void apply_style(py::handle instrument, py::handle style, py::handle values, py::handle variety) {
  py::object symbol = call_method(values, ORBISK_NAME("get"), ORBISK_NAME("symbol"), ORBISK_NAME("IGNORESYMBOLE"));
  if (!equals(symbol, variety)) return;
  if (!equals(call_method(get(style, ORBISK_NAME("type")), ORBISK_NAME("upper")), g_future_account.name())) return;
  py::object fields = get(instrument, ORBISK_NAME("__dict__"));
  py::object keys = steal(PySequence_List(call_method(values, ORBISK_NAME("keys")).ptr()));
  for (py::handle key : keys) {
    if (!contains(fields, key)) continue;
    py::object value = item(style, key);
    if (PyObject_SetAttr(instrument.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  }
}

py::object futures_commission(py::handle self, FastArgs a) {
  py::handle trade;
  kGetCommission.bind(a, &trade);
  own(self, kCalStyles);
  py::object env = engine_environment(g_environment());
  double commission = 0.0;
  // Styles are applied to a copy: the engine's instrument record never changes.
  py::object instrument =
      call(deep_copy(), call_method(env, ORBISK_NAME("get_instrument"), read_order_book_id(trade)));
  py::object variety = get(instrument, ORBISK_NAME("futures_variety_code"));
  py::object style = call_method(self, kGetSymbolCalStyleMethod, variety);
  py::object values = get(style, kValues);
  for (const auto& row : kConvertFields) {
    if (contains(values, row[0])) put(values, row[1], item(values, row[0]));
  }
  apply_style(instrument, style, values, variety);

  // Fees may be numbers or numeric text.
  auto fee = [&](const Name& field) { return float_of(get(instrument, field)); };
  py::object mode = get(instrument, ORBISK_NAME("account_type"));
  bool by_turnover = equals(mode, ORBISK_NAME("按成交额")) || equals(mode, g_by_money());
  py::object position_effect = read_position_effect(trade);
  bool opening = equals(position_effect, g_open());

  if (by_turnover) {
    double price = as_double(read_last_price(trade));
    double multiplier = as_double(get(instrument, ORBISK_NAME("contract_multiplier")));
    if (opening) {
      double quantity = as_double(read_last_quantity(trade));
      commission += price * quantity * multiplier * fee(ORBISK_NAME("open_position_fee"));
    } else if (equals(position_effect, g_close_only_today())) {
      // Only the part that closes today's holdings is charged.
      double today = as_double(read_close_today_amount(trade));
      commission += price * today * multiplier * fee(ORBISK_NAME("close_today_position_fee"));
    } else {
      double quantity = as_double(read_last_quantity(trade));
      double today = as_double(read_close_today_amount(trade));
      commission += price * (quantity - today) * multiplier * fee(ORBISK_NAME("close_position_fee"));
      commission += price * today * multiplier * fee(ORBISK_NAME("close_today_position_fee"));
    }
  } else {
    double quantity = as_double(read_last_quantity(trade));
    if (opening) {
      commission += quantity * fee(ORBISK_NAME("open_position_fee"));
    } else {
      double today = as_double(read_close_today_amount(trade));
      commission += (quantity - today) * fee(ORBISK_NAME("close_position_fee"));
      commission += today * fee(ORBISK_NAME("close_today_position_fee"));
    }
  }
  return py::float_(commission);
}

// ----------------------------------------------------------------------- option

py::object option_commission(py::handle self, FastArgs a) {
  py::handle trade;
  kGetCommission.bind(a, &trade);
  double cost = as_double(own(self, kCost));
  // Writing an option costs no commission; the position effect is read only for sales.
  if (equals(read_side(trade), g_sell()) && equals(read_position_effect(trade), g_open())) {
    return py::float_(0.0);
  }
  return py::float_(as_double(read_last_quantity(trade)) * cost);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(commission, m) {
  using namespace orbisk;
  m.doc() = "Commission deciders of stock, futures and option accounts.";
  // Without the package model the module fails to import.
  for (const Imported* name : {&per_share, &per_trade}) name->get();

  // An abstract base as `class BaseCommission(metaclass=ABCMeta)` with an abstract get_commission.
  ClassBuilder base(m, "BaseCommission", "Base of the commission deciders: the table of styles.");
  base.metaclass(borrow(abc_meta()))
      .def("__init__", [](py::object self) { init_styles(self); }, py::arg("self"))
      .attr("get_commission",
            abstract_method.call(make_function(&abstract_get_commission, py::tuple(), "BaseCommission.get_commission",
                                               "orbisk.mod.stock.decider.commission", nullptr,
                                               &kAbstractGetCommission)))
      .method<set_symbol_cal_style>(kSetSymbolCalStyle)
      .method<get_symbol_cal_style>(kGetSymbolCalStyle);
  py::object base_cls = base.finish();
  py::tuple bases = py::make_tuple(base_cls);

  ClassBuilder stock(m, "StockCommission", "Commission of stock and fund fills.", bases);
  stock.def(
      "__init__",
      [](py::object self, py::object multiplier, py::object min_commission) {
        double m = as_double(multiplier), minimum = as_double(min_commission);
        init_styles(self);
        set(self, kRate, py::float_(0.00025));
        set(self, kMultiplier, py::float_(m));
        set(self, kMinCommission, py::float_(minimum));
      },
      py::arg("self"), py::arg("multiplier"), py::arg("min_commission") = 5.0);
  stock.method<stock_per_trade_cost>(kStockPerTradeCost)
      .method<stock_rate>(kStockRate)
      .method<stock_min_commission>(kStockMinCommission)
      .method<stock_commission>(kGetCommission)
      .finish();

  py::dict convert_fields;
  for (const auto& row : kConvertFields) convert_fields[py::handle(row[0])] = py::handle(row[1]);
  ClassBuilder future(m, "FutureCommission", "Commission of futures fills.", bases);
  future
      .def(
          "__init__",
          [](py::object self, py::object multiplier, py::object hedge_type) {
            init_styles(self);
            set(self, kMultiplier, multiplier);
            set(self, ORBISK_NAME("hedge_type"), hedge_type.is_none() ? g_speculation() : hedge_type);
          },
          py::arg("self"), py::arg("multiplier"), py::arg("hedge_type") = py::none())
      .attr("convert_fields", convert_fields)
      .method<futures_commission>(kGetCommission)
      .finish();

  ClassBuilder option(m, "OptionCommission", "Commission of option fills.", bases);
  option
      .def(
          "__init__",
          [](py::object self) {
            init_styles(self);
            set(self, kCost, py::float_(5.0));
          },
          py::arg("self"))
      .method<option_commission>(kGetCommission)
      .finish();
}
