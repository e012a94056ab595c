// The engine plug-in of real-time runs: the order relay and disk persistence of a
// session, the real-time strategy API, the trade log `trade_logs` and the relaying
// of each trade to the bound broker trading APIs.

#include <string>

#include "pybridge/classes.h"
#include "pybridge/files.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// The engine's names and the plug-in's parts as the module's own, read at each use.
const Export g_os("os", "os");
const Export g_json("json", "json");
const Export g_abstract_mod("AbstractMod", "pellix.interface:AbstractMod");
const Export g_export_as_api("export_as_api", "pellix:export_as_api");
const Export g_event("EVENT", "pellix.events:EVENT");
const Export g_user_system_log("user_system_log", "pellix.utils.logger:user_system_log");
const Export g_disk_persist_provider("DiskPersistProvider", "pellix.utils.disk_persist_provider:DiskPersistProvider");
const Export g_log_encoder("LogEncoder", "orbisk.mod.talvo.utils.recorder:LogEncoder");
const Export g_order_relay("OrderRelay", "orbisk.mod.liverun.order_relay:OrderRelay");
const Export g_live_api("live_api", "orbisk.mod.liverun.live_api");
const Imported path_join("os.path", "join");

const Signature kStartUp("start_up", {"env", "mod_config"});
const Signature kProcessInit("_process_init", {"event"});
const Signature kSignalExecute("_signal_execute", {"event"});
const Signature kTearDown("tear_down", {"code", "exception=None"});

// `_order_relay` is set on the environment and the other underscored names on the plug-in itself;
// the trade handler goes through `_env` to reach the relay.
constexpr Name kEnv("_env"), kPersistPath("_persist_path"), kSignalMode("_signal_mode"), kOrderRelay("_order_relay"),
    kTradeApi("trade_api"), kAssetCode("asset_code"), kTradeAmount("trade_amount"), kTradePrice("trade_price");
constexpr mode_t kNewFileMode = 0666;  // as open() makes a file, under the umask

// ---------------------------------------------------------------------------
// The trade log.

// `trade_logs` in the persistence directory.  Without a directory the log has no
// place: the handlers refuse rather than write into the working directory.
py::object trade_logs_path(py::handle self) {
  // None and an empty path are refused alike, since the test is for truth.
  py::object directory = get(self, kPersistPath);
  if (!truthy(directory)) {
    raise_format(PyExc_RuntimeError,
                 "the real-time plug-in has no persistence directory (mod.liverun.persist_path is %R): trade_logs "
                 "cannot be written",
                 directory.ptr());
  }
  return call(path_join(), directory, ORBISK_NAME("trade_logs"));
}

// One trade-log line: json.dumps(row, cls=LogEncoder) and a line end.  An encoder
// made with the defaults writes what dumps writes, so one is kept per encoder class.
std::string line_of(py::handle row) {
  static const Kept kept;  // (encoder class, its encoder)
  py::object cls = g_log_encoder();
  py::object pair = kept.is_set() ? borrow(kept()) : py::object();
  // The class is compared by identity. If the recorder's LogEncoder is replaced while running, the
  // next line makes and keeps a new encoder instead of writing with the old one.
  if (!pair || PyTuple_GET_ITEM(pair.ptr(), 0) != cls.ptr()) {
    pair = py::make_tuple(cls, call(cls));
    kept.replace(pair);
  }
  py::object text = call_method(PyTuple_GET_ITEM(pair.ptr(), 1), ORBISK_NAME("encode"), row);
  // PyUnicode_AsUTF8AndSize takes only a str, so any other result of a custom encoder stops here
  // with a clear message.
  if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "the trade-log encoder gave no text");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  // The UTF-8 buffer belongs to `text`, so the bytes are copied before `text` goes; the explicit
  // size keeps the copy independent of a terminating NUL.
  std::string line(data, static_cast<std::size_t>(size));
  line += '\n';
  return line;
}

// ---------------------------------------------------------------------------
// LiverunTradeMod

