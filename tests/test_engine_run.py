"""The engine stand-in running strategies over the sample tree through the system's
orders, trades, deciders, positions, data source, price board and bar map."""
import datetime as dt
import json
import logging
import math
import os
import pickle
import sys
import types

import pandas as pd
import pytest

from engine_session import Listen, daily_bars, engine_tree, generator, sample_root, source, stock_config  # noqa: F401
from orbisk.mod.talvo.utils import paths
from pellix import main
from pellix import mod as engine_mods
from pellix.api import API_TABLE
from pellix.const import EXIT_CODE, ORDER_STATUS, SIDE
from pellix.environment import Environment
from pellix.events import EVENT
from pellix.interface import AbstractMod
from pellix.utils.config import parse_config
from pellix.utils.dict_func import deep_update
from pellix.utils.disk_persist_provider import DiskPersistProvider, PersistError


@pytest.fixture
def probe(monkeypatch):
    """A list the strategy sees as `probe`: what it appends, the test reads."""
    seen = []
    monkeypatch.setitem(API_TABLE, "probe", seen)
    return seen


def events(name):
    return [e for n, _, e in Listen.seen if n == name]


def commission(value):
    return max(5.0, value * 0.00025)


MONTH_STRATEGY = """
def init(context):
    context.day = 0

def handle_bar(context, bar_dict):
    context.day += 1
    if context.day == 1:
        probe.append(order_shares("000001.XSHE", 1000))
    if context.day == 3:
        probe.append(order_shares("600000.XSHG", 500))
        probe.append(order_shares("510050.XSHG", 20000))
    if context.day == 10:
        probe.append(order_shares("000001.XSHE", -400))
"""


def test_a_month_matches_a_hand_count(engine_tree, probe):
    days = daily_bars(engine_tree.root, "000001.XSHE").loc["2020-03-01":"2020-03-31"].index
    close = {oid: daily_bars(engine_tree.root, oid, ds)["close"]
             for oid, ds in (("000001.XSHE", "daily"), ("600000.XSHG", "daily"), ("510050.XSHG", "daily_fund"))}
    p1, p4 = close["000001.XSHE"][days[0]], close["000001.XSHE"][days[9]]
    p2, p3 = close["600000.XSHG"][days[2]], close["510050.XSHG"][days[2]]
    fee1, fee2, fee3 = commission(1000 * p1), commission(500 * p2), commission(20000 * p3)
    fee4, tax4 = commission(400 * p4), 400 * p4 * 0.001  # only stock sales are taxed
    cash = 100000 - (1000 * p1 + fee1) - (500 * p2 + fee2) - (20000 * p3 + fee3) + (400 * p4 - fee4 - tax4)

    env = main.run(parse_config(stock_config("2020-03-01", "2020-03-31", listen=True)),
                   source_code=MONTH_STRATEGY)

    account = env.portfolio.stock_account
    assert account.cash == pytest.approx(cash, abs=1e-6)
    held = {oid: (p.quantity, p.sellable, p.transaction_cost) for oid, p in account.positions.items()}
    assert held == {"000001.XSHE": (600, 600, pytest.approx(fee1 + fee4 + tax4)),
                    "600000.XSHG": (500, 500, pytest.approx(fee2)),
                    "510050.XSHG": (20000, 20000, pytest.approx(fee3))}
    assert account.positions["000001.XSHE"].avg_price == pytest.approx((1000 * p1 + fee1) / 1000 + (fee4 + tax4) / 600)
    last = days[-1]
    value = cash + 600 * close["000001.XSHE"][last] + 500 * close["600000.XSHG"][last] \
        + 20000 * close["510050.XSHG"][last]
    assert env.portfolio.total_value == pytest.approx(value)
    assert env.portfolio.pnl == pytest.approx(value - 100000)

    trades = [e.trade for e in events("TRADE")]
    assert [(t.order_book_id, t.side, t.last_quantity, t.last_price, t.trading_datetime.date()) for t in trades] == [
        ("000001.XSHE", SIDE.BUY, 1000, p1, days[0].date()), ("600000.XSHG", SIDE.BUY, 500, p2, days[2].date()),
        ("510050.XSHG", SIDE.BUY, 20000, p3, days[2].date()), ("000001.XSHE", SIDE.SELL, 400, p4, days[9].date())]
    assert [(t.commission, t.tax) for t in trades] == [(fee1, 0), (fee2, 0), (fee3, 0), (fee4, pytest.approx(tax4))]
    assert [(o.status, o.filled_quantity) for o in probe] == [(ORDER_STATUS.FILLED, q) for q in (1000, 500, 20000, 400)]
    assert [w.date() for n, w, _ in Listen.seen if n == "POST_SETTLEMENT"] == [d.date() for d in days]


