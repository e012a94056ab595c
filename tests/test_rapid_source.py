"""The data source: single instance and store table, routing, trading calendar,
instrument lookups, bars and history windows, on the sample tree."""
import datetime as dt
import os
import pickle
import threading

import bcolz
import numpy as np
import pandas as pd
import pytest
from together import run_together

from orbisk.mod.stock.data import rapid_source
from orbisk.mod.stock.data.rapid_source import RapidSource
from orbisk.mod.talvo.data.instrument_store import InstrumentFileError, InstrumentStore
from orbisk.mod.talvo.utils import deco_utils
from sample_source import fresh_source, generator, sample_root, source  # noqa: F401

KEYS = ["stock_d", "stock_m", "stock_k", "futures_d", "futures_m", "fund_d", "fund_m", "repo_d",
        "repo_m", "option_d", "option_m"]
DATASETS = ["daily", "minute", "tick", "daily_futures", "minute_futures", "daily_fund", "minute",
            "daily_repo", "minute_repo", "daily_option", "minute_option"]
EXTRA = ["index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight", "mtss",
         "money_flow", "fund_net_value"]
NAT = np.iinfo(np.int64).min


def ts(text):
    return pd.Timestamp(text)


def ns(text):
    return pd.Timestamp(text).value


# ---------------------------------------------------------------------------
# Construction and the store table.

@pytest.mark.parametrize("value, day, minute", [
    (dt.datetime(2020, 1, 2, 14, 35), 1577923200000000000, 1577975700000000000),
    (ts("2020-01-02 14:35"), 1577923200000000000, 1577975700000000000),
    ("2020-01-02 14:35:00", 1577923200000000000, 1577975700000000000),
    (dt.date(2020, 1, 2), 1577923200000000000, 1577923200000000000),
    (1577975700000000000, 1577923200000000000, 1577975700000000000),
    (None, NAT, NAT),
])
def test_normalisers(source, value, day, minute):
    normal = source._frequncy_dt_normal
    assert sorted(normal) == ["d", "m"]
    assert normal["d"](value) == day
    assert normal["m"](value) == minute


def test_store_table(source):
    assert list(source._frequncy_bars) == KEYS
    assert list(source._frequncy_loader) == KEYS
    stores = list(source._frequncy_bars.values())
    assert len({id(s) for s in stores}) == 11
    assert [s._bz.name if hasattr(s, "_bz") else s.bz.name for s in stores] == DATASETS
    assert source._frequncy_bars["stock_m"] is not source._frequncy_bars["fund_m"]
    assert type(source._frequncy_bars["stock_k"]).__name__ == "StockTickBcolzStore"
    for key in KEYS:
        assert source._frequncy_loader[key]._store is source._frequncy_bars[key]
        assert source._frequncy_loader[key]._dividends is source._dividends
    assert list(source._extra_reader) == EXTRA
    assert [r._bz.name for r in source._extra_reader.values()] == EXTRA
    assert isinstance(source, rapid_source.BaseDataSource)


def test_single_instance(monkeypatch, sample_root):
    calls = []
    real = rapid_source.TradingDatesStore

    def recording(*args):
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(rapid_source, "TradingDatesStore", recording)
    first = fresh_source(monkeypatch, sample_root)
    assert RapidSource() is first and RapidSource("fund") is first and RapidSource(path="x") is first
    assert len(calls) == 1
    assert first._path == os.path.join(str(sample_root), "pellix", "stock")
    assert calls[0] == (os.path.join(first._path, "trading_dates.bcolz"), "stock")
    del RapidSource._instance


def test_first_constructions_racing_share_one_instance(monkeypatch, sample_root):
    """Callers constructing at once while none exists all get the same object."""
    fresh_source(monkeypatch, sample_root)
    del RapidSource._instance
    real = rapid_source.TradingDatesStore
    entered = threading.Barrier(4)

    def slow(*args):
        entered.wait(timeout=10)   # every caller is inside its construction
        return real(*args)

    monkeypatch.setattr(rapid_source, "TradingDatesStore", slow)
    got = []
    run_together(*[lambda: got.append(RapidSource())] * 4)
    try:
        assert len(got) == 4 and all(g is RapidSource._instance for g in got)
    finally:
        del RapidSource._instance


def test_construction_with_path_and_failures(monkeypatch, tmp_path, sample_root):
    info = tmp_path / "deep" / "info"
    monkeypatch.setattr(rapid_source.setting, "INFO_PATH", str(info))
    if "_instance" in vars(RapidSource):
        del RapidSource._instance

    # A failing trading-dates store: the error passes, no instance is kept, the
    # directory made in the first step stays, and a later construction starts again.
    with pytest.raises(FileNotFoundError) as err:
        RapidSource("fund")
    assert not hasattr(RapidSource, "_instance")
    assert (info / "fund").is_dir()
    # The error names the file it looked for and where the data tree's root comes from.
    missing = err.value
    assert missing.filename == str(info / "fund" / "trading_dates.bcolz")
    assert "no trading dates file" in missing.strerror
    assert "the key data.path of %s, else %s" % (rapid_source.setting.confile.path,
                                                 rapid_source.setting.ROOT_PATH) in missing.strerror
    assert "<root>/pellix/fund/trading_dates.bcolz" in missing.strerror
    assert "the root now is %s)" % (tmp_path / "deep") in missing.strerror

    seen = []
    monkeypatch.setattr(rapid_source, "TradingDatesStore", lambda *a: seen.append(a) or "dates")
    with pytest.raises(TypeError):
        RapidSource("fund", "extra")
    assert not hasattr(RapidSource, "_instance")
    made = RapidSource(path="fund")
    assert made._path == str(info / "fund")
    assert seen[-1] == (str(info / "fund" / "trading_dates.bcolz"), "fund")
    (info / "fund" / "keep").write_text("x")
    del RapidSource._instance
    RapidSource("fund")
    assert (info / "fund" / "keep").read_text() == "x"
    del RapidSource._instance


