"""The bar store with live completion, the tick store and the latest bar times."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

from orbisk.mod.stock.data import equity_bar_store, real_proxy
from orbisk.mod.stock.data.equity_bar_store import (StockBarColumnStore, StockTickBcolzStore,
                                                    get_valid_future_date, get_valid_stock_date)
from orbisk.mod.stock.model import INSTRUMENT_TYPE, Instrument
from orbisk.mod.talvo.data.bar_column_store import BarColumnStore
from orbisk.mod.talvo.data.extra_bcolz_store import ExtraBcolzStore
from orbisk.mod.talvo.utils.deco_utils import activedictval
from dataset_tree import dataset, plain_rows, tree  # noqa: F401

TUESDAY = pd.Timestamp("2024-03-05 10:00:00")
MONDAY = pd.Timestamp("2024-03-04 10:00:00")
HOUR = 3600 * 10**9

KINDS = {
    "stock": INSTRUMENT_TYPE.STOCK, "option": INSTRUMENT_TYPE.OPTION,
    "futures": INSTRUMENT_TYPE.FUTURES, "com_futures": INSTRUMENT_TYPE.COM_FUTURES,
    "bond_futures": INSTRUMENT_TYPE.BOND_FUTURES,
}


class Source(object):
    """The data source's side: a mapping of instruments behind a live view."""

    def __init__(self):
        self.instrument_dict = {}

    _instruments_dict = activedictval(lambda self: self.instrument_dict)

    def add(self, order_book_id, kind):
        self.instrument_dict[order_book_id] = Instrument(order_book_id=order_book_id, enum_type=KINDS[kind])
        return self.instrument_dict[order_book_id]


@pytest.fixture
def source():
    return Source()


@pytest.fixture
def clock(monkeypatch):
    """Fixes the store's clock: clock(ts) makes `ts` the present."""
    def set_now(now):
        monkeypatch.setattr(equity_bar_store, "_now", lambda: pd.Timestamp(now))
    set_now(TUESDAY)
    return set_now


@pytest.fixture
def proxy(monkeypatch):
    """Records every proxy call and answers as the stand-in does."""
    calls = []

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return real_proxy.quotation_get_remote(*args, **kwargs)

    monkeypatch.setattr(equity_bar_store, "quotation_get_remote", recording)
    monkeypatch.setattr(real_proxy, "FEED", {})
    return calls


def ns(text):
    return pd.Timestamp(text).value


def store_with(name, source, times, symbol="X"):
    """A store over `name` whose dataset of `symbol` holds bars at `times`."""
    bz = dataset(name)
    rows = plain_rows(len(bz.fields), len(times))
    if len(times):
        rows[:, 0] = [ns(t) for t in times]
    bz.create(symbol, rows)
    return StockBarColumnStore(name, source._instruments_dict), rows


def test_class_surface(tree, source):
    assert issubclass(StockBarColumnStore, BarColumnStore)
    assert issubclass(StockTickBcolzStore, ExtraBcolzStore)
    assert StockBarColumnStore.__doc__ == "\n    行情数据通用读取方式，缓存方式为硬盘\n    "
    assert StockTickBcolzStore.__doc__ is None
    view = source._instruments_dict
    store = StockBarColumnStore("minute", view)
    assert store.instrument_dict is view and store.fields is BarColumnStore("minute").fields
    assert StockTickBcolzStore("tick", view).instrument_dict is view
    with pytest.raises(KeyError, match="is not support"):
        StockBarColumnStore("weekly", view)


@pytest.mark.parametrize("name, fre", [
    ("daily", "1d"), ("minute", "1m"), ("daily_fund", "1d"), ("daily_futures", "1d"),
    ("minute_futures", "1m"), ("daily_repo", "1d"), ("minute_repo", "1m"), ("daily_option", "1d"),
    ("minute_option", "1m"),
])
def test_frequency_from_dataset_name(tree, source, name, fre):
    assert StockBarColumnStore(name, source._instruments_dict).fre == fre


