# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from orbisk.mod.stock.model import INST_TYPE_IN_FUTURE_ACCOUNT as INST_TYPE_IN_FUTURE_ACCOUNT
from orbisk.mod.stock.model import INST_TYPE_IN_OPTION_ACCOUNT as INST_TYPE_IN_OPTION_ACCOUNT
from orbisk.mod.stock.model import INST_TYPE_IN_STOCK_ACCOUNT as INST_TYPE_IN_STOCK_ACCOUNT
from orbisk.mod.stock.utils.i18n import gettext as _
from pellix.const import BAR_STATUS as BAR_STATUS
from pellix.const import EXECUTION_PHASE as EXECUTION_PHASE
from pellix.const import RUN_TYPE as RUN_TYPE
from pellix.environment import Environment as Environment
from pellix.execution_context import ExecutionContext as ExecutionContext
from pellix.utils.exception import patch_user_exc as patch_user_exc
from pellix.utils.logger import system_log as system_log


class BarMap:
    def __init__(self, data_proxy, frequency) -> None: ...
    def __contains__(self, key, /): ...
    def __getitem__(self, key, /): ...
    def __len__(self): ...
    def __repr__(self): ...
    dt: Any
    def items(self): ...
    def keys(self): ...
    def update_dt(self, dt): ...
    def values(self): ...

class BarObject:
    def __init__(self, instrument, data, dt=None) -> None: ...
    INDEX_MAP: dict
    def __getitem__(self, key, /): ...
    def __repr__(self): ...
    acc_net_value: Any
    avg_price: Any
    basis_spread: Any
    close: Any
    daily_bar: Any
    datetime: Any
    discount_rate: Any
    high: Any
    high_limit: Any
    instrument: Any
    is_paused: Any
    is_st: Any
    is_trading: Any
    last: Any
    low: Any
    low_limit: Any
    def mavg(self, intervals, frequency='1d'): ...
    open: Any
    open_interest: Any
    prev_close: Any
    prev_settle: Any
    settle: Any
    symbol: Any
    symbol_alias: Any
    turnover: Any
    unit_net_value: Any
    volume: Any
    def vwap(self, intervals, frequency='1d'): ...
NAMES: list
NANDict: dict
