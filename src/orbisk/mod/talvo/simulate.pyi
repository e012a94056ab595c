# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from orbisk.mod.talvo.utils.paths import backtest_path as backtest_path
from pellix import main as main
from pellix.events import EVENT as EVENT
from pellix.utils.config import parse_config as parse_config
from pellix.utils.dict_func import deep_update as deep_update


class SimulateService:
    def __init__(self, stock_market, frequency, start_time, end_time) -> None: ...
    def gen_mod_config(self, base_config, stock_market, capital_base, **kwargs): ...
    def main(self, *args, **kwargs): ...
