// Tax deciders of stock, futures and option accounts.
#include "pybridge/bridge.h"
#include "pybridge/class_call.h"
#include "pybridge/fast.h"
#include "pybridge/records.h"

namespace orbisk {
namespace {

Imported side_enum("pellix.const", "SIDE");
Imported environment("pellix.environment", "Environment");

struct BaseTax {};

struct StockTax : BaseTax {
  explicit StockTax(py::object rate) : rate(std::move(rate)) {}
  py::object rate;
  template <typename F>
  void for_each_object(F f) {
    f(rate);
  }
};

// Futures and options pay no tax; the rate is kept for the engine's configuration.
struct NoTax : BaseTax {
  explicit NoTax(py::object rate) : rate(std::move(rate)) {}
  py::object rate;
  template <typename F>
  void for_each_object(F f) {
    f(rate);
  }
};
struct FutureTax : NoTax {
  using NoTax::NoTax;
};
struct OptionTax : NoTax {
  using NoTax::NoTax;
};

ClassCall g_get_instance("get_instance");
const Name kGetInstrument("get_instrument");
const Name kType("type");
const Name kStock("stock");
const Name kCalTax("cal_tax");
// Property reads of records, kept per class while it is unchanged.
PropertyRead read_last_price("last_price");
PropertyRead read_last_quantity("last_quantity");
PropertyRead read_order_book_id("order_book_id");
PropertyRead read_side("side");
PyObject* g_sell = nullptr;  // SIDE.SELL, kept for the process

// Stamp tax: only sales of stocks pay it, on their turnover.
py::object stock_cal_tax(py::handle self, FastArgs a) {
  static const Signature sig("cal_tax", {"symbol", "price", "amount", "side"});
  py::handle arg[4];
  sig.bind(a, arg);
  const StockTax& t = checked<StockTax>(self, "StockTax");
  py::object env = g_get_instance(environment());
  py::object instrument = call_method(env, kGetInstrument, arg[0]);
  if (!same_value(get(instrument, kType), kStock.ptr())) return py::float_(0.0);
  double turnover = as_double(arg[1]) * as_double(arg[2]);
  if (same_value(arg[3], g_sell)) return py::float_(turnover * as_double(t.rate));
  return py::float_(0.0);
}

py::object stock_get_tax(py::handle self, FastArgs a) {
  static const Signature sig("get_tax", {"trade"});
  py::handle trade;
  sig.bind(a, &trade);
  py::object symbol = read_order_book_id(trade);
  py::object price = read_last_price(trade);
  py::object side = read_side(trade);
  py::object amount = read_last_quantity(trade);
  return call_method(self, kCalTax, symbol, price, amount, side);
}

// Futures and options pay nothing; the decider is still checked, as every member checks it.
template <typename T>
py::object no_tax(py::handle self, FastArgs a) {
  static const Signature sig("get_tax", {"trade"});
  py::handle trade;
  sig.bind(a, &trade);
  checked<T>(self);
  return py::float_(0.0);
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(tax, m) {
  using namespace orbisk;
  m.doc() = "Tax deciders of stock, futures and option accounts.";
  g_sell = keep(side_enum().attr("SELL"));
  environment.get();

  py::class_<BaseTax> base(m, "BaseTax", py::dynamic_attr(), "Base of the tax deciders.");
  base.def(py::init<>()).def(
      "get_tax", [](py::object, py::object) -> py::object { raise_bare(PyExc_NotImplementedError); },
      py::arg("trade"));
  make_abstract(base, "get_tax");

  py::class_<StockTax, BaseTax> stock(m, "StockTax", gc_visible<StockTax>(), "Stamp tax on sales of stocks.");
  stock.def(py::init([](py::object rate) {
              return StockTax(rate.is_none() ? py::object(py::float_(0.001)) : rate);
            }),
            py::arg("rate") = py::none())
;
  def_field<&StockTax::rate>(stock, "rate", kReadWrite);
  guard_old_pickle_protocols();
  def_method<stock_get_tax>(stock, "get_tax");
  def_method<stock_cal_tax>(stock, "cal_tax");

  py::class_<FutureTax, BaseTax>(m, "FutureTax", gc_visible<NoTax>(), "Futures fills pay no tax.")
      .def(py::init<py::object>(), py::arg("rate") = 0);
  def_method<no_tax<FutureTax>>(m.attr("FutureTax"), "get_tax");

  py::class_<OptionTax, BaseTax>(m, "OptionTax", gc_visible<NoTax>(), "Option fills pay no tax.")
      .def(py::init<py::object>(), py::arg("rate") = 0);
  def_method<no_tax<OptionTax>>(m.attr("OptionTax"), "get_tax");
  for (const char* name : {"FutureTax", "OptionTax"}) def_field<&NoTax::rate>(m.attr(name), "rate", kReadWrite);
}
