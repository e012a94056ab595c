// The strategy API of the real-time plug-in: copying the bound broker account into
// the run's portfolio through the order relay.
#include "pybridge/members.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.liverun.live_api";
// The engine's names as this module's own, read at each use.
const Export g_decorate_api_exc("decorate_api_exc", "pellix.api.api_base:decorate_api_exc");
const Export g_environment("Environment", "pellix.environment:Environment");
const Export g_user_system_log("user_system_log", "pellix.utils.logger:user_system_log");
const Export g_system_log("system_log", "pellix.utils.logger:system_log");
const ModuleGlobal g_all(kModule, "__all__");

const Signature kExportAsApi("export_as_api", {"func"});
const Signature kSyncTradeApi("sync_trade_api", {});

constexpr Name kOrderRelay("_order_relay"), kPortfolio("portfolio"), kWarn("warn");

void warn(const Export& logger, py::handle text) { call_method(logger(), kWarn, text); }

// The name is read from the function as passed in, before wrapping, so __all__ gets the original's
// name whatever the wrapper carries. Nothing checks for repeats: exporting a function twice lists
// it twice.
py::object export_as_api(py::handle, FastArgs a) {
  py::handle func;
  kExportAsApi.bind(a, &func);
  call_method(g_all(), ORBISK_NAME("append"), get(func, ORBISK_NAME("__name__")));
  return call(g_decorate_api_exc(), func);
}

// Answers True once the portfolio has been replaced. An unbound trade_api, a falsy signal_mode and
// a failed sync each log a warning and answer False, while an error in the two checks themselves
// goes to the caller.
py::object sync_trade_api(py::handle, FastArgs a) {
  kSyncTradeApi.bind(a, nullptr);
  py::object env = call_method(g_environment(), ORBISK_NAME("get_instance"));
  if (get(get(env, kOrderRelay), ORBISK_NAME("trade_api")).is_none()) {
    warn(g_user_system_log, py::str("暂未绑定trade_api接口, 同步不生效."));
    return py::bool_(false);
  }
  if (!truthy(get(get(env, kOrderRelay), ORBISK_NAME("signal_mode")))) {
    warn(g_user_system_log, py::str("非signal_mode时, 同步不生效."));
    return py::bool_(false);
  }
  return answer_failure(
      [&] {
        // The relay is given the present portfolio and its answer becomes the new one. If the call
        // raises, the assignment is not reached and the environment keeps the portfolio it had.
        py::object relay = get(env, kOrderRelay);
        set(env, kPortfolio, call_method(relay, ORBISK_NAME("sync_to_portfolio"), get(env, kPortfolio)));
        return py::object(py::bool_(true));
      },
      [&](const py::error_already_set& e) {
        // The user's log gets a general hint, and the exception itself goes to the system log.
        warn(g_user_system_log, py::str("同步资金和持仓失败,请检查绑定trade_api是否正常."));
        warn(g_system_log, py::str("同步资金和持仓失败,失败原因: {}").format(e.value()));
        return py::object(py::bool_(false));
      });
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(live_api, m) {
  using namespace orbisk;
  m.doc() = "The strategy API of the real-time plug-in.";
  m.attr("__all__") = py::list();
  def_function<export_as_api>(m, kExportAsApi,
                               "Lists the function's name in this module's __all__ and returns it wrapped by the "
                               "engine's decorate_api_exc.");
  def_function<sync_trade_api>(m, kSyncTradeApi, "作用：同步真实账号资金、持仓信息");
  // Must follow both definitions and the creation of __all__, because the export appends to that
  // list. The wrapped function then replaces the plain one under the same name.
  m.attr("sync_trade_api") = m.attr("export_as_api")(m.attr("sync_trade_api"));
}
