"""Writes a small, deterministic sample data tree under a data root.

    python tools/make_sample_data.py DATA_ROOT [--start 2005-01-01] [--end 2026-12-31]
                                               [--size small|bench]

DATA_ROOT is what the user configuration's `data.path` names (by default the
user's root directory ~/.pellix); the tree follows the layout the package reads:

    DATA_ROOT/pellix/stock/trading_dates.bcolz   trading dates (bcolz carray of int64
                                                 nanoseconds of each date's midnight)

With --size bench the tree also holds what a real user reads: ten years of minute
bars (2011 to 2020) of a few stocks and of a rebar futures chain with its night
sessions, prices on the tick and whole volumes, so that they compress as real bars
do.  The tests use the small tree, the benchmarks the bench-size one.

The trading dates are the sessions of the Shanghai Stock Exchange from the
`exchange_calendars` package (a development dependency), so the sample calendar
has the real holidays.  Each part is written whole: it is built beside its target
and moved into place, so a reader never sees half of it.
"""
import argparse
import contextlib
import os
import shutil
import sys

import bcolz
import numpy as np
import pandas as pd

DEFAULT_START = "2005-01-01"
DEFAULT_END = "2026-12-31"
EXCHANGE = "XSHG"


def trading_dates(start=DEFAULT_START, end=DEFAULT_END):
    """Sessions of the Shanghai exchange from `start` to `end`, naive midnights."""
    import exchange_calendars

    calendar = exchange_calendars.get_calendar(EXCHANGE, start=start, end=end)
    sessions = pd.DatetimeIndex(calendar.sessions)
    if sessions.tz is not None:
        sessions = sessions.tz_localize(None)
    return sessions.normalize().as_unit("ns")


def _replace_dir(target, build):
    """Runs build(tmp) to make a directory, then moves it to `target` (replacing one)."""
    parent = os.path.dirname(target)
    os.makedirs(parent, exist_ok=True)
    tmp = "%s.tmp-%d" % (target, os.getpid())
    old = "%s.old-%d" % (target, os.getpid())
    shutil.rmtree(tmp, ignore_errors=True)
    try:
        build(tmp)
        if os.path.exists(target):
            os.rename(target, old)
        os.rename(tmp, target)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(old, ignore_errors=True)


def write_trading_dates(root, dates):
    """Writes the trading dates store of the stock data source; returns its path."""
    nanos = np.asarray(pd.DatetimeIndex(dates).as_unit("ns").asi8, dtype="int64")
    if len(nanos) and np.any(np.diff(nanos) <= 0):
        raise ValueError("trading dates must be strictly ascending")

    def build(path):
        carray = bcolz.carray(nanos, rootdir=path, mode="w")
        carray.flush()

    target = os.path.join(root, "pellix", "stock", "trading_dates.bcolz")
    _replace_dir(target, build)
    return target


# The parts of the tree, in writing order: (name, writer(root, dates) -> path).
# Instruments, bars of stocks, futures, options and an index come here as well.
PARTS = [
    ("trading dates", write_trading_dates),
]


# Bars of a few instruments, written through the dataset accessor:
# DATA_ROOT/tldata/<dataset>/<order_book_id> (bcolz carrays, column 0 the bar time in
# nanoseconds).  Daily bars cover every trading date; minute bars the last few.
BAR_INSTRUMENTS = [
    # (order_book_id, daily dataset, minute dataset, first price, session kind)
    ("000001.XSHE", "daily", "minute", 11.0, "stock"),
    ("600000.XSHG", "daily", "minute", 8.0, "stock"),
    ("IF2612.CCFX", "daily_futures", "minute_futures", 3800.0, "futures"),
    ("10006000.XSHG", "daily_option", "minute_option", 0.25, "stock"),
]
MINUTE_DAYS = 5


def _session_minutes(kind):
    """Minutes after midnight at which the day's minute bars close."""
    if kind == "futures":
        spans = [(9 * 60 + 1, 10 * 60 + 15), (10 * 60 + 31, 11 * 60 + 30), (13 * 60 + 31, 15 * 60),
                 (21 * 60 + 1, 23 * 60)]
    else:
        spans = [(9 * 60 + 31, 11 * 60 + 30), (13 * 60 + 1, 15 * 60)]
    return np.concatenate([np.arange(a, b + 1) for a, b in spans])


