// Strategy-API helpers: the benchmark, recorded values and profiling, with the
// decorators that turn a function into a no-op in resume or in back-test mode.
#include "pybridge/functions.h"
#include "pybridge/members.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.api.api_shared";
// The engine's and the recorders' names as the module's own, and the module's own
// names, read at each use.
const Export g_json("json", "json");
const Export g_decorate_api_exc("decorate_api_exc", "pellix.api.api_base:decorate_api_exc");
const Export g_environment("Environment", "pellix.environment:Environment");
const Export g_execution_context("ExecutionContext", "pellix.execution_context:ExecutionContext");
const Export g_execution_phase("EXECUTION_PHASE", "pellix.const:EXECUTION_PHASE");
const Export g_verify_that("verify_that", "pellix.utils.arg_checker:verify_that");
const Export g_log("log", "orbisk.mod.talvo.utils.recorder:log");
const Export g_in_log("in_log", "orbisk.mod.talvo.utils.recorder:in_log");
const ModuleGlobal g_all(kModule, "__all__");
const ModuleGlobal g_noop(kModule, "noop");
const ModuleGlobal g_record(kModule, "record");

const Signature kExportAsApi("export_as_api", {"func"});
const Signature kNoop("noop", {"*args", "**kwargs"});
const Signature kResumeModeNoeffect("resume_mode_noeffect", {"func"});
const Signature kBacktestModeNoeffect("backtest_mode_noeffect", {"func"});
// A left-out list is a new empty one; None, which is no list, stands for it.
const Signature kEnableProfile("enable_profile", {"func_list=None"});
const Signature kSetBenchmark("set_benchmark", {"order_book_id"});
const Signature kRecord("record", {"**kwargs"});
const Signature kRecordJson("record_json", {"**kwargs"});

constexpr Name kConfig("config"), kRecordDict("record_dict");

py::object current_config() {
  return get(call_method(g_environment(), ORBISK_NAME("get_instance")), kConfig);
}

// ---------------------------------------------------------------------------
// Registrar, no-op and the mode decorators.

py::object export_as_api(py::handle, FastArgs a) {
  py::handle func;
  kExportAsApi.bind(a, &func);
  call_method(g_all(), ORBISK_NAME("append"), get(func, ORBISK_NAME("__name__")));
  return call(g_decorate_api_exc(), func);
}

// Its table (*args, **kwargs) takes every call: nothing to bind.
py::object noop(py::handle, FastArgs) { return py::none(); }

// `func` in one mode, noop in the other; the flag is read at every call.
template <bool kRunsInResume>
py::object mode_call(const py::tuple& state, const py::args& args, const py::kwargs& kwargs) {
  bool resume = truthy(get(get(current_config(), ORBISK_NAME("base")), ORBISK_NAME("resume_mode")));
  py::object target = resume == kRunsInResume ? py::reinterpret_borrow<py::object>(state[0]) : g_noop();
  return steal(PyObject_Call(target.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr));
}

template <bool kRunsInResume>
py::object mode_decorator(py::handle, FastArgs a) {
  py::handle func;
  (kRunsInResume ? kBacktestModeNoeffect : kResumeModeNoeffect).bind(a, &func);
  return make_wrapper(func, &mode_call<kRunsInResume>, py::make_tuple(func));
}

// ---------------------------------------------------------------------------
// The API functions.

py::object enable_profile(py::handle, FastArgs a) {
  py::handle func_list;
  kEnableProfile.bind(a, &func_list);
  py::object functions = func_list.is_none() ? py::list() : borrow(func_list);
  if (!PyList_Check(functions.ptr())) {
    call_method(g_log(), ORBISK_NAME("error"), py::str("enable_profile 参数不是 list() 类型"));
    return py::none();
  }
  py::object extra = get(current_config(), ORBISK_NAME("extra"));
  set(extra, ORBISK_NAME("enable_profiler"), Py_True);
  set(extra, ORBISK_NAME("profiler_functions"), functions);
  return py::none();
}