# (today, kind, dataset, stored bar times, read time, expected start or None for no fetch)
GAP_CASES = [
    (TUESDAY, "stock", "minute", [], "2024-03-05 10:00:00", "20240305 09:30:00"),
    (TUESDAY, "stock", "daily", [], "2024-03-05 10:00:00", "20240305 09:30:00"),
    (TUESDAY, "option", "minute_option", [], "2024-03-05 10:00:00", "20240305 09:30:00"),
    (TUESDAY, "stock", "minute", [], "2024-03-05 00:00:00", "20240305 09:30:00"),
    (TUESDAY, "stock", "minute", [], "2024-03-04 23:59:59", None),
    (TUESDAY, "stock", "minute", ["2024-03-01 15:00", "2024-03-04 15:00"], "2024-03-05 10:00:00",
     "20240305 09:30:00"),
    (TUESDAY, "stock", "minute", ["2024-03-04 15:00"], "2024-03-04 14:00:00", None),
    (TUESDAY, "stock", "minute", ["2024-03-04 15:00", "2024-03-05 00:00"], "2024-03-05 10:00:00", None),
    (TUESDAY, "stock", "minute", ["2024-03-05 09:31"], "2024-03-05 14:00:00", None),
    (TUESDAY, "stock", "minute", ["2024-03-05 09:45:30"], "2024-03-05 14:00:00", None),
    (TUESDAY, "stock", "minute", [], "2024-03-05 09:00:00", "20240305 09:30:00"),
    (TUESDAY, "futures", "daily_futures", [], "2024-03-05 10:00:00", "20240305 00:00:00"),
    (TUESDAY, "futures", "daily_futures", ["2024-03-04 00:00"], "2024-03-05 10:00:00", "20240305 00:00:00"),
    (TUESDAY, "futures", "minute_futures", [], "2024-03-05 10:00:00", "20240304 00:00:00"),
    (TUESDAY, "com_futures", "minute_futures", [], "2024-03-05 10:00:00", "20240304 00:00:00"),
    (TUESDAY, "bond_futures", "minute_futures", [], "2024-03-05 10:00:00", "20240304 00:00:00"),
    (TUESDAY, "bond_futures", "daily_futures", [], "2024-03-05 10:00:00", "20240305 00:00:00"),
    (TUESDAY, "futures", "minute_futures", ["2024-03-04 15:00"], "2024-03-05 10:00:00", "20240304 15:00:01"),
    (TUESDAY, "futures", "minute_futures", ["2024-03-01 23:00"], "2024-03-05 10:00:00", "20240304 00:00:00"),
    # A Monday read fetches Friday's night session: from Friday's midnight.
    (MONDAY, "futures", "minute_futures", [], "2024-03-04 10:00:00", "20240301 00:00:00"),
    (MONDAY, "futures", "minute_futures", ["2024-03-01 15:00"], "2024-03-04 10:00:00", "20240301 15:00:01"),
    (MONDAY, "futures", "daily_futures", [], "2024-03-04 10:00:00", "20240304 00:00:00"),
    (MONDAY, "stock", "minute", ["2024-03-01 15:00"], "2024-03-04 10:00:00", "20240304 09:30:00"),
    (pd.Timestamp("2024-03-09 11:00"), "futures", "minute_futures", [], "2024-03-09 11:00:00",
     "20240308 00:00:00"),
    (pd.Timestamp("2024-03-10 11:00"), "futures", "minute_futures", [], "2024-03-10 11:00:00",
     "20240308 00:00:00"),
]


@pytest.mark.parametrize("today, kind, name, stored, read_at, start", GAP_CASES)
def test_gap_fill(tree, source, clock, proxy, today, kind, name, stored, read_at, start):
    clock(today)
    instrument = source.add("X", kind)
    store, rows = store_with(name, source, stored)
    got = store.get_bars("X", ns(read_at))
    if start is None:
        assert proxy == []
        np.testing.assert_array_equal(got[:], rows)
        return
    (args, kwargs), = proxy
    assert kwargs == {} and len(args) == 6
    assert args[0] is instrument
    assert args[1:3] == (start, pd.Timestamp(read_at).strftime("%Y%m%d %H:%M:%S"))
    np.testing.assert_array_equal(args[3][:], rows)
    assert args[4] == store.fre and args[5] is store.fields
    np.testing.assert_array_equal(got, rows)          # the proxy fed nothing


def test_proxy_result_replaces_the_stored_array(tree, source, clock, proxy):
    source.add("X", "stock")
    store, rows = store_with("minute", source, ["2024-03-04 14:59", "2024-03-04 15:00"])
    live = plain_rows(10, 3, start=ns("2024-03-05 09:31"))
    live[:, 1:] += 0.5
    real_proxy.feed("X", "1m", live)
    got = store.get_bars("X", ns("2024-03-05 10:00"))
    np.testing.assert_array_equal(got, np.vstack([rows, live]))
    np.testing.assert_array_equal(store.get_bars("X", ns("2024-03-05 10:00"), ["close", "trade_date"]),
                                  np.vstack([rows, live])[:, [4, 0]])
    bar = store.get_bar("X", ns("2024-03-05 09:32:30"))
    assert bar["close"] == live[1, 4] and list(bar) == store.fields
    assert len(proxy) == 3                             # nothing is kept between reads
    # A read at 09:00 asks from 09:30 to 09:00: the inverted range adds nothing.
    np.testing.assert_array_equal(store.get_bars("X", ns("2024-03-05 09:00")), rows)


