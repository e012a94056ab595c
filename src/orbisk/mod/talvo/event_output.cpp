// The run output publisher: a simulation's state before its first day, a summary
// and a full record after every settlement, its trades, the values the strategy
// recorded and the line profiler's text, handed to the run log recorders.
#include "pybridge/classes.h"
#include "pybridge/context.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// The engine's and the recorders' names as the module's own, read at each use;
// the engine's user loggers, whose methods the publisher replaces.
const Export g_event("EVENT", "pellix.events:EVENT");
// in_log carries the structured records; log carries plain text, meaning the profiler's output and
// whatever the engine's user loggers are told once register_event has run.
const Export g_in_log("in_log", "orbisk.mod.talvo.utils.recorder:in_log");
const Export g_log("log", "orbisk.mod.talvo.utils.recorder:log");
const Export g_temp_dir("TempDir", "orbisk.mod.talvo.utils.paths:TempDir");
const Export g_six("six", "six");
const Imported g_logger("pellix.utils.logger");

const Signature kRegisterEvent("register_event", {});
const Signature kProcessInit("process_init", {"event"});
const Signature kSystemInit("system_init", {"event"});
const Signature kTradeInit("trade_init", {"event"});
const Signature kTradeAdd("trade_add", {"event"});
const Signature kOutputRecord("output_record", {"event"});
const Signature kBacktestTradeData("backtest_trade_data", {"event"});
const Signature kOutputProfile("output_profile", {"event"});
const Signature kGetBacktestData("get_backtest_data", {});

// The names led by an underscore are the publisher's own fields. Some others serve twice:
// kPositions is a key of the record and an attribute of an account, and kPortfolioValue and kPnl
// are read from the portfolio under the same name they are published under.
constexpr Name kEnv("_env"), kTradingLength("_trading_length"), kProcess("_process"),
    kDailyLastEvent("_daily_last_event"), kCollectTrade("_collect_trade"), kStyle("_style"), kTradeLog("trade_log"),
    kInfo("info"), kTradelogs("tradelogs"), kPositions("positions"), kProgress("progress"),
    kPortfolioValue("portfolio_value"), kEndingCash("ending_cash"), kPnl("pnl"), kConfig("config"), kBase("base"),
    kRecordDict("record_dict");

// in_log.info(record), or in_log.info(record, <keyword>=value).
template <typename... Keyword>
void publish(py::handle record, const Keyword&... keyword) {
  call_method(g_in_log(), kInfo, record, keyword...);
}

// ---------------------------------------------------------------------------

void output_init(py::object self, py::object env, py::object daily_last_event, py::object collect_trade,
                 py::object style) {
  set(self, kEnv, env);
  set(self, kTradingLength, py::int_(0));
  set(self, kProcess, py::int_(0));
  set(self, kDailyLastEvent, daily_last_event);
  set(self, kCollectTrade, collect_trade);
  set(self, kStyle, style);
  set(self, kTradeLog, py::list());
}

// Needs the fields set by __init__: the environment gives the event bus, and _daily_last_event the
// event type that triggers output_record.
py::object output_register_event(py::handle self, FastArgs a) {
  kRegisterEvent.bind(a, nullptr);
  py::handle logger = g_logger();
  py::object user_log = get(logger, ORBISK_NAME("user_log"));
  py::object user_system_log = get(logger, ORBISK_NAME("user_system_log"));
  py::object log = g_log();
  // The recorder's bound methods are set as attributes on both logger objects, so code already
  // holding either logger reaches the recorder too. Levels other than these three keep their own
  // methods.
  for (const char* level : {"info", "warn", "error"}) {
    py::str name(level);
    py::object method = get(log, name);
    if (PyObject_SetAttr(user_log.ptr(), name.ptr(), method.ptr()) != 0) throw py::error_already_set();
    if (PyObject_SetAttr(user_system_log.ptr(), name.ptr(), method.ptr()) != 0) throw py::error_already_set();
  }
  py::object bus = get(get(self, kEnv), ORBISK_NAME("event_bus"));
  py::object event = g_event();
  // Event member paired with the method that handles it. The null member stands for the event type
  // given to the constructor, which is no fixed member of EVENT.
  std::pair<const char*, const char*> handlers[] = {
      {"POST_USER_INIT", "process_init"},   {"POST_SYSTEM_INIT", "system_init"},
      {"PRE_BEFORE_TRADING", "trade_init"}, {"TRADE", "trade_add"},
      {"POST_SETTLEMENT", "backtest_trade_data"}, {nullptr, "output_record"},
      {"ON_LINE_PROFILER_RESULT", "output_profile"}};
  for (auto [member, handler] : handlers) {
    py::object type = member ? py::object(event.attr(member)) : get(self, kDailyLastEvent);
    // The handler is looked up on the object, so a subclass's override is what gets subscribed.
    call_method(bus, ORBISK_NAME("add_listener"), type, self.attr(handler));
  }
  return py::none();
}

