// The measure engine on the kit's own stock data: benchmark closes from the
// research prices (pre-adjusted), trading days from the stock calendar.  Only the
// two sources differ; loading, the batch and every measure are the engine's.
#include "pybridge/classes.h"
#include "pybridge/libs.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

const ModuleGlobal get_price_stock("orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGaugeTL", "get_price_stock");
const ModuleGlobal all_trade_days("orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGaugeTL", "getAllTradeDays");

PyObject* g_base_init = nullptr;  // ReturnsGauge.__init__, kept

py::object stock_init(py::handle self, FastArgs a) {
  static const Signature sig("ReturnsGaugeSTOCK.__init__", {});
  sig.bind(a, nullptr);
  call(g_base_init, self);
  set(self, ORBISK_NAME("hq_api"), get_price_stock());
  set(self, ORBISK_NAME("fq"), ORBISK_NAME("pre"));
  return py::none();
}

py::object stock_get_index_price(py::handle self, FastArgs a) {
  static const Signature sig("ReturnsGaugeSTOCK.get_index_price", {"symbol", "start_date", "end_date"});
  py::handle arg[3];
  sig.bind(a, arg);
  py::handle symbol = arg[0];
  py::object hq_api = get(self, ORBISK_NAME("hq_api"));
  py::object fq = get(self, ORBISK_NAME("fq"));
  py::list codes;
  codes.append(symbol);
  py::list fields;
  fields.append(py::handle(ORBISK_NAME("close")));
  py::object prices = hq_api(codes, py::arg("start_date") = arg[1], py::arg("end_date") = arg[2],
                             py::arg("fields") = fields, py::arg("fq") = fq);
  py::object frame = item(prices, symbol);
  if (truthy(get(frame, ORBISK_NAME("empty")))) return call(get(pandas(), ORBISK_NAME("Series")));
  return item(frame, ORBISK_NAME("close"));
}

py::object stock_get_all_trade_days(py::handle self, FastArgs a) {
  static const Signature sig("ReturnsGaugeSTOCK.get_all_trade_days", {});
  sig.bind(a, nullptr);
  return call(all_trade_days(), ORBISK_NAME("STOCK"));
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(ReturnsGaugeTL, m) {
  using namespace orbisk;
  m.attr("pd") = py::module_::import("pandas");
  py::object base = py::module_::import("orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge").attr("ReturnsGauge");
  m.attr("ReturnsGauge") = base;
  m.attr("getAllTradeDays") =
      py::module_::import("orbisk.mod.talvo.modules.kdcelery_utils.tradingday_util").attr("getAllTradeDays");
  m.attr("get_price_stock") = py::module_::import("orbisk.mod.stock.lab_api").attr("get_price_stock");
  g_base_init = keep(get(base, ORBISK_NAME("__init__")));

  ClassBuilder stock(m, "ReturnsGaugeSTOCK", "\n    初始化\n    ", py::make_tuple(base));
  stock.method<stock_init>("__init__")
      .method<stock_get_index_price>("get_index_price")
      .method<stock_get_all_trade_days>("get_all_trade_days")
      .finish();
}
