"""The simulation service: its per-market tables, the engine configuration it builds,
its trading-day test, and a run started from its configuration."""
import datetime as dt

import pandas as pd
import pytest

from engine_session import engine_tree, generator, sample_root, source, stock_config  # noqa: F401
from orbisk.mod.talvo import simulate
from orbisk.mod.talvo.simulate import SimulateService
from orbisk.mod.talvo.utils import paths
from pellix import main as engine_main
from pellix.events import EVENT
from pellix.utils.config import RunConfig

MARKETS = ["stock", "futures", "stkfus", "metal", "forex", "tick", "fund"]
TALVO = {"enabled": True, "daily_collect_trade": False}


def bundle(name):
    return paths.backtest_path(["pellix", name])


# market -> (account type, base keys after data_bundle_path, mod section)
EXPECTED = {
    "stock": ("stock", {}, {"talvo": TALVO, "stock_paper": {"enabled": True}}),
    "futures": ("stock", {}, {"talvo": TALVO, "stock_paper": {"enabled": True}}),
    "stkfus": ("stock", {}, {"talvo": TALVO, "stock_paper": {"enabled": True}}),
    "metal": ("metal", {}, {"talvo": TALVO, "metal_paper": {"enabled": True}}),
    "forex": ("forex", {}, {"talvo": dict(TALVO, daily_last_event=EVENT.POST_SETTLEMENT),
                            "forex_paper": {"enabled": True}}),
    "tick": ("stock", {"frequency": "tick", "matching_type": "last"},
             {"talvo": {"enabled": True}, "tick": {"enabled": True}, "memory": {"enabled": False}}),
    "fund": ("fund", {}, {"talvo": TALVO, "fund_paper": {"enabled": True}}),
}
BUNDLES = {"stock": "stock", "futures": "stock", "stkfus": "stock", "metal": "metal", "forex": "forex",
           "tick": "tick", "fund": "fund"}


