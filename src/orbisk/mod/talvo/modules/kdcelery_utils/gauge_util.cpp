// The measure engine by market: a table from market key to engine class and a
// factory that makes a new engine from it.
#include "pybridge/members.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

const ModuleGlobal market_table("orbisk.mod.talvo.modules.kdcelery_utils.gauge_util", "Market_Returns_Gauge");

py::object get_returns_gauge(py::handle, FastArgs a) {
  static const Signature sig("get_returns_gauge", {"market"}, 0);
  py::handle market;
  sig.bind(a, &market);
  py::handle key = market ? market : py::handle(ORBISK_NAME("STOCK"));
  return call(item(market_table(), key));
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(gauge_util, m) {
  using namespace orbisk;
  py::object stock =
      py::module_::import("orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGaugeTL").attr("ReturnsGaugeSTOCK");
  m.attr("ReturnsGaugeSTOCK") = stock;
  py::dict table;
  table[py::none()] = stock;
  for (const char* key : {"STOCK", "FUTURES", "STKFUS"}) table[py::str(key)] = stock;
  m.attr("Market_Returns_Gauge") = table;
  def_function<get_returns_gauge>(m, "get_returns_gauge");
}
