# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from orbisk.mod.stock.lab_api import get_price_stock as get_price_stock
from orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge import ReturnsGauge as ReturnsGauge
from orbisk.mod.talvo.modules.kdcelery_utils.tradingday_util import getAllTradeDays as getAllTradeDays
import pandas as pd


class ReturnsGaugeSTOCK(ReturnsGauge):
    def __init__(self) -> None: ...
    def get_all_trade_days(self): ...
    def get_index_price(self, symbol, start_date, end_date): ...
