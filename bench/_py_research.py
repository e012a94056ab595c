"""Plain-Python renderings of the research helpers, for the benchmarks only: the
factor cleaning written as its description reads (bounds laid out as frames of
the input's rows), the query text builder as ordinary classes, and the measure
engine's stock variant as a Python subclass of the two hooks."""
import sys
from collections.abc import Iterable
from numbers import Number

import numpy as np
import pandas as pd


# ---------------------------------------------------------------------------
# Factor cleaning.

def _bound_frames(df, min_ran, max_ran):
    min_ran_df = pd.concat([min_ran] * len(df), axis=1).T
    max_ran_df = pd.concat([max_ran] * len(df), axis=1).T
    min_ran_df.index = df.index
    max_ran_df.index = df.index
    return min_ran_df, max_ran_df


def _clip(df, min_ran, max_ran):
    min_ran_df, max_ran_df = _bound_frames(df, min_ran, max_ran)
    low = df <= min_ran_df
    high = df >= max_ran_df
    df = df.where(~low, min_ran_df)
    return df.where(~high, max_ran_df)


def _median_extremum(df):
    median = df.median()
    mad = (df - median).abs().median()
    return _clip(df, median - 5.2 * mad, median + 5.2 * mad)


def _triple_deviation(df):
    avg = df.mean()
    std = df.std()
    return _clip(df, avg - 3 * std, avg + 3 * std)


def _four_point(df):
    med = df.median()
    med_1 = df.apply(lambda x: np.percentile(x, 25))
    med_3 = df.apply(lambda x: np.percentile(x, 75))
    return _clip(df, med_1 - 1.5 * (med - med_1), med_3 + 1.5 * (med_3 - med))


def _standardize(df):
    return (df - df.mean()) / df.std()


def _range_standardize(df):
    return (df - df.mean()) / (df.max() - df.min())


def _range_normalization(df):
    return (df - df.min()) / (df.max() - df.min())


def _percentage_score(df):
    return df.rank(pct=True)


def factor_clean(df, clean_ty):
    if not clean_ty:
        return df
    algos = clean_ty.split("-")
    unfloat_df = df.select_dtypes(exclude=[float])
    df = df.select_dtypes(include=[float])
    module = sys.modules[__name__]
    for algo in algos:
        df = getattr(module, "_{0}".format(algo))(df)
    return unfloat_df.join(df)


# ---------------------------------------------------------------------------
# Query text.

class StrModelAttr(object):
    def __init__(self, name, key):
        self.name = name
        self.key = key

    def _encode(self, o, top=1):
        if isinstance(o, str):
            if top:
                return "'" + str(o).replace("\\", "\\\\").replace("'", "\\'") + "'"
            return str(o)
        if o is None or o is True or o is False:
            return o
        if isinstance(o, Number):
            return o
        if isinstance(o, Iterable):
            return [self._encode(x, 0) for x in o]
        if top:
            return "'" + str(o).replace("\\", "\\\\").replace("'", "\\'") + "'"
        return str(o)

    def __str__(self):
        return "{}.{}".format(self.name, self.key)

    def __eq__(self, obj):
        return "{}.{}=={}".format(self.name, self.key, self._encode(obj))

    def __ne__(self, obj):
        return "{}.{}!={}".format(self.name, self.key, self._encode(obj))

    def __lt__(self, obj):
        return "{}.{}<{}".format(self.name, self.key, self._encode(obj))

    def __gt__(self, obj):
        return "{}.{}>{}".format(self.name, self.key, self._encode(obj))

    def __le__(self, obj):
        return "{}.{}<={}".format(self.name, self.key, self._encode(obj))

    def __ge__(self, obj):
        return "{}.{}>={}".format(self.name, self.key, self._encode(obj))

    def in_(self, obj):
        return "{}.{}.in_({})".format(self.name, self.key, self._encode(obj))

    def is_(self, obj):
        return "{}.{}.is_({})".format(self.name, self.key, self._encode(obj))

    def any_(self, obj):
        return "{}.{}.any_({})".format(self.name, self.key, self._encode(obj))

    def all_(self, obj):
        return "{}.{}.all_({})".format(self.name, self.key, self._encode(obj))

    def label(self, obj):
        return "{}.{}.label({})".format(self.name, self.key, self._encode(obj))

    def asc(self):
        return "{}.{}.asc()".format(self.name, self.key)

    def desc(self):
        return "{}.{}.desc()".format(self.name, self.key)


class StrModel(object):
    def __init__(self, name):
        self.name = name

    def __str__(self):
        return self.name

    def __getattr__(self, key):
        return StrModelAttr(self.name, key)


class StrQuery(object):
    def __init__(self, *args):
        self.fields = args
        self.filters = []
        self._order = None
        self._limit = None
        self._offset = None

    def filter(self, *args):
        self.filters.extend(args)
        return self

    def order_by(self, *order):
        self._order = order
        return self

    def limit(self, limit):
        self._limit = limit
        return self

    def offset(self, limit):
        self._offset = limit
        return self

    def __str__(self):
        text = "query(" + ", ".join(str(f) for f in self.fields) + ").filter(" + ", ".join(self.filters) + ")"
        if self._order is not None:
            text += ".order_by(%s)" % ",".join(self._order)
        if self._limit is not None:
            text += ".limit(%s)" % self._limit
        if self._offset is not None:
            text += ".offset(%s)" % self._offset
        return text


valuation = StrModel("valuation")
income = StrModel("income")
balance = StrModel("balance")


# ---------------------------------------------------------------------------
# The measure engine on the stock sources, hooks written in Python.

def python_stock_gauge():
    from orbisk.mod.stock.lab_api import get_price_stock
    from orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge import ReturnsGauge
    from orbisk.mod.talvo.modules.kdcelery_utils.tradingday_util import getAllTradeDays

    class ReturnsGaugeSTOCK(ReturnsGauge):
        def __init__(self):
            ReturnsGauge.__init__(self)
            self.hq_api = get_price_stock
            self.fq = "pre"

        def get_index_price(self, symbol, start_date, end_date):
            frame = self.hq_api([symbol], start_date=start_date, end_date=end_date, fields=["close"],
                                fq=self.fq)[symbol]
            if frame.empty:
                return pd.Series()
            return frame["close"]

        def get_all_trade_days(self):
            return getAllTradeDays("STOCK")

    return ReturnsGaugeSTOCK
