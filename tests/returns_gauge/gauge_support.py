"""Helpers of the measure engine's tests: a recording logger and curves built
from values or daily ratios."""
import pandas as pd


class Log:
    """Stands in for the engine logger and keeps what it was told."""

    def __init__(self):
        self.warnings = []
        self.infos = []

    def warn(self, text):
        self.warnings.append(text)

    def info(self, text):
        self.infos.append(text)


def day_texts(n, start="2020-01-02"):
    return [d.strftime("%Y%m%d") for d in pd.bdate_range(start, periods=n)]


def curve_of(values, dates=None):
    dates = dates or day_texts(len(values))
    return list(zip(dates, values))


def curve_from_ratios(ratios, start=100.0, dates=None):
    values = [start]
    for r in ratios:
        values.append(values[-1] * (1 + r))
    return curve_of(values, dates)


def with_benchmark(gauge, dates, ratios):
    """Makes a benchmark current: ratios for dates[1:] (closes from 1000)."""
    closes = [1000.0]
    for r in ratios:
        closes.append(closes[-1] * (1 + r))
    gauge.date_list = list(dates)
    gauge.market_price_list = list(zip(dates, closes))
    gauge.market_price_dict = dict(gauge.market_price_list)
    gauge.market_ratio_list = list(zip(dates[1:], ratios))
    gauge.market_ratio_dict = dict(gauge.market_ratio_list)
    return gauge