ORDERS_STRATEGY = """
def init(context):
    context.day = 0

def handle_bar(context, bar_dict):
    context.day += 1
    for order_book_id, amount in ORDERS.get(context.day, ()):
        probe.append(order_shares(order_book_id, amount))
"""

A = "000001.XSHE"


@pytest.mark.parametrize("orders, refused, reason", [
    ({1: [(A, -100)]}, 0, "only 0 sellable"),                     # nothing held
    ({1: [(A, 300), (A, -100)]}, 1, "only 0 sellable"),           # bought today
    ({1: [(A, 300)], 2: [(A, -400)]}, 1, "only 300 sellable"),    # more than held
    ({1: [(A, 10 ** 6)]}, 0, "available"),                        # more than the cash
])
def test_refused_orders_warn_the_user_and_change_nothing(engine_tree, probe, monkeypatch, caplog,
                                                         orders, refused, reason):
    monkeypatch.setitem(API_TABLE, "ORDERS", orders)
    caplog.set_level(logging.WARNING, logger="pellix.user_normal_log")
    env = main.run(stock_config("2020-03-02", "2020-03-04", capital=10000.0, listen=True),
                   source_code=ORDERS_STRATEGY)

    assert [o.status == ORDER_STATUS.REJECTED for o in probe] == [i == refused for i in range(len(probe))]
    assert reason in probe[refused].message
    # The run output publisher routes the engine's user lines through the recorder.
    assert [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == "pellix.user_normal_log"] == [("WARNING", probe[refused].message)]
    trades = [e.trade for e in events("TRADE")]
    assert len(trades) == len(probe) - 1
    signed = sum(t.last_quantity * (1 if t.side == SIDE.BUY else -1) for t in trades)
    flows = sum(t.last_price * t.last_quantity * (-1 if t.side == SIDE.BUY else 1) - t.transaction_cost
                for t in trades)
    held = env.portfolio.stock_account.positions.get(A)
    assert (held.quantity if held else 0) == signed
    assert env.portfolio.cash == pytest.approx(10000.0 + flows)


TIMES_STRATEGY = """
def handle_bar(context, bar_dict):
    probe.append((context.now, bar_dict["510050.XSHG"].datetime))
"""


def at(text):
    return pd.Timestamp(text).to_pydatetime()


@pytest.mark.parametrize("frequency, start, end, bars", [
    # daily: the day's bar whatever the clock times; the engine's clock at the close
    ("1d", "2021-01-05 10:37", "2021-01-06 09:05",
     [("2021-01-05 15:00", "2021-01-05"), ("2021-01-06 15:00", "2021-01-06")]),
    ("1d", "2021-01-09", "2021-01-10", []),  # a weekend
    # minute: the session minutes between the two moments
    ("1m", "2021-01-05 10:37", "2021-01-05 10:39",
     [(t, t) for t in ("2021-01-05 10:37", "2021-01-05 10:38", "2021-01-05 10:39")]),
    ("1m", "2021-01-05 11:29", "2021-01-05 13:02",
     [(t, t) for t in ("2021-01-05 11:29", "2021-01-05 11:30", "2021-01-05 13:01", "2021-01-05 13:02")]),
    ("1m", "2021-01-05 12:00", "2021-01-05 12:30", []),  # the lunch break
])
def test_bars_of_each_day_reach_handle_bar(engine_tree, probe, frequency, start, end, bars):
    main.run(stock_config(start, end, frequency=frequency, listen=True), source_code=TIMES_STRATEGY)
    assert probe == [(at(now), at(bar)) for now, bar in bars]
    settled = [w.date() for n, w, _ in Listen.seen if n == "POST_SETTLEMENT"]
    assert settled == ([] if frequency == "1m" else sorted({at(now).date() for now, _ in bars}))


RESUME_STRATEGY = """
def init(context):
    probe.append("init")

def handle_bar(context, bar_dict):
    for order_book_id, amount in ORDERS.get(context.now.date().isoformat(), ()):
        probe.append(order_shares(order_book_id, amount).status.name)
"""