void mod_init(py::object self) {
  set(self, kEnv, Py_None);
  set(self, kPersistPath, Py_None);
  set(self, kSignalMode, Py_True);
}

// Stores the settings, puts the relay on the environment, and only then subscribes the two
// handlers, which read those fields when their events come. POST_USER_INIT starts the trade log
// and each TRADE adds to it.
py::object mod_start_up(py::handle self, FastArgs a) {
  py::handle arg[2];
  kStartUp.bind(a, arg);
  py::handle env = arg[0], config = arg[1];
  set(self, kEnv, env);
  set(self, kPersistPath, get(config, ORBISK_NAME("persist_path")));
  set(self, kSignalMode, get(config, ORBISK_NAME("signal_mode")));
  set(env, kOrderRelay,
      call(g_order_relay(), get(config, ORBISK_NAME("trade_api")), get(config, ORBISK_NAME("signal_mode"))));
  py::object persist_path = get(config, ORBISK_NAME("persist_path"));
  // Without a path the environment's persistence provider is left alone, while the listeners are
  // registered all the same; trade_logs_path then raises when one of them runs.
  if (truthy(persist_path)) {
    call_method(env, ORBISK_NAME("set_persist_provider"), call(g_disk_persist_provider(), persist_path));
  }
  py::object bus = get(env, ORBISK_NAME("event_bus"));
  py::object event = g_event();
  // The handlers are looked up on the instance, so a subclass that overrides `_process_init` or
  // `_signal_execute` gets its own method registered.
  call_method(bus, ORBISK_NAME("add_listener"), get(event, ORBISK_NAME("POST_USER_INIT")),
              get(self, ORBISK_NAME("_process_init")));
  call_method(bus, ORBISK_NAME("add_listener"), get(event, ORBISK_NAME("TRADE")),
              get(self, ORBISK_NAME("_signal_execute")));
  py::object live_api = g_live_api();
  py::object export_as_api = g_export_as_api();
  // The strategy API is whatever live_api lists in `__all__`; a function added there is exported
  // with no change here.
  for (py::handle name : get(live_api, ORBISK_NAME("__all__"))) call(export_as_api, get(live_api, name));
  return py::none();
}

// After the user's initialisation: one INIT row per held position side.  The
// rows are built first and the file replaced whole, so a failure on the way
// leaves the log as it was.
py::object mod_process_init(py::handle self, FastArgs a) {
  py::handle event;
  kProcessInit.bind(a, &event);
  // The path is asked for first, so a run without a directory stops before the portfolio is read.
  py::object path = trade_logs_path(self);
  py::object env = get(self, kEnv);
  py::object start_date = get(get(get(env, ORBISK_NAME("config")), ORBISK_NAME("base")), ORBISK_NAME("start_date"));
  // Opening positions are dated one trading day before the start date, which puts them ahead of
  // the run's own trades when the log is ordered by time.
  py::object dt =
      call_method(get(env, ORBISK_NAME("data_proxy")), ORBISK_NAME("get_previous_trading_date"), start_date);
  py::list rows;
  py::object accounts = get(get(env, ORBISK_NAME("portfolio")), ORBISK_NAME("accounts"));
  for (py::handle account_item : call_method(accounts, ORBISK_NAME("items"))) {
    py::object account = item(account_item, py::int_(1));
    py::object positions = get(account, ORBISK_NAME("positions"));
    for (py::handle position_item : call_method(positions, ORBISK_NAME("items"))) {
      py::object position = item(position_item, py::int_(1));
      // A position's output_json is a sequence of rows here, so one position can add several,
      // whereas a trade's output_json in mod_signal_execute is used as a single row.
      for (py::handle row : call_method(position, ORBISK_NAME("output_json"))) rows.append(row);
    }
  }
  std::string content;
  // The counter runs across all accounts and positions, so three rows get the order ids "0", "1"
  // and "2", written as text.
  Py_ssize_t index = 0;
  for (py::handle row : rows) {
    py::dict init;
    put(init, kAssetCode, item(row, kAssetCode));
    put(init, kTradePrice, item(row, ORBISK_NAME("avg_price")));
    put(init, kTradeAmount, item(row, ORBISK_NAME("pos_amount")));
    put(init, ORBISK_NAME("operation_type"), ORBISK_NAME("BUY"));
    put(init, ORBISK_NAME("cost"), Py_None);
    put(init, ORBISK_NAME("trade_value"), item(row, ORBISK_NAME("pos_value")));
    put(init, ORBISK_NAME("order_id"), py::str(py::int_(index++)));
    put(init, ORBISK_NAME("dt"), dt);
    put(init, ORBISK_NAME("commissions"), py::int_(0));
    // calcu_symbol_profit looks for this mark: called without initial positions, it adds the row's
    // trade_value to the capital and books no trade for it.
    put(init, ORBISK_NAME("symbol_ty"), ORBISK_NAME("INIT"));
    content += line_of(init);
  }
  // With no positions held the content is empty and the file is still rewritten, so rows of an
  // earlier session do not stay in the log.
  rewrite_file(path, content);
  return py::none();
}