def test_construction_reads_nothing(monkeypatch, sample_root):
    opened = []
    monkeypatch.setattr(rapid_source, "InstrumentStore",
                        lambda *a: opened.append(a) or InstrumentStore(*a))
    made = fresh_source(monkeypatch, sample_root)
    assert opened == []
    made.get_symbol_type_rough("000001.XSHE")
    assert opened == [(os.path.join(made._path, "instruments.pk"), "stock", rapid_source.Instrument)]
    del RapidSource._instance


# ---------------------------------------------------------------------------
# Routing.

ROUTING_RECORDS = [
    ("000001.XSHE", "stock"), ("510050.XSHG", "etf"), ("159919.XSHE", "etf"),
    ("160105.XSHE", "lof"), ("180101.XSHE", "PublicFund"), ("150001.XSHE", "repo"),
    ("131810.XSHE", "repo"), ("10002000.XSHG", "option"), ("5IF.CCFX", "futures"),
    ("IF2101.CCFX", "futures"), ("TF2103.CCFX", "bond_futures"), ("000300.XSHG", "INDX"),
    ("113001.XSHG", "cbond"),
]


@pytest.fixture
def routing_source(monkeypatch, tmp_path, sample_root):
    info = tmp_path / "pellix"
    (info / "stock").mkdir(parents=True)
    os.symlink(os.path.join(str(sample_root), "pellix", "stock", "trading_dates.bcolz"),
               str(info / "stock" / "trading_dates.bcolz"))
    records = [{"order_book_id": oid, "type": kind} for oid, kind in ROUTING_RECORDS]
    (info / "stock" / "instruments.pk").write_bytes(pickle.dumps(records))
    made = fresh_source(monkeypatch, sample_root)
    monkeypatch.setattr(rapid_source.setting, "INFO_PATH", str(info))
    del RapidSource._instance
    made = RapidSource()
    yield made
    del RapidSource._instance


@pytest.mark.parametrize("oid, kind, bars", [
    ("000001.XSHE", "stock", {"d": "stock_d", "m": "stock_m", "k": "stock_k", "w": None}),
    ("510050.XSHG", "fund", {"d": "fund_d", "m": "fund_m", "k": None}),
    ("159919.XSHE", "fund", {"d": "fund_d", "m": "fund_m", "k": None}),
    ("160105.XSHE", "fund", {"d": "fund_d", "k": None}),
    ("180101.XSHE", "fund", {"m": "fund_m"}),
    ("150001.XSHE", "fund", {"d": "fund_d"}),        # a repo kind, but the prefix test comes first
    ("131810.XSHE", "repo", {"d": "repo_d", "m": "repo_m", "k": None}),
    ("10002000.XSHG", "option", {"d": "option_d", "m": "option_m", "k": None}),
    ("5IF.CCFX", "futures", {"d": "futures_d", "m": "futures_m", "k": None}),
    ("IF2101.CCFX", "futures", {"m": "futures_m", "k": None, "w": None}),
    ("TF2103.CCFX", "futures", {"d": "futures_d"}),
    ("000300.XSHG", "stock", {"d": "stock_d"}),
    ("113001.XSHG", "stock", {"k": "stock_k"}),
])
def test_routing(routing_source, oid, kind, bars):
    src = routing_source
    assert src.get_symbol_type_rough(oid) == kind
    for letter, key in bars.items():
        store = src._convert_to_type_bar_obj(oid, letter)
        loader = src._covert_to_type_loader_obj(oid, letter)
        if key is None:
            assert store is None and loader is None
            with pytest.raises(NotImplementedError) as err:
                src.get_bar(rapid_source.Instrument(order_book_id=oid), ts("2021-01-04"), "1" + letter)
            assert err.value.args == ()
            with pytest.raises(NotImplementedError):
                src.history_window(oid, ns("2021-01-04"), 3, "1" + letter, None, False, None)
        else:
            assert store is src._frequncy_bars[key] and loader is src._frequncy_loader[key]


class ClaimsPrefix(str):
    def startswith(self, prefix, *args):
        return prefix == "18"


def test_routing_asks_an_identifier_of_its_own_kind_for_its_prefix(routing_source):
    # A stock by its record, but its own startswith claims a fund prefix.
    assert routing_source.get_symbol_type_rough(ClaimsPrefix("000001.XSHE")) == "fund"


