// The run log recorders: the lines a user sees (`log`) and the run's internal
// records (`in_log`), the run-clock stamp of their calls, and the JSON encoder of
// trade-log rows.
#include <climits>

#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/functions.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.utils.recorder";
// The engine's names as this module's own, read at each use.
const Export g_json("json", "json");
const Export g_environment("Environment", "pellix.environment:Environment");
const Export g_user_normal_log("user_normal_log", "pellix.utils.logger:user_normal_log");
const Export g_system_log("system_log", "pellix.utils.logger:system_log");
const Export g_log_tofile("log_tofile", "pellix.utils.logger:log_tofile");
const Imported g_json_encoder("json", "JSONEncoder");

const Signature kSetKey("set_key", {"key"});
const Signature kSetLimited("set_limited", {"values", "is_limit=True"});
const Signature kSetTofile("set_tofile", {"filename"});
// info and error of Log and BacktestLog.
const Signature kMessageInfo("info", {"message", "*args", "**kwargs"});
const Signature kMessageError("error", {"message", "*args", "**kwargs"});
// The user-line methods of ShowLog.
const Signature kLineInfo("info", {"*args", "**kwargs"});
const Signature kLineWarn("warn", {"*args", "**kwargs"});
const Signature kLineError("error", {"*args", "**kwargs"});
const Signature kLogtimeSupport("logtime_support", {"dt_field"});
const Signature kDecorator("decorator", {"func"});
const Signature kDefault("default", {"obj"});

constexpr Name kKey("key"), kLimited("limited"), kLogNum("log_num"), kIsLimit("is_limit"), kHasError("has_error"),
    kLimitMsg("LIMIT_MSG"), kLogLimitNum("LOG_LIMIT_NUM"), kDatetime("datetime"), kCalendarDt("calendar_dt"),
    kTradingDt("trading_dt"), kInfo("info"), kWarn("warn"), kError("error");
constexpr const char* kCapNotice = "日志条数超过限制,以下日志省略";
constexpr const char* kKeyFailure = "回测标示编码失败！";

const Kept g_base_default;  // json.JSONEncoder.default, as at import

// `raise` without an operand: the exception the caller is handling goes on; with
// none, the interpreter's own RuntimeError.
[[noreturn]] void reraise() {
  PyObject *type, *value, *tb;
  PyErr_GetExcInfo(&type, &value, &tb);
  if (value == nullptr || value == Py_None) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    raise(PyExc_RuntimeError, "No active exception to reraise");
  }
  PyErr_Restore(type, value, tb);
  throw py::error_already_set();
}

ClassAttribute g_current_env("_env");

// The run clock as the recorders stamp their calls: read from the current
// environment unless the caller gave "datetime".  The stamp travels in the
// keywords only, which no recorder passes on, so reading it is all there is.
void stamp(const FastArgs& a, const Name& field) {
  if (a.kwnames) {
    for (Py_ssize_t k = 0, n = PyTuple_GET_SIZE(a.kwnames); k < n; ++k) {
      PyObject* key = PyTuple_GET_ITEM(a.kwnames, k);
      if (key == kDatetime.ptr() || equals(key, kDatetime)) return;
    }
  }
  get_optional(g_current_env(g_environment()), field);
}

// The level numbers of the user-line methods (those of LIMIT_MSG).
enum Level : long { kInfoLevel = 1, kWarnLevel = 2, kErrorLevel = 3 };

// True when the recorder's level drops lines of `level`.
bool dropped(py::handle self, Level level) {
  py::object limited = get(self, kLimited);
  if (PyLong_CheckExact(limited.ptr())) {
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(limited.ptr(), &overflow);
    if (!overflow) return value > level;
  }
  return compare(limited, py::int_(static_cast<long>(level)), Py_GT);
}

// The text forms of the positional arguments joined by single blanks.
py::object line_of(const FastArgs& a) {
  py::list parts(a.nargs);
  for (Py_ssize_t i = 0; i < a.nargs; ++i) {
    PyList_SET_ITEM(parts.ptr(), i, steal(PyObject_Str(a.args[i])).release().ptr());
  }
  return steal(PyUnicode_Join(ORBISK_NAME(" ").ptr(), parts.ptr()));
}

bool key_empty(py::handle self) {
  py::object key = get(self, kKey);
  if (PyBytes_CheckExact(key.ptr())) return PyBytes_GET_SIZE(key.ptr()) == 0;
  return equals(key, py::bytes(""));
}

void deliver(const Name& level, py::handle message) { call_method(g_user_normal_log(), level, message); }

// An error line under a run key: the first one marks the recorder and raises,
// later ones are silent.
void error_under_key(py::handle self) {
  if (truthy(get(self, kHasError))) return;
  set(self, kHasError, Py_True);
  reraise();
}

// ---------------------------------------------------------------------------
// Log

