// The simulation service: what every engine run of a market needs (account type,
// data bundle, mods, run step, trading days) and the engine configuration it builds.
#include "pybridge/classes.h"
#include "pybridge/libs.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// The engine's names and the bundle paths as the module's own, read at each use:
// callers and tests may replace them.
const Export g_main("main", "pellix.main");
const Export g_parse_config("parse_config", "pellix.utils.config:parse_config");
const Export g_deep_update("deep_update", "pellix.utils.dict_func:deep_update");
const Export g_event("EVENT", "pellix.events:EVENT");
const Export g_backtest_path("backtest_path", "orbisk.mod.talvo.utils.paths:backtest_path");
// Loaded by the first trading-day test, not with this module.
const Imported g_lab_api("orbisk.mod.talvo.research.lab_api");

const Signature kGenModConfig("gen_mod_config", {"base_config", "stock_market", "capital_base", "**kwargs"});
const Signature kMain("main", {"*args", "**kwargs"});
const Signature kIsTradingDay("_is_trading_day", {"run_date"});

// (market, account type, bundle, mod of the paper account, kind) in table order:
// forex adds its daily last event, tick has an entry of its own shape.
enum class Kind { kPaper, kForex, kTick };
struct Market {
  Name name;
  Name account;
  Name bundle;
  Name paper;
  Kind kind;
};
const Market kMarkets[] = {
    {Name("stock"), Name("stock"), Name("stock"), Name("stock_paper"), Kind::kPaper},
    {Name("futures"), Name("stock"), Name("stock"), Name("stock_paper"), Kind::kPaper},
    {Name("stkfus"), Name("stock"), Name("stock"), Name("stock_paper"), Kind::kPaper},
    {Name("metal"), Name("metal"), Name("metal"), Name("metal_paper"), Kind::kPaper},
    {Name("forex"), Name("forex"), Name("forex"), Name("forex_paper"), Kind::kForex},
    {Name("tick"), Name("stock"), Name("tick"), Name("tick"), Kind::kTick},
    {Name("fund"), Name("fund"), Name("fund"), Name("fund_paper"), Kind::kPaper},
};
constexpr Name kBase("base"), kMod("mod"), kEnabled("enabled"), kTalvo("talvo");

py::dict enabled(bool on) {
  py::dict d;
  put(d, kEnabled, on ? Py_True : Py_False);
  return d;
}

py::dict market_entry(const Market& market) {
  py::dict base;
  py::list parts;
  parts.append(py::handle(ORBISK_NAME("pellix").ptr()));
  parts.append(py::handle(market.bundle.ptr()));
  put(base, ORBISK_NAME("data_bundle_path"), call(g_backtest_path(), parts));
  py::dict mods;
  if (market.kind == Kind::kTick) {
    put(base, ORBISK_NAME("frequency"), ORBISK_NAME("tick").ptr());
    put(base, ORBISK_NAME("matching_type"), ORBISK_NAME("last").ptr());
    put(mods, kTalvo, enabled(true));
    put(mods, market.paper, enabled(true));
    put(mods, ORBISK_NAME("memory"), enabled(false));
  } else {
    py::dict talvo = enabled(true);
    put(talvo, ORBISK_NAME("daily_collect_trade"), Py_False);
    if (market.kind == Kind::kForex) {
      put(talvo, ORBISK_NAME("daily_last_event"), get(g_event(), ORBISK_NAME("POST_SETTLEMENT")));
    }
    put(mods, kTalvo, talvo);
    put(mods, market.paper, enabled(true));
  }
  py::dict entry;
  put(entry, kBase, base);
  put(entry, kMod, mods);
  return entry;
}

// One minute for a minute run, one day for every other frequency; kept once made.
py::object run_step(py::handle frequency) {
  static const Kept minute([] { return call_method(pandas(), ORBISK_NAME("Timedelta"), "minutes"_kw = 1); });
  static const Kept day([] { return call_method(pandas(), ORBISK_NAME("Timedelta"), "days"_kw = 1); });
  return borrow(equals(frequency, ORBISK_NAME("MINUTE")) ? minute() : day());
}

void service_init(py::object self, py::object stock_market, py::object frequency, py::object start_time,
                  py::object end_time) {
  py::dict map_frequncy;
  put(map_frequncy, ORBISK_NAME("DAILY"), ORBISK_NAME("1d").ptr());
  put(map_frequncy, ORBISK_NAME("MINUTE"), ORBISK_NAME("1m").ptr());
  put(map_frequncy, ORBISK_NAME("TICK"), ORBISK_NAME("tick").ptr());
  py::dict market_accounts;
  py::dict market_mod_config;
  for (const Market& market : kMarkets) put(market_accounts, market.name, market.account.ptr());
  for (const Market& market : kMarkets) put(market_mod_config, market.name, market_entry(market));
  set(self, ORBISK_NAME("stock_market"), stock_market);
  set(self, ORBISK_NAME("time_delta"), run_step(frequency));
  set(self, ORBISK_NAME("start_time"), start_time);
  set(self, ORBISK_NAME("end_time"), end_time);
  set(self, ORBISK_NAME("map_frequncy"), map_frequncy);
  set(self, ORBISK_NAME("market_accounts"), market_accounts);
  set(self, ORBISK_NAME("market_mod_config"), market_mod_config);
}

// gen_mod_config(base_config, stock_market, capital_base, **kwargs): the other
// keywords are parse_config's.
py::object gen_mod_config(py::handle self, FastArgs a) {
  py::handle arg[3];
  py::dict kwargs;
  kGenModConfig.bind(a, arg, kwargs);
  py::handle base_config = arg[0], stock_market = arg[1], capital_base = arg[2];

  // An unknown market fails here, before the caller's dictionary changes.
  py::object account = item(get(self, ORBISK_NAME("market_accounts")), stock_market);
  py::dict accounts;
  if (PyDict_SetItem(accounts.ptr(), account.ptr(), capital_base.ptr()) != 0) throw py::error_already_set();
  py::dict base;
  put(base, ORBISK_NAME("accounts"), accounts);
  py::dict source;
  put(source, kBase, base);
  py::object deep_update = g_deep_update();
  call(deep_update, source, base_config);
  call(deep_update, item(get(self, ORBISK_NAME("market_mod_config")), stock_market), base_config);
  return call_with(g_parse_config(), py::make_tuple(base_config), kwargs);
}

// main(*args, **kwargs): the engine's run entry, as the module names it when the
// call is made, called with the same arguments; its result handed back.
py::object service_main(py::handle, FastArgs a) {
  py::object run = g_main();
  return steal(PyObject_Vectorcall(run.ptr(), a.args, a.nargs, a.kwnames));
}

// The research module is loaded by the first test, not with this module.
py::object is_trading_day(py::handle self, FastArgs a) {
  py::handle run_date;
  kIsTradingDay.bind(a, &run_date);
  py::object trade_days = get(g_lab_api(), ORBISK_NAME("get_all_trade_days"));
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

  ClassBuilder service(m, "SimulateService", "What every engine run of a market needs, and its configuration.");
  service.def("__init__", &service_init, py::arg("self"), py::arg("stock_market"), py::arg("frequency"),
              py::arg("start_time"), py::arg("end_time"));
  service.method<gen_mod_config>(kGenModConfig)
      .method<is_trading_day>(kIsTradingDay)
      .method<service_main>(kMain);
  service.finish();
}