def test_routing_of_unknown_identifier(routing_source):
    with pytest.raises(KeyError) as err:
        routing_source.get_symbol_type_rough("999999.XSHE")
    # The error names the identifier and what is expected in its place.
    assert "'999999.XSHE'" in err.value.args[0] and "instrument list" in err.value.args[0]
    assert "600000.XSHG" in err.value.args[0]
    with pytest.raises(KeyError, match="999999.XSHE"):
        routing_source.history_window("999999.XSHE", ns("2021-01-04"), 3, "1d", None, False, None)
    with pytest.raises(KeyError, match="999999.XSHE"):
        routing_source.get_bar(rapid_source.Instrument(order_book_id="999999.XSHE"), ts("2021-01-04"), "1d")


# ---------------------------------------------------------------------------
# Trading calendar.

@pytest.fixture(scope="module")
def sessions(generator):
    return generator.trading_dates()


def expected_pre(sessions, day):
    before = sessions[sessions < day]
    return before[-1] if len(before) else None


def expected_after(sessions, day):
    after = sessions[sessions > day]
    return after[0] if len(after) else None


def test_pre_and_after_every_day(source, sessions):
    """Every calendar day of several years, at several times of day, against the
    exchange's own session list."""
    days = pd.date_range("2018-12-20", "2021-02-10", freq="D")
    for i, day in enumerate(days):
        moment = day + pd.Timedelta(minutes=(i * 97) % 1440)
        assert source.get_pre_trade_date(moment) == expected_pre(sessions, day)
        assert source.get_after_trade_date(moment.to_pydatetime()) == expected_after(sessions, day)
        own = day.date()
        if moment.hour > 20 or (moment.hour == 20 and moment.minute >= 1):
            own = expected_after(sessions, day).date()
        assert source.get_trading_date(moment) == own


def test_calendar_ends(source, sessions):
    first, last = sessions[0], sessions[-1]
    assert source.get_pre_trade_date(first) is None
    assert source.get_pre_trade_date(first - pd.Timedelta(days=400)) is None
    assert source.get_pre_trade_date(first + pd.Timedelta(hours=30)) == first
    assert source.get_after_trade_date(last) is None
    assert source.get_after_trade_date(last + pd.Timedelta(days=3)) is None
    assert source.get_after_trade_date(first - pd.Timedelta(days=400)) == first
    assert source.get_pre_trade_date(last + pd.Timedelta(days=365)) == last
    # Days a nanosecond time stamp cannot hold still step to the calendar's ends.
    for far in (dt.datetime(2262, 4, 12), dt.datetime(2300, 1, 1), dt.datetime(9999, 12, 31, 23, 59)):
        assert source.get_pre_trade_date(far) == last and source.get_after_trade_date(far) is None
    for early in (dt.datetime(1, 1, 1), dt.datetime(1600, 1, 1), dt.datetime(1677, 9, 21, 12)):
        assert source.get_pre_trade_date(early) is None and source.get_after_trade_date(early) == first
    with pytest.raises(ValueError):
        source.get_trading_date(last + pd.Timedelta(hours=21))
    with pytest.raises(AttributeError):
        source.get_pre_trade_date(dt.date(2021, 1, 11))


@pytest.mark.parametrize("moment, expected", [
    ("2021-01-11 10:30", "2021-01-08"), ("2021-01-09", "2021-01-08"), ("2021-01-12 00:00", "2021-01-11"),
])
def test_pre_trade_date_cases(source, moment, expected):
    got = source.get_pre_trade_date(ts(moment))
    assert isinstance(got, pd.Timestamp) and got == ts(expected)


@pytest.mark.parametrize("moment, expected", [
    ("2021-01-08 23:59", "2021-01-11"), ("2021-01-10", "2021-01-11"),
])
def test_after_trade_date_cases(source, moment, expected):
    assert source.get_after_trade_date(ts(moment)) == ts(expected)


@pytest.mark.parametrize("moment, expected", [
    ("2021-01-08 20:00:00", "2021-01-08"), ("2021-01-08 20:00:59.999999999", "2021-01-08"),
    ("2021-01-08 20:01:00", "2021-01-11"), ("2021-01-08 21:00", "2021-01-11"),
    ("2021-01-09 01:00", "2021-01-09"), ("2021-01-10 20:30", "2021-01-11"),
    ("2021-01-11 09:30", "2021-01-11"),
])
def test_trading_date_cut_off(source, moment, expected):
    got = source.get_trading_date(ts(moment))
    assert type(got) is dt.date and got == ts(expected).date()
    assert source.get_trading_date(ts(moment).to_pydatetime(warn=False)) == got


def test_calendar_is_asked_each_call(source):
    real = source._trading_dates.get_trading_calendar()
    asked = []

    class Dates(object):
        calendar = real

        def get_trading_calendar(self):
            asked.append(1)
            return self.calendar

    dates = Dates()
    source._trading_dates = dates
    assert source.get_pre_trade_date(ts("2021-01-11")) == ts("2021-01-08")
    dates.calendar = real.delete(real.get_loc(ts("2021-01-08")))
    assert source.get_pre_trade_date(ts("2021-01-11")) == ts("2021-01-07")
    assert source.get_trading_date(ts("2021-01-07 21:00")) == dt.date(2021, 1, 11)
    dates.calendar = pd.DatetimeIndex([])
    with pytest.raises(IndexError):
        source.get_pre_trade_date(ts("2021-01-11"))
    assert len(asked) == 4