void log_init(py::object self) {
  set(self, kKey, py::bytes(""));
  set(self, kLimited, item(get(self, kLimitMsg), ORBISK_NAME("ALL")));
  set(self, kLogNum, py::int_(0));
  set(self, kIsLimit, Py_True);
}

py::object log_set_key(py::handle self, FastArgs a) {
  py::handle key;
  kSetKey.bind(a, &key);
  set(self, kLogNum, py::int_(0));
  set(self, kIsLimit, Py_True);
  py::object bytes;
  if (PyBytes_Check(key.ptr())) {
    bytes = borrow(key);
  } else {
    bytes = answer_failure([&] { return call_method(key, ORBISK_NAME("encode"), ORBISK_NAME("utf-8")); },
                           [&]() -> py::object {
                             call_method(g_system_log(), kError, py::str(kKeyFailure));
                             raise(PyExc_Exception, kKeyFailure);
                           });
  }
  set(self, kKey, bytes);
  return py::none();
}

py::object log_set_limited(py::handle self, FastArgs a) {
  py::handle arg[2];
  kSetLimited.bind(a, arg);
  py::object lower = call_method(arg[0], ORBISK_NAME("lower"));
  set(self, kIsLimit, arg[1]);
  for (auto [text, level] : {std::pair{"info", "INFO"}, std::pair{"warn", "WARN"}, std::pair{"error", "ERROR"}}) {
    if (equals(lower, py::str(text))) {
      set(self, kLimited, item(get(self, kLimitMsg), py::str(level)));
      break;
    }
  }
  return py::none();
}

py::object log_set_tofile(py::handle self, FastArgs a) {
  py::handle filename;
  kSetTofile.bind(a, &filename);
  if (!key_empty(self)) return py::bool_(false);
  return call(g_log_tofile(), g_user_normal_log(), filename);
}

// info(message, *args, **kwargs) and error(...) of the base: abstract.
[[noreturn]] void abstract(const Signature& sig, const FastArgs& a, const char* text) {
  py::handle message;
  py::tuple extra;
  py::dict keywords;
  sig.bind(a, &message, extra, keywords);
  raise(PyExc_NotImplementedError, text);
}

py::object log_info(py::handle, FastArgs a) { abstract(kMessageInfo, a, "log.info"); }

py::object log_error(py::handle, FastArgs a) { abstract(kMessageError, a, "log.error"); }

// ---------------------------------------------------------------------------
// BacktestLog: one message object per call, delivered unchanged.

// The message of a call (message, *args, **kwargs), stamped with the calendar time.
py::handle backtest_message(const Signature& sig, const FastArgs& a) {
  py::handle message;
  py::tuple extra;
  py::dict keywords;
  sig.bind(a, &message, extra, keywords);
  stamp(a, kCalendarDt);
  return message;
}

py::object backtest_info(py::handle self, FastArgs a) {
  py::handle message = backtest_message(kMessageInfo, a);
  if (key_empty(self)) deliver(kInfo, message);
  return py::none();
}

py::object backtest_error(py::handle self, FastArgs a) {
  py::handle message = backtest_message(kMessageError, a);
  if (key_empty(self)) {
    deliver(kError, message);
  } else {
    error_under_key(self);
  }
  return py::none();
}

// The cap on info lines: false when the line is dropped; the line after the
// last one allowed becomes the notice.
bool count_line(py::handle self, py::object& message) {
  py::object count = get(self, kLogNum);
  py::object cap = get(self, kLogLimitNum);
  long long n = 0, limit = 0;
  int overflow_n = 0, overflow_limit = 0;
  if (PyLong_CheckExact(count.ptr()) && PyLong_CheckExact(cap.ptr()) &&
      ((n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow_n)), !overflow_n) &&
      ((limit = PyLong_AsLongLongAndOverflow(cap.ptr(), &overflow_limit)), !overflow_limit) && n < LLONG_MAX) {
    if (n > limit) return false;
    if (n == limit) message = py::str(kCapNotice);
    set(self, kLogNum, steal(PyLong_FromLongLong(n + 1)));
    return true;
  }
  if (compare(count, cap, Py_GT)) return false;
  if (compare(count, cap, Py_EQ)) message = py::str(kCapNotice);
  set(self, kLogNum, steal(PyNumber_Add(count.ptr(), py::int_(1).ptr())));
  return true;
}

// ---------------------------------------------------------------------------
// ShowLog: any positional arguments form the line; keywords are taken and unused.

// The line of a call stamped with the trading time; null when the level drops it.
// The methods' tables (*args, **kwargs) take every call, so there is nothing to
// bind: the positional arguments are read where the call left them.
py::object show_line(py::handle self, const FastArgs& a, Level level) {
  stamp(a, kTradingDt);
  if (dropped(self, level)) return py::object();
  return line_of(a);
}

py::object show_info(py::handle self, FastArgs a) {
  py::object message = show_line(self, a, kInfoLevel);
  if (!message || (truthy(get(self, kIsLimit)) && !count_line(self, message))) return py::none();
  if (key_empty(self)) deliver(kInfo, message);
  return py::none();
}

