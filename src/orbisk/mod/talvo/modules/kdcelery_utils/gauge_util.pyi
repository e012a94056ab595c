# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGaugeTL import ReturnsGaugeSTOCK as ReturnsGaugeSTOCK

Market_Returns_Gauge: dict
def get_returns_gauge(market='STOCK'): ...
