"""The real-time plug-in in engine sessions over the sample tree: the trade log
`trade_logs` (INIT rows after the user's initialisation, one row per trade, read
back byte for byte against the standard JSON writer), the relaying of each trade
to recording broker APIs, the strategy API `sync_trade_api`, and the plug-in's
start-up on its own."""
import json
import logging
from types import SimpleNamespace

import pytest

from broker_api import RecordingBroker as BrokerApi
from engine_session import engine_tree, generator, sample_root, source, stock_config  # noqa: F401
from orbisk.mod.liverun import mod as liverun_mod
from orbisk.mod.liverun.mod import LiverunTradeMod
from orbisk.mod.liverun.order_relay import OrderRelay
from orbisk.mod.stock.position_model.futures_holding import FuturesHolding
from orbisk.mod.talvo.utils.recorder import LogEncoder
from pellix import main
from pellix import mod as engine_mods
from pellix.api import API_TABLE
from pellix.events import EVENT
from pellix.interface import AbstractMod
from pellix.utils.disk_persist_provider import DiskPersistProvider

A = "000001.XSHE"
RB = "rb2105.XSGE"

ORDERS_STRATEGY = """
def handle_bar(context, bar_dict):
    for order_book_id, amount in ORDERS.get(context.now.date().isoformat(), ()):
        order_shares(order_book_id, amount)
"""


class Capture(AbstractMod):
    """Started after the plug-in: at POST_USER_INIT the position rows the plug-in
    saw and the day before the start; every trade."""
    rows, day, trades = [], [], []

    def start_up(self, env, mod_config):
        self.env = env
        env.event_bus.add_listener(EVENT.POST_USER_INIT, self._init)
        env.event_bus.add_listener(EVENT.TRADE, lambda event: Capture.trades.append(event.trade))

    def _init(self, event):
        env = self.env
        Capture.day.append(env.data_proxy.get_previous_trading_date(env.config.base.start_date))
        Capture.rows.extend(row for account in env.portfolio.accounts.values()
                            for position in account.positions.values() for row in position.output_json())

    def tear_down(self, code, exception=None):
        pass


class FuturesAccount(object):
    """A portfolio stand-in over the engine's, with a futures account as well."""

    def __init__(self, portfolio, positions):
        self._portfolio = portfolio
        self.accounts = {"STOCK": portfolio.stock_account,
                         "FUTURE": SimpleNamespace(positions=positions, apply_settlement=lambda: None)}

    def __getattr__(self, name):
        return getattr(self._portfolio, name)


class AddFutures(AbstractMod):
    """Gives the session a futures account holding `positions()`."""
    positions = None

    def start_up(self, env, mod_config):
        env.portfolio = FuturesAccount(env.portfolio, AddFutures.positions())

    def tear_down(self, code, exception=None):
        pass


@pytest.fixture
def live(engine_tree, monkeypatch, caplog):
    monkeypatch.setitem(engine_mods.MOD_TABLE, "capture", Capture)
    monkeypatch.setitem(engine_mods.MOD_TABLE, "add_futures", AddFutures)
    for name in ("rows", "day", "trades"):
        monkeypatch.setattr(Capture, name, [])
    caplog.set_level(logging.DEBUG, logger="pellix")
    store = engine_tree.tmp / "persist" / "strategy"
    store.mkdir(parents=True)

    def messages(logger="pellix.user_system_log"):
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == logger]

    return SimpleNamespace(store=store, log=store / "trade_logs", messages=messages, tmp=engine_tree.tmp)


def live_config(store, start, end, trade_api=None, signal_mode=True, extra_mods=(), **base):
    """A session as the real-time run service configures it."""
    config = stock_config(start, end, **base)
    config["base"].update(persist=True, resume_mode=True)
    config["mod"]["talvo"]["enable_event_output"] = False
    config["mod"]["liverun"] = {"enabled": True, "priority": 110, "persist_path": None if store is None else str(store),
                                "trade_api": trade_api, "signal_mode": signal_mode}
    config["mod"]["capture"] = {"enabled": True, "priority": 120}
    for name, priority in extra_mods:
        config["mod"][name] = {"enabled": True, "priority": priority}
    return config