def _columns(fields, n, known):
    """Rows of `fields` whose columns named in `known` hold its values, the rest 0."""
    rows = np.zeros((n, len(fields)))
    for j, name in enumerate(fields):
        if name in known:
            rows[:, j] = known[name]
    return rows


def _bar_rows(fields, times, first_price, seed):
    """Deterministic bars: a random walk of closes with opens, highs, lows and volumes
    around it; every other column a plausible constant or derived value."""
    rng = np.random.default_rng(seed)
    n = len(times)
    close = first_price * np.exp(np.cumsum(rng.normal(0.0, 0.01, n)))
    prev_close = np.concatenate([[first_price], close[:-1]])
    open_ = prev_close * (1 + rng.normal(0.0, 0.002, n))
    high = np.maximum(open_, close) * (1 + np.abs(rng.normal(0.0, 0.003, n)))
    low = np.minimum(open_, close) * (1 - np.abs(rng.normal(0.0, 0.003, n)))
    volume = np.round(rng.uniform(1e4, 1e6, n))
    known = {
        "trade_date": times, "date": times, "open": open_, "high": high, "low": low, "close": close,
        "volume": volume, "prev_close": prev_close, "turnover": volume * close,
        "avg_price": (high + low) / 2, "high_limit": np.round(prev_close * 1.1, 2),
        "low_limit": np.round(prev_close * 0.9, 2), "factor": np.ones(n), "is_paused": np.zeros(n),
        "is_st": np.zeros(n), "settle": close, "prev_settle": prev_close,
        "open_interest": np.round(rng.uniform(1e4, 5e4, n)),
        "quote_rate": (close / prev_close - 1) * 100,
    }
    return _columns(fields, n, known)


@contextlib.contextmanager
def _dataset_tree(root):
    """The dataset accessor pointed at `root`/tldata for the block (and back after);
    yields that directory."""
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz

    target = os.path.join(root, "tldata")
    saved = TlBcolz.CACHE_PATH, TlBcolz._instance
    TlBcolz.CACHE_PATH, TlBcolz._instance = target, {}
    try:
        yield target
    finally:
        TlBcolz.CACHE_PATH, TlBcolz._instance = saved


def _write_dataset(name, symbol, make_rows):
    """Writes `symbol`'s dataset of kind `name` anew with make_rows(accessor)."""
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz

    bz = TlBcolz(name)
    os.makedirs(bz.path, exist_ok=True)
    bz.delete(symbol, force=True)
    bz.create(symbol, make_rows(bz))


def write_bars(root, dates):
    """Writes the sample bars under `root`/tldata; returns that directory."""
    with _dataset_tree(root) as target:
        days = np.asarray(pd.DatetimeIndex(dates).as_unit("ns").asi8, dtype="int64")
        for seed, (symbol, daily, minute, price, kind) in enumerate(BAR_INSTRUMENTS):
            minutes = _session_minutes(kind).astype("int64") * 60 * 10**9
            recent = days[-MINUTE_DAYS:]
            minute_times = (recent[:, None] + minutes[None, :]).ravel()
            for name, times in ((daily, days), (minute, minute_times)):
                _write_dataset(name, symbol, lambda bz: _bar_rows(bz.fields, times.astype("float64"), price, seed))
    return target


PARTS.append(("bars", write_bars))


# The instrument list, dividends and the bars of more kinds of instruments.
# Records are plain data (text, numbers, None; dates as "YYYY-MM-DD" text), the
# form the instrument store reads.
NOT_DELISTED = "2200-01-01"


def _stock(oid, name, listed, kind="stock", exchange=None, **extra):
    rec = {"order_book_id": oid, "symbol": name, "type": kind, "round_lot": 100.0,
           "exchange": exchange or ("XSHG" if oid.endswith("XSHG") else "XSHE"),
           "listed_date": listed, "de_listed_date": NOT_DELISTED, "account_type": "STOCK"}
    rec.update(extra)
    return rec


