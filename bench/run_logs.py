"""Run logs side by side with plain-Python renderings over the same engine stand-ins:
a user line of `log` with three arguments (cap on, empty run key, delivered to the
engine's normal user logger at its default level), `record` and `record_json` of
three values as a strategy calls them (through the engine's API wrapper), and the
real-time plug-in's trade handler appending one trade row to `trade_logs`."""
import datetime as dt
import logging
import os
import shutil
import sys
import tempfile
from types import SimpleNamespace

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import _py_run_logs as py  # noqa: E402
from _timing import interleaved, row  # noqa: E402
from trading_env import make_env  # noqa: E402

from orbisk.mod.liverun.mod import LiverunTradeMod  # noqa: E402
from orbisk.mod.stock.trade import Trade  # noqa: E402
from orbisk.mod.talvo.api import api_shared  # noqa: E402
from orbisk.mod.talvo.utils import recorder  # noqa: E402
from pellix.const import POSITION_EFFECT, SIDE  # noqa: E402

CALLS = 1000


class Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))


def delivered(run):
    """What `run` hands to the engine's normal user logger with info lines shown."""
    logger = logging.getLogger("pellix.user_normal_log")
    handler, level = Lines(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        run()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    return handler.lines


def user_lines(log):
    def run():
        log.log_num = 0  # each batch starts below the cap
        for i in range(CALLS):
            log.info("bought", "000001.XSHE", i)
    return run


def bench_log():
    ours, theirs = recorder.ShowLog(), py.ShowLog()
    for log in (ours, theirs):
        log.LOG_LIMIT_NUM = 3
    check = [delivered(lambda log=log: [log.info("a", 1, None) for _ in range(5)]) for log in (ours, theirs)]
    assert check[0] == check[1] == [("INFO", "a 1 None")] * 3 + [("INFO", py.NOTICE)], check
    for log in (ours, theirs):
        del log.LOG_LIMIT_NUM
    a, b = interleaved([user_lines(ours), user_lines(theirs)], repeat=9)
    row("log.info, three arguments", a / CALLS, b / CALLS)


def recording(record, env, values):
    def run():
        env.record_dict = {}
        for _ in range(CALLS):
            record(**values)
    return run


def bench_record(env):
    values = {"cash": 100000.5, "day": 3, "note": "中文"}
    for name, ours, theirs in (("record", api_shared.record, py.record),
                               ("record_json", api_shared.record_json, py.record_json)):
        results = []
        for fn in (ours, theirs):
            env.record_dict = {}
            fn(**values)
            fn(day=4)
            results.append(dict(env.record_dict))
        assert results[0] == results[1], results
        a, b = interleaved([recording(ours, env, values), recording(theirs, env, values)], repeat=9)
        row("%s, three values" % name, a / CALLS, b / CALLS)


def trade_event():
    trade = Trade.__from_create__(17, 10.5, 300, SIDE.SELL, POSITION_EFFECT.CLOSE, "000001.XSHE", 5.0, 3.15)
    return SimpleNamespace(trade=trade)


def appending(handler, event, path):
    def run():
        for _ in range(CALLS // 10):
            handler(event)
        os.truncate(path, 0)
    return run


def bench_trade_rows(env, root):
    ours_dir, theirs_dir = os.path.join(root, "ours"), os.path.join(root, "theirs")
    for d in (ours_dir, theirs_dir):
        os.makedirs(d)
    plugin = LiverunTradeMod()
    plugin._env, plugin._persist_path, plugin._signal_mode = env, ours_dir, False
    theirs = py.LiverunTradeMod(env, theirs_dir, False)
    event = trade_event()
    for handler in (plugin._signal_execute, theirs._signal_execute):
        handler(event)
        handler(event)
    paths = [os.path.join(d, "trade_logs") for d in (ours_dir, theirs_dir)]
    contents = [open(p, "rb").read() for p in paths]
    assert contents[0] == contents[1] and contents[0].count(b"\n") == 2, contents
    a, b = interleaved([appending(plugin._signal_execute, event, paths[0]),
                        appending(theirs._signal_execute, event, paths[1])], repeat=9)
    row("trade row appended to trade_logs", a / (CALLS // 10), b / (CALLS // 10))


def main():
    env = make_env(when=dt.datetime(2024, 3, 5, 10, 31))
    env.record_dict = {}
    bench_log()
    bench_record(env)
    root = tempfile.mkdtemp(prefix="run-logs-")
    try:
        bench_trade_rows(env, root)
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