def line(row):
    return (json.dumps(row, cls=LogEncoder) + "\n").encode("ascii")


def init_row(index, row, day):
    return {"asset_code": row["asset_code"], "trade_price": row["avg_price"], "trade_amount": row["pos_amount"],
            "operation_type": "BUY", "cost": None, "trade_value": row["pos_value"], "order_id": str(index),
            "dt": day, "commissions": 0, "symbol_ty": "INIT"}


def text(value):
    return "%s" % (value,)


@pytest.mark.parametrize("apis, signal_mode, outcome", [
    (lambda: BrokerApi("a"), True, "ok"),
    (lambda: [BrokerApi("a"), BrokerApi("b")], True, "ok"),
    (lambda: BrokerApi("a"), False, "quiet"),
    (lambda: None, True, "unbound"),
    (lambda: BrokerApi("a", fail=ConnectionError("terminal gone")), True, "failed"),
])
def test_each_trade_is_logged_then_relayed(live, monkeypatch, apis, signal_mode, outcome):
    monkeypatch.setitem(API_TABLE, "ORDERS", {"2020-03-02": [(A, 1000)], "2020-03-04": [(A, -400)]})
    live.log.write_bytes(b"rows of an earlier session\n")
    trade_api = apis()
    main.run(live_config(live.store, "2020-03-02", "2020-03-04", trade_api, signal_mode), source_code=ORDERS_STRATEGY)

    trades = Capture.trades
    assert [(t.order_book_id, t.last_quantity) for t in trades] == [(A, 1000), (A, 400)]
    rows = [t.output_json() for t in trades]
    assert rows[1]["trade_amount"] == -400
    # Nothing was held at the user's initialisation: the log starts empty.
    assert live.log.read_bytes() == b"".join(line(r) for r in rows)
    relayed = [(r["asset_code"], r["trade_amount"], r["trade_price"]) for r in rows]
    bound = trade_api if isinstance(trade_api, list) else [trade_api]
    fields = [(text(a), text(n), text(p)) for a, n, p in relayed]
    if outcome == "ok":
        assert all(api.orders == relayed for api in bound)
        results = [[api.name + "-%d" % (i + 1) for api in bound] if len(bound) > 1 else bound[0].name + "-%d" % (i + 1)
                   for i in range(len(rows))]
        assert live.messages() == [("INFO", "liverun_trade订单(%s 数量:%s 价格:%s)执行成功,订单编号: %s" % (f + (r,)))
                                   for f, r in zip(fields, results)]
        assert "数量:-400 " in live.messages()[1][1]
    elif outcome == "quiet":
        assert trade_api.orders == [] and live.messages() == []
    elif outcome == "unbound":
        assert live.messages() == [("WARNING", "暂未绑定trade_api接口, 订单信号执行不生效.")] * 2
    else:
        assert trade_api.orders == relayed
        assert live.messages() == [("WARNING", "liverun_trade订单(%s 数量:%s 价格:%s)执行失败,失败原因: terminal gone" % f)
                                   for f in fields]


