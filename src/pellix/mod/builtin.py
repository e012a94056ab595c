"""Stand-in for the engine's own mods (platform)."""
from pellix.interface import AbstractMod


class TalvoMod(AbstractMod):
    """The platform plug-in `talvo`; idle in this stand-in."""

    def start_up(self, env, mod_config):
        pass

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