def _future(oid, variety, name, exchange, listed, delisted, multiplier, tick, margin, fee):
    return {"order_book_id": oid, "symbol": name, "type": "futures", "exchange": exchange,
            "listed_date": listed, "de_listed_date": delisted, "maturity_date": delisted,
            "futures_variety_code": variety, "futures_variety_name": name,
            "underlying_symbol": variety, "contract_multiplier": multiplier,
            "min_price_change": tick, "margin": margin, "long_margin_ratio": margin,
            "short_margin_ratio": margin, "transaction_fee": fee, "account_type": "FUTURE",
            "round_lot": 1.0, "open_position_fee": fee, "close_position_fee": fee,
            "close_today_position_fee": fee}


def _option(oid, name, strike, kind, listed, delisted):
    return {"order_book_id": oid, "symbol": name, "type": "option", "exchange": "XSHG",
            "listed_date": listed, "de_listed_date": delisted, "maturity_date": delisted,
            "underlying_order_book_id": "510050.XSHG", "strike_price": strike,
            "option_type": kind, "contract_multiplier": 10000.0, "margin": 0.12,
            "account_type": "OPTION", "round_lot": 1.0}


INSTRUMENTS = [
    _stock("000001.XSHE", "Ping An Bank", "1991-04-03"),
    _stock("600000.XSHG", "SPD Bank", "1999-11-10"),
    _stock("600010.XSHG", "Baotou Steel", "2001-03-09"),
    _stock("000300.XSHG", "CSI 300", "2005-04-08", kind="INDX"),
    _stock("510050.XSHG", "50ETF", "2005-02-23", kind="etf", purchase_fee_rate=0.0,
           redemption_fee_rate=0.0),
    _stock("160105.XSHE", "Southern Active LOF", "2005-01-04", kind="lof",
           purchase_fee_rate=0.015, redemption_fee_rate=0.005),
    _stock("131810.XSHE", "R-001", "2006-05-08", kind="repo"),
    _future("IF2612.CCFX", "IF", "CSI 300 index futures", "CCFX", "2026-04-20", "2026-12-18",
            300.0, 0.2, 0.12, 0.000023),
    _future("rb2101.XSGE", "RB", "rebar", "XSGE", "2020-01-16", "2021-01-15", 10.0, 1.0, 0.1, 0.0001),
    _future("rb2105.XSGE", "RB", "rebar", "XSGE", "2020-05-18", "2021-05-17", 10.0, 1.0, 0.1, 0.0001),
    _future("SR001.XZCE", "SR", "white sugar", "XZCE", "2019-01-16", "2020-01-14", 10.0, 1.0, 0.05, 3.0),
    _option("10006000.XSHG", "50ETF call Dec 2026 3000", 3.0, "C", "2026-04-23", "2026-12-23"),
    _option("10002000.XSHG", "50ETF call Jan 2021 3500", 3.5, "C", "2020-11-26", "2021-01-27"),
    _option("10002001.XSHG", "50ETF put Jan 2021 3500", 3.5, "P", "2020-11-26", "2021-01-27"),
]


def write_instruments(root, dates, records=None):
    """Writes the instrument list of the stock data source (INSTRUMENTS unless
    `records` are given); returns its path."""
    import pickle

    target = os.path.join(root, "pellix", "stock", "instruments.pk")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    tmp = "%s.tmp-%d" % (target, os.getpid())
    with open(tmp, "wb") as f:
        pickle.dump([dict(r) for r in (INSTRUMENTS if records is None else records)], f, protocol=4)
    os.replace(tmp, target)
    return target


PARTS.append(("instruments", write_instruments))

# (order_book_id, ex date, cash per share, bonus ratio, split ratio)
DIVIDENDS = [
    ("000001.XSHE", "2019-06-26", 0.145, 0.0, 1.0),
    ("000001.XSHE", "2020-05-28", 0.218, 0.0, 1.0),
    ("600000.XSHG", "2021-01-08", 0.0, 0.0, 0.5),
    ("600000.XSHG", "2021-01-11", 0.0, 0.3, 1.0),
    ("600010.XSHG", "2015-06-01", 0.1, 0.0, 0.8),
    ("600010.XSHG", "2021-01-12", 0.0, 0.3, 0.5),
]


