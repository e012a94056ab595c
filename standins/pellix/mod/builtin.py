"""Stand-in for the engine's own mods (platform)."""
from pellix.interface import AbstractMod


class TalvoMod(AbstractMod):
    """The platform plug-in `talvo`: publishes the package's strategy-API helpers
    into the run's strategy API and, unless `enable_event_output` is false, starts
    the run output publisher (daily last event `daily_last_event`, else
    POST_SETTLEMENT; trades collected per day unless `daily_collect_trade` is
    false; style "NORMAL")."""

    def __init__(self):
        self.publisher = None

    def start_up(self, env, mod_config):
        from orbisk.mod.talvo.api import api_shared
        from pellix import export_as_api

        for name in api_shared.__all__:
            export_as_api(getattr(api_shared, name))
        if not mod_config.get("enable_event_output", True):
            return
        from orbisk.mod.talvo.event_output import EventOutput
        from pellix.events import EVENT

        daily_last_event = mod_config.get("daily_last_event") or EVENT.POST_SETTLEMENT
        self.publisher = EventOutput(env, daily_last_event, mod_config.get("daily_collect_trade", True), "NORMAL")
        self.publisher.register_event()

    def tear_down(self, code, exception=None):
        pass


class PaperMod(AbstractMod):
    """A paper account (`stock_paper`, `fund_paper`): the data proxy over the one data
    source, the system's price board, the simulated broker and its portfolio."""

    def start_up(self, env, mod_config):
        from orbisk.mod.stock.data.data_proxy import DataProxy
        from orbisk.mod.stock.data.equity_price_board import EquityPriceBoard
        from orbisk.mod.stock.data.rapid_source import RapidSource
        from pellix.broker import Broker

        env.data_source = RapidSource()
        env.data_proxy = DataProxy(env.data_source)
        env.price_board = EquityPriceBoard()
        env.broker = Broker()
        env.portfolio = env.broker.get_portfolio()

    def tear_down(self, code, exception=None):
        pass