def ordered(value):
    """A nested dictionary as nested lists of pairs, so that key order compares."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    return value


@pytest.mark.parametrize("frequency, minutes", [
    ("MINUTE", 1), ("DAILY", 24 * 60), ("TICK", 24 * 60), ("minute", 24 * 60), (None, 24 * 60)])
def test_fields_in_order_and_the_run_step(frequency, minutes):
    service = SimulateService("STOCK", frequency, "09:30", "15:00")
    assert list(vars(service)) == ["stock_market", "time_delta", "start_time", "end_time", "map_frequncy",
                                   "market_accounts", "market_mod_config"]
    assert service.time_delta == pd.Timedelta(minutes=minutes) and isinstance(service.time_delta, pd.Timedelta)
    assert (service.stock_market, service.start_time, service.end_time) == ("STOCK", "09:30", "15:00")
    assert ordered(service.map_frequncy) == [("DAILY", "1d"), ("MINUTE", "1m"), ("TICK", "tick")]
    assert ordered(service.market_accounts) == [(m, EXPECTED[m][0]) for m in MARKETS]


def test_market_tables_name_each_markets_bundle_and_mods():
    service = SimulateService(None, None, None, None)
    assert list(service.market_mod_config) == MARKETS
    for market in MARKETS:
        _, base_keys, mods = EXPECTED[market]
        entry = service.market_mod_config[market]
        assert ordered(entry) == ordered({"base": dict({"data_bundle_path": bundle(BUNDLES[market])}, **base_keys),
                                          "mod": mods})
    assert service.market_mod_config["forex"]["mod"]["talvo"]["daily_last_event"] is EVENT.POST_SETTLEMENT


def test_each_construction_asks_the_seven_bundles_afresh(monkeypatch):
    asked = []
    monkeypatch.setattr(simulate, "backtest_path", lambda parts: asked.append(list(parts)) or "/b/" + parts[1])
    first = SimulateService("STOCK", "DAILY", None, None)
    second = SimulateService("STOCK", "DAILY", None, None)
    assert asked == [["pellix", BUNDLES[m]] for m in MARKETS] * 2
    first.market_mod_config["stock"]["mod"]["talvo"]["enabled"] = False
    first.market_accounts["stock"] = "changed"
    first.map_frequncy["DAILY"] = "changed"
    assert second.market_mod_config["stock"]["mod"]["talvo"]["enabled"] is True
    assert (second.market_accounts["stock"], second.map_frequncy["DAILY"]) == ("stock", "1d")


def test_a_failing_bundle_lookup_fails_the_construction(monkeypatch):
    def fail(parts):
        raise OSError("no data root")
    monkeypatch.setattr(simulate, "backtest_path", fail)
    with pytest.raises(OSError, match="no data root"):
        SimulateService("STOCK", "DAILY", None, None)


@pytest.mark.parametrize("market", MARKETS)
def test_gen_mod_config_merges_account_and_market_into_the_callers_dictionary(market):
    service = SimulateService(None, None, None, None)
    account, base_keys, mods = EXPECTED[market]
    given = {"base": {"frequency": "1d"}, "extra": {"force_run_init_when_pt_resume": True}}
    config = service.gen_mod_config(given, market, 12345.0, source_code="pass")

    base = dict({"frequency": "1d", "accounts": {account: 12345.0}, "data_bundle_path": bundle(BUNDLES[market])},
                **base_keys)
    assert ordered(given) == ordered({"base": base, "extra": {"force_run_init_when_pt_resume": True}, "mod": mods})
    assert isinstance(config, RunConfig)
    assert config.base.accounts == {account: 12345.0} and config.base.source_code == "pass"
    assert config.base.frequency == base_keys.get("frequency", "1d")
    assert config.extra.force_run_init_when_pt_resume is True
    assert config.mod == mods
    # the service's own tables stay as they were
    assert ordered(service.market_mod_config[market]) == ordered(SimulateService(None, None, None, None)
                                                                 .market_mod_config[market])


@pytest.mark.parametrize("market", ["STOCK", "Stock", "bonds", None])
def test_gen_mod_config_refuses_other_market_names_before_changing_anything(market):
    service = SimulateService(None, None, None, None)
    given = {"base": {"frequency": "1d"}}
    with pytest.raises(KeyError) as caught:
        service.gen_mod_config(given, market, 100.0)
    assert caught.value.args == (market,)
    assert given == {"base": {"frequency": "1d"}}


def test_gen_mod_config_hands_keywords_to_parse_config(monkeypatch):
    seen = []
    monkeypatch.setattr(simulate, "parse_config", lambda d, **kw: seen.append((d, kw)) or "parsed")
    given = {}
    assert SimulateService(None, None, None, None).gen_mod_config(given, "fund", 7, source_code="s") == "parsed"
    assert seen == [(given, {"source_code": "s"})]


@pytest.mark.parametrize("market", ["STOCK", "FUTURES", "STKFUS", "FUND"])
def test_is_trading_day_answers_from_the_research_calendar(engine_tree, market):
    service = SimulateService(market, "DAILY", None, None)
    assert service._is_trading_day(pd.Timestamp("2021-01-05")) is True
    assert service._is_trading_day(pd.Timestamp("2021-01-09")) is False  # a Saturday
    assert service._is_trading_day(pd.Timestamp("2021-01-05 10:00")) is False  # not a midnight


@pytest.mark.parametrize("market", ["stock", "METAL", None])
def test_is_trading_day_refuses_markets_without_a_calendar(engine_tree, market):
    with pytest.raises(KeyError) as caught:
        SimulateService(market, "DAILY", None, None)._is_trading_day(pd.Timestamp("2021-01-05"))
    assert caught.value.args == (market,)


def test_is_trading_day_binds_the_research_module_when_it_runs(engine_tree, monkeypatch):
    from orbisk.mod.talvo.research import lab_api

    monkeypatch.setattr(lab_api, "get_all_trade_days", lambda: [pd.Timestamp("2030-01-02")])
    service = SimulateService("STOCK", "DAILY", None, None)
    assert service._is_trading_day(pd.Timestamp("2030-01-02")) is True


@pytest.mark.parametrize("module", ["orbisk.mod.talvo.simulate", "orbisk.mod.talvo.modules.kdcelery_utils.kdpaper"])
def test_importing_the_service_loads_no_research_module(run_fresh, tmp_path, module):
    loaded = run_fresh("""
        import json, sys
        import %s
        print(json.dumps(sorted(m for m in sys.modules
                                if "research" in m or "lab_api" in m or m in ("pandas", "bcolz"))))
    """ % module, tmp_path)
    assert loaded == []


def test_main_is_the_engines_run_entry(engine_tree):
    assert simulate.main is engine_main
    service = SimulateService("STOCK", "DAILY", None, None)
    config = service.gen_mod_config({"base": {"start_date": "2020-01-02", "end_date": "2020-01-03"}}, "stock",
                                    1000.0, source_code="")
    env = simulate.main.run(config, source_code="")
    assert env.portfolio.total_value == 1000.0
    assert simulate.main(config).config is config
    # The service's own main is the same entry with the same arguments.
    ran = service.main(config, source_code="")
    assert ran.config is config and ran.portfolio.total_value == 1000.0


def test_the_services_main_calls_the_modules_main_as_it_is_at_the_call(monkeypatch):
    from orbisk.mod.liverun.liverun import LiverunService

    calls = []

    def entry(*args, **kwargs):
        calls.append((args, kwargs))
        return calls

    monkeypatch.setattr(simulate, "main", entry)
    service = SimulateService(None, None, None, None)
    assert service.main() is calls and service.main(1, "two", three=3, four=None) is calls
    # A subclass inherits it, and an object made by __new__ alone has it too.
    blank = LiverunService.__new__(LiverunService)
    assert blank.main(5, x=6) is calls and SimulateService.main(service, 7) is calls
    assert calls == [((), {}), ((1, "two"), {"three": 3, "four": None}), ((5,), {"x": 6}), ((7,), {})]

    def failing(*args, **kwargs):
        raise LookupError("no run")
    monkeypatch.setattr(simulate, "main", failing)
    with pytest.raises(LookupError, match="no run"):
        service.main()
    monkeypatch.delattr(simulate, "main")
    with pytest.raises(NameError, match="main"):
        service.main()
    with pytest.raises(TypeError):
        SimulateService.main(object())


def test_a_year_of_the_service_configuration_runs_a_strategy(engine_tree):
    """The configuration the service builds for "stock" runs a strategy end to end."""
    strategy = """
