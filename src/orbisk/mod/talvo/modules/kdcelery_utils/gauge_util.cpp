// The measure engine by market: a table from market key to engine class and a
// factory that makes a new engine from it.
#include "pybridge/members.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

const Export returns_gauge_stock("ReturnsGaugeSTOCK",
                                 "orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGaugeTL:ReturnsGaugeSTOCK");
const ModuleGlobal market_table("orbisk.mod.talvo.modules.kdcelery_utils.gauge_util", "Market_Returns_Gauge");

const Signature kGetReturnsGauge("get_returns_gauge", {"market='STOCK'"});
py::object get_returns_gauge(py::handle, FastArgs a) {
  py::handle market;
  kGetReturnsGauge.bind(a, &market);
  return call(item(market_table(), market));
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(gauge_util, m) {
  using namespace orbisk;
  py::object stock = returns_gauge_stock();
  py::dict table;
  table[py::none()] = stock;
  for (const char* key : {"STOCK", "FUTURES", "STKFUS"}) table[py::str(key)] = stock;
  m.attr("Market_Returns_Gauge") = table;
  def_function<get_returns_gauge>(m, kGetReturnsGauge);
}
