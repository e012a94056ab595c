"""The run output publisher: through simulations of the engine stand-in over the
sample tree (started by the engine's `talvo` plug-in), and on its own with a
recording environment. What reaches the recorders is kept by recording stand-ins
of `in_log` and `log`."""
import datetime as dt
from types import SimpleNamespace

import pytest

from engine_session import engine_tree, generator, sample_root, source, stock_config  # noqa: F401
from orbisk.mod.talvo import event_output
from orbisk.mod.talvo.event_output import EventOutput
from orbisk.mod.talvo.utils import recorder
from pellix import main
from pellix.api import API_TABLE
from pellix.events import EVENT
from pellix.utils import logger as engine_loggers

FULL = ["tradelogs", "positions", "progress", "portfolio_value", "ending_cash", "pnl"]
SUMMARY = ["progress", "portfolio_value", "ending_cash", "pnl"]


class Recorder(object):
    """Keeps each call: (operation, message, keywords), and the trade amounts a
    record's "tradelogs" held when it was published."""

    def __init__(self):
        self.calls, self.held = [], []

    def info(self, message, **kwargs):
        self.calls.append(("info", message, kwargs))
        if isinstance(message, dict) and "tradelogs" in message:
            self.held.append([row["trade_amount"] for row in message["tradelogs"]])

    def warn(self, *args, **kwargs):
        self.calls.append(("warn", args, kwargs))

    def error(self, *args, **kwargs):
        self.calls.append(("error", args, kwargs))


@pytest.fixture
def recorders(monkeypatch):
    for logger in (engine_loggers.user_log, engine_loggers.user_system_log):
        for level in ("info", "warn", "error"):
            monkeypatch.setattr(logger, level, getattr(logger, level))
    in_log, log = Recorder(), Recorder()
    monkeypatch.setattr(event_output, "in_log", in_log)
    monkeypatch.setattr(event_output, "log", log)
    return SimpleNamespace(in_log=in_log.calls, log=log.calls, held=in_log.held)


STRATEGY = """
def init(context):
    enable_profile()
    context.day = 0

def handle_bar(context, bar_dict):
    context.day += 1
    if context.day in (1, 2):
        order_shares("000001.XSHE", 100 * context.day)
    if context.day == 2:
        record(day=context.day, cash=context.portfolio.cash)
"""


def simulate(engine_tree, collect):  # noqa: F811
    config = stock_config("2020-03-02", "2020-03-06")
    if collect:
        config["mod"]["talvo"].pop("daily_collect_trade")
    return main.run(config, source_code=STRATEGY)


def test_a_simulation_publishes_its_records(engine_tree, recorders):
    env = simulate(engine_tree, collect=False)
    calls = recorders.in_log
    first, rest = calls[0], calls[1:]
    assert first[0] == "info" and list(first[1]) == FULL
    assert first[2] == {"datetime": dt.datetime(2020, 2, 28, 15, 30)}
    assert first[1]["progress"] == 0.0 and type(first[1]["progress"]) is float  # the calendar came first
    assert first[1]["tradelogs"] == [] and first[1]["positions"] == {}

    kinds = [("TRADE" if kw.get("type") == "TRADE" else "RECORD" if kw.get("type") == "RECORD"
              else "summary" if list(m) == SUMMARY else "full") for _, m, kw in rest]
    assert kinds == ["TRADE", "summary", "full", "TRADE", "summary", "full", "RECORD"] + ["summary", "full"] * 3
    summaries = [m for (_, m, _), k in zip(rest, kinds) if k == "summary"]
    fulls = [m for (_, m, _), k in zip(rest, kinds) if k == "full"]
    assert [s["progress"] for s in summaries] == [1 / 5, 2 / 5, 3 / 5, 4 / 5, 1.0]
    for summary, full in zip(summaries, fulls):
        assert list(full) == FULL and all(summary[k] is full[k] for k in SUMMARY)
        assert full["tradelogs"] == []  # trades were published one by one
    trades = [m for (_, m, _), k in zip(rest, kinds) if k == "TRADE"]
    assert [list(t) for t in trades] == [["tradelogs"]] * 2
    assert [(r["asset_code"], r["trade_amount"]) for t in trades for r in t["tradelogs"]] == [
        ("000001.XSHE", 100), ("000001.XSHE", 200)]
    last = fulls[-1]
    assert (last["portfolio_value"], last["ending_cash"], last["pnl"]) == (
        env.portfolio.portfolio_value, env.portfolio.cash, env.portfolio.pnl)
    assert last["positions"] == {"000001.XSHE": env.portfolio.positions["000001.XSHE"].output_json()}
    [values] = [m for (_, m, _), k in zip(rest, kinds) if k == "RECORD"]
    assert values["day"] == 2 and env.record_dict == {} and env.record_dict is not values

    [(operation, profile, keywords)] = recorders.log
    assert operation == "info" and keywords == {}
    assert profile.startswith("Timer unit") and "Function: handle_bar\nCalls: 5" in profile
    assert profile == profile.rstrip() and profile.endswith("s")


