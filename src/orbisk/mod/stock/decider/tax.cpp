// Tax deciders of stock, futures and option accounts.
#include "pybridge/bridge.h"
#include "pybridge/records.h"

namespace orbisk {
namespace {

Imported side_enum("pellix.const", "SIDE");
Imported environment("pellix.environment", "Environment");

struct BaseTax {};

struct StockTax : BaseTax {
  explicit StockTax(py::object rate) : rate(std::move(rate)) {}
  py::object rate;
};

// Futures and options pay no tax; the rate is kept for the engine's configuration.
struct NoTax : BaseTax {
  explicit NoTax(py::object rate) : rate(std::move(rate)) {}
  py::object rate;
};
struct FutureTax : NoTax {
  using NoTax::NoTax;
};
struct OptionTax : NoTax {
  using NoTax::NoTax;
};

// Stamp tax: only sales of stocks pay it, on their turnover.
double stock_cal_tax(const StockTax& t, py::object symbol, py::object price, py::object amount,
                     py::object side) {
  py::object instrument = environment().attr("get_instance")().attr("get_instrument")(symbol);
  if (!equals(instrument.attr("type"), py::str("stock"))) return 0.0;
  double turnover = as_double(price) * as_double(amount);
  if (equals(side, side_enum().attr("SELL"))) return turnover * as_double(t.rate);
  return 0.0;
}

py::object stock_get_tax(py::object self, py::object trade) {
  py::object symbol = trade.attr("order_book_id");
  py::object price = trade.attr("last_price");
  py::object side = trade.attr("side");
  py::object amount = trade.attr("last_quantity");
  return self.attr("cal_tax")(symbol, price, amount, side);
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(tax, m) {
  using namespace orbisk;
  m.doc() = "Tax deciders of stock, futures and option accounts.";
  side_enum.get();
  environment.get();

  py::class_<BaseTax> base(m, "BaseTax", py::dynamic_attr(), "Base of the tax deciders.");
  base.def(py::init<>()).def(
      "get_tax", [](py::object, py::object) -> py::object { raise_bare(PyExc_NotImplementedError); },
      py::arg("trade"));
  make_abstract(base, "get_tax");

  py::class_<StockTax, BaseTax>(m, "StockTax", "Stamp tax on sales of stocks.")
      .def(py::init([](py::object rate) {
             return StockTax(rate.is_none() ? py::object(py::float_(0.001)) : rate);
           }),
           py::arg("rate") = py::none())
      .def_readwrite("rate", &StockTax::rate)
      .def("get_tax", &stock_get_tax, py::arg("trade"))
      .def("cal_tax", &stock_cal_tax, py::arg("symbol"), py::arg("price"), py::arg("amount"),
           py::arg("side"));

  py::class_<FutureTax, BaseTax>(m, "FutureTax", "Futures fills pay no tax.")
      .def(py::init<py::object>(), py::arg("rate") = 0)
      .def_readwrite("rate", &FutureTax::rate)
      .def("get_tax", [](const FutureTax&, py::object) { return 0.0; }, py::arg("trade"));

  py::class_<OptionTax, BaseTax>(m, "OptionTax", "Option fills pay no tax.")
      .def(py::init<py::object>(), py::arg("rate") = 0)
      .def_readwrite("rate", &OptionTax::rate)
      .def("get_tax", [](const OptionTax&, py::object) { return 0.0; }, py::arg("trade"));
}