def test_trading_calendar_nano(source, sessions):
    nano = source.trading_calendar_nano
    assert nano is source.trading_calendar_nano
    assert nano.dtype == np.int64 and len(nano) == len(sessions)
    assert nano[0] == sessions[0].value
    assert source.get_trading_calendar().equals(sessions)


def test_available_range_and_live_quotes(source):
    from wall_clock import on_one_day
    for frequency in ("1m", "1d"):
        today, got = on_one_day(lambda day: (day, source.available_data_range(frequency)))
        assert got == (dt.date(2005, 1, 1), dt.date(today.year, 12, 31))
    now = pd.Timestamp.now()
    assert source.is_live_quotes(now - pd.Timedelta(seconds=1)) is True
    assert source.is_live_quotes(now + pd.Timedelta(minutes=1)) is False
    assert source.is_live_quotes(str(now + pd.Timedelta(minutes=1))) is False


# ---------------------------------------------------------------------------
# Instrument lookups.

def write_list(path, records):
    path.write_bytes(pickle.dumps(records, protocol=4))


@pytest.fixture
def list_source(monkeypatch, tmp_path, sample_root):
    """A data source whose instrument list is a file the test writes."""
    info = tmp_path / "pellix"
    (info / "stock").mkdir(parents=True)
    os.symlink(os.path.join(str(sample_root), "pellix", "stock", "trading_dates.bcolz"),
               str(info / "stock" / "trading_dates.bcolz"))
    fresh_source(monkeypatch, sample_root)
    del RapidSource._instance
    monkeypatch.setattr(rapid_source.setting, "INFO_PATH", str(info))
    made = RapidSource()
    made.list_file = info / "stock" / "instruments.pk"
    yield made
    del RapidSource._instance


class Clock(object):
    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


def test_instrument_rebuilds_on_their_own_timers(monkeypatch, list_source):
    src = list_source
    clock = Clock(1000.0)
    monkeypatch.setattr(deco_utils, "time", clock)
    write_list(src.list_file, [{"order_book_id": "A", "type": "stock"},
                               {"order_book_id": "A", "type": "etf"}])
    view = src._instruments_dict
    assert src.instrument_dict["A"].type == "etf" and view["A"].type == "etf"
    assert list(src.instruments_df["type"]) == ["stock", "etf"]
    store = src._instruments

    write_list(src.list_file, [{"order_book_id": "B", "type": "stock"}])
    clock.now = 1000.0 + 28800           # exactly as old as the time-to-live: still fresh
    assert src._instruments is store and "A" in src.instrument_dict
    clock.now = 1000.0 + 28801
    assert view.get("B") is not None and view.get("A") is None   # the dictionary's timer ran out
    assert src._instruments is not store           # and the list's
    assert src.get_symbol_type_rough("B") == "stock"
    assert list(src.instruments_df["order_book_id"]) == ["A", "A"]   # built once


def test_instrument_dict_timer_apart_from_list(monkeypatch, list_source):
    src = list_source
    clock = Clock(0.0)
    monkeypatch.setattr(deco_utils, "time", clock)
    write_list(src.list_file, [{"order_book_id": "A", "type": "stock"}])
    store = src._instruments
    clock.now = 20000.0
    write_list(src.list_file, [{"order_book_id": "B", "type": "stock"}])
    assert set(src.instrument_dict) == {"A"}        # first built now, from the old list
    clock.now = 28801.0
    assert src._instruments is not store            # the list is rebuilt ...
    assert set(src.instrument_dict) == {"A"}        # ... the dictionary is not, yet
    clock.now = 20000.0 + 28801
    assert set(src.instrument_dict) == {"B"}


def test_list_file_naming_a_class_is_refused(list_source, tmp_path):
    marker = tmp_path / "ran"

    class Payload(object):
        def __reduce__(self):
            return (os.system, ("touch %s" % marker,))

    list_source.list_file.write_bytes(pickle.dumps([{"order_book_id": "A", "type": "stock",
                                                     "x": Payload()}]))
    with pytest.raises(InstrumentFileError, match="posix.system|os.system|system"):
        list_source.instrument_dict
    assert not marker.exists()
    list_source.list_file.write_bytes(pickle.dumps([rapid_source.Instrument(order_book_id="A")]))
    with pytest.raises(InstrumentFileError):
        InstrumentStore(str(list_source.list_file), "stock", rapid_source.Instrument)
    list_source.list_file.write_bytes(pickle.dumps({"order_book_id": "A"}))
    with pytest.raises(InstrumentFileError):
        InstrumentStore(str(list_source.list_file), "stock", rapid_source.Instrument)


def test_sample_list_is_plain_data(sample_root, generator):
    path = os.path.join(str(sample_root), "pellix", "stock", "instruments.pk")
    records = InstrumentStore(path, "stock", rapid_source.Instrument).get_all_instruments()
    assert [r.order_book_id for r in records] == [r["order_book_id"] for r in generator.INSTRUMENTS]
    assert records[0].listed_date == ts("1991-04-03")