def test_init_rows_stand_for_every_held_side_across_accounts(live, monkeypatch):
    """A first session buys stock; the next one runs the user's initialisation again
    with a futures account beside the stock account: its INIT rows replace the log."""
    monkeypatch.setitem(API_TABLE, "ORDERS", {"2020-12-01": [(A, 500), ("600000.XSHG", 300)]})
    main.run(live_config(live.store, "2020-12-01", "2020-12-01"), source_code=ORDERS_STRATEGY)
    assert len(live.log.read_bytes().splitlines()) == 2  # the two trade rows

    def futures_positions():
        empty = FuturesHolding("rb2101.XSGE")  # nothing held: no row, no number
        both = FuturesHolding(RB)
        both._buy_today_holding_list, both._buy_avg_open_price = [(3500.0, 2)], 3500.0
        both._sell_old_holding_list, both._sell_avg_open_price = [(3550.0, 3)], 3550.0
        return {"rb2101.XSGE": empty, RB: both}
    monkeypatch.setattr(AddFutures, "positions", futures_positions)
    for seen in (Capture.trades, Capture.rows, Capture.day):
        del seen[:]
    config = live_config(live.store, "2020-12-02", "2020-12-02", extra_mods=[("add_futures", 105)])
    config["extra"] = {"force_run_init_when_pt_resume": True}
    main.run(config, source_code=ORDERS_STRATEGY)

    rows, (day,) = Capture.rows, Capture.day
    assert [(r["asset_code"], r.get("pos_direction")) for r in rows] == [
        (A, None), ("600000.XSHG", None), (RB, "LONG"), (RB, "SHORT")]
    expected = [init_row(i, r, day) for i, r in enumerate(rows)]
    assert live.log.read_bytes() == b"".join(line(r) for r in expected)
    written = [json.loads(t) for t in live.log.read_text().splitlines()]
    assert [(w["order_id"], w["operation_type"], w["trade_amount"], w["dt"]) for w in written[2:]] == [
        ("2", "BUY", 2, str(day)), ("3", "BUY", 3, str(day))]
    assert rows[3]["avg_price"] != rows[2]["avg_price"] and written[3]["trade_price"] == rows[3]["avg_price"]
    assert list(written[0]) == ["asset_code", "trade_price", "trade_amount", "operation_type", "cost",
                                "trade_value", "order_id", "dt", "commissions", "symbol_ty"]


def test_a_failing_init_row_leaves_the_old_log_whole(live, monkeypatch):
    good = {"asset_code": RB, "avg_price": 1.0, "pos_amount": 1, "pos_value": 10.0}
    broken = SimpleNamespace(output_json=lambda: [good, {"asset_code": RB, "avg_price": 1.0, "pos_amount": 1}])
    monkeypatch.setattr(AddFutures, "positions", lambda: {RB: broken})
    before = b'{"symbol_ty": "CUSTOM"}\n' * 3
    live.log.write_bytes(before)
    with pytest.raises(KeyError, match="pos_value"):
        main.run(live_config(live.store, "2020-12-02", "2020-12-02", extra_mods=[("add_futures", 105)]),
                 source_code="")
    assert live.log.read_bytes() == before
    assert sorted(p.name for p in live.store.iterdir()) == ["trade_logs"]


@pytest.mark.parametrize("persist_path", [None, ""])
def test_without_a_persistence_directory_the_log_is_refused(live, monkeypatch, persist_path):
    monkeypatch.chdir(live.tmp)
    config = live_config(None, "2020-03-02", "2020-03-02")
    config["mod"]["liverun"]["persist_path"] = persist_path
    config["base"].update(persist=False, resume_mode=False)
    with pytest.raises(RuntimeError, match="no persistence directory"):
        main.run(config, source_code="")
    assert not (live.tmp / "trade_logs").exists()


SYNC_STRATEGY = """
def handle_bar(context, bar_dict):
    before = context.portfolio
    done = sync_trade_api()
    account = context.portfolio.stock_account
    probe.append((done, context.portfolio is before, account.cash,
                  {oid: (p.quantity, p.sellable) for oid, p in account.positions.items()}))
"""


@pytest.mark.parametrize("api, signal_mode, expected, user, system", [
    (None, False, False, ["暂未绑定trade_api接口, 同步不生效."], []),
    (BrokerApi("a"), False, False, ["非signal_mode时, 同步不生效."], []),
    (BrokerApi("a", holdings=ConnectionError("positions query failed")), True, False,
     ["同步资金和持仓失败,请检查绑定trade_api是否正常."], ["同步资金和持仓失败,失败原因: positions query failed"]),
    (BrokerApi("a", cash=SimpleNamespace(available_cash=1000.0, frozen_cash=200.0),
               holdings={A: SimpleNamespace(symbol=A, amount=300, cost_basis=9.5, frozen_amount=100)}),
     True, True, [], []),
])
def test_sync_trade_api_outcomes(live, monkeypatch, api, signal_mode, expected, user, system):
    probe = []
    monkeypatch.setitem(API_TABLE, "probe", probe)
    main.run(live_config(live.store, "2020-03-02", "2020-03-02", api, signal_mode), source_code=SYNC_STRATEGY)
    [(done, same, cash, held)] = probe
    assert done is expected and same
    assert [m for level, m in live.messages() if level == "WARNING"] == user
    assert [m for level, m in live.messages("pellix.system_log") if level == "WARNING"] == system
    if expected:
        assert (cash, held) == (1000.0, {A: (300, 200)})
        assert api.queries == ["portfolio", "positions", "positions"]
    elif api is not None and not signal_mode:
        assert api.queries == []