def test_instruments_learned_later_are_found(tree, source, clock, proxy):
    store, rows = store_with("minute", source, [])
    assert len(store.get_bars("X", ns("2024-03-05 10:00"))) == 0 and proxy == []
    source.add("X", "stock")
    store.get_bars("X", ns("2024-03-05 10:00"))
    assert len(proxy) == 1


@pytest.mark.parametrize("fields, columns", [(None, list(range(10))), ([], list(range(10))),
                                             (["trade_date"], [0]), (["close", "open"], [4, 1])])
def test_unknown_instrument_returns_stored_array_without_call(tree, source, clock, proxy, fields, columns):
    store, rows = store_with("minute", source, ["2024-03-04 15:00"])
    got = store.get_bars("X", ns("2024-03-05 10:00"), fields)
    assert proxy == []
    np.testing.assert_array_equal(got[:], rows[:, columns])


def test_proxy_errors_propagate(tree, source, clock, monkeypatch):
    source.add("X", "stock")
    store, _ = store_with("minute", source, ["2024-03-04 15:00"])

    def failing(*args):
        raise ConnectionError("quote service down")

    monkeypatch.setattr(equity_bar_store, "quotation_get_remote", failing)
    for call in (lambda: store.get_bars("X", ns("2024-03-05 10:00")),
                 lambda: store.get_bar("X", ns("2024-03-05 10:00"))):
        with pytest.raises(ConnectionError, match="down"):
            call()
    # A read before today does not reach the proxy.
    assert store.get_bar("X", ns("2024-03-04 15:00"))["trade_date"] == ns("2024-03-04 15:00")


def test_get_bars_needs_dt_and_get_date_range_reads_the_store(tree, source, clock, proxy):
    source.add("X", "stock")
    store, rows = store_with("minute", source, ["2024-03-01 15:00", "2024-03-04 15:00"])
    with pytest.raises(TypeError):
        store.get_bars("X")
    assert store.get_bars("X", dt=ns("2024-03-04 15:00")).shape == rows.shape
    assert store.get_date_range("X") == (rows[0, 0], rows[1, 0])
    assert proxy == []
    with pytest.raises(FileNotFoundError):
        store.get_bars("missing", ns("2024-03-05 10:00"))


def test_the_clock_is_the_local_wall_clock():
    before = pd.Timestamp.now()
    now = equity_bar_store._now()
    assert isinstance(now, pd.Timestamp) and now.tz is None and before <= now <= pd.Timestamp.now()


# ---------------------------------------------------------------------------
# Ticks


@pytest.fixture
def ticks(tree, source):
    bz = dataset("tick")
    rows = plain_rows(53, 12, start=ns("2024-03-05 09:30:00"), step=3 * 10**9)
    bz.create("X", rows)
    return StockTickBcolzStore("tick", source._instruments_dict), rows


@pytest.mark.parametrize("fields, expected", [
    (None, None), ([], None),
    (["current", "volume"], ["trade_date", "current", "volume"]),
    (["current", "trade_date", "volume"], ["current", "trade_date", "volume"]),
])
def test_tick_columns(ticks, fields, expected):
    store, rows = ticks
    given = list(fields) if fields is not None else None
    frame = store.get_ticks("X", "2024-03-05 09:30:00", "2024-03-05 10:00:00", given)
    expected = expected or store.fields
    assert list(frame.columns) == expected and len(frame) == 12
    assert given == fields                                # the caller's list is unchanged
    assert frame["trade_date"].dtype == np.dtype("datetime64[ns]")
    assert list(frame["trade_date"]) == list(pd.to_datetime(rows[:, 0].astype("int64")))
    for name in expected:
        if name != "trade_date":
            np.testing.assert_array_equal(frame[name].to_numpy(), rows[:, store.fields.index(name)])


def test_tick_count_read_against_range_read(ticks):
    store, rows = ticks
    end = pd.Timestamp(int(rows[7, 0]))
    counted = store.get_ticks("X", "2000-01-01", end, ["current"], bar_count=5)
    ranged = store.get_ticks("X", pd.Timestamp(int(rows[3, 0])), end, ["current"])
    pd.testing.assert_frame_equal(counted, ranged)
    assert len(counted) == 5 and counted["trade_date"].iloc[-1] == end
    # With a count the start is not looked at, not even parsed.
    pd.testing.assert_frame_equal(store.get_ticks("X", "not a time", end, ["current"], bar_count=5), counted)
    # No start and no count: from the first tick.
    whole = store.get_ticks("X", None, end, ["current"])
    assert len(whole) == 8 and whole["trade_date"].iloc[0] == pd.Timestamp(int(rows[0, 0]))


def test_tick_errors(ticks):
    store, _ = ticks
    with pytest.raises(TypeError):
        store.get_ticks("X", None, "2024-03-05 10:00", ("current",))
    with pytest.raises(ValueError):
        store.get_ticks("X", "2024-13-45", "2024-03-05 10:00")
    with pytest.raises(FileNotFoundError):
        store.get_ticks("missing", None, "2024-03-05 10:00")


