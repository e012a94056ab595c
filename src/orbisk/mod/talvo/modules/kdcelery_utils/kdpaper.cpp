// The paper-account snapshot: reopens the portfolio a run persisted, through a
// fresh engine environment of the run's market, and answers its values and rows.
#include "pybridge/classes.h"
#include "pybridge/functions.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// The names the snapshot is made from, as the module's own, read at each use.
const Export g_lazy_property("lazy_property", "orbisk.mod.talvo.utils.deco_utils:lazy_property");
const Export g_simulate_service("SimulateService", "orbisk.mod.talvo.simulate:SimulateService");
const Export g_environment("Environment", "pellix.environment:Environment");
const Export g_mod_handler("ModHandler", "pellix.mod:ModHandler");
const Export g_bar_map("BarMap", "pellix.model.bar:BarMap");
const Export g_persist_provider("DiskPersistProvider", "pellix.utils.disk_persist_provider:DiskPersistProvider");
const Export g_datetime("datetime", "datetime:datetime");

// One name in three roles: the attribute read on the snapshot, the key of the persisted state and
// the attribute set on the environment.
constexpr Name kPortfolio("portfolio");

// Only the persist provider is opened here, from path, which is not itself stored. The engine
// environment waits until portfolio is first needed, so constructing a snapshot starts no mods.
void paper_init(py::object self, py::object stock_market, py::object frequency, py::object paper_id,
                py::object capital_base, py::object path) {
  set(self, ORBISK_NAME("stock_market"), stock_market);
  set(self, ORBISK_NAME("frequency"), frequency);
  set(self, ORBISK_NAME("paper_id"), paper_id);
  set(self, ORBISK_NAME("capital_base"), capital_base);
  set(self, ORBISK_NAME("cluster_conn"), call(g_persist_provider(), path));
}

// A fresh environment of the run's market whose broker's new portfolio takes the
// persisted states.
py::object build_portfolio(py::object self) {
  py::none none;
  py::object service = call(g_simulate_service(), none, none, none, none);
  // The stored frequency is a key into the service's table. The configuration gets the mapped
  // value, not the key.
  py::object frequency = item(get(service, ORBISK_NAME("map_frequncy")), get(self, ORBISK_NAME("frequency")));
  py::dict base;
  base["frequency"] = frequency;
  py::dict base_config;
  base_config["base"] = base;
  // The market is lower-cased for the configuration only, so STOCK is passed as stock while the
  // attribute keeps its spelling.
  py::object market = call_method(get(self, ORBISK_NAME("stock_market")), ORBISK_NAME("lower"));
  py::object config = call_method(service, ORBISK_NAME("gen_mod_config"), base_config, market,
                                  get(self, ORBISK_NAME("capital_base")));

  py::object env = call(g_environment(), config);
  py::object handler = call(g_mod_handler());
  // The handler needs the environment before start_up. The data_proxy and broker are read from the
  // environment only after start_up has run, so keep this order.
  call_method(handler, ORBISK_NAME("set_env"), env);
  call_method(handler, ORBISK_NAME("start_up"));

  // One clock reading serves both the bar map and calendar_dt, so the two cannot disagree about
  // the moment of the snapshot.
  py::object now = call_method(g_datetime(), ORBISK_NAME("now"));
  py::object bar_map = call(g_bar_map(), get(env, ORBISK_NAME("data_proxy")),
                            get(get(config, ORBISK_NAME("base")), ORBISK_NAME("frequency")));
  call_method(bar_map, ORBISK_NAME("update_dt"), now);
  call_method(env, ORBISK_NAME("set_bar_dict"), bar_map);
  set(env, ORBISK_NAME("calendar_dt"), now);

  py::object broker = get(env, ORBISK_NAME("broker"));
  py::object portfolio = call_method(broker, ORBISK_NAME("get_portfolio"));
  py::object conn = get(self, ORBISK_NAME("cluster_conn"));
  // A None state means there is nothing to restore, and the portfolio stays as the broker made it.
  py::object state = call_method(conn, ORBISK_NAME("load"), kPortfolio.ptr());
  if (!state.is_none()) call_method(portfolio, ORBISK_NAME("set_state"), state);
  // Brokers without set_state_conf skip this step. For the others the portfolio goes onto the
  // environment before the broker's state is loaded, so a broker that looks it up there finds the
  // restored one.
  if (has(broker, ORBISK_NAME("set_state_conf"))) {
    set(env, kPortfolio, portfolio);
    py::object broker_state = call_method(conn, ORBISK_NAME("load"), ORBISK_NAME("broker").ptr());
    if (!broker_state.is_none()) call_method(broker, ORBISK_NAME("set_state_conf"), broker_state);
  }
  return portfolio;
}