py::object set_benchmark(py::handle, FastArgs a) {
  py::handle order_book_id;
  kSetBenchmark.bind(a, &order_book_id);
  py::object checker = call(g_verify_that(), ORBISK_NAME("order_book_id"));
  call_method(checker, ORBISK_NAME("_is_valid_instrument"), ORBISK_NAME("set_benchmark"), order_book_id);
  set(get(current_config(), ORBISK_NAME("base")), ORBISK_NAME("benchmark"), order_book_id);
  call_method(g_in_log(), ORBISK_NAME("info"), order_book_id, "type"_kw = ORBISK_NAME("BENCHMARK"));
  return py::none();
}

// record(**kwargs): the keywords merged into the run's recorded values, or, when
// it holds none, as its new mapping.  Strategies call it through the engine's
// wrapper with a dictionary of keywords, which a def-like function takes as it is.
py::object record(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::dict values;
  kRecord.bind(args.ptr(), kwargs ? kwargs.ptr() : nullptr, nullptr, values);
  py::object env = get(g_environment(), ORBISK_NAME("_env"));
  if (!truthy(env)) return py::none();
  py::object held = get(env, kRecordDict);
  if (truthy(held)) {
    call_method(held, ORBISK_NAME("update"), values);
  } else {
    set(env, kRecordDict, values);
  }
  return py::none();
}

// record_json(**kwargs): each value as the text json.dumps writes with its default
// settings, handed to the module's published record.
py::object record_json(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::dict values;
  kRecordJson.bind(args.ptr(), kwargs ? kwargs.ptr() : nullptr, nullptr, values);
  // An encoder made with the defaults writes what json.dumps writes; one is kept.
  static const Kept encoder([] { return call_method(g_json(), ORBISK_NAME("JSONEncoder")); });
  py::dict converted;
  for (auto entry : values) put(converted, entry.first, call_method(encoder(), ORBISK_NAME("encode"), entry.second));
  steal(PyObject_Call(g_record().ptr(), py::tuple().ptr(), converted.ptr()));
  return py::none();
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(api_shared, m) {
  using namespace orbisk;
  m.doc() = "Strategy-API helpers: benchmark, recorded values and profiling.";
  py::list names;
  names.append("enable_profile");
  m.attr("__all__") = names;

  // In the order of the module's definitions; each decorated one replaces its plain self.
  def_function<export_as_api>(m, kExportAsApi,
                               "Lists the function's name in this module's __all__ and returns it wrapped by the "
                               "engine's decorate_api_exc.");
  def_function<noop>(m, kNoop);
  def_function<mode_decorator<false>>(m, kResumeModeNoeffect,
                                      "The function as a no-op in resume mode (base.resume_mode of the current run "
                                      "true).");
  def_function<mode_decorator<true>>(m, kBacktestModeNoeffect,
                                     "The function as a no-op in back-test mode (base.resume_mode of the current run "
                                     "false).");
  py::object exporter = m.attr("export_as_api"), in_resume_no = m.attr("resume_mode_noeffect");
  def_function<enable_profile>(m, kEnableProfile);
  m.attr("enable_profile") = in_resume_no(m.attr("enable_profile"));
  def_function<set_benchmark>(m, kSetBenchmark, "设置基准");
  py::object guard = call_method(g_execution_context(), ORBISK_NAME("enforce_phase"),
                                 get(g_execution_phase(), ORBISK_NAME("ON_INIT")));
  m.attr("set_benchmark") = exporter(guard(in_resume_no(m.attr("set_benchmark"))));
  m.attr("record") = exporter(make_function(&record, py::tuple(), "record", kModule, nullptr, &kRecord));
  m.attr("record_json") = exporter(make_function(&record_json, py::tuple(), "record_json", kModule, nullptr, &kRecordJson));
}