# ---------------------------------------------------------------------------
# Latest possible bar time

STOCK_TIMES = [
    ("2024-03-05 09:30:59", "2024-03-04 15:00:59"),
    ("2024-03-05 09:31:00", "2024-03-05 09:31:00"),
    ("2024-03-05 10:15:00", "2024-03-05 10:15:00"),
    ("2024-03-05 11:30:40", "2024-03-05 11:30:40"),
    ("2024-03-05 11:31:00", "2024-03-05 11:30:00"),
    ("2024-03-05 12:05:42", "2024-03-05 11:30:42"),
    ("2024-03-05 13:00:30", "2024-03-05 11:30:30"),
    ("2024-03-05 13:01:00", "2024-03-05 13:01:00"),
    ("2024-03-05 15:00:59", "2024-03-05 15:00:59"),
    ("2024-03-05 15:01:00", "2024-03-05 15:00:00"),
    ("2024-03-05 23:00:00", "2024-03-05 15:00:00"),
    ("2024-03-04 08:00:00", "2024-03-03 15:00:00"),         # Monday: Sunday 15:00
    ("2024-03-05 12:05:42.123456", "2024-03-05 11:30:42.123456"),
]

FUTURES_TIMES = [
    ("2024-03-05 00:00:00", "2024-03-05 00:00:00"),         # night session of the evening before
    ("2024-03-05 01:00:00", "2024-03-05 01:00:00"),
    ("2024-03-05 02:00:30", "2024-03-05 02:00:30"),
    ("2024-03-05 02:01:00", "2024-03-05 02:00:00"),
    ("2024-03-05 05:00:00", "2024-03-05 02:00:00"),
    ("2024-03-05 09:00:59", "2024-03-05 02:00:59"),
    ("2024-03-05 09:01:00", "2024-03-05 09:01:00"),
    ("2024-03-05 10:14:30", "2024-03-05 10:14:30"),
    ("2024-03-05 10:15:00", "2024-03-05 10:14:00"),
    ("2024-03-05 10:29:59", "2024-03-05 10:14:59"),
    ("2024-03-05 10:30:00", "2024-03-05 10:30:00"),
    ("2024-03-05 12:00:00", "2024-03-05 11:30:00"),
    ("2024-03-05 13:01:00", "2024-03-05 13:01:00"),
    ("2024-03-05 20:59:00", "2024-03-05 15:00:00"),
    ("2024-03-05 21:01:00", "2024-03-05 21:01:00"),
    ("2024-03-05 23:59:59", "2024-03-05 23:59:59"),
    ("2024-03-05 01:30:15.250000", "2024-03-05 01:30:15.250000"),
    ("2024-03-05 10:20:15.250000", "2024-03-05 10:14:15.250000"),
]


@pytest.mark.parametrize("kind", [pd.Timestamp, lambda t: pd.Timestamp(t).to_pydatetime()])
@pytest.mark.parametrize("fn, now, expected", [(get_valid_stock_date,) + c for c in STOCK_TIMES] +
                         [(get_valid_future_date,) + c for c in FUTURES_TIMES])
def test_latest_bar_time(kind, fn, now, expected):
    moment = kind(now)
    got = fn(moment)
    assert type(got) is type(moment) and got == kind(expected)
    if got == moment:
        assert got is moment


def test_the_stores_own_clock_decides_by_todays_local_midnight(tree, source, proxy, monkeypatch):
    """With its own clock the store reads the local wall clock directly: a read
    from today's midnight on completes the stored bars, one before it does not."""
    source.add("X", "stock")
    store, rows = store_with("minute", source, ["2024-03-04 15:00:00"])
    from wall_clock import on_one_day

    def reads(day):
        del proxy[:]
        midnight = pd.Timestamp(day).value
        got = store.get_bars("X", midnight - 1)
        asked = list(proxy)
        store.get_bars("X", midnight + 10 * HOUR)
        return got, asked
    got, asked = on_one_day(reads)
    np.testing.assert_array_equal(got, rows)
    assert asked == []
    assert len(proxy) == 1
    # Another pandas under the module's name is asked for the time.
    calls = []

    class Pandas(object):
        Timedelta = pd.Timedelta

        class Timestamp(pd.Timestamp):
            @classmethod
            def now(cls):
                calls.append(1)
                return pd.Timestamp("2030-01-02 10:00")

    monkeypatch.setattr(equity_bar_store, "pd", Pandas)
    np.testing.assert_array_equal(store.get_bars("X", ns("2030-01-01 12:00")), rows)
    assert calls == [1] and len(proxy) == 1
    store.get_bars("X", ns("2030-01-02 10:00"))
    assert calls == [1, 1] and len(proxy) == 2
