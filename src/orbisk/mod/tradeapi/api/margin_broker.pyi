# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from orbisk.mod.tradeapi.api.trade_app import NameDict as NameDict
from orbisk.mod.tradeapi.api.trade_app import TradeAPI as TradeAPI
from orbisk.mod.tradeapi.api.trade_app import TradeException as TradeException
from orbisk.mod.tradeapi.api.trade_app import rate_limit as rate_limit
from orbisk.mod.tradeapi.api.trade_app import system_log as system_log
import orbisk.mod.tradeapi.api.trade_app


class MARKET(orbisk.mod.tradeapi.api.trade_app._Market):
    def __init__(self) -> None: ...
    re_convert: dict

class MarginBroker(TradeAPI):
    def __init__(self, account_id) -> None: ...
    MARKET: type
    def get_stocks(self): ...
    def get_tradelogs(self): ...
    @property
    def portfolio(self) -> Any: ...
    @property
    def positions(self) -> Any: ...
    def secondary_orders(self): ...