@pytest.mark.parametrize("code, ty, expected", [
    ("000300", None, "000300"),              # the index is filtered out
    ("000300", "INDX", "000300.XSHG"),
    ("600010", None, "600010.XSHG"),
    ("IF2612", None, "IF2612.CCFX"),
    ("if2612", None, "if2612"),              # the substring test is case-sensitive
    ("sh600000", None, "sh600000"),          # letters before the digits are part of the code
    ("rb2105.XSGE", "futures", "rb2105.XSGE"),
    ("x,Y000001", None, "x,Y000001"),
])
def test_normalize_instryment(source, code, ty, expected):
    assert source.normalize_instryment(code, ty) == expected


def test_normalize_without_digits_fails(source):
    with pytest.raises(AttributeError):
        source.normalize_instryment("XSHG")


def test_date_instryments_bounds(source):
    for day in ("2020-01-16", "2021-01-15"):
        assert "rb2101.XSGE" in list(source.date_instryments(ts(day))["order_book_id"])
    assert "rb2101.XSGE" not in list(source.date_instryments(ts("2021-01-18"))["order_book_id"])
    frame = source.date_instryments(ts("2021-01-05"))
    assert list(frame.index) == [i for i, oid in enumerate(source.instruments_df["order_book_id"])
                                 if oid in set(frame["order_book_id"])]


def test_futures_and_margin_info(source):
    info = source.get_futures_info("RB", None)
    assert list(info) == ["symbol", "name", "commission", "margin_rate", "contract_multiplier",
                          "exchange", "unit"]
    assert info == {"symbol": "RB", "name": "rebar", "commission": 0.0001, "margin_rate": 0.1,
                    "contract_multiplier": 10.0, "exchange": "XSGE", "unit": 1.0}
    assert source.get_futures_info("ZZ", "2021-01-04") is None
    margin = source.get_margin_info(source.instrument_dict["rb2105.XSGE"])
    assert margin == {"margin_type": "FUTURE", "long_margin_ratio": 0.1, "short_margin_ratio": 0.1}


def test_de_list_date_and_converters(source, sessions):
    sentinel = dt.datetime(2200, 1, 1)
    assert source._get_de_list_date(sentinel) is sentinel
    assert source._get_de_list_date(sessions[0]) is None
    assert source._get_de_list_date(ts("2021-01-11")) == ts("2021-01-08")
    target = {"a": 3.9, "b": float("nan"), "c": "12", "d": "x"}
    assert source._convert_int(target, {"a": 0, "b": -1, "c": 0, "d": 7}) == {"a": 3, "b": -1, "c": 12, "d": 7}
    target = {"a": "50", "b": float("nan"), "c": "x"}
    got = source._convert_percentage(target, {"a": (0.0, 100), "b": (0.0, 100), "c": (1.5, 100)})
    assert got["a"] == 0.5 and np.isnan(got["b"]) and got["c"] == 1.5
    with pytest.raises(KeyError):
        source._convert_int({}, {"a": 0})


# ---------------------------------------------------------------------------
# Bars and windows.

def stored(sample_root, dataset, oid):
    """The stored rows of one instrument, read with bcolz directly."""
    return bcolz.open(os.path.join(str(sample_root), "tldata", dataset, oid), mode="r")[:]


def test_get_bar(source, sample_root):
    ins = source.instrument_dict["600010.XSHG"]
    rows = stored(sample_root, "daily", "600010.XSHG")
    fields = source._frequncy_bars["stock_d"].fields
    bar = source.get_bar(ins, ts("2021-01-08 10:00"), "1d")
    k = np.searchsorted(rows[:, 0], ns("2021-01-08 10:00"), side="right") - 1
    assert list(bar) == list(fields) and list(bar.values()) == list(rows[k])
    minute = source.get_bar(ins, "2021-01-08 10:00", "5m")
    assert minute["trade_date"] == ns("2021-01-08 10:00")
    assert source.get_bar(ins, ts("2004-01-08"), "1d")["trade_date"] == rows[0, 0]   # before: row 0


def test_get_bar_without_rows_or_dataset(routing_source, tmp_path, monkeypatch):
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
    monkeypatch.setattr(TlBcolz, "CACHE_PATH", str(tmp_path / "tldata"))
    monkeypatch.setattr(TlBcolz, "_instance", {})
    bz = TlBcolz("daily_fund")
    os.makedirs(bz.path)
    bz.create("510050.XSHG", np.zeros((0, len(bz.fields))))
    routing_source._frequncy_bars["fund_d"] = rapid_source.EquityBarStore(
        "daily_fund", routing_source._instruments_dict)
    ins = rapid_source.Instrument(order_book_id="510050.XSHG")
    assert routing_source.get_bar(ins, ts("2021-01-08"), "1d") == {}
    with pytest.raises(FileNotFoundError):
        routing_source.get_bar(rapid_source.Instrument(order_book_id="159919.XSHE"), ts("2021-01-08"), "1d")


class FakeStore(object):
    def __init__(self, rows, fields):
        self.rows = np.asarray(rows, dtype=float).reshape(-1, len(fields))
        self.fields = fields
        self.calls = []

    def get_bars(self, order_book_id, dt, fields=None):
        self.calls.append((order_book_id, dt))
        return self.rows


