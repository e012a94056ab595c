// Tax deciders of stock, futures and option accounts.
#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/engine.h"
#include "pybridge/functions.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// What the deciders take from other modules: names of this module too, read at
// each use (a caller may replace them); and library functions, kept.
const Export g_side("SIDE", "pellix.const:SIDE");
const Export g_environment("Environment", "pellix.environment:Environment");
const Imported abc_meta("abc", "ABCMeta");
const Imported abstract_method("abc", "abstractmethod");

// Property reads of records, kept per class while it is unchanged.
PropertyRead read_last_price("last_price");
PropertyRead read_last_quantity("last_quantity");
PropertyRead read_order_book_id("order_book_id");
PropertyRead read_side("side");
Member g_sell(g_side, "SELL");

// Stamp tax: only sales of stocks pay it, on their turnover.
const Signature kStockCalTax("cal_tax", {"symbol", "price", "amount", "side"});
py::object stock_cal_tax(py::handle self, FastArgs a) {
  py::handle arg[4];
  kStockCalTax.bind(a, arg);
  py::object rate = get(self, ORBISK_NAME("rate"));
  py::object env = engine_environment(g_environment());
  py::object instrument = call_method(env, ORBISK_NAME("get_instrument"), arg[0]);
  if (!equals(get(instrument, ORBISK_NAME("type")), ORBISK_NAME("stock"))) return py::float_(0.0);
  double turnover = as_double(arg[1]) * as_double(arg[2]);
  if (equals(arg[3], g_sell())) return py::float_(turnover * as_double(rate));
  return py::float_(0.0);
}

// get_tax(trade) of the three deciders.
const Signature kGetTax("get_tax", {"trade"});
py::object stock_get_tax(py::handle self, FastArgs a) {
  py::handle trade;
  kGetTax.bind(a, &trade);
  py::object symbol = read_order_book_id(trade);
  py::object price = read_last_price(trade);
  py::object side = read_side(trade);
  py::object amount = read_last_quantity(trade);
  return call_method(self, ORBISK_NAME("cal_tax"), symbol, price, amount, side);
}

py::object no_tax(py::handle self, FastArgs a) {
  py::handle trade;
  kGetTax.bind(a, &trade);
  return py::float_(0.0);
}

// BaseTax.get_tax(self, trade), a function of the class body.
const Signature kAbstractGetTax("get_tax", {"self", "trade"});
py::object abstract_get_tax(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[2];
  kAbstractGetTax.bind(args.ptr(), kwargs ? kwargs.ptr() : nullptr, arg);
  raise_bare(PyExc_NotImplementedError);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(tax, m) {
  using namespace orbisk;
  m.doc() = "Tax deciders of stock, futures and option accounts.";

  // An abstract base as `class BaseTax(metaclass=ABCMeta)` with an abstract get_tax.
  ClassBuilder base(m, "BaseTax", "Base of the tax deciders.");
  base.metaclass(borrow(abc_meta()))
      .attr("get_tax", abstract_method.call(make_function(&abstract_get_tax, py::tuple(), "BaseTax.get_tax",
                                                          "orbisk.mod.stock.decider.tax", nullptr, &kAbstractGetTax)));
  py::object base_cls = base.finish();

  ClassBuilder stock(m, "StockTax", "Stamp tax on sales of stocks.", py::make_tuple(base_cls));
  stock.def(
      "__init__",
      [](py::object self, py::object rate) {
        set(self, ORBISK_NAME("rate"), rate.is_none() ? py::object(py::float_(0.001)) : rate);
      },
      py::arg("self"), py::arg("rate") = py::none());
  stock.method<stock_get_tax>(kGetTax).method<stock_cal_tax>(kStockCalTax).finish();

  for (auto [name, doc] : {std::pair{"FutureTax", "Futures fills pay no tax."},
                           std::pair{"OptionTax", "Option fills pay no tax."}}) {
    ClassBuilder none(m, name, doc, py::make_tuple(base_cls));
    none.def(
        "__init__", [](py::object self, py::object rate) { set(self, ORBISK_NAME("rate"), rate); },
        py::arg("self"), py::arg("rate") = 0);
    none.method<no_tax>(kGetTax).finish();
  }
}