@pytest.mark.parametrize("error", [RecursionError, MemoryError])
def test_sync_trade_api_answers_no_recursion_or_memory_error(live, monkeypatch, error):
    # The warning and False are for ordinary failures; these reach the strategy.
    probe = []
    monkeypatch.setitem(API_TABLE, "probe", probe)
    api = BrokerApi("a", holdings=error("positions query failed"))
    with pytest.raises(error, match="positions query failed"):
        main.run(live_config(live.store, "2020-03-02", "2020-03-02", api, True), source_code=SYNC_STRATEGY)
    assert probe == [] and [m for level, m in live.messages() if level == "WARNING"] == []


def test_the_strategy_api_belongs_to_the_plugged_run(live):
    probe = []
    API_TABLE["probe"] = probe
    try:
        main.run(live_config(live.store, "2020-03-02", "2020-03-02"),
                 source_code="probe.append(sync_trade_api.__name__)")
        config = stock_config("2020-03-02", "2020-03-02")
        with pytest.raises(NameError, match="sync_trade_api"):
            main.run(config, source_code="probe.append(sync_trade_api)")
    finally:
        del API_TABLE["probe"]
    assert probe == ["sync_trade_api"]


# ---------------------------------------------------------------------------
# The plug-in on its own, with a recording environment.

class Bus(object):
    def __init__(self):
        self.listeners = []

    def add_listener(self, event_type, listener):
        self.listeners.append((event_type, listener))


def environment(fail_persist=False):
    env = SimpleNamespace(event_bus=Bus(), providers=[])

    def set_persist_provider(provider):
        if fail_persist:
            raise OSError("read-only")
        env.providers.append(provider)
    env.set_persist_provider = set_persist_provider
    return env


@pytest.mark.parametrize("persist_path, provided", [("/runs/s", True), ("", False), (None, False)])
def test_start_up_installs_relay_provider_listeners_and_api(monkeypatch, persist_path, provided):
    exported = []
    monkeypatch.setattr(liverun_mod, "export_as_api", exported.append)
    plugin, env, api = LiverunTradeMod(), environment(), BrokerApi("a")
    assert vars(plugin) == {"_env": None, "_persist_path": None, "_signal_mode": True}
    config = SimpleNamespace(persist_path=persist_path, signal_mode=0, trade_api=[api], enabled=True, priority=110)
    assert plugin.start_up(env, config) is None
    assert vars(plugin) == {"_env": env, "_persist_path": persist_path, "_signal_mode": 0}
    relay = env._order_relay
    assert type(relay) is OrderRelay and relay.trade_api is api and relay.signal_mode == 0
    assert [type(p) for p in env.providers] == ([DiskPersistProvider] if provided else [])
    assert env.event_bus.listeners == [(EVENT.POST_USER_INIT, plugin._process_init),
                                       (EVENT.TRADE, plugin._signal_execute)]
    from orbisk.mod.liverun import live_api
    assert exported == [live_api.sync_trade_api]
    assert plugin.tear_down(1, RuntimeError("x")) is None and plugin.tear_down(0) is None
    assert vars(plugin)["_env"] is env


def test_start_up_checks_nothing_and_keeps_what_it_did():
    env = environment(fail_persist=True)
    plugin = LiverunTradeMod()
    with pytest.raises(OSError, match="read-only"):
        plugin.start_up(env, SimpleNamespace(persist_path="/runs/s", signal_mode=True, trade_api=None))
    assert env._order_relay.trade_api is None and env.event_bus.listeners == []
    with pytest.raises(AttributeError, match="signal_mode"):
        LiverunTradeMod().start_up(environment(), SimpleNamespace(persist_path="/runs/s", trade_api=None))
    assert LiverunTradeMod._signal_execute.__doc__ == "执行交易接口"
