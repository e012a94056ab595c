"""Stand-in for the package's constants (platform).

``POSITION_EFFECT`` offers the engine's members under their own names (so they
compare equal) and adds ``CLOSE_ONLY_TODAY``.
"""
from pellix.const import POSITION_EFFECT as _ENGINE_EFFECT


class _Effect(object):
    def __init__(self, name):
        self.name = name
        self.value = name

    def __repr__(self):
        return "POSITION_EFFECT.%s" % self.name


class POSITION_EFFECT(object):
    OPEN = _ENGINE_EFFECT.OPEN
    CLOSE = _ENGINE_EFFECT.CLOSE
    CLOSE_TODAY = _ENGINE_EFFECT.CLOSE_TODAY
    CLOSE_ONLY_TODAY = _Effect("CLOSE_ONLY_TODAY")

    __members__ = {
        "OPEN": OPEN,
        "CLOSE": CLOSE,
        "CLOSE_TODAY": CLOSE_TODAY,
        "CLOSE_ONLY_TODAY": CLOSE_ONLY_TODAY,
    }


# Columns of futures bars, as the dataset catalogue lists them.
FUTURES_DAILY_FIELDS = [
    "trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover",
    "change", "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle",
    "pos_change", "amp_rate", "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee",
    "float_fee", "float_today", "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin",
    "d3_buy_margin", "d3_sell_margin",
]
FUTURES_MINUTE_FIELDS = [
    "trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size",
    "deal_cnt", "open_interest",
]