def handle_bar(context, bar_dict):
    if context.now.month % 3 == 1 and context.now.day <= 7:
        order_shares("600000.XSHG", 100)
"""
    service = SimulateService("STOCK", "DAILY", None, None)
    config = service.gen_mod_config({"base": {"frequency": service.map_frequncy["DAILY"],
                                              "start_date": dt.date(2020, 1, 1), "end_date": dt.date(2020, 12, 31)}},
                                    "stock", 100000.0, source_code=strategy)
    env = engine_main.run(config, source_code=strategy)
    held = env.portfolio.positions["600000.XSHG"]
    assert held.quantity % 100 == 0 and 0 < held.quantity <= 100 * 4 * 5
    assert env.portfolio.cash < 100000.0


def test_a_service_takes_a_second_base_as_the_real_time_service_does(engine_tree):
    class Statistics(object):
        def capital(self):
            return self.market_accounts["stock"]

    class RealTime(SimulateService, Statistics):
        def __init__(self, name):
            self.name = name
            super().__init__("STOCK", "MINUTE", "09:30", "15:00")

    service = RealTime("s1")
    assert (service.name, service.capital(), service.time_delta) == ("s1", "stock", pd.Timedelta(minutes=1))
    assert service._is_trading_day(pd.Timestamp("2021-01-05")) is True
    assert service.gen_mod_config({}, "fund", 5.0).base.accounts == {"fund": 5.0}
