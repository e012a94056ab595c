"""Engine sessions of the real-time run service over the sample tree, through the
engine stand-in and the real-time plug-in, on a virtual clock: the task and the
session configuration, the operator log of a good and of a failing session, the
trade log and the persisted state carried to the next session, and the whole road
of one trading day (`liverun_trade` inside `RunTime`) in a fresh interpreter."""
import json
import os
import traceback
from types import SimpleNamespace

import pandas as pd
import pytest

from broker_api import RecordingBroker
from engine_session import engine_tree, generator, sample_root, source  # noqa: F401
from liverun_clock import OperatorLog, install_clock
from orbisk.mod.liverun import liverun
from orbisk.mod.liverun.liverun import LiverunService, runtime_conf
from orbisk.mod.talvo.utils import paths
from orbisk.mod.talvo.utils.recorder import LogEncoder
from pellix import main as engine_main
from pellix.api import API_TABLE

A = "000001.XSHE"
STRATEGY = """
def init(context):
    probe.append(("init", context.now))

def handle_bar(context, bar_dict):
    held = context.portfolio.positions[ORDER[0]].quantity if ORDER[0] in context.portfolio.positions else 0
    probe.append(("bar", context.now, held))
    if held == 0:
        order_shares(ORDER[0], ORDER[1])
"""
FAILING = """
def handle_bar(context, bar_dict):
    1 / 0
"""


@pytest.fixture
def live(engine_tree, monkeypatch):
    monkeypatch.setattr(paths.User, "user_id", "alice")
    probe = []
    monkeypatch.setitem(API_TABLE, "probe", probe)
    monkeypatch.setitem(API_TABLE, "ORDER", (A, 1000))
    log = OperatorLog()
    monkeypatch.setattr(liverun, "basic_system_log", log)
    runs = []

    def run(config, source_code=None):
        runs.append((config, source_code))
        return engine_main.run(config, source_code=source_code)
    monkeypatch.setattr(liverun, "main", SimpleNamespace(run=run))
    clock = install_clock(monkeypatch, liverun, "2020-03-02 09:31:05")

    def make(code=STRATEGY, **kwargs):
        start, end, _ = runtime_conf["STOCK"]["DAILY"]
        return LiverunService("STOCK", "DAILY", pd.Timedelta(start), pd.Timedelta(end), "alpha", code, 100000.0,
                              None, **kwargs)
    return SimpleNamespace(make=make, probe=probe, log=log, runs=runs, clock=clock)


def session(svc, dt):
    task = svc.get_task_async(dt)
    seen = dict(task)
    assert svc.run_one(dt, task) is None
    return seen, task


def test_a_session_runs_with_the_tasks_configuration_and_logs_in_order(live):
    broker = RecordingBroker("a")
    svc = live.make(trade_api=broker)
    dt = pd.Timestamp("2020-03-02 09:31:00")
    seen, task = session(svc, dt)
    assert seen == {"_id": "alpha", "user_id": "alice", "benchmark": None, "non_init": True}
    assert task == {"benchmark": None, "non_init": True}
    assert json.load(open(svc.attrs.path)) == {"signal_mode": True, "last_run_dt": "2020-03-02 09:31:00"}

    ((config, code),) = live.runs
    assert code == STRATEGY and config.base.source_code == STRATEGY
    base = config.base
    assert (base.frequency, base.benchmark, base.resume_mode, base.persist, base.persist_mode) == (
        "1d", None, True, True, "on_normal_exit")
    assert pd.Timestamp(base.start_date) == pd.Timestamp(base.end_date) == pd.Timestamp(base.current_dt) == dt
    assert dict(base.accounts) == {"stock": 100000.0}
    assert config.extra.force_run_init_when_pt_resume is True
    assert config.mod.talvo.enable_event_output is False
    plug = config.mod.liverun
    assert (plug.enabled, plug.priority, plug.persist_path, plug.signal_mode) == (True, 110, svc.persist_path, True)
    assert plug.trade_api is broker

    record = {"run_delta": 5.0, "run_target_dt": "2020-03-02 09:31:00", "run_end_dt": "2020-03-02 09:31:05",
              "backtest_id": "alpha", "usetime": 0.0, "user_id": "alice", "market": "STOCK", "frequency": "DAILY",
              "status": "success"}
    assert live.log.lines == [("info", "start run liverun(alpha, 2020-03-02 09:31:00, alice)", None),
                              ("info", "end run liverun(alpha, 2020-03-02 09:31:00, alice)", None),
                              ("info", "liverun_run_time_delta", record)]
    assert list(live.log.lines[-1][2]) == list(record)
    # The plug-in logged the fill and relayed it.
    lines = open(os.path.join(svc.persist_path, "trade_logs")).read().splitlines()
    assert [json.loads(x)["asset_code"] for x in lines] == [A] and broker.orders == [(A, 1000, json.loads(lines[0])["trade_price"])]