def write_dividends(root, dates):
    """Writes the dividend table beside the instrument list; returns its path."""
    dtype = [("order_book_id", "<U32"), ("ex_date", "float64"), ("amount", "float64"),
             ("dividend_ratio", "float64"), ("split_ratio", "float64"),
             ("allotment_price", "float64"), ("allotment_num", "float64"),
             ("consideration_cash", "float64"), ("consideration_num", "float64"),
             ("share_split_num", "float64")]
    rows = np.zeros(len(DIVIDENDS), dtype=dtype)
    for i, (oid, day, cash, bonus, split) in enumerate(DIVIDENDS):
        rows[i] = (oid, pd.Timestamp(day).value, cash, bonus, split, 0.0, 0.0, 0.0, 0.0, 0.0)

    def build(path):
        bcolz.ctable(rows, rootdir=path, mode="w").flush()

    target = os.path.join(root, "pellix", "stock", "dividends.bcolz")
    _replace_dir(target, build)
    return target


PARTS.append(("dividends", write_dividends))

# More bars: (order_book_id, daily dataset, minute dataset, first price, session kind,
# first and last daily date).  Minute bars cover MINUTE_DAYS_2021.
MORE_BARS = [
    ("600010.XSHG", "daily", "minute", 3.0, "stock", "2005-01-04", None),
    ("000300.XSHG", "daily", "minute", 1000.0, "stock", "2005-04-08", None),
    ("510050.XSHG", "daily_fund", "minute", 1.0, "stock", "2005-02-23", None),
    ("160105.XSHE", "daily_fund", "minute", 1.2, "stock", "2005-01-04", None),
    ("131810.XSHE", "daily_repo", "minute_repo", 2.0, "stock", "2006-05-08", None),
    ("rb2101.XSGE", "daily_futures", "minute_futures", 3600.0, "night", "2020-01-16", "2021-01-15"),
    ("rb2105.XSGE", "daily_futures", "minute_futures", 3500.0, "night", "2020-05-18", "2021-05-17"),
    ("SR001.XZCE", "daily_futures", "minute_futures", 5200.0, "futures", "2019-01-16", "2020-01-14"),
    ("10002000.XSHG", "daily_option", "minute_option", 0.12, "stock", "2020-11-26", "2021-01-27"),
    ("10002001.XSHG", "daily_option", "minute_option", 0.08, "stock", "2020-11-26", "2021-01-27"),
]
MINUTE_DAYS_2021 = ("2021-01-04", "2021-01-15")
# 600010.XSHG has no close on these trading dates (a long suspension).
NAN_CLOSES = ("2019-11-01", "2020-11-30")
# rb2105 becomes the main contract of RB on this date (rb2101 before).
MAIN_ROLL = "2020-12-01"
# 600010.XSHG: adjustment factor from each date on.
FACTORS = (("2015-06-01", 1.25), ("2021-01-12", 2.3 * 1.25))


def night_minutes():
    """Minutes after the trading date's midnight of a night session from 21:01 to 01:00
    of the next calendar day, for the "night" session kind."""
    return np.arange(21 * 60 + 1, 25 * 60 + 1)


def _more_rows(bz, symbol, times, price, seed):
    rows = _bar_rows(bz.fields, times.astype("float64"), price, seed)
    names = list(bz.fields)
    t = pd.DatetimeIndex(times.astype("datetime64[ns]"))
    if symbol == "600010.XSHG" and "close" in names and bz.name == "daily":
        gap = (t >= pd.Timestamp(NAN_CLOSES[0])) & (t <= pd.Timestamp(NAN_CLOSES[1]))
        rows[gap, names.index("close")] = np.nan
        if "is_paused" in names:
            rows[gap, names.index("is_paused")] = 1.0
    if symbol == "600010.XSHG" and "factor" in names:
        for day, factor in FACTORS:
            rows[t >= pd.Timestamp(day), names.index("factor")] = factor
    if "main_contract" in names and symbol.startswith("rb"):
        roll = t >= pd.Timestamp(MAIN_ROLL)
        rows[:, names.index("main_contract")] = (roll if symbol == "rb2105.XSGE" else ~roll).astype(float)
    if symbol == "000300.XSHG" and "is_st" in names:
        rows[:, names.index("is_st")] = np.nan
    if symbol == "600010.XSHG" and "is_st" in names:
        rows[t >= pd.Timestamp("2021-01-11"), names.index("is_st")] = 1.0
    return rows


