// The simulation service: what every engine run of a market needs (account type,
// data bundle, mods, run step, trading days) and the engine configuration it builds.
#include "pybridge/classes.h"
#include "pybridge/libs.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.simulate";
// Names of the module that callers and tests may replace, read at each use.
const ModuleGlobal g_backtest_path(kModule, "backtest_path");
const ModuleGlobal g_deep_update(kModule, "deep_update");
const ModuleGlobal g_parse_config(kModule, "parse_config");
const ModuleGlobal g_event(kModule, "EVENT");

// (market, account type, bundle, mod of the paper account) in table order; the
// tick market's entry is of its own shape.
struct Market {
  const char* name;
  const char* account;
  const char* bundle;
  const char* paper;
};
constexpr Market kMarkets[] = {
    {"stock", "stock", "stock", "stock_paper"}, {"futures", "stock", "stock", "stock_paper"},
    {"stkfus", "stock", "stock", "stock_paper"}, {"metal", "metal", "metal", "metal_paper"},
    {"forex", "forex", "forex", "forex_paper"},  {"tick", "stock", "tick", nullptr},
    {"fund", "fund", "fund", "fund_paper"},
};

py::dict enabled(bool on) {
  py::dict d;
  d["enabled"] = py::bool_(on);
  return d;
}

py::dict market_entry(const Market& market) {
  py::dict base;
  py::list parts;
  parts.append("pellix");
  parts.append(market.bundle);
  base["data_bundle_path"] = call(g_backtest_path(), parts);
  py::dict mods;
  if (market.paper == nullptr) {  // tick
    base["frequency"] = "tick";
    base["matching_type"] = "last";
    mods["talvo"] = enabled(true);
    mods["tick"] = enabled(true);
    mods["memory"] = enabled(false);
  } else {
    py::dict talvo = enabled(true);
    talvo["daily_collect_trade"] = py::bool_(false);
    if (std::string(market.name) == "forex") talvo["daily_last_event"] = get(g_event(), ORBISK_NAME("POST_SETTLEMENT"));
    mods["talvo"] = talvo;
    mods[market.paper] = enabled(true);
  }
  py::dict entry;
  entry["base"] = base;
  entry["mod"] = mods;
  return entry;
}

// One minute for a minute run, one day for every other frequency; kept once made.
py::object run_step(py::handle frequency) {
  static PyObject* minute = nullptr;
  static PyObject* day = nullptr;
  if (!minute) {
    py::object timedelta = get(pandas(), ORBISK_NAME("Timedelta"));
    py::object m = timedelta(py::arg("minutes") = 1);
    py::object d = timedelta(py::arg("days") = 1);
    minute = keep(std::move(m));
    day = keep(std::move(d));
  }
  return py::reinterpret_borrow<py::object>(equals(frequency, ORBISK_NAME("MINUTE").ptr()) ? minute : day);
}

void service_init(py::object self, py::object stock_market, py::object frequency, py::object start_time,
                  py::object end_time) {
  py::dict map_frequncy;
  map_frequncy["DAILY"] = "1d";
  map_frequncy["MINUTE"] = "1m";
  map_frequncy["TICK"] = "tick";
  py::dict market_accounts;
  py::dict market_mod_config;
  for (const Market& market : kMarkets) market_accounts[market.name] = market.account;
  for (const Market& market : kMarkets) market_mod_config[market.name] = market_entry(market);
  set(self, ORBISK_NAME("stock_market"), stock_market);
  set(self, ORBISK_NAME("time_delta"), run_step(frequency));
  set(self, ORBISK_NAME("start_time"), start_time);
  set(self, ORBISK_NAME("end_time"), end_time);
  set(self, ORBISK_NAME("map_frequncy"), map_frequncy);
  set(self, ORBISK_NAME("market_accounts"), market_accounts);
  set(self, ORBISK_NAME("market_mod_config"), market_mod_config);
}

py::object gen_mod_config(py::object self, py::object base_config, py::object stock_market, py::object capital_base,
                          py::kwargs kwargs) {
  // An unknown market fails here, before the caller's dictionary changes.
  py::object account = item(get(self, ORBISK_NAME("market_accounts")), stock_market);
  py::dict accounts;
  accounts[account] = capital_base;
  py::dict base;
  base["accounts"] = accounts;
  py::dict source;
  source["base"] = base;
  py::object deep_update = g_deep_update();
  call(deep_update, source, base_config);
  call(deep_update, item(get(self, ORBISK_NAME("market_mod_config")), stock_market), base_config);
  return g_parse_config()(base_config, **kwargs);
}

// The research module is bound here, when the test runs: loading this module does
// not load it.
py::object is_trading_day(py::handle self, FastArgs a) {
  static const Signature sig("_is_trading_day", {"run_date"});
  py::handle run_date;
  sig.bind(a, &run_date);
  py::object research = py::module_::import("orbisk.mod.talvo.research.lab_api");
  py::object trade_days = get(research, ORBISK_NAME("get_all_trade_days"));
  py::dict market_calendar;
  for (const char* market : {"STOCK", "FUTURES", "STKFUS", "FUND"}) market_calendar[market] = trade_days;
  py::object days = call(item(market_calendar, get(self, ORBISK_NAME("stock_market"))));
  return py::bool_(contains(days, run_date));
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(simulate, m) {
  using namespace orbisk;
  m.doc() = "The simulation service: per-market run configuration for the engine.";
  // The engine's names, and the bundle paths, as the module's own.
  m.attr("main") = py::module_::import("pellix.main");
  m.attr("parse_config") = py::module_::import("pellix.utils.config").attr("parse_config");
  m.attr("deep_update") = py::module_::import("pellix.utils.dict_func").attr("deep_update");
  m.attr("EVENT") = py::module_::import("pellix.events").attr("EVENT");
  m.attr("backtest_path") = py::module_::import("orbisk.mod.talvo.utils.paths").attr("backtest_path");

  ClassBuilder service(m, "SimulateService", "What every engine run of a market needs, and its configuration.");
  service.def("__init__", &service_init, py::arg("self"), py::arg("stock_market"), py::arg("frequency"),
              py::arg("start_time"), py::arg("end_time"));
  service.def("gen_mod_config", &gen_mod_config, py::arg("self"), py::arg("base_config"), py::arg("stock_market"),
              py::arg("capital_base"));
  service.method<is_trading_day>("_is_trading_day");
  service.finish();
}