def test_state_and_trade_log_carry_to_the_next_session(live):
    svc = live.make(signal_mode=False)
    session(svc, pd.Timestamp("2020-03-02 09:31:00"))
    live.clock.advance(days=1)
    seen, _ = session(svc, pd.Timestamp("2020-03-03 09:31:00"))
    assert seen["non_init"] is False
    assert [p[0] for p in live.probe] == ["init", "bar", "bar"]
    assert live.probe[2][2] == 1000  # the position persisted by the first session
    assert live.runs[1][0].extra.force_run_init_when_pt_resume is False
    rows = svc.get_tradelogs()
    assert [(r["asset_code"], r["trade_amount"], r["symbol_ty"]) for r in rows] == [(A, 1000, "CUSTOM")]
    paper = svc.persist
    assert [p["pos_amount"] for p in paper.positions] == [1000]
    assert paper.total_asset_value == pytest.approx(
        100000.0 - rows[0]["commissions"] - rows[0]["trade_value"] + paper.market_value)
    assert svc.calcu_symbol_profit().df("000001.XSHE")["数量"].tolist() == [1000]


def test_a_failing_session_is_logged_and_ends_with_its_failure(live):
    svc = live.make(code=FAILING)
    dt = pd.Timestamp("2020-03-02 09:31:00")
    task = svc.get_task_async(dt)
    with pytest.raises(ZeroDivisionError) as caught:
        svc.run_one(dt, task)
    kinds = [(level, text) for level, text, _ in live.log.lines]
    assert kinds[0] == ("info", "start run liverun(alpha, 2020-03-02 09:31:00, alice)")
    assert kinds[1] == ("info", "fail run liverun(alpha, 2020-03-02 09:31:00, alice)")
    # The whole traceback as the interpreter prints it, the failing frame included,
    # on every interpreter (3.11 keeps a caught error's traceback apart from it).
    assert kinds[2][0] == "warn" and kinds[2][1].startswith("Traceback (most recent call last):\n  File ")
    assert 'File "strategy.py", line 3, in handle_bar' in kinds[2][1]
    assert kinds[2][1].endswith("ZeroDivisionError: division by zero\n")
    # The frames from the session inward, as the interpreter prints them.
    full = "".join(traceback.format_exception(caught.type, caught.value, caught.value.__traceback__))
    assert full.endswith(kinds[2][1][len("Traceback (most recent call last):\n"):]) and 'line 3, in handle_bar' in full
    assert kinds[3] == ("info", "liverun_run_time_delta") and live.log.lines[3][2]["status"] == "fail"
    assert len(kinds) == 4
    # The stamp stays: the failed trigger counts as run.
    assert svc.last_run_dt == dt and svc.get_task_async(dt)["non_init"] is False


@pytest.mark.parametrize("task, error, logged", [
    ({"user_id": "alice", "non_init": True}, KeyError, 0),
    ({"_id": "alpha", "non_init": True}, KeyError, 0),
    ({"_id": "alpha", "user_id": "alice"}, KeyError, 4),
])
def test_an_incomplete_task(live, task, error, logged):
    svc = live.make()
    with pytest.raises(error):
        svc.run_one(pd.Timestamp("2020-03-02 09:31:00"), task)
    assert len(live.log.lines) == logged and live.runs == []
    if logged:
        assert live.log.lines[-1][2]["status"] == "fail"


# A fresh interpreter over the sample tree, its users under the test's folder,
# the real-time module on a virtual clock from `start` with a recording log.
FRESH_DAY = r"""
import json, os, sys
sys.path.insert(0, %(tests)r)
from types import SimpleNamespace
from liverun_clock import OperatorLog, install_clock
from orbisk.mod.talvo import setting
from orbisk.mod.talvo.utils import paths
from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
from orbisk.mod.liverun import liverun

setting.INFO_PATH = os.path.join(%(root)r, "pellix")
TlBcolz.CACHE_PATH = os.path.join(%(root)r, "tldata")
paths.USER_ROOT = %(users)r
liverun.WORK_DIR = %(work)r
clock = install_clock(SimpleNamespace(setattr=setattr), liverun, %(start)r)
log = OperatorLog()
liverun.basic_system_log = log
"""


def fresh_day(tmp_path, sample_root, start):
    work = tmp_path / "work"
    work.mkdir()
    return {"tests": os.path.dirname(os.path.abspath(__file__)), "root": str(sample_root),
            "users": str(tmp_path / "users"), "work": str(work), "start": start}


