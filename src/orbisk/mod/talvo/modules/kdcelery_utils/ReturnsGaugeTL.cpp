// The measure engine on the kit's own stock data: benchmark closes from the
// research prices (pre-adjusted), trading days from the stock calendar.  Only the
// two sources differ; loading, the batch and every measure are the engine's.
#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// Subclasses the measure engine so that its index prices and trading days come from stock sources.
// Construction runs the engine's own initialiser and then stores the price function and adjustment
// mode on the instance, where the index price method reads them back. The trading days method uses
// no instance state and asks the calendar helper directly.
const Export pd("pd", "pandas");
const Export returns_gauge("ReturnsGauge", "orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge:ReturnsGauge");
const Export all_trade_days("getAllTradeDays", "orbisk.mod.talvo.modules.kdcelery_utils.tradingday_util:getAllTradeDays");
const Export get_price_stock("get_price_stock", "orbisk.mod.stock.lab_api:get_price_stock");

// Filled once in the module body, so an __init__ put on the base class later is not picked up
// here.
const Kept g_base_init;  // ReturnsGauge.__init__ as at import

const Signature kInit("__init__", {});
py::object stock_init(py::handle self, FastArgs a) {
  kInit.bind(a, nullptr);
  // The base runs first so that the two attributes set next win over any values it gives them.
  call(g_base_init(), self);
  set(self, ORBISK_NAME("hq_api"), get_price_stock());
  set(self, ORBISK_NAME("fq"), ORBISK_NAME("pre"));
  return py::none();
}

const Signature kGetIndexPrice("get_index_price", {"symbol", "start_date", "end_date"});
py::object stock_get_index_price(py::handle self, FastArgs a) {
  py::handle arg[3];
  kGetIndexPrice.bind(a, arg);
  py::handle symbol = arg[0];
  py::object hq_api = get(self, ORBISK_NAME("hq_api"));
  py::object fq = get(self, ORBISK_NAME("fq"));
  // The symbol goes in as a list of one because the answer is then indexed by that symbol.
  py::list codes;
  codes.append(symbol);
  py::list fields;
  fields.append(py::handle(ORBISK_NAME("close")));
  py::object prices =
      call(hq_api, codes, "start_date"_kw = arg[1], "end_date"_kw = arg[2], "fields"_kw = fields, "fq"_kw = fq);
  py::object frame = item(prices, symbol);
  // An empty frame answers an empty Series, so the close column is not looked up on it.
  if (truthy(get(frame, ORBISK_NAME("empty")))) return call(get(pd(), ORBISK_NAME("Series")));
  return item(frame, ORBISK_NAME("close"));
}

const Signature kGetAllTradeDays("get_all_trade_days", {});
py::object stock_get_all_trade_days(py::handle self, FastArgs a) {
  kGetAllTradeDays.bind(a, nullptr);
  return call(all_trade_days(), ORBISK_NAME("STOCK"));
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(ReturnsGaugeTL, m) {
  using namespace orbisk;
  py::object base = returns_gauge();
  g_base_init.keep(get(base, ORBISK_NAME("__init__")));

  ClassBuilder stock(m, "ReturnsGaugeSTOCK", "\n    初始化\n    ", py::make_tuple(base));
  stock.method<stock_init>(kInit)
      .method<stock_get_index_price>(kGetIndexPrice)
      .method<stock_get_all_trade_days>(kGetAllTradeDays)
      .finish();
}
