"""Plain-Python renderings of the simulation service and the paper snapshot, for the
benchmark's side-by-side rows."""
from datetime import datetime

import pandas as pd

from orbisk.mod.talvo.utils.paths import backtest_path
from orbisk.mod.talvo.utils.deco_utils import lazy_property
from pellix import main
from pellix.environment import Environment
from pellix.events import EVENT
from pellix.mod import ModHandler
from pellix.model.bar import BarMap
from pellix.utils.config import parse_config
from pellix.utils.dict_func import deep_update
from pellix.utils.disk_persist_provider import DiskPersistProvider

MARKETS = ("stock", "futures", "stkfus", "metal", "forex", "tick", "fund")
BUNDLES = ("stock", "stock", "stock", "metal", "forex", "tick", "fund")


class SimulateService(object):
    def __init__(self, stock_market, frequency, start_time, end_time):
        self.stock_market = stock_market
        self.time_delta = pd.Timedelta(minutes=1) if frequency == "MINUTE" else pd.Timedelta(days=1)
        self.start_time = start_time
        self.end_time = end_time
        self.map_frequncy = {"DAILY": "1d", "MINUTE": "1m", "TICK": "tick"}
        self.market_accounts = {"stock": "stock", "futures": "stock", "stkfus": "stock", "metal": "metal",
                                "forex": "forex", "tick": "stock", "fund": "fund"}
        paper = {"enabled": True}
        talvo = {"enabled": True, "daily_collect_trade": False}
        bundle = [backtest_path(["pellix", name]) for name in BUNDLES]
        self.market_mod_config = {
            "stock": {"base": {"data_bundle_path": bundle[0]}, "mod": {"talvo": dict(talvo), "stock_paper": dict(paper)}},
            "futures": {"base": {"data_bundle_path": bundle[1]}, "mod": {"talvo": dict(talvo), "stock_paper": dict(paper)}},
            "stkfus": {"base": {"data_bundle_path": bundle[2]}, "mod": {"talvo": dict(talvo), "stock_paper": dict(paper)}},
            "metal": {"base": {"data_bundle_path": bundle[3]}, "mod": {"talvo": dict(talvo), "metal_paper": dict(paper)}},
            "forex": {"base": {"data_bundle_path": bundle[4]},
                      "mod": {"talvo": dict(talvo, daily_last_event=EVENT.POST_SETTLEMENT),
                              "forex_paper": dict(paper)}},
            "tick": {"base": {"data_bundle_path": bundle[5], "frequency": "tick", "matching_type": "last"},
                     "mod": {"talvo": {"enabled": True}, "tick": {"enabled": True}, "memory": {"enabled": False}}},
            "fund": {"base": {"data_bundle_path": bundle[6]}, "mod": {"talvo": dict(talvo), "fund_paper": dict(paper)}},
        }

    def gen_mod_config(self, base_config, stock_market, capital_base, **kwargs):
        account = self.market_accounts[stock_market]
        deep_update({"base": {"accounts": {account: capital_base}}}, base_config)
        deep_update(self.market_mod_config[stock_market], base_config)
        return parse_config(base_config, **kwargs)

    def _is_trading_day(self, run_date):
        from orbisk.mod.talvo.research.lab_api import get_all_trade_days

        calendar = {"STOCK": get_all_trade_days, "FUTURES": get_all_trade_days, "STKFUS": get_all_trade_days,
                    "FUND": get_all_trade_days}
        return run_date in calendar[self.stock_market]()


class KdPaper(object):
    """实时读取simulate序列化信息获取数据
    portfolio读取当前交易组合相关信息
    ps:trade_logs交易日志将考虑像回测日志一样实时落库
    """

    def __init__(self, stock_market, frequency, paper_id, capital_base, path):
        self.stock_market = stock_market
        self.frequency = frequency
        self.paper_id = paper_id
        self.capital_base = capital_base
        self.cluster_conn = DiskPersistProvider(path)

    @lazy_property
    def portfolio(self):
        service = SimulateService(None, None, None, None)
        config = service.gen_mod_config({"base": {"frequency": service.map_frequncy[self.frequency]}},
                                        self.stock_market.lower(), self.capital_base)
        env = Environment(config)
        handler = ModHandler()
        handler.set_env(env)
        handler.start_up()
        now = datetime.now()
        bar_map = BarMap(env.data_proxy, config.base.frequency)
        bar_map.update_dt(now)
        env.set_bar_dict(bar_map)
        env.calendar_dt = now
        portfolio = env.broker.get_portfolio()
        state = self.cluster_conn.load("portfolio")
        if state is not None:
            portfolio.set_state(state)
        if hasattr(env.broker, "set_state_conf"):
            env.portfolio = portfolio
            state = self.cluster_conn.load("broker")
            if state is not None:
                env.broker.set_state_conf(state)
        return portfolio

    @property
    def total_asset_value(self):
        return self.portfolio.total_value

    @property
    def ending_cash(self):
        return self.portfolio.available_cash

    @property
    def market_value(self):
        return self.portfolio.market_value

    @property
    def profit_and_loss(self):
        return self.portfolio.pnl

    @property
    def positions(self):
        stamp = datetime.now().strftime("%Y-%m-%dT%H:%M:%S")
        rows = []
        for position in self.portfolio.positions.values():
            for row in position.output_json():
                row = dict(row)
                row["position_date"] = stamp
                rows.append(row)
        return rows

    def __del__(self):
        Environment.del_instance()


__all__ = ["SimulateService", "KdPaper", "main"]