py::object show_warn(py::handle self, FastArgs a) {
  py::object message = show_line(self, a, kWarnLevel);
  if (message && key_empty(self)) deliver(kWarn, message);
  return py::none();
}

py::object show_error(py::handle self, FastArgs a) {
  py::object message = show_line(self, a, kErrorLevel);
  if (!message) return py::none();
  if (!key_empty(self)) {
    error_under_key(self);
    return py::none();
  }
  deliver(kError, message);
  reraise();
}

// ---------------------------------------------------------------------------
// logtime_support(dt_field): a decorator for recorder methods.

py::object stamped_call(const py::tuple& state, const py::args& args, const py::kwargs& kwargs) {
  py::handle func = state[0], field = state[1];
  py::dict keywords = kwargs ? py::dict(steal(PyDict_Copy(kwargs.ptr()))) : py::dict();
  if (!contains(keywords, kDatetime)) {
    py::object env = get(g_environment(), ORBISK_NAME("_env"));
    PyObject* value = PyObject_GetAttr(env.ptr(), field.ptr());
    if (!value) {
      if (!pending_is(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      value = Py_NewRef(Py_None);
    }
    int failed = PyDict_SetItem(keywords.ptr(), kDatetime.ptr(), value);
    Py_DECREF(value);
    if (failed) throw py::error_already_set();
  }
  steal(PyObject_Call(func.ptr(), args.ptr(), keywords.ptr()));
  return py::none();
}

py::object stamp_decorator(const py::tuple& state, const py::args& args, const py::kwargs& kwargs) {
  py::handle func;
  kDecorator.bind(args.ptr(), kwargs ? kwargs.ptr() : nullptr, &func);
  return make_wrapper(func, &stamped_call, py::make_tuple(func, state[0]));
}

py::object logtime_support(py::handle, FastArgs a) {
  py::handle dt_field;
  kLogtimeSupport.bind(a, &dt_field);
  return make_function(&stamp_decorator, py::make_tuple(dt_field), "logtime_support.<locals>.decorator", kModule,
                       nullptr, &kDecorator);
}

// ---------------------------------------------------------------------------
// LogEncoder.default: what JSON holds natively is written as usual; anything
// else as its text.

py::object encoder_default(py::handle self, FastArgs a) {
  py::handle obj;
  kDefault.bind(a, &obj);
  return answer_failure([&] { return call(g_base_default(), self, obj); }, [&] { return py::object(py::str(obj)); });
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(recorder, m) {
  using namespace orbisk;
  m.doc() = "The run log recorders, their run-clock stamp and the JSON encoder of trade-log rows.";
  g_base_default.keep(get(g_json_encoder(), ORBISK_NAME("default")));

  def_function<logtime_support>(m, kLogtimeSupport,
                                 "A decorator of recorder methods: each call carries the run clock `dt_field` of the "
                                 "current environment in its keyword \"datetime\" unless the caller gave one; the "
                                 "call returns None.");

  py::dict levels;
  levels["ALL"] = 0;
  levels["INFO"] = 1;
  levels["WARN"] = 2;
  levels["ERROR"] = 3;
  ClassBuilder base(m, "Log", "A run log recorder: run key, level filter and cap of info lines.");
  base.attr("topic", py::str("Log"))
      .attr("has_error", py::bool_(false))
      .attr("LIMIT_MSG", levels)
      .attr("LOG_LIMIT_NUM", py::int_(10000))
      .def("__init__", &log_init, py::arg("self"))
      .method<log_set_key>(kSetKey)
      .method<log_set_limited>(kSetLimited)
      .method<log_set_tofile>(kSetTofile, "只有研究平台生效")
      .method<log_info>(kMessageInfo)
      .method<log_error>(kMessageError);
  py::object log_cls = base.finish();

  ClassBuilder backtest(m, "BacktestLog", "The recorder of the run's internal records: one message object per call.",
                        py::make_tuple(log_cls));
  backtest.method<backtest_info>(kMessageInfo).method<backtest_error>(kMessageError);
  py::object backtest_cls = backtest.finish();

  ClassBuilder show(m, "ShowLog", "The recorder of the lines a user sees.", py::make_tuple(log_cls));
  show.method<show_info>(kLineInfo).method<show_error>(kLineError).method<show_warn>(kLineWarn);
  py::object show_cls = show.finish();

  ClassBuilder encoder(m, "LogEncoder", "JSON encoder of trade-log rows: a value JSON has no form for is written as its text.",
                       py::make_tuple(g_json_encoder()));
  encoder.method<encoder_default>(kDefault);
  encoder.finish();

  m.attr("in_log") = backtest_cls();
  m.attr("log") = show_cls();
  py::list names;
  names.append("in_log");
  names.append("log");
  m.attr("__all__") = names;
}