// These four readers and positions all go through the portfolio attribute, whose getter is
// build_portfolio. Whichever is read first can therefore start the engine and raise its errors.
py::object total_asset_value(py::handle self) { return get(get(self, kPortfolio), ORBISK_NAME("total_value")); }
py::object ending_cash(py::handle self) { return get(get(self, kPortfolio), ORBISK_NAME("available_cash")); }
py::object market_value(py::handle self) { return get(get(self, kPortfolio), ORBISK_NAME("market_value")); }
py::object profit_and_loss(py::handle self) { return get(get(self, kPortfolio), ORBISK_NAME("pnl")); }

// Copies of every position's rows, each stamped with the one time of this read.
py::object positions(py::handle self) {
  // Taken once before the loop, so rows of different positions carry an identical stamp. The
  // format stops at whole seconds and carries no zone.
  py::object now = call_method(g_datetime(), ORBISK_NAME("now"));
  py::object stamp = call_method(now, ORBISK_NAME("strftime"), ORBISK_NAME("%Y-%m-%dT%H:%M:%S").ptr());
  py::object held = call_method(get(get(self, kPortfolio), ORBISK_NAME("positions")), ORBISK_NAME("values"));
  py::list rows;
  for (py::handle position : held) {
    py::object json_rows = call_method(position, ORBISK_NAME("output_json"));
    for (py::handle row : json_rows) {
      py::dict copy;
      // Merging into a new dict leaves the position's own row unchanged. A nonzero result means a
      // Python error is already set, which the throw passes on.
      if (PyDict_Merge(copy.ptr(), row.ptr(), 1) != 0) throw py::error_already_set();
      // Set after the merge, so it replaces any position_date the row already had.
      if (PyDict_SetItem(copy.ptr(), ORBISK_NAME("position_date").ptr(), stamp.ptr()) != 0) {
        throw py::error_already_set();
      }
      rows.append(copy);
    }
  }
  // With no positions held this is an empty list, not None.
  return rows;
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(kdpaper, m) {
  using namespace orbisk;
  m.doc() = "The paper-account snapshot of a persisted run.";

  ClassBuilder paper(m, "KdPaper",
                     "实时读取simulate序列化信息获取数据\n"
                     "portfolio读取当前交易组合相关信息\n"
                     "ps:trade_logs交易日志将考虑像回测日志一样实时落库");
  paper.def("__init__", &paper_init, py::arg("self"), py::arg("stock_market"), py::arg("frequency"),
            py::arg("paper_id"), py::arg("capital_base"), py::arg("path"));
  // Any snapshot, read or not, discards the engine's current environment.
  paper.def("__del__", [](py::object) { call_method(g_environment(), ORBISK_NAME("del_instance")); },
            py::arg("self"));
  paper.property<total_asset_value>("total_asset_value")
      .property<ending_cash>("ending_cash")
      .property<market_value>("market_value")
      .property<profit_and_loss>("profit_and_loss")
      .property<positions>("positions");
  // The lazy property is added to the finished class object, so finish has to come first.
  py::object cls = paper.finish();
  // The name must match kPortfolio, since the readers above find the portfolio through that
  // attribute.
  def_lazy_property(cls, "portfolio", [](py::object self) { return build_portfolio(self); });
}
