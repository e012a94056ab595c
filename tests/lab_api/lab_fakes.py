"""Scripted stand-ins for the research price functions and the clock."""
import types

import numpy as np
import pandas as pd


def frozen_pandas(moment):
    """A pandas namespace whose Timestamp.now() is `moment`."""
    real = pd.Timestamp

    class Timestamp(real):
        @classmethod
        def now(cls, tz=None):
            return real(moment)

    fake = types.ModuleType("pandas")
    fake.__dict__.update(pd.__dict__)
    fake.Timestamp = Timestamp
    return fake


class ScriptedPrices(object):
    """A `get_price` over one-minute (or daily) bars in memory: candles of n bars
    counted back from the newest, as the research price function gives them; every
    call is recorded."""

    def __init__(self, bars):
        self.bars = bars
        self.calls = []

    def frame(self, start, end, fre_step, fields, bar_count):
        bars = self.bars
        if end is not None:
            bars = bars[bars.index <= pd.Timestamp(end)]
        if start is not None:
            bars = bars[bars.index >= pd.Timestamp(start)]
        step = int(fre_step[:-1])
        n = len(bars)
        groups = (np.arange(n) - n % step) // step if step > 1 else np.arange(n)
        if step > 1 and n % step:
            groups = np.where(np.arange(n) < n % step, -1, groups)
        folded = bars.groupby(groups).agg({"open": "first", "high": "max", "low": "min", "close": "last",
                                           "volume": "sum"})
        folded.index = bars.index.to_series().groupby(groups).last().values
        if start is None:
            folded = folded.iloc[len(folded) - min(int(bar_count), len(folded)):] if bar_count else folded.iloc[:0]
        return folded[list(fields)] if fields is not None else folded

    def __call__(self, security, start_date=None, end_date=None, fre_step="1d", fields=None, skip_paused=False,
                 fq="pre", bar_count=0, is_panel=False):
        self.calls.append(dict(security=security, start=start_date, end=end_date, fre_step=fre_step,
                               fields=fields, bar_count=bar_count, is_panel=is_panel))
        if not isinstance(security, list):
            return self.frame(start_date, end_date, fre_step, fields, bar_count)
        return {s: self.frame(start_date, end_date, fre_step, fields, bar_count) for s in security}


def minute_bars(times, seed=7):
    rng = np.random.default_rng(seed)
    n = len(times)
    close = 10 + np.cumsum(rng.normal(0, 0.1, n))
    return pd.DataFrame({"open": close + 0.01, "high": close + 0.05, "low": close - 0.05, "close": close,
                         "volume": rng.integers(1, 100, n).astype(float)}, index=pd.DatetimeIndex(times))


def session_minutes(day, first="09:31", last="11:30", second=("13:01", "15:00")):
    """One day's one-minute bar times of a stock session."""
    a = pd.date_range("%s %s" % (day, first), "%s %s" % (day, last), freq="min")
    b = pd.date_range("%s %s" % (day, second[0]), "%s %s" % (day, second[1]), freq="min")
    return a.append(b)