@pytest.mark.parametrize("row, expected", [(-3, 0), (0, 0), (2, 2), (4, 4), (5, 4), (50, 4)])
def test_get_offset_bars_rows(monkeypatch, source, row, expected):
    store = FakeStore([[i, 10.0 + i] for i in range(5)], ["trade_date", "close"])
    source._frequncy_bars["stock_d"] = store
    seen = []
    monkeypatch.setattr(rapid_source, "ensure_divider_fdx", lambda *a: seen.append(a[1:]) or row)
    assert source.get_offset_bars("600010.XSHG", 7, "1d", 1) == {"trade_date": expected,
                                                                 "close": 10.0 + expected}
    assert seen == [(7, 1, 1)] and store.calls == [("600010.XSHG", 7)]


def test_get_offset_bars_on_sample_and_empty(source, sample_root):
    rows = stored(sample_root, "minute", "600010.XSHG")
    bar = source.get_offset_bars("600010.XSHG", ns("2021-01-08 10:00"), "1m", 1)
    k = np.searchsorted(rows[:, 0], ns("2021-01-08 10:00"), side="right")
    assert bar["trade_date"] == rows[k, 0] and bar["close"] == rows[k, 4]
    source._frequncy_bars["stock_m"] = FakeStore([], ["trade_date", "close"])
    with pytest.raises(IndexError):
        source.get_offset_bars("600010.XSHG", ns("2021-01-08 10:00"), "1m")
    with pytest.raises(NotImplementedError):
        source.get_offset_bars("rb2105.XSGE", 0, "tick")


@pytest.mark.parametrize("dataset, oid, frequency, end, count", [
    ("daily", "600010.XSHG", "1d", "2021-01-08", 240),
    ("daily", "600010.XSHG", "1d", "2020-01-08 14:00", 10),
    ("minute", "600010.XSHG", "1m", "2021-01-08 10:00", 240),
    ("daily_futures", "rb2105.XSGE", "1d", "2021-01-08", 30),
    ("minute_futures", "rb2105.XSGE", "1m", "2021-01-11 14:00", 500),
    ("daily_fund", "510050.XSHG", "1d", "2021-01-08", 5),
])
def test_history_window_equals_direct_read(source, sample_root, dataset, oid, frequency, end, count):
    rows = stored(sample_root, dataset, oid)
    fields = list(source._frequncy_bars["stock_d" if dataset == "daily" else
                                         source.get_symbol_type_rough(oid) + "_" + frequency[-1]].fields)
    stop = np.searchsorted(rows[:, 0], ns(end), side="right")
    want = pd.DataFrame(rows[max(stop - count, 0):stop], columns=fields,
                        index=pd.DatetimeIndex(rows[max(stop - count, 0):stop, 0].astype("int64")
                                               .astype("datetime64[ns]")))
    got = source.history_window(oid, ns(end), count, frequency, None, False, None)
    pd.testing.assert_frame_equal(got, want, check_freq=False)
    data = source.history_window(oid, ns(end), count, frequency, ["close"], False, None, df=False)
    np.testing.assert_array_equal(np.asarray(data["close"]), want["close"].to_numpy())


@pytest.mark.parametrize("fq, fq_date", [("pre", None), ("pre", "2016-01-04"), ("post", None)])
def test_history_window_adjusted(source, sample_root, fq, fq_date):
    rows = stored(sample_root, "daily", "600010.XSHG")
    fields = list(source._frequncy_bars["stock_d"].fields)
    end = ns("2021-01-20")
    stop = np.searchsorted(rows[:, 0], end, side="right")
    window = rows[stop - 30:stop]
    factor = window[:, fields.index("factor")]
    if fq == "post":
        scale = factor
    else:
        ref_at = ns(fq_date) if fq_date else rows[-1, 0]
        ref = rows[np.searchsorted(rows[:, 0], ref_at, side="right") - 1, fields.index("factor")]
        scale = factor / ref
    assert len(set(factor)) == 2     # the window crosses an ex-date
    got = source.history_window("600010.XSHG", end, 30, "1d", ["open", "close", "volume"], False, fq,
                                fq_date=None if fq_date is None else ns(fq_date))
    np.testing.assert_allclose(got["close"], window[:, fields.index("close")] * scale)
    np.testing.assert_allclose(got["open"], window[:, fields.index("open")] * scale)
    np.testing.assert_array_equal(got["volume"], window[:, fields.index("volume")])


@pytest.mark.parametrize("step", [5, 15])
def test_minute_folds_equal_pandas_resample(source, sample_root, step):
    rows = stored(sample_root, "minute", "600010.XSHG")
    fields = list(source._frequncy_bars["stock_m"].fields)
    frame = pd.DataFrame(rows, columns=fields,
                         index=pd.DatetimeIndex(rows[:, 0].astype("int64").astype("datetime64[ns]")))
    days = frame.loc["2021-01-07":"2021-01-08 15:00"]
    rule = {name: "last" for name in fields}
    rule.update(open="first", high="max", low="min", volume="sum", turnover="sum")
    want = days.resample("%dmin" % step, closed="right", label="right").agg(rule).dropna(subset=["open"])
    per_day = 240 // step
    got = source.history_window("600010.XSHG", ns("2021-01-08 15:00"), 2 * per_day, "%dm" % step,
                                fields, False, None)
    assert len(got) == 2 * per_day
    pd.testing.assert_frame_equal(got, want, check_freq=False, check_names=False)


