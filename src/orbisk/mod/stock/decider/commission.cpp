// Commission deciders of stock (and fund), futures and option accounts.
//
// Each prices one fill, reads the trade without changing it and returns an
// unrounded amount.  Money is computed in doubles, products left to right.
#include "pybridge/bridge.h"
#include "pybridge/class_call.h"
#include "pybridge/fast.h"
#include "pybridge/records.h"

namespace orbisk {
namespace {

Imported side_enum("pellix.const", "SIDE");
Imported hedge_type_enum("pellix.const", "HEDGE_TYPE");
Imported commission_type_enum("pellix.const", "COMMISSION_TYPE");
Imported account_type_enum("pellix.const", "DEFAULT_ACCOUNT_TYPE");
Imported environment("pellix.environment", "Environment");
Imported effect_enum("orbisk.mod.stock.utils.const", "POSITION_EFFECT");
Imported per_share("orbisk.mod.stock.model", "PerShare");
Imported per_trade("orbisk.mod.stock.model", "PerTrade");
Imported deep_copy("copy", "deepcopy");
Imported default_dict("collections", "defaultdict");

constexpr const char* kDefaultSymbol = "default";
// A style without "symbol" never matches a variety code.
constexpr const char* kNoSymbol = "IGNORESYMBOLE";
constexpr const char* kByTurnover = "按成交额";
// Style keys of the three futures fees and the instrument fields they stand for.
constexpr const char* kConvertFields[][2] = {
    {"open_cost", "open_position_fee"},
    {"close_cost", "close_position_fee"},
    {"close_today_cost", "close_today_position_fee"},
};

py::object current_env() { return environment().attr("get_instance")(); }
py::object effect(const char* name) { return effect_enum().attr(name); }

struct BaseCommission {
  BaseCommission() : cal_styles(default_dict()(per_share())) {}
  py::object cal_styles;
  template <typename F>
  void for_each_object(F f) {
    f(cal_styles);
  }
};

struct StockCommission : BaseCommission {
  StockCommission(double multiplier, double min_commission)
      : rate(0.00025), multiplier(multiplier), min_commission(min_commission) {}
  double rate;
  double multiplier;
  double min_commission;
};

struct FutureCommission : BaseCommission {
  FutureCommission(py::object multiplier, py::object hedge_type)
      : multiplier(std::move(multiplier)), hedge_type(std::move(hedge_type)) {}
  py::object multiplier;
  py::object hedge_type;
  template <typename F>
  void for_each_object(F f) {
    f(cal_styles);
    f(multiplier);
    f(hedge_type);
  }
};

struct OptionCommission : BaseCommission {
  double cost = 5.0;
};

ClassCall g_get_instance("get_instance");
const Name kGetSymbolCalStyle("get_symbol_cal_style");
const Name kDataProxy("data_proxy");
const Name kInstruments("instruments");
const Name kType("type");
const Name kPublicFund("PublicFund");
const Name kValues("values");
const Name kPublicFundCommission("public_fund_commission");
const Name kGetPerTradeCost("get_per_trade_cost");
const Name kGetMinCommission("get_min_commission");
const Name kGetRate("get_rate");
// Property reads of records, kept per class while it is unchanged.
PropertyRead read_last_price("last_price");
PropertyRead read_last_quantity("last_quantity");
PropertyRead read_order_book_id("order_book_id");
PropertyRead read_side("side");
PyObject* g_buy = nullptr;  // SIDE.BUY, kept for the process

// The decider is checked first: an object made by __new__ alone has no table.
py::object set_symbol_cal_style(py::handle self, FastArgs a) {
  static const Signature sig("set_symbol_cal_style", {"cal_style"});
  py::handle cal_style;
  sig.bind(a, &cal_style);
  BaseCommission& c = checked<BaseCommission>(self, "BaseCommission");
  py::object styles = c.cal_styles;  // owned: reading the symbol may run Python code
  py::object symbol = get(cal_style, ORBISK_NAME("symbol"));
  if (PyObject_SetItem(styles.ptr(), symbol.ptr(), cal_style.ptr()) != 0) throw py::error_already_set();
  return py::none();
}


// Every read leaves an entry behind: an absent symbol gets a new default style.
py::object get_symbol_cal_style(py::handle self, FastArgs a) {
  static const Signature sig("get_symbol_cal_style", {"symbol"}, 0);
  static const Name kDefault(kDefaultSymbol);
  py::handle symbol;
  sig.bind(a, &symbol);
  if (!symbol) symbol = kDefault.ptr();
  BaseCommission& c = checked<BaseCommission>(self, "BaseCommission");
  py::object styles = c.cal_styles;  // owned: the lookups below may run Python code
  int has = PySequence_Contains(styles.ptr(), symbol.ptr());
  if (has < 0) throw py::error_already_set();
  if (has) {
    PyObject* style = PyObject_GetItem(styles.ptr(), symbol.ptr());
    if (!style) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(style);
  }
  py::object style = per_share()();
  if (PyObject_SetItem(styles.ptr(), symbol.ptr(), style.ptr()) != 0) throw py::error_already_set();
  return style;
}

py::object default_style(py::handle self) { return call_method(self, kGetSymbolCalStyle); }

bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// ---------------------------------------------------------------- stock and fund

py::object stock_per_trade_cost(py::object self) {
  StockCommission& c = self_as<StockCommission>(self, "StockCommission");
  py::object style = default_style(self);
  if (!py::isinstance(style, per_trade())) return py::float_(c.min_commission);
  py::object cost = style.attr("values").attr("get")("cost", c.min_commission);
  return py::float_(float_of(cost) * c.multiplier);
}

py::object stock_rate(py::object self) {
  StockCommission& c = self_as<StockCommission>(self, "StockCommission");
  py::object style = default_style(self);
  if (!py::isinstance(style, per_share())) return py::float_(c.rate);
  return style.attr("values").attr("get")("cost", c.rate);
}

py::object stock_min_commission(py::object self) {
  StockCommission& c = self_as<StockCommission>(self, "StockCommission");
  py::object style = default_style(self);
  if (!py::isinstance(style, per_share())) return py::float_(c.min_commission);
  return style.attr("values").attr("get")("min_trade_cost", c.min_commission);
}

py::object stock_commission(py::handle self, FastArgs a) {
  static const Signature sig("get_commission", {"trade"});
  py::handle trade;
  sig.bind(a, &trade);
  StockCommission& c = checked<StockCommission>(self, "StockCommission");
  py::object order_book_id = read_order_book_id(trade);
  py::object env = g_get_instance(environment());
  py::object style = default_style(self);
  py::object data_proxy = get(env, kDataProxy);

  py::object instrument = call_method(data_proxy, kInstruments, order_book_id);
  if (same_value(get(instrument, kType), kPublicFund.ptr())) {
    // Fund fees: the front-end rate r is charged on the net amount, so as a
    // fraction of the turnover it is r / (1 + r).  No minimum applies.
    double rate;
    if (same_value(read_side(trade), g_buy)) {
      double r = as_double(call_method(data_proxy, kPublicFundCommission, order_book_id, py::bool_(true)));
      if (1 + r == 0) raise(PyExc_ZeroDivisionError, "float division by zero");
      rate = r / (1 + r);
    } else {
      rate = as_double(call_method(data_proxy, kPublicFundCommission, order_book_id, py::bool_(false)));
    }
    double price = as_double(read_last_price(trade));
    double quantity = as_double(read_last_quantity(trade));
    return py::float_(price * quantity * rate * c.multiplier);
  }

  if (truthy(get(style, kValues))) {
    if (is_instance(style, per_trade())) return call_method(self, kGetPerTradeCost);
    if (is_instance(style, per_share())) {
      // The style's values become the decider's own and outlast this fill.
      c.min_commission = as_double(call_method(self, kGetMinCommission));
      c.rate = as_double(call_method(self, kGetRate));
    }
  }
  double price = as_double(read_last_price(trade));
  double quantity = as_double(read_last_quantity(trade));
  double cost = price * quantity * c.rate * c.multiplier;
  return py::float_(cost < c.min_commission ? c.min_commission : cost);
}

// ---------------------------------------------------------------------- futures

py::object futures_commission(py::handle self_handle, FastArgs a) {
  static const Signature sig("get_commission", {"trade"});
  py::handle trade_handle;
  sig.bind(a, &trade_handle);
  checked<FutureCommission>(self_handle, "FutureCommission");
  py::object self = py::reinterpret_borrow<py::object>(self_handle);
  py::object trade = py::reinterpret_borrow<py::object>(trade_handle);
  py::object env = current_env();
  double commission = 0.0;
  // Styles are applied to a copy: the engine's instrument record never changes.
  py::object instrument = deep_copy()(env.attr("get_instrument")(trade.attr("order_book_id")));
  py::object variety = instrument.attr("futures_variety_code");
  py::object style = self.attr("get_symbol_cal_style")(variety);
  py::object values = style.attr("values");

  for (const auto& row : kConvertFields) {
    if (values.contains(row[0])) values[row[1]] = values[row[0]];
  }
  if (equals(values.attr("get")("symbol", kNoSymbol), variety) &&
      equals(style.attr("type").attr("upper")(),
             account_type_enum().attr("FUTURE").attr("name"))) {
    py::object fields = instrument.attr("__dict__");
    for (py::handle key : py::list(values.attr("keys")())) {
      if (fields.contains(key)) py::setattr(instrument, key, style[key]);
    }
  }

  py::object mode = instrument.attr("account_type");
  bool by_turnover = equals(mode, py::str(kByTurnover)) ||
                     equals(mode, commission_type_enum().attr("BY_MONEY"));
  py::object position_effect = trade.attr("position_effect");
  bool opening = equals(position_effect, effect("OPEN"));

  if (by_turnover) {
    double price = as_double(trade.attr("last_price"));
    double multiplier = as_double(instrument.attr("contract_multiplier"));
    if (opening) {
      double quantity = as_double(trade.attr("last_quantity"));
      commission += price * quantity * multiplier * float_of(instrument.attr("open_position_fee"));
    } else if (equals(position_effect, effect("CLOSE_ONLY_TODAY"))) {
      // Only the part that closes today's holdings is charged.
      double today = as_double(trade.attr("close_today_amount"));
      commission +=
          price * today * multiplier * float_of(instrument.attr("close_today_position_fee"));
    } else {
      double quantity = as_double(trade.attr("last_quantity"));
      double today = as_double(trade.attr("close_today_amount"));
      commission += price * (quantity - today) * multiplier *
                    float_of(instrument.attr("close_position_fee"));
      commission +=
          price * today * multiplier * float_of(instrument.attr("close_today_position_fee"));
    }
  } else {
    double quantity = as_double(trade.attr("last_quantity"));
    if (opening) {
      commission += quantity * float_of(instrument.attr("open_position_fee"));
    } else {
      double today = as_double(trade.attr("close_today_amount"));
      commission += (quantity - today) * float_of(instrument.attr("close_position_fee"));
      commission += today * float_of(instrument.attr("close_today_position_fee"));
    }
  }
  return py::float_(commission);
}

// ----------------------------------------------------------------------- option

py::object option_commission(py::handle self, FastArgs a) {
  static const Signature sig("get_commission", {"trade"});
  py::handle trade;
  sig.bind(a, &trade);
  checked<OptionCommission>(self, "OptionCommission");
  if (equals(read_side(trade), side_enum().attr("SELL")) &&
      equals(get(trade, ORBISK_NAME("position_effect")), effect("OPEN"))) {
    return py::float_(0.0);  // writing an option costs no commission
  }
  double quantity = as_double(read_last_quantity(trade));
  // Read after the trade: its properties may run Python code.
  return py::float_(quantity * checked<OptionCommission>(self, "OptionCommission").cost);
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(commission, m) {
  using namespace orbisk;
  m.doc() = "Commission deciders of stock, futures and option accounts.";
  for (const Imported* name : {&side_enum, &hedge_type_enum, &commission_type_enum,
                               &account_type_enum, &environment, &effect_enum, &per_share,
                               &per_trade}) {
    name->get();
  }

  py::class_<BaseCommission> base(m, "BaseCommission", py::dynamic_attr(), gc_visible<BaseCommission>(),
                                  "Base of the commission deciders: the table of styles.");
  base.def(py::init<>())
      .def("get_commission",
           [](py::object, py::object) -> py::object { raise_bare(PyExc_NotImplementedError); },
           py::arg("trade"))
      ;
  def_method<set_symbol_cal_style>(base, "set_symbol_cal_style");
  def_method<get_symbol_cal_style>(base, "get_symbol_cal_style");
  def_pybind_field<&BaseCommission::cal_styles>(base, "cal_styles", kReadWrite);
  guard_old_pickle_protocols();
  make_abstract(base, "get_commission");
  g_buy = keep(side_enum().attr("BUY"));

  py::class_<StockCommission, BaseCommission> stock(m, "StockCommission", gc_visible<BaseCommission>(),
                                                    "Commission of stock and fund fills.");
  stock.def(py::init<double, double>(), py::arg("multiplier"), py::arg("min_commission") = 5.0)
      .def("get_per_trade_cost", &stock_per_trade_cost)
      .def("get_rate", &stock_rate)
      .def("get_min_commission", &stock_min_commission);
  def_method<stock_commission>(stock, "get_commission");
  def_double_field<&StockCommission::rate>(stock, "rate");
  def_double_field<&StockCommission::multiplier>(stock, "multiplier");
  def_double_field<&StockCommission::min_commission>(stock, "min_commission");

  py::object speculation = hedge_type_enum().attr("SPECULATION");
  py::class_<FutureCommission, BaseCommission> future(m, "FutureCommission", gc_visible<FutureCommission>(),
                                                      "Commission of futures fills.");
  future.def(py::init<py::object, py::object>(), py::arg("multiplier"),
             py::arg("hedge_type") = speculation);
  def_method<futures_commission>(future, "get_commission");
  def_pybind_field<&FutureCommission::multiplier>(future, "multiplier", kReadWrite);
  def_pybind_field<&FutureCommission::hedge_type>(future, "hedge_type", kReadWrite);
  py::dict convert_fields;
  for (const auto& row : kConvertFields) convert_fields[row[0]] = row[1];
  future.attr("convert_fields") = convert_fields;

  py::class_<OptionCommission, BaseCommission> option(m, "OptionCommission", gc_visible<BaseCommission>(),
                                                      "Commission of option fills.");
  option.def(py::init<>());
  def_method<option_commission>(option, "get_commission");
  def_double_field<&OptionCommission::cost>(m.attr("OptionCommission"), "cost");
}
