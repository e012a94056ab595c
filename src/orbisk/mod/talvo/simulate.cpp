// The simulation service: what every engine run of a market needs (account type,
// data bundle, mods, run step, trading days) and the engine configuration it builds.
#include "pybridge/classes.h"
#include "pybridge/libs.h"
#include "pybridge/module.h"

#include <vector>

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.simulate";
// Names of the module that callers and tests may replace, read at each use.
const ModuleGlobal g_backtest_path(kModule, "backtest_path");
const ModuleGlobal g_deep_update(kModule, "deep_update");
const ModuleGlobal g_parse_config(kModule, "parse_config");
const ModuleGlobal g_event(kModule, "EVENT");
const ModuleGlobal g_main(kModule, "main");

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

void put(py::handle dict, const Name& key, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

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

// gen_mod_config(base_config, stock_market, capital_base, **kwargs): the three
// parameters go through the kit's binder (which takes no **kwargs); every other
// keyword is parse_config's.
constexpr const char* kParameters[] = {"base_config", "stock_market", "capital_base"};

bool is_parameter(PyObject* key) {
  for (const char* name : kParameters) {
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) return true;
  }
  return false;
}

py::object gen_mod_config(py::handle self, FastArgs a) {
  static const Signature sig("gen_mod_config", {kParameters[0], kParameters[1], kParameters[2]});
  // Vectorcall layouts: the parameters (positions, then keywords), and parse_config's
  // call (a free slot, base_config, then the other keywords' values).
  std::vector<PyObject*> own(a.args, a.args + a.nargs);
  std::vector<PyObject*> passed{nullptr, nullptr};
  py::list own_names, passed_names;
  Py_ssize_t nkw = a.kwnames ? PyTuple_GET_SIZE(a.kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(a.kwnames, k);
    bool mine = is_parameter(key);
    (mine ? own_names : passed_names).append(key);
    (mine ? own : passed).push_back(a.args[a.nargs + k]);
  }
  py::tuple own_kwnames(own_names), passed_kwnames(passed_names);
  py::handle arg[3];
  sig.bind(FastArgs{own.data(), a.nargs, own_kwnames.empty() ? nullptr : own_kwnames.ptr()}, arg);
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

  passed[1] = base_config.ptr();
  py::object parse_config = g_parse_config();
  return steal(PyObject_Vectorcall(parse_config.ptr(), passed.data() + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   passed_kwnames.empty() ? nullptr : passed_kwnames.ptr()));
}

// main(*args, **kwargs): the engine's run entry, as the module names it when the
// call is made, called with the same arguments; its result handed back.
py::object service_main(py::handle, FastArgs a) {
  py::object entry = g_main();
  return steal(PyObject_Vectorcall(entry.ptr(), a.args, static_cast<std::size_t>(a.nargs), a.kwnames));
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
  service.method<gen_mod_config>("gen_mod_config")
      .method<is_trading_day>("_is_trading_day")
      .method<service_main>("main");
  service.finish();
}