@pytest.mark.parametrize("first_session, forced, init_runs", [
    (True, False, False),   # restored: no init, no POST_USER_INIT
    (True, True, True),     # restored but forced
    (False, False, True),   # nothing stored yet: a fresh start
])
def test_resume_restores_the_portfolio_and_skips_init(engine_tree, probe, monkeypatch, first_session, forced,
                                                      init_runs):
    store = engine_tree.tmp / "persist"
    monkeypatch.setitem(API_TABLE, "ORDERS", {"2020-01-02": [(A, 1000)], "2020-01-13": [(A, -1000)]})
    if first_session:
        main.run(stock_config("2020-01-02", "2020-01-10", persist_path=store, persist=True),
                 source_code=RESUME_STRATEGY)
        assert sorted(p.name for p in store.iterdir()) == ["broker", "portfolio"]
        assert probe == ["init", "ACTIVE"]
    del probe[:]
    Listen.seen[:] = []
    config = stock_config("2020-01-13", "2020-01-17", persist_path=store, persist=True, resume_mode=True,
                          listen=True)
    config["extra"] = {"force_run_init_when_pt_resume": forced}
    env = main.run(config, source_code=RESUME_STRATEGY)

    init = ["init"] if init_runs else []
    if first_session:
        assert probe == init + ["ACTIVE"]  # the shares bought before are sellable
        assert A not in env.portfolio.positions
    else:
        assert probe == init + ["REJECTED"]
    names = [n for n, _, _ in Listen.seen]
    assert names.count("POST_USER_INIT") == len(init)
    assert names[:2] == ["POST_SYSTEM_INIT", "POST_USER_INIT" if init_runs else "PRE_BEFORE_TRADING"]


def test_sessions_carry_the_unsettled_day_to_the_next(engine_tree, probe, monkeypatch):
    """Minute sessions of one trigger time each, resumed from the state the one before
    stored: shares bought stay locked for the rest of the day and become sellable in
    the next day's first session."""
    store = engine_tree.tmp / "persist"
    moments = {"2021-01-05 10:00": 1000, "2021-01-05 14:59": -1000, "2021-01-06 09:31": -1000}
    monkeypatch.setitem(API_TABLE, "ORDERS", moments)
    strategy = """
def handle_bar(context, bar_dict):
    moment = context.now.strftime("%Y-%m-%d %H:%M")
    probe.append((moment, order_shares("510050.XSHG", ORDERS[moment]).status.name))
"""
    for moment in moments:
        env = main.run(stock_config(moment, moment, frequency="1m", persist_path=store, persist=True,
                                    resume_mode=True), source_code=strategy)
    assert probe == [("2021-01-05 10:00", "ACTIVE"), ("2021-01-05 14:59", "REJECTED"),
                     ("2021-01-06 09:31", "ACTIVE")]
    assert env.portfolio.positions["510050.XSHG"].quantity == 0  # dropped when its day settles
    assert env.portfolio.unsettled_date == at("2021-01-06").date()


def test_a_failing_strategy_stores_nothing(engine_tree, monkeypatch):
    store = engine_tree.tmp / "persist"
    monkeypatch.setitem(API_TABLE, "probe", [])
    monkeypatch.setitem(API_TABLE, "ORDERS", {"2020-01-02": [(A, 1000)]})
    main.run(stock_config("2020-01-02", "2020-01-03", persist_path=store, persist=True), source_code=RESUME_STRATEGY)
    before = {p.name: p.read_bytes() for p in store.iterdir()}
    failing = """
def handle_bar(context, bar_dict):
    order_shares("000001.XSHE", -1000)
    if context.now.day == 8:
        raise ZeroDivisionError("strategy fault")
"""
    with pytest.raises(ZeroDivisionError, match="strategy fault") as caught:
        main.run(stock_config("2020-01-06", "2020-01-10", persist_path=store, persist=True, resume_mode=True,
                              listen=True), source_code=failing)
    assert {p.name: p.read_bytes() for p in store.iterdir()} == before
    assert Listen.seen[-1] == ("TEAR_DOWN", EXIT_CODE.EXIT_USER_ERROR, caught.value)
    assert [e.trade.trading_datetime.day for e in events("TRADE")] == [6]


class Recorder(AbstractMod):
    """Records its name at start-up and tear-down."""
    log = []

    def __init__(self, name):
        self.name = name

    def start_up(self, env, mod_config):
        Recorder.log.append(("start", self.name, mod_config.get("priority")))

    def tear_down(self, code, exception=None):
        Recorder.log.append(("down", self.name, code))