def test_collected_trades_ride_in_the_full_record_until_the_next_day(engine_tree, recorders):
    simulate(engine_tree, collect=True)
    calls = recorders.in_log
    assert not any(kw.get("type") == "TRADE" for _, _, kw in calls)
    fulls = [m for _, m, kw in calls[1:] if list(m) == FULL]
    assert len(fulls) == 5
    # Each settlement's record held that day's trades when it was published ...
    assert recorders.held == [[], [100], [200], [], [], []]
    # ... in the publisher's one list, which each new day empties.
    assert all(full["tradelogs"] is fulls[0]["tradelogs"] for full in fulls) and fulls[0]["tradelogs"] == []


# ---------------------------------------------------------------------------
# The publisher on its own.

class Bus(object):
    def __init__(self):
        self.listeners = []

    def add_listener(self, event_type, listener):
        self.listeners.append((event_type, listener))


class Position(object):
    def __init__(self, rows):
        self.rows = rows

    def output_json(self):
        return list(self.rows)


def environment(accounts=None, calendar=(1, 2, 3, 4)):
    portfolio = SimpleNamespace(portfolio_value=105.0, cash=5.0, pnl=-1.5, accounts=accounts or {})
    previous = dt.datetime(2021, 1, 4, 0, 0, 17)
    return SimpleNamespace(
        event_bus=Bus(), portfolio=portfolio, record_dict={},
        config=SimpleNamespace(base=SimpleNamespace(start_date=dt.datetime(2021, 1, 5), trading_calendar=calendar)),
        data_proxy=SimpleNamespace(get_previous_trading_date=lambda day: previous))


def test_construction_stores_and_subscribes_nothing():
    env = environment()
    publisher = EventOutput(env, EVENT.POST_SETTLEMENT)
    assert vars(publisher) == {"_env": env, "_trading_length": 0, "_process": 0,
                               "_daily_last_event": EVENT.POST_SETTLEMENT, "_collect_trade": True,
                               "_style": "NORMAL", "trade_log": []}
    other = EventOutput(env=env, daily_last_event="custom", collect_trade=0, style="lite")
    assert (other._collect_trade, other._style) == (0, "lite") and env.event_bus.listeners == []


def test_register_event_redirects_the_user_loggers_and_subscribes_in_order(recorders, monkeypatch):
    monkeypatch.setattr(event_output, "log", recorder.log)
    recorder.log.set_key("")
    env = environment()
    publisher = EventOutput(env, EVENT.POST_SETTLEMENT)
    assert publisher.register_event() is None
    assert [(e, l.__name__) for e, l in env.event_bus.listeners] == [
        (EVENT.POST_USER_INIT, "process_init"), (EVENT.POST_SYSTEM_INIT, "system_init"),
        (EVENT.PRE_BEFORE_TRADING, "trade_init"), (EVENT.TRADE, "trade_add"),
        (EVENT.POST_SETTLEMENT, "backtest_trade_data"), (EVENT.POST_SETTLEMENT, "output_record"),
        (EVENT.ON_LINE_PROFILER_RESULT, "output_profile")]
    assert all(l.__self__ is publisher for _, l in env.event_bus.listeners)
    for logger in (engine_loggers.user_log, engine_loggers.user_system_log):
        assert [getattr(logger, level) for level in ("info", "warn", "error")] == [
            recorder.log.info, recorder.log.warn, recorder.log.error]
    with pytest.raises(RuntimeError, match="No active exception to reraise"):
        engine_loggers.user_system_log.error("as the recorder's error line")