// Publishes the opening state, dated to the trading day before the start date. While the trading
// length is still 0, the record's progress is 0.
void output_process_init(py::handle self, py::handle) {
  py::object env = get(self, kEnv);
  py::object start_date = get(get(get(env, kConfig), kBase), ORBISK_NAME("start_date"));
  py::object previous =
      call_method(get(env, ORBISK_NAME("data_proxy")), ORBISK_NAME("get_previous_trading_date"), start_date);
  py::object record = call_method(self, ORBISK_NAME("get_backtest_data"));
  // Only hour and minute are replaced: a previous trading date of 3 January at 00:00 becomes 3
  // January at 15:30.
  py::object stamp = call_method(previous, ORBISK_NAME("replace"), "hour"_kw = 15, "minute"_kw = 30);
  publish(record, "datetime"_kw = stamp);
}

// The number of days in the trading calendar is the divisor of the progress that get_backtest_data
// reports.
void output_system_init(py::handle self, py::handle) {
  py::object calendar = get(get(get(get(self, kEnv), kConfig), kBase), ORBISK_NAME("trading_calendar"));
  Py_ssize_t length = PyObject_Length(calendar.ptr());
  if (length < 0) throw py::error_already_set();
  set(self, kTradingLength, py::int_(length));
}

void output_trade_init(py::handle self, py::handle) {
  // Empties the list in place, so the field keeps the same list object from one day to the next.
  if (PySequence_DelSlice(get(self, kTradeLog).ptr(), 0, PY_SSIZE_T_MAX) != 0) throw py::error_already_set();
}

void output_trade_add(py::handle self, py::handle event) {
  py::object trade = get_optional(event, ORBISK_NAME("trade"));
  // An event with no trade, or with a falsy one, leaves no row.
  if (!trade || !truthy(trade)) return;
  py::object row = call_method(trade, ORBISK_NAME("output_json"));
  // Collected rows wait in _trade_log for the next full record. Otherwise each trade goes out at
  // once as a one-row TRADE record, and _trade_log gains nothing from it.
  if (truthy(get(self, kCollectTrade))) {
    call_method(get(self, kTradeLog), ORBISK_NAME("append"), row);
  } else {
    py::dict record;
    py::list rows;
    rows.append(row);
    put(record, kTradelogs, rows);
    publish(record, "type"_kw = ORBISK_NAME("TRADE"));
  }
}

// The day is counted before the record is built, so progress includes the day just settled: with a
// 250-day calendar the first settlement reports 1 / 250 = 0.004 and the last 250 / 250 = 1.0.
void output_backtest_trade_data(py::handle self, py::handle) {
  set(self, kProcess, steal(PyNumber_Add(get(self, kProcess).ptr(), py::int_(1).ptr())));
  py::object record = call_method(self, ORBISK_NAME("get_backtest_data"));
  py::dict summary;
  // The summary takes its four values from the record already built, so both publications agree.
  // An overriding get_backtest_data must supply these keys, or the lookup raises.
  for (const Name* key : {&kProgress, &kPortfolioValue, &kEndingCash, &kPnl}) put(summary, *key, item(record, *key));
  publish(summary);
  publish(record);
}

void output_record(py::handle self, py::handle) {
  py::object env = get(self, kEnv);
  py::object values = get(env, kRecordDict);
  if (!truthy(values)) return;
  // After publishing, the environment gets a new dict instead of having the old one cleared, so
  // the published values stay intact. If publishing raises, the values remain for the next call.
  publish(values, "type"_kw = ORBISK_NAME("RECORD"));
  set(env, kRecordDict, py::dict());
}