ROAD = FRESH_DAY + r"""
from broker_api import RecordingBroker
from pellix.api import API_TABLE
API_TABLE["ORDER"] = ("000001.XSHE", 300)
API_TABLE["probe"] = []
broker = RecordingBroker("a")
with liverun.RunTime("alice"):
    inside = os.getcwd()
    svc = liverun.liverun_trade("STOCK", "DAILY", name="day", source_code=%(code)r, capital_base=100000.0,
                                benchmark=None, trade_api=broker)
starts = [t for _, t, _ in log.lines if t.startswith(("start run", "fail run"))]
print(json.dumps({
    "inside": inside, "after": os.getcwd(), "empty_entries": sys.path.count(""), "user": paths.get_user_id(),
    "starts": starts, "clock": str(clock.now), "attrs": open(svc.attrs.path).read(),
    "trade_logs": open(os.path.join(svc.persist_path, "trade_logs")).read().splitlines(),
    "orders": broker.orders, "curve": svc.calcu_symbol_profit().df("000001.XSHE")["数量"].tolist(),
    "total": svc.persist.total_asset_value, "statuses": [e["status"] for _, _, e in log.lines if e],
}))
"""


def test_a_days_run_inside_runtime_in_a_fresh_interpreter(run_fresh, sample_root, tmp_path):  # noqa: F811
    names = fresh_day(tmp_path, sample_root, "2020-03-02 09:05:00")
    out = run_fresh(ROAD % dict(names, code=STRATEGY), tmp_path / "home")
    assert out["inside"] == str(tmp_path / "users" / "alice") and out["after"] == names["work"]
    assert out["empty_entries"] == 1 and out["user"] == "alice"
    targets = ["09:26:00", "09:30:00", "09:31:00", "15:15:00", "15:30:00"]
    assert out["starts"] == ["start run liverun(day, 2020-03-02 %s, alice)" % t for t in targets]
    assert out["statuses"] == ["success"] * 5 and out["clock"] == "2020-03-02 15:31:00"
    assert json.loads(out["attrs"]) == {"signal_mode": True, "last_run_dt": "2020-03-02 15:30:00"}
    rows = [json.loads(line) for line in out["trade_logs"]]
    assert [(r["symbol_ty"], r["asset_code"], r["trade_amount"]) for r in rows] == [("CUSTOM", A, 300)]
    assert out["trade_logs"][0] == json.dumps(rows[0], cls=LogEncoder)
    assert [o[:2] for o in out["orders"]] == [[A, 300]] and out["curve"] == [300]
    assert out["total"] == pytest.approx(100000.0 - rows[0]["commissions"], abs=1000)


SAMPLE_RUN = FRESH_DAY + r"""
import contextlib, io, runpy
from orbisk.mod.stock.data.data_proxy import DataProxy

# The engine knows the sample's code in the exchange's own suffix.
known = DataProxy.instruments
DataProxy.instruments = lambda self, code: known(self, code.replace(".SZ", ".XSHE"))
out = io.StringIO()
with contextlib.redirect_stdout(out):
    runpy.run_module("orbisk.mod.liverun", run_name="__main__", alter_sys=True)
user = paths.get_user_id()
folder = os.path.join(%(users)r, user, "persist", "测试策略")
paper = liverun.KdPaper("STOCK", "MINUTE", "测试策略", 10000, folder)
print(json.dumps({
    "out": out.getvalue().splitlines(), "after": os.getcwd(), "clock": str(clock.now), "user": user,
    "starts": [t for _, t, _ in log.lines if t.startswith("start run")],
    "statuses": [e["status"] for _, _, e in log.lines if e], "attrs": json.load(open(os.path.join(folder, "__attrs__"))),
    "trade_logs": open(os.path.join(folder, "trade_logs")).read().splitlines(), "total": paper.total_asset_value,
}))
"""


def test_running_the_package_runs_the_sample_strategy_for_the_rest_of_the_day(run_fresh, sample_root,
                                                                              tmp_path):  # noqa: F811
    # As `python -m orbisk.mod.liverun` would, on a virtual clock from 14:57:30.
    names = fresh_day(tmp_path, sample_root, "2020-03-02 14:57:30")
    out = run_fresh(SAMPLE_RUN % names, tmp_path / "home")
    minutes = [str(t.time()) for t in pd.date_range("2020-03-02 14:57", "2020-03-02 15:30", freq="min")]
    assert out["starts"] == ["start run liverun(测试策略, 2020-03-02 %s, %s)" % (t, out["user"]) for t in minutes]
    assert out["statuses"] == ["success"] * len(minutes) and out["clock"] == "2020-03-02 15:31:00"
    assert out["after"] == names["work"] and out["attrs"] == {"signal_mode": True, "last_run_dt": "2020-03-02 15:30:00"}
    rows = [json.loads(line) for line in out["trade_logs"]]
    assert rows and all((r["asset_code"], r["trade_amount"]) == (A, 100) for r in rows)
    printed = out["out"]
    assert printed[0] == "5555" and printed.count("实盘handle_bar运行") == len(rows)
    assert printed[-1] == str(out["total"]) and out["total"] != 10000