def _days(dates, span):
    """Midnight nanoseconds of `dates`, and of those within `span` (two date texts)."""
    days = np.asarray(pd.DatetimeIndex(dates).as_unit("ns").asi8, dtype="int64")
    first, last = (pd.Timestamp(d).value for d in span)
    return days, days[(days >= first) & (days <= last)]


def write_more_bars(root, dates):
    """Writes the bars of MORE_BARS under `root`/tldata; returns that directory."""
    with _dataset_tree(root) as target:
        days, minute_days = _days(dates, MINUTE_DAYS_2021)
        for seed, (symbol, daily, minute, price, kind, first, last) in enumerate(MORE_BARS, 100):
            lo = pd.Timestamp(first).value
            hi = pd.Timestamp(last).value if last else days[-1]
            daily_times = days[(days >= lo) & (days <= hi)]
            if kind == "night":
                # The night session opening on a trading date's evening belongs to the
                # next trading date.
                day_part = _session_minutes("futures")[:-120].astype("int64") * 60 * 10**9
                night = night_minutes().astype("int64") * 60 * 10**9
                parts = [(minute_days[:, None] + day_part[None, :]), (minute_days[:, None] + night[None, :])]
                minute_times = np.sort(np.concatenate([p.ravel() for p in parts]))
            else:
                session = _session_minutes(kind).astype("int64") * 60 * 10**9
                minute_times = (minute_days[:, None] + session[None, :]).ravel()
            for name, times in ((daily, daily_times), (minute, minute_times)):
                _write_dataset(name, symbol, lambda bz: _more_rows(bz, symbol, times, price, seed))
    return target


PARTS.append(("more bars", write_more_bars))


# Ticks of one stock on two trading dates, every 3 seconds of its sessions.
TICK_STOCK = "000001.XSHE"
TICK_DAYS = ("2021-01-08", "2021-01-11")


def tick_times(day):
    base = pd.Timestamp(day).value
    spans = [(9 * 3600 + 30 * 60, 11 * 3600 + 30 * 60), (13 * 3600, 15 * 3600)]
    seconds = np.concatenate([np.arange(a, b, 3) for a, b in spans])
    return base + seconds.astype("int64") * 10**9


# Extra tables: (table, identifier, kind of values), dated monthly or daily.
EXTRA_TABLES = [
    ("index_stocks", "000300.XSHG", "members"),
    ("symbol_industry", "000001.XSHE", "industry"),
    ("symbol_industry", "600000.XSHG", "industry"),
    ("concept_stocks", "GN0001", "members"),
    ("industry_stocks", "801780", "members"),
    ("index_weight", "000300.XSHG", "weights"),
    ("mtss", "000001.XSHE", "numbers"),
    ("mtss", "600000.XSHG", "numbers"),
    ("money_flow", "000001.XSHE", "numbers"),
    ("fund_net_value", "510050.XSHG", "numbers"),
]
EXTRA_SPAN = ("2020-11-02", "2021-01-29")


def _extra_rows(bz, kind, times, seed):
    rng = np.random.default_rng(seed)
    if bz.single:
        rows = np.round(rng.uniform(1.0, 1e6, (len(times), len(bz.fields))), 2)
        rows[:, 0] = times.astype("float64")
        return rows
    rows = np.zeros(len(times), dtype=bz.dtype)
    names = rows.dtype.names
    rows[names[0]] = times.astype("float64")
    members = ["000001.XSHE", "600000.XSHG", "600010.XSHG", "510050.XSHG"]
    for i in range(len(times)):
        picked = members[: 2 + i % 3]
        for name in names[1:]:
            if kind == "industry":
                rows[name][i] = "%s-%02d" % (name[:8], i % 7)
            elif kind == "weights":
                rows[name][i] = ",".join("%s:%.4f" % (m, 1.0 / len(picked)) for m in picked)
            else:
                rows[name][i] = ",".join(picked)
    return rows