def test_mods_start_by_priority_and_come_from_the_table_or_their_package(engine_tree, monkeypatch):
    monkeypatch.setattr(Recorder, "log", [])
    monkeypatch.setitem(engine_mods.MOD_TABLE, "late", lambda: Recorder("late"))
    monkeypatch.setitem(engine_mods.MOD_TABLE, "early", lambda: Recorder("early"))
    package = types.ModuleType("orbisk.mod.packaged")
    package.load_mod = lambda: Recorder("packaged")
    monkeypatch.setitem(sys.modules, "orbisk.mod.packaged", package)
    config = stock_config("2020-01-02", "2020-01-02")
    config["mod"].update({"late": {"enabled": True, "priority": 300}, "packaged": {"enabled": True},
                          "early": {"enabled": True, "priority": 10}, "memory": {"enabled": False}})
    main.run(config, source_code="")
    ok = EXIT_CODE.EXIT_SUCCESS
    assert Recorder.log == [("start", "early", 10), ("start", "packaged", None), ("start", "late", 300),
                            ("down", "late", ok), ("down", "packaged", ok), ("down", "early", ok)]


@pytest.mark.parametrize("mods, words", [
    ({"nosuch": {"enabled": True}}, "unknown mod 'nosuch'"),
    ({"talvo": {"enabled": False}, "stock_paper": {"enabled": False}}, "no mod of this run opened an account"),
])
def test_a_run_that_cannot_start_runs_nothing(engine_tree, probe, mods, words):
    config = stock_config("2020-01-02", "2020-01-03", listen=True)
    config["mod"].update(mods)
    with pytest.raises(RuntimeError, match=words):
        main.run(config, source_code="probe.append('ran')\ndef init(context):\n    probe.append('init')\n")
    assert probe == []
    assert [n for n, _, _ in Listen.seen] in ([], ["TEAR_DOWN"])


def test_main_itself_is_the_run_entry(engine_tree, probe):
    env = main(stock_config("2020-01-02", "2020-01-03"), source_code="def init(context):\n    probe.append(1)\n")
    assert probe == [1] and env is Environment.get_instance()


# ---------------------------------------------------------------------------
# Configuration, persistence and user paths.

@pytest.mark.parametrize("given, path, expected", [
    ({}, "base.resume_mode", False),
    ({}, "base.persist_mode", "on_normal_exit"),
    ({}, "extra.force_run_init_when_pt_resume", False),
    ({"base": {"start_date": "2020-01-02"}}, "base.start_date", dt.datetime(2020, 1, 2)),
    ({"base": {"end_date": dt.date(2020, 1, 3)}}, "base.end_date", dt.datetime(2020, 1, 3)),
    ({"base": {"current_dt": pd.Timestamp("2021-01-05 10:37")}}, "base.current_dt", dt.datetime(2021, 1, 5, 10, 37)),
    ({"mod": {"liverun": {"trade_api": None, "priority": 110}}}, "mod.liverun.priority", 110),
])
def test_parse_config_fills_defaults_and_reads_by_attribute(given, path, expected):
    config = parse_config(given, source_code="x = 1")
    value = config
    for part in path.split("."):
        value = getattr(value, part)
    assert value == expected and type(value) is type(expected)
    assert config.base.source_code == "x = 1"


def test_parse_config_keeps_objects_and_leaves_its_input_alone():
    api, member = object(), EVENT.POST_SETTLEMENT
    given = {"base": {"frequency": "1m"}, "mod": {"liverun": {"trade_api": [api]}, "talvo": {"last": member}}}
    snapshot = repr(given)
    config = parse_config(given)
    assert config.mod.liverun.trade_api[0] is api and config.mod.talvo.last is member
    assert repr(given) == snapshot
    with pytest.raises(ValueError, match="frequency"):
        parse_config({"base": {"frequency": "5x"}})


def test_deep_update_merges_key_by_key_and_never_writes_into_its_source():
    table = {"mod": {"talvo": {"enabled": True}}}
    target = {"base": {"frequency": "1d"}}
    deep_update({"base": {"accounts": {"stock": 10}}}, target)
    deep_update(table, target)
    deep_update({"mod": {"talvo": {"daily_collect_trade": False}}}, target)
    assert target == {"base": {"frequency": "1d", "accounts": {"stock": 10}},
                      "mod": {"talvo": {"enabled": True, "daily_collect_trade": False}}}
    assert table == {"mod": {"talvo": {"enabled": True}}}


