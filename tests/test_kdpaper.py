"""The paper-account snapshot reopening what a run persisted, through the engine
stand-in over the sample tree."""
import datetime as dt
import gc

import pytest

from engine_session import PersistHere, engine_tree, generator, sample_root, source  # noqa: F401
from orbisk.mod.talvo.modules.kdcelery_utils import kdpaper
from orbisk.mod.talvo.modules.kdcelery_utils.kdpaper import KdPaper
from orbisk.mod.talvo.simulate import SimulateService
from orbisk.mod.talvo.utils.deco_utils import lazy_property
from pellix import main
from pellix import mod as engine_mods
from pellix.broker import Broker
from pellix.environment import Environment
from pellix.mod.builtin import PaperMod
from pellix.portfolio import open_portfolio
from pellix.utils.disk_persist_provider import DiskPersistProvider

STRATEGY = """
def handle_bar(context, bar_dict):
    day = context.now.date().isoformat()
    if day == "2020-03-02":
        order_shares("000001.XSHE", 1000)
        order_shares("510050.XSHG", 20000)
    if day == "2020-03-10":
        order_shares("600000.XSHG", 300)
        order_shares("000001.XSHE", -1000)
"""


def persisted_run(store, market="stock", capital=100000.0):
    """A month's run of the service's configuration that persists into `store`."""
    service = SimulateService(market.upper(), "DAILY", None, None)
    config = {"base": {"frequency": "1d", "start_date": "2020-03-01", "end_date": "2020-03-31",
                       "persist": True},
              "mod": {"persist_here": {"enabled": True, "path": str(store)}}}
    return main.run(service.gen_mod_config(config, market, capital, source_code=STRATEGY))


@pytest.fixture
def counted_environments(monkeypatch):
    made = []
    original = Environment.__init__

    def counting(self, *args, **kwargs):
        made.append(self)
        original(self, *args, **kwargs)
    monkeypatch.setattr(Environment, "__init__", counting)
    return made


def test_the_class_and_its_fields():
    assert [line.strip() for line in KdPaper.__doc__.strip().splitlines()] == [
        "实时读取simulate序列化信息获取数据", "portfolio读取当前交易组合相关信息",
        "ps:trade_logs交易日志将考虑像回测日志一样实时落库"]
    assert isinstance(vars(KdPaper)["portfolio"], lazy_property)


def test_an_empty_directory_gives_the_fresh_account(engine_tree, counted_environments):
    path = engine_tree.tmp / "never-written"
    paper = KdPaper("STOCK", "DAILY", "p1", 50000.0, str(path))
    assert (paper.stock_market, paper.frequency, paper.paper_id, paper.capital_base) == ("STOCK", "DAILY", "p1",
                                                                                        50000.0)
    assert isinstance(paper.cluster_conn, DiskPersistProvider) and not path.exists()
    assert counted_environments == [] and "portfolio" not in vars(paper)
    values = (paper.total_asset_value, paper.ending_cash, paper.market_value, paper.profit_and_loss, paper.positions)
    assert values == (50000.0, 50000.0, 0, 0.0, [])
    assert len(counted_environments) == 1 and not path.exists()


def test_a_persisted_run_reads_back_whole(engine_tree, counted_environments, monkeypatch):
    store = engine_tree.tmp / "persist"
    env = persisted_run(store)
    run = env.portfolio
    expected_rows = [row for p in run.positions.values() for row in p.output_json()]
    Environment.del_instance()

    stamps = iter(dt.datetime(2024, 1, 2, 9, 30, s) for s in (5, 6, 9, 10))

    class Clock(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return next(stamps)
    monkeypatch.setattr(kdpaper, "datetime", Clock)
    paper = KdPaper("STOCK", "DAILY", "strategy", 100000.0, str(store))
    before = len(counted_environments)
    assert paper.total_asset_value == pytest.approx(run.total_value)
    assert paper.market_value == pytest.approx(run.market_value)
    first = paper.positions
    assert paper.ending_cash == pytest.approx(run.cash)
    assert paper.profit_and_loss == pytest.approx(run.pnl)
    second = paper.positions
    assert len(counted_environments) - before == 1
    assert [r.pop("position_date") for r in first] == ["2024-01-02T09:30:06"] * 2
    assert [r.pop("position_date") for r in second] == ["2024-01-02T09:30:09"] * 2
    assert [list(r) for r in first] == [list(r) for r in second] == [list(r) for r in expected_rows]
    # the change of the day follows the snapshot's clock; everything else is the run's
    for rows in (first, second, expected_rows):
        for row in rows:
            row.pop("markup")
    assert first == second == expected_rows
    assert [r["asset_code"] for r in first] == ["510050.XSHG", "600000.XSHG"]
    first[0]["pos_amount"] = -1
    assert paper.positions[0]["pos_amount"] == 20000  # copies, not the positions' own rows


class BareBroker(object):
    """A broker without `set_state_conf`."""

    def get_portfolio(self):
        return open_portfolio(Environment.get_instance().config.base.accounts)


class BarePaper(PaperMod):
    def start_up(self, env, mod_config):
        super().start_up(env, mod_config)
        env.broker = BareBroker()


@pytest.mark.parametrize("bare", [False, True])
def test_the_broker_state_is_read_only_where_the_broker_keeps_one(engine_tree, monkeypatch, bare):
    store = engine_tree.tmp / "persist"
    persisted_run(store)
    DiskPersistProvider(str(store)).store("broker", {"open_orders": []})
    loaded, given = [], []
    original_load = DiskPersistProvider.load
    monkeypatch.setattr(DiskPersistProvider, "load", lambda self, key: loaded.append(key) or original_load(self, key))
    monkeypatch.setattr(Broker, "set_state_conf", lambda self, state: given.append(state))
    if bare:
        monkeypatch.setitem(engine_mods.MOD_TABLE, "stock_paper", BarePaper)
    paper = KdPaper("FUTURES", "DAILY", "strategy", 100000.0, str(store))
    portfolio = paper.portfolio
    env = Environment.get_instance()
    assert list(env.config.mod) == ["talvo", "stock_paper"] and env.config.base.accounts == {"stock": 100000.0}
    assert list(portfolio.accounts) == ["STOCK"]
    if bare:
        assert loaded == ["portfolio"] and given == []
        assert env.portfolio is not portfolio
    else:
        assert loaded == ["portfolio", "broker"] and given == [{"open_orders": []}]
        assert env.portfolio is portfolio
    assert paper.total_asset_value == portfolio.total_value


@pytest.mark.parametrize("market, frequency", [("STOCK", "WEEKLY"), ("BONDS", "DAILY"), ("METAL", "DAILY")])
def test_a_failed_build_keeps_nothing_and_is_tried_again(engine_tree, counted_environments, market, frequency):
    paper = KdPaper(market, frequency, "p", 100.0, str(engine_tree.tmp))
    errors = (KeyError, RuntimeError)
    with pytest.raises(errors):
        paper.portfolio
    with pytest.raises(errors):
        paper.total_asset_value
    assert "portfolio" not in vars(paper)


@pytest.mark.parametrize("read", [False, True])
def test_deletion_discards_the_current_environment(engine_tree, read):
    paper = KdPaper("STOCK", "DAILY", "p", 100.0, str(engine_tree.tmp))
    if read:
        paper.total_asset_value
    other = Environment()
    del paper
    gc.collect()
    assert Environment.get_instance() is None and other is not None