def write_ticks_and_extras(root, dates):
    """Writes the sample ticks and extra tables under `root`/tldata; returns it."""
    def ticks(bz):
        times = np.concatenate([tick_times(d) for d in TICK_DAYS])
        rng = np.random.default_rng(7)
        rows = np.zeros((len(times), len(bz.fields)))
        rows[:, 0] = times.astype("float64")
        current = 18.0 * np.exp(np.cumsum(rng.normal(0.0, 0.0005, len(times))))
        for j, name in enumerate(bz.fields[1:], 1):
            if name in ("current", "open", "high", "low", "prev_close") or name.endswith("_p"):
                rows[:, j] = np.round(current + (0.01 * int(name[1:-2]) * (1 if name[0] == "a" else -1)
                                                 if name.endswith("_p") else 0.0), 2)
            else:
                rows[:, j] = np.round(rng.uniform(100, 1e5, len(times)))
        return rows

    with _dataset_tree(root) as target:
        _write_dataset("tick", TICK_STOCK, ticks)

        index = pd.DatetimeIndex(dates).as_unit("ns")
        first, last = (pd.Timestamp(d) for d in EXTRA_SPAN)
        days = np.asarray(index[(index >= first) & (index <= last)].asi8)
        monthly = np.asarray(pd.DatetimeIndex(days.astype("datetime64[ns]")).to_series()
                             .groupby(lambda t: (t.year, t.month)).min().astype("int64"))
        for seed, (table, oid, kind) in enumerate(EXTRA_TABLES, 300):
            _write_dataset(table, oid, lambda bz: _extra_rows(bz, kind, days if kind == "numbers" else monthly, seed))
    return target


PARTS.append(("ticks and extra tables", write_ticks_and_extras))


# The bench-size part: (order_book_id, name, first price, tick) of the stocks, and
# the rebar contracts, one per delivery month, each traded for its last year.
BENCH_STOCKS = [("600036.XSHG", "China Merchants Bank", 12.0, 0.01),
                ("601318.XSHG", "Ping An Insurance", 45.0, 0.01),
                ("000002.XSHE", "Vanke", 9.0, 0.01)]
BENCH_SPAN = ("2011-01-01", "2020-12-31")
BENCH_FUTURES_MONTHS = (1, 5, 10)
SIZES = ("small", "bench")


def _bench_contracts():
    first, last = (pd.Timestamp(d) for d in BENCH_SPAN)
    out = []
    for year in range(first.year + 1, last.year + 2):
        for month in BENCH_FUTURES_MONTHS:
            maturity = pd.Timestamp(year, month, 15)
            listed = maturity - pd.DateOffset(years=1)
            if listed < last:
                out.append(("rb%02d%02d.XSGE" % (year % 100, month), listed, maturity))
    return out


def bench_instruments():
    records = [_stock(oid, name, "2005-01-04") for oid, name, _, _ in BENCH_STOCKS]
    for oid, listed, maturity in _bench_contracts():
        records.append(_future(oid, "RB", "rebar", "XSGE", str(listed.date()), str(maturity.date()),
                               10.0, 1.0, 0.1, 0.0001))
    for record in records:
        record.setdefault("name", record["symbol"])
        record["symbol"] = record["order_book_id"]
    return records


def _walk_rows(fields, times, first_price, tick, seed, lot=100):
    """Bars of a random walk on the price tick with whole lots: what real bars hold."""
    rng = np.random.default_rng(seed)
    n = len(times)
    moves = rng.normal(0.0, 0.0008, n)
    close = np.maximum(np.round(first_price * np.exp(np.cumsum(moves)) / tick) * tick, tick)
    prev_close = np.concatenate([[close[0]], close[:-1]])
    open_ = prev_close
    spread = np.round(np.abs(rng.normal(0.0, 0.0006, (2, n))) * close / tick) * tick
    high = np.maximum(open_, close) + spread[0]
    low = np.maximum(np.minimum(open_, close) - spread[1], tick)
    volume = np.round(rng.gamma(2.0, 60.0, n)) * lot
    known = {
        "trade_date": times, "date": times, "open": open_, "high": high, "low": low, "close": close,
        "volume": volume, "turnover": np.round(volume * close, 2), "prev_close": prev_close,
        "avg_price": np.round((high + low) / 2 / tick) * tick, "factor": np.ones(n), "is_paused": np.zeros(n),
        "is_st": np.zeros(n), "high_limit": np.round(prev_close * 1.1, 2), "low_limit": np.round(prev_close * 0.9, 2),
        "turnover_rate": np.round(volume / 1e9, 6), "settle": close, "prev_settle": prev_close,
        "open_interest": np.round(np.cumsum(rng.normal(0, 30, n)) + 1e5), "out_size": np.round(volume * 0.5),
        "in_size": volume - np.round(volume * 0.5), "deal_cnt": np.round(volume / lot / 3),
    }
    return _columns(fields, n, known)