class Recorder(object):
    def __init__(self):
        self.calls = []

    def history(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return {"index": np.array([ns("2020-01-02")], dtype=np.int64), "data": {"close": np.array([1.5])}}


def test_loader_call_shapes(source):
    rec = Recorder()
    source._frequncy_loader["stock_d"] = rec
    source._frequncy_loader["stock_m"] = rec
    ins = source.instrument_dict["600010.XSHG"]
    frame = source.history_window("600010.XSHG", 5, 3, "1d", ["close"], True, "pre")
    assert frame.index.dtype == "datetime64[ns]" and frame["close"].tolist() == [1.5]
    source.history_window("600010.XSHG", 5, 3, "15m", ["close"], False, None, 2)
    assert source.history_window(symbol="600010.XSHG", end_dt=5, bar_count=3, frequency="1d", fields=None,
                                 skip_paused=False, fq=None, start_dt=1, fq_date=4, df=False) == {
        "close": np.array([1.5])}
    moment = dt.datetime(2020, 1, 2, 14, 35)
    source.history_bars(ins, 10, "1d", ["close"], moment)
    source.history_bars(ins, 10, "1m", ["close"], moment, True, True, "post", moment)
    source.date_range_bars(ins, moment, moment, "1d", None, include_now=True, adjust_orig=moment)
    day, minute = 1577923200000000000, 1577975700000000000
    assert [c for c in rec.calls] == [
        (("600010.XSHG", 5, 3, 1, ["close"], True, "pre", None, None), {}),
        (("600010.XSHG", 5, 3, 15, ["close"], False, None, 2, None), {}),
        (("600010.XSHG", 5, 3, 1, None, False, None, 1, 4), {}),
        (("600010.XSHG", day, 10, 1, ["close"], False, None), {"fq_date": NAT, "include_now": False}),
        (("600010.XSHG", minute, 10, 1, ["close"], True, "post"), {"fq_date": minute, "include_now": True}),
        (("600010.XSHG", day, None, 1, None, False, None, day), {"fq_date": moment}),
    ]


@pytest.mark.parametrize("frequency, store, step", [
    ("5m", "stock_m", 5), ("120m", "stock_m", 120), ("0003d", "stock_d", 3), ("1d", "stock_d", 1),
    # What is not plain digits before the letter is read as int() reads it.
    (" 5m", "stock_m", 5), ("+5m", "stock_m", 5), ("5_0m", "stock_m", 50), ("\u0665m", "stock_m", 5),
    ("99999999999999999999d", "stock_d", 99999999999999999999),
    # A store a caller added under a key of its own is found by its letter.
    ("2w", "stock_w", 2), ("3\u5206", "stock_\u5206", 3),
])
def test_frequency_letter_and_step(source, frequency, store, step):
    rec = Recorder()
    source._frequncy_loader[store] = rec
    source._frequncy_bars[store] = rec
    source.history_window("600010.XSHG", 5, 3, frequency, None, False, None)
    assert rec.calls[0][0][3] == step and type(rec.calls[0][0][3]) is int


@pytest.mark.parametrize("frequency, error, text", [
    ("tick", ValueError, "invalid literal for int() with base 10: 'tic'"),
    ("d", ValueError, "invalid literal for int() with base 10: ''"),
    ("x5m", ValueError, "invalid literal for int() with base 10: 'x5'"),
    ("", IndexError, "string index out of range"),
    (["5", "m"], TypeError, "int() argument must be a string"),
])
def test_frequency_errors_are_the_interpreters(source, frequency, error, text):
    with pytest.raises(error) as err:
        source.history_window("600010.XSHG", 5, 3, frequency, None, False, None)
    assert str(err.value).startswith(text)


def test_window_frequency_errors(source):
    ins = source.instrument_dict["600010.XSHG"]
    with pytest.raises(ValueError):
        source.history_window("600010.XSHG", 5, 3, "tick", None, False, None)
    with pytest.raises(NotImplementedError):
        source.history_window("rb2105.XSGE", 5, 3, "tick", None, False, None)
    with pytest.raises(KeyError):
        source.history_bars(ins, 3, "tick", None, dt.datetime(2021, 1, 4))
    with pytest.raises(NotImplementedError):
        source.date_range_bars(ins, dt.datetime(2021, 1, 4), dt.datetime(2021, 1, 5), "1w", None)


# ---------------------------------------------------------------------------
# Robustness of the compiled class.

def test_bare_instance_and_foreign_values(source):
    bare = object.__new__(RapidSource)
    for call in (lambda: bare.get_pre_trade_date(ts("2021-01-11")), lambda: bare.get_symbol_type_rough("A"),
                 lambda: bare.history_window("A", 0, 1, "1d", None, False, None),
                 lambda: bare.trading_calendar_nano):
        with pytest.raises(AttributeError):
            call()
    calendar = source.get_trading_calendar()
    for foreign in (None, 3, (calendar,), (calendar, 1, []), (calendar, object(), "x"), [calendar, None, None]):
        source._trading_calendar_days = foreign
        assert source.get_pre_trade_date(ts("2021-01-11")) == ts("2021-01-08")
    source._trading_calendar_days[2].clear()
    assert source.get_after_trade_date(ts("2021-01-08")) == ts("2021-01-11")
    source._trading_calendar_days[2][:] = ["x"] * len(source._trading_calendar_days[2])
    assert source.get_after_trade_date(ts("2021-01-08")) == ts("2021-01-11")
    with pytest.raises(AttributeError):
        source.get_pre_trade_date(object())
    for call in (source.get_pre_trade_date, source.get_after_trade_date, source.get_trading_date):
        with pytest.raises(ValueError):
            call(pd.NaT)

    class Moment(dt.datetime):
        def date(self):
            return dt.date(2021, 1, 12)

    assert source.get_pre_trade_date(Moment(2021, 1, 4)) == ts("2021-01-11")
    with pytest.raises(TypeError):
        source.history_window("600010.XSHG", 0, 1, 5, None, False, None)


def test_calendar_under_threads(source):
    import threading
    real = source.get_trading_calendar()
    other = real.delete(real.get_loc(ts("2021-01-08")))

    class Dates(object):
        flip = 0

        def get_trading_calendar(self):
            self.flip += 1
            return real if self.flip % 2 else other

    source._trading_dates = Dates()

    def work():
        for _ in range(300):
            assert source.get_pre_trade_date(ts("2021-01-11")) in (ts("2021-01-08"), ts("2021-01-07"))

    run_together(*[work] * 4)


def test_date_range_and_adjustment_dates_through_the_loader(source, sample_root):
    rows = stored(sample_root, "daily", "600010.XSHG")
    fields = list(source._frequncy_bars["stock_d"].fields)
    ins = source.instrument_dict["600010.XSHG"]
    got = source.date_range_bars(ins, dt.datetime(2021, 1, 4, 10), dt.datetime(2021, 1, 8, 16), "1d", ["close"])
    pick = (rows[:, 0] >= ns("2021-01-04")) & (rows[:, 0] <= ns("2021-01-08"))
    assert list(got["index"]) == list(rows[pick, 0].astype(np.int64))
    np.testing.assert_array_equal(got["data"]["close"], rows[pick, fields.index("close")])
    # Paused days are left out when asked.
    paused = source.history_bars(ins, 5, "1d", ["close"], dt.datetime(2020, 12, 4), skip_suspended=True)
    assert not np.isnan(paused["data"]["close"]).any()
    assert paused["index"][0] < ns(NAN_GAP_START)
    # One adjustment date in its four forms.
    when = dt.datetime(2016, 1, 4)
    results = [source.history_window("600010.XSHG", ns("2021-01-20"), 5, "1d", ["close"], False, "pre",
                                     fq_date=f, df=False)["close"]
               for f in (when, pd.Timestamp(when).value, pd.Timestamp(when))]
    for other in results[1:]:
        np.testing.assert_array_equal(other, results[0])
    latest = [source.history_window("600010.XSHG", ns("2021-01-20"), 5, "1d", ["close"], False, "pre",
                                    fq_date=f, df=False)["close"] for f in (None, NAT)]
    np.testing.assert_array_equal(latest[0], latest[1])
    assert not np.allclose(latest[0], results[0])


NAN_GAP_START = "2019-11-01"


@pytest.mark.parametrize("data", [
    {"close": np.array([1.5, 2.5]), "volume": np.array([10.0, 20.0])},
    {"close": np.array([1.5, 2.5]), "count": np.array([1, 2])},
    {"close": [1.5, 2.5], "text": np.array(["a", "b"])},
    {},
])
def test_window_frame_equals_the_frame_of_the_data(source, data):
    class Loader(object):
        def history(self, *args):
            return {"index": np.array([ns("2021-01-04"), ns("2021-01-05")]), "data": data}

    source._frequncy_loader["stock_d"] = Loader()
    got = source.history_window("600010.XSHG", 0, 2, "1d", None, False, None)
    want = pd.DataFrame(data, index=pd.DatetimeIndex([ts("2021-01-04"), ts("2021-01-05")]).as_unit("ns"))
    pd.testing.assert_frame_equal(got, want)


def test_window_frames_keep_their_own_column_labels(source):
    # Windows of the same fields share the label lookup, never the labels' name or values.
    end = ns("2021-01-08")
    first = source.history_window("600010.XSHG", end, 5, "1d", ["close", "open"], False, None)
    second = source.history_window("600010.XSHG", end, 3, "1d", ["close", "open"], False, None)
    want = pd.Index(["close", "open"])
    for frame in (first, second):
        pd.testing.assert_index_equal(frame.columns, want, exact=True)
        assert frame.to_numpy().dtype == np.float64
    first.columns.name = "field"
    first["close"] = 0.0
    assert second.columns.name is None and (second["close"] != 0.0).all()
    second.columns = ["c", "o"]
    third = source.history_window("600010.XSHG", end, 2, "1d", ["close", "open"], False, None)
    assert list(third.columns) == ["close", "open"] and third.columns.name is None