def test_persisted_states_round_trip_and_replace_whole(tmp_path):
    provider = DiskPersistProvider(str(tmp_path / "missing"))
    assert not (tmp_path / "missing").exists() and provider.load("portfolio") is None
    state = {"when": dt.datetime(2021, 1, 5, 10, 37, 1, 5), "day": dt.date(2021, 1, 5), "nan": float("nan"),
             "rows": [1, "中", None, True]}
    provider.store("portfolio", state)
    back = provider.load("portfolio")
    assert back["when"] == state["when"] and back["day"] == state["day"] and math.isnan(back["nan"])
    assert back["rows"] == state["rows"]
    provider.store("portfolio", {"small": 1})
    assert provider.load("portfolio") == {"small": 1}
    assert os.listdir(str(tmp_path / "missing")) == ["portfolio"]
    assert json.loads((tmp_path / "missing" / "portfolio").read_text()) == {"small": 1}
    with pytest.raises(TypeError):
        provider.store("portfolio", {"odd": object()})
    assert provider.load("portfolio") == {"small": 1}


@pytest.mark.parametrize("make, words", [
    (lambda p: p.write_bytes(b'{"cut": '), "corrupt"),
    (lambda p: p.write_bytes(b"\x80\x81"), "corrupt"),
    (lambda p: p.write_bytes(pickle.dumps({"a": 1})), "corrupt"),
    (lambda p: p.mkdir(), "not a regular file"),
    (lambda p: os.mkfifo(str(p)), "not a regular file"),
    (lambda p: p.write_bytes(b" " * 65), "larger than 64 bytes"),
])
def test_unreadable_states_fail_clearly(tmp_path, monkeypatch, make, words):
    from pellix.utils import disk_persist_provider

    monkeypatch.setattr(disk_persist_provider, "MAX_STATE_BYTES", 64)
    make(tmp_path / "portfolio")
    with pytest.raises(PersistError, match=words):
        DiskPersistProvider(str(tmp_path)).load("portfolio")


@pytest.mark.parametrize("key", ["../portfolio", "a/b", "", ".hidden", None, "/etc/passwd"])
def test_persist_keys_name_one_file_of_the_directory(tmp_path, key):
    provider = DiskPersistProvider(str(tmp_path))
    with pytest.raises(ValueError, match="invalid persist key"):
        provider.store(key, {})
    with pytest.raises(ValueError, match="invalid persist key"):
        provider.load(key)
    assert os.listdir(str(tmp_path)) == []


def test_user_paths_follow_the_current_user(monkeypatch, tmp_path):
    monkeypatch.setattr(paths, "USER_ROOT", str(tmp_path))
    monkeypatch.setattr(paths.User, "user_id", "alice")
    assert paths.get_user_id() == "alice"
    target = paths.get_user_path("persist/my_strategy")
    assert target == str(tmp_path / "alice" / "persist" / "my_strategy") and not os.path.exists(target)
    assert paths.get_user_path() == str(tmp_path / "alice") and os.path.isdir(str(tmp_path / "alice"))
    paths.User.user_id = 42
    assert paths.get_user_path("persist/s") == str(tmp_path / "42" / "persist" / "s")
    assert os.path.isdir(paths.WORK_DIR)


@pytest.mark.parametrize("user_id, path", [
    ("alice", "../bob/persist"), ("alice", "/etc"), ("alice", "persist/../../bob"),
    ("..", None), ("a/b", "persist"), ("", None), (".", "x"), ("alice", "link/x"),
])
def test_user_paths_never_leave_the_users_directory(monkeypatch, tmp_path, user_id, path):
    monkeypatch.setattr(paths, "USER_ROOT", str(tmp_path / "users"))
    os.makedirs(str(tmp_path / "users" / "alice"))
    os.symlink(str(tmp_path), str(tmp_path / "users" / "alice" / "link"))
    monkeypatch.setattr(paths.User, "user_id", user_id)
    with pytest.raises(ValueError):
        paths.get_user_path(path)
    assert sorted(os.listdir(str(tmp_path / "users"))) == ["alice"]


def test_backtest_path_names_the_bundle_under_the_data_root(engine_tree):
    assert paths.backtest_path(["pellix", "stock"]) == str(engine_tree.root / "pellix" / "stock")
    assert paths.backtest_path(["pellix", "fund"]) == str(engine_tree.root / "pellix" / "fund")
