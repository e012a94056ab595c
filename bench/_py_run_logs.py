"""Plain-Python renderings of the run log recorders, the strategy-API helpers
`record` and `record_json`, and the real-time plug-in's trade handler, over the
same engine stand-ins, for the benchmark's side-by-side rows."""
import functools
import json
import os

from pellix.api.api_base import decorate_api_exc
from pellix.environment import Environment
from pellix.utils.logger import user_normal_log, user_system_log

NOTICE = "日志条数超过限制,以下日志省略"


def logtime_support(dt_field):
    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            if "datetime" not in kwargs:
                kwargs["datetime"] = getattr(Environment._env, dt_field, None)
            func(*args, **kwargs)
        return wrapper
    return decorator


class Log(object):
    topic = "Log"
    has_error = False
    LIMIT_MSG = {"ALL": 0, "INFO": 1, "WARN": 2, "ERROR": 3}
    LOG_LIMIT_NUM = 10000

    def __init__(self):
        self.key = b""
        self.limited = self.LIMIT_MSG["ALL"]
        self.log_num = 0
        self.is_limit = True


class ShowLog(Log):
    @logtime_support("trading_dt")
    def info(self, *args, **kwargs):
        if self.limited > self.LIMIT_MSG["INFO"]:
            return
        message = " ".join(map(str, args))
        if self.is_limit:
            if self.log_num > self.LOG_LIMIT_NUM:
                return
            if self.log_num == self.LOG_LIMIT_NUM:
                message = NOTICE
            self.log_num += 1
        if self.key == b"":
            user_normal_log.info(message)


class LogEncoder(json.JSONEncoder):
    def default(self, obj):
        try:
            return json.JSONEncoder.default(self, obj)
        except Exception:
            return str(obj)


# The strategy-API helpers.
__all__ = []


def export_as_api(func):
    __all__.append(func.__name__)
    return decorate_api_exc(func)


@export_as_api
def record(**kwargs):
    env = Environment._env
    if not env:
        return
    if env.record_dict:
        env.record_dict.update(kwargs)
    else:
        env.record_dict = kwargs


@export_as_api
def record_json(**kwargs):
    record(**{name: json.dumps(value) for name, value in kwargs.items()})


class LiverunTradeMod(object):
    """The plug-in's trade handler; `start_up` is left to the compiled one."""

    def __init__(self, env, persist_path, signal_mode):
        self._env = env
        self._persist_path = persist_path
        self._signal_mode = signal_mode

    def _signal_execute(self, event):
        trade_json = event.trade.output_json()
        with open(os.path.join(self._persist_path, "trade_logs"), "a+") as f:
            f.write(json.dumps(trade_json, cls=LogEncoder) + "\n")
        if not self._signal_mode:
            return
        relay = self._env._order_relay
        if relay.trade_api is None:
            return user_system_log.warn("暂未绑定trade_api接口, 订单信号执行不生效.")
        try:
            result = relay.order(trade_json["asset_code"], trade_json["trade_amount"], trade_json["trade_price"])
            user_system_log.info("liverun_trade订单({} 数量:{} 价格:{})执行成功,订单编号: {}".format(
                trade_json["asset_code"], trade_json["trade_amount"], trade_json["trade_price"], result))
        except Exception as e:
            user_system_log.warn("liverun_trade订单({} 数量:{} 价格:{})执行失败,失败原因: {}".format(
                trade_json["asset_code"], trade_json["trade_amount"], trade_json["trade_price"], e))