void output_profile(py::handle self, py::handle) {
  py::object manager = call(g_temp_dir());
  // The profiler's text is produced and logged while the TempDir context is still open.
  with_statement(manager, [&] {
    py::object buffer = call(get(g_six(), ORBISK_NAME("StringIO")));
    py::object profiler = get(get(self, kEnv), ORBISK_NAME("profile_deco"));
    call_method(profiler, ORBISK_NAME("print_stats"), buffer);
    py::object text = call_method(call_method(buffer, ORBISK_NAME("getvalue")), ORBISK_NAME("rstrip"));
    call_method(g_log(), kInfo, text);
  });
}

// The event handlers as methods taking the engine's event.
template <const Signature& Sig, void (*Body)(py::handle self, py::handle event)>
py::object handler(py::handle self, FastArgs a) {
  py::handle event;
  Sig.bind(a, &event);
  Body(self, event);
  return py::none();
}

py::object output_get_backtest_data(py::handle self, FastArgs a) {
  kGetBacktestData.bind(a, nullptr);
  py::dict record;
  put(record, kTradelogs, py::list());
  put(record, kPositions, py::dict());
  py::object length = get(self, kTradingLength);
  if (truthy(length)) {
    put(record, kProgress, steal(PyNumber_TrueDivide(get(self, kProcess).ptr(), length.ptr())));
  } else {
    // With no trading days known, the zero length itself is the progress, which avoids a division
    // by zero.
    put(record, kProgress, length);
  }
  py::object portfolio = get(get(self, kEnv), ORBISK_NAME("portfolio"));
  // Only the NORMAL style fills in trades and positions; under any other style both keys are
  // present but empty.
  if (equals(get(self, kStyle), ORBISK_NAME("NORMAL"))) {
    // This is the live list, not a copy: its rows last until trade_init next empties it.
    put(record, kTradelogs, get(self, kTradeLog));
    py::dict positions;
    for (py::handle account_item : call_method(get(portfolio, ORBISK_NAME("accounts")), ORBISK_NAME("items"))) {
      py::object account = item(account_item, py::int_(1));
      for (py::handle position_item : call_method(get(account, kPositions), ORBISK_NAME("items"))) {
        py::object rows = call_method(item(position_item, py::int_(1)), ORBISK_NAME("output_json"));
        // Positions of all accounts share one dict, so when two accounts hold the same key the
        // later account's rows replace the earlier's.
        if (PyDict_SetItem(positions.ptr(), item(position_item, py::int_(0)).ptr(), rows.ptr()) != 0) {
          throw py::error_already_set();
        }
      }
    }
    put(record, kPositions, positions);
  }
  // The portfolio figures are read at the moment of the call and are part of the record in every
  // style.
  put(record, kPortfolioValue, get(portfolio, ORBISK_NAME("portfolio_value")));
  put(record, kEndingCash, get(portfolio, ORBISK_NAME("cash")));
  put(record, kPnl, get(portfolio, ORBISK_NAME("pnl")));
  return record;
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(event_output, m) {
  using namespace orbisk;
  m.doc() = "The run output publisher of simulations.";

  ClassBuilder output(m, "EventOutput", "Turns the engine's events of a simulation into run output records.");
  output
      .def("__init__", &output_init, py::arg("self"), py::arg("env"), py::arg("daily_last_event"),
           py::arg("collect_trade") = true, py::arg("style") = "NORMAL")
      .method<output_register_event>(kRegisterEvent)
      .method<handler<kProcessInit, &output_process_init>>(kProcessInit)
      .method<handler<kSystemInit, &output_system_init>>(kSystemInit)
      .method<handler<kTradeInit, &output_trade_init>>(kTradeInit)
      .method<handler<kTradeAdd, &output_trade_add>>(kTradeAdd)
      .method<handler<kOutputRecord, &output_record>>(kOutputRecord)
      .method<handler<kBacktestTradeData, &output_backtest_trade_data>>(kBacktestTradeData)
      .method<handler<kOutputProfile, &output_profile>>(kOutputProfile)
      .method<output_get_backtest_data>(kGetBacktestData);
  output.finish();
}