def write_bench_bars(root, dates):
    """Writes the bench-size bars and their instruments under `root`; returns tldata."""
    with _dataset_tree(root) as target:
        days, span = _days(dates, BENCH_SPAN)
        stock_minutes = _session_minutes("stock").astype("int64") * 60 * 10**9
        for seed, (oid, _, price, tick) in enumerate(BENCH_STOCKS, 500):
            for name, times in (("daily", days[days >= pd.Timestamp("2005-01-04").value]),
                                ("minute", (span[:, None] + stock_minutes[None, :]).ravel())):
                _write_dataset(name, oid, lambda bz: _walk_rows(bz.fields, times.astype("float64"), price, tick, seed))
        day_part = _session_minutes("futures")[:-120].astype("int64") * 60 * 10**9
        night = np.arange(21 * 60 + 1, 23 * 60 + 1).astype("int64") * 60 * 10**9
        for seed, (oid, listed, maturity) in enumerate(_bench_contracts(), 600):
            traded = days[(days >= listed.value) & (days <= min(maturity.value, days[-1]))]
            # The night session opening on a trading date's evening belongs to the next.
            minutes = np.sort(np.concatenate([(traded[:, None] + day_part[None, :]).ravel(),
                                              (traded[:-1, None] + night[None, :]).ravel()]))
            for name, times in (("daily_futures", traded), ("minute_futures", minutes)):
                _write_dataset(name, oid, lambda bz: _walk_rows(bz.fields, times.astype("float64"), 3500.0, 1.0, seed, lot=1))
    write_instruments(root, dates, INSTRUMENTS + bench_instruments())
    return target


def make_sample_data(root, start=DEFAULT_START, end=DEFAULT_END, size="small"):
    """Writes every part under `root` (the bench-size bars too with `size` "bench");
    returns {part name: path written}."""
    if size not in SIZES:
        raise ValueError("size must be one of %s, not %r" % (", ".join(SIZES), size))
    dates = trading_dates(start, end)
    written = {name: writer(root, dates) for name, writer in PARTS}
    if size == "bench":
        written["bench bars"] = write_bench_bars(root, dates)
    return written


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", help="data root (the configured data.path, or ~/.pellix)")
    parser.add_argument("--start", default=DEFAULT_START, help="first calendar date")
    parser.add_argument("--end", default=DEFAULT_END, help="last calendar date")
    parser.add_argument("--size", default="small", choices=SIZES,
                        help="small: the tests' tree; bench: ten years of minute bars besides")
    args = parser.parse_args(argv)
    for name, path in make_sample_data(args.root, args.start, args.end, args.size).items():
        print("%-14s %s" % (name, path))
    return 0


# A Dalian contract whose exchange is written out in full, as the halving of the
# exchanges' pre-2020 volumes reads it.
INSTRUMENTS.append(_future("m2005.XDCE", "M", "soybean meal", "大连商品交易所", "2019-05-16", "2020-05-15", 10.0,
                           1.0, 0.08, 1.5))
MORE_BARS.append(("m2005.XDCE", "daily_futures", "minute_futures", 2700.0, "futures", "2019-05-16", "2020-05-15"))

# Records carry their identifier as "symbol" and their display name as "name".
# Option names follow the exchange's short form: digits, letters, the kind letter,
# the expiry month, "M" and the strike.
OPTION_NAMES = {
    "10006000.XSHG": "50ETFC12M3000",
    "10002000.XSHG": "50ETFC1M3500",
    "10002001.XSHG": "50ETFP1M3500",
}
for _record in INSTRUMENTS:
    _record.setdefault("name", OPTION_NAMES.get(_record["order_book_id"], _record["symbol"]))
    _record["symbol"] = _record["order_book_id"]
del _record

if __name__ == "__main__":
    sys.exit(main())