def test_records_of_the_publisher(recorders):
    stock = Position([{"asset_code": "A", "pos_amount": 1}])
    env = environment({"STOCK": SimpleNamespace(positions={"A": stock, "EMPTY": Position([])}),
                       "FUTURE": SimpleNamespace(positions={"A": Position([{"asset_code": "A", "side": "LONG"}]),
                                                            "F": Position([{"x": 1}])})})
    publisher = EventOutput(env, EVENT.POST_SETTLEMENT)
    early = publisher.get_backtest_data()
    assert early["progress"] == 0 and type(early["progress"]) is int
    assert list(early["positions"]) == ["A", "EMPTY", "F"]
    assert early["positions"]["A"] == [{"asset_code": "A", "side": "LONG"}] and early["positions"]["EMPTY"] == []
    assert early["tradelogs"] is publisher.trade_log

    publisher.process_init(None)
    publisher.system_init(None)
    publisher.trade_add(SimpleNamespace())
    publisher.trade_add(SimpleNamespace(trade=None))
    for _ in range(5):
        publisher.backtest_trade_data(None)
    progress = [m["progress"] for _, m, kw in recorders.in_log if list(m) == SUMMARY]
    assert progress == [0.25, 0.5, 0.75, 1.0, 1.25]
    assert recorders.in_log[0][2] == {"datetime": dt.datetime(2021, 1, 4, 15, 30, 17)}
    assert all(kw == {} for _, _, kw in recorders.in_log[1:])

    publisher.output_record(None)
    assert len(recorders.in_log) == 11
    env.record_dict = values = {"a": 1}
    publisher.output_record(None)
    assert recorders.in_log[-1] == ("info", values, {"type": "RECORD"}) and env.record_dict == {}


@pytest.mark.parametrize("style", ["lite", "normal"])
def test_other_styles_leave_trades_and_positions_out(style):
    env = environment({"STOCK": SimpleNamespace(positions={"A": Position([{"a": 1}])})})
    publisher = EventOutput(env, EVENT.POST_SETTLEMENT, True, style)
    publisher.trade_add(SimpleNamespace(trade=SimpleNamespace(output_json=lambda: {"row": 1})))
    assert publisher.trade_log == [{"row": 1}]
    record = publisher.get_backtest_data()
    assert record == {"tradelogs": [], "positions": {}, "progress": 0, "portfolio_value": 105.0, "ending_cash": 5.0,
                      "pnl": -1.5}
    assert record["tradelogs"] is not publisher.trade_log


class TempDir(object):
    """A manager that records its use and may suppress the error of its block."""
    seen, suppress = [], False

    def __enter__(self):
        TempDir.seen.append("enter")
        return "/never/used"

    def __exit__(self, kind, value, tb):
        TempDir.seen.append(kind)
        return TempDir.suppress


class Profiler(object):
    def __init__(self, text=None, error=None):
        self.text, self.error = text, error

    def print_stats(self, stream):
        if self.error is not None:
            raise self.error
        stream.write(self.text)


@pytest.mark.parametrize("profiler, suppress, raised, seen", [
    (Profiler("Timer unit: 1e-06 s\n\nTotal time: 0.5 s\n \t\n\n"), False, None, ["enter", None]),
    (Profiler(error=KeyError("stats")), True, None, ["enter", KeyError]),
    (Profiler(error=KeyError("stats")), False, KeyError, ["enter", KeyError]),
])
def test_profile_text_goes_to_the_user_log_inside_a_temporary_directory(recorders, monkeypatch, profiler,
                                                                        suppress, raised, seen):
    monkeypatch.setattr(event_output, "TempDir", TempDir)
    monkeypatch.setattr(TempDir, "seen", [])
    monkeypatch.setattr(TempDir, "suppress", suppress)
    env = environment()
    env.profile_deco = profiler
    publisher = EventOutput(env, EVENT.POST_SETTLEMENT)
    if raised:
        with pytest.raises(raised):
            publisher.output_profile(None)
    else:
        assert publisher.output_profile(None) is None
    assert TempDir.seen == seen
    expected = [("info", "Timer unit: 1e-06 s\n\nTotal time: 0.5 s", {})] if profiler.error is None else []
    assert recorders.log == expected


def test_the_package_temp_dir_is_made_and_removed():
    import os
    from orbisk.mod.talvo.utils.paths import TempDir as PackageTempDir

    manager = PackageTempDir()
    with manager as path:
        assert os.path.isdir(path)
        open(os.path.join(path, "f"), "w").close()
    assert not os.path.exists(path)
    with pytest.raises(ValueError):
        with PackageTempDir() as path:
            raise ValueError("passes on")
    assert not os.path.exists(path)


def test_a_run_without_the_publisher(engine_tree, recorders, monkeypatch):
    config = stock_config("2020-03-02", "2020-03-03")
    config["mod"]["talvo"]["enable_event_output"] = False
    monkeypatch.setitem(API_TABLE, "probe", [])
    main.run(config, source_code="def init(context):\n    record(a=1)\n")
    assert recorders.in_log == [] and engine_loggers.user_log.info.__self__ is engine_loggers.user_log