// Logs the trade, then in signal mode sends it on through the relay. The log comes first: a trade
// that cannot be written raises before any order goes out, and a trade whose order fails is still
// on record.
py::object mod_signal_execute(py::handle self, FastArgs a) {
  py::handle event;
  kSignalExecute.bind(a, &event);
  py::object row = call_method(get(event, ORBISK_NAME("trade")), ORBISK_NAME("output_json"));
  py::object path = trade_logs_path(self);
  append_file(path, line_of(row), kNewFileMode);
  if (!truthy(get(self, kSignalMode))) return py::none();
  py::object relay = get(get(self, kEnv), kOrderRelay);
  // Given a list of APIs, the relay's trade_api is the first of them, so this test looks at that
  // one only.
  if (get(relay, kTradeApi).is_none()) {
    return call_method(g_user_system_log(), ORBISK_NAME("warn"), py::str("暂未绑定trade_api接口, 订单信号执行不生效."));
  }
  // A Python error raised while ordering is turned into a warning by the second function, so a
  // broker's refusal is reported in the log and the trade row stays written.
  answer_failure(
      [&] {
        // With several APIs bound the relay returns a list, one result per API in their order, and
        // the message below shows that list as the order number.
        py::object result = call_method(relay, ORBISK_NAME("order"), item(row, kAssetCode), item(row, kTradeAmount),
                                        item(row, kTradePrice));
        call_method(g_user_system_log(), ORBISK_NAME("info"),
                    py::str("liverun_trade订单({} 数量:{} 价格:{})执行成功,订单编号: {}")
                        .format(item(row, kAssetCode), item(row, kTradeAmount), item(row, kTradePrice), result));
      },
      [&](const py::error_already_set& e) {
        call_method(g_user_system_log(), ORBISK_NAME("warn"),
                    py::str("liverun_trade订单({} 数量:{} 价格:{})执行失败,失败原因: {}")
                        .format(item(row, kAssetCode), item(row, kTradeAmount), item(row, kTradePrice), e.value()));
      });
  return py::none();
}

py::object mod_tear_down(py::handle, FastArgs a) {
  py::handle arg[2];
  // Binding only checks the arguments; nothing is released at the end of a run, as each write to
  // the log is a complete call of its own.
  kTearDown.bind(a, arg);
  return py::none();
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(mod, m) {
  using namespace orbisk;
  m.doc() = "The engine plug-in of real-time runs.";

  // The base class is read once, as the module loads, so pellix.interface must be importable by
  // then; the other engine names are looked up when a method runs.
  ClassBuilder plugin(m, "LiverunTradeMod", "The engine plug-in of real-time runs.", py::make_tuple(g_abstract_mod()));
  plugin.def("__init__", &mod_init, py::arg("self"))
      .method<mod_start_up>(kStartUp)
      .method<mod_process_init>(kProcessInit)
      .method<mod_signal_execute>(kSignalExecute, "执行交易接口")
      .method<mod_tear_down>(kTearDown);
  plugin.finish();
}
