# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from datetime import datetime as datetime
from orbisk.mod.talvo.simulate import SimulateService as SimulateService
from orbisk.mod.talvo.utils.deco_utils import lazy_property as lazy_property
from pellix.environment import Environment as Environment
from pellix.mod import ModHandler as ModHandler
from pellix.model.bar import BarMap as BarMap
from pellix.utils.disk_persist_provider import DiskPersistProvider as DiskPersistProvider


class KdPaper:
    def __init__(self, stock_market, frequency, paper_id, capital_base, path) -> None: ...
    def __del__(self): ...
    @property
    def ending_cash(self) -> Any: ...
    @property
    def market_value(self) -> Any: ...
    portfolio: lazy_property
    @property
    def positions(self) -> Any: ...
    @property
    def profit_and_loss(self) -> Any: ...
    @property
    def total_asset_value(self) -> Any: ...
