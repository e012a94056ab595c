"""Live quotes: requests against a loopback quote service (tests/platform_peer.py),
the readers against ElementTree and pandas reading the same bytes, the time codes,
the fetcher and the trading-hour tests."""
import datetime as dt
import gc
import inspect
import json
import os
import random
import sys
import time
import weakref
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd
import pytest

from orbisk.mod.stock.data import live_quotes as lq
from orbisk.mod.stock.model import Instrument
from orbisk.mod.talvo import setting
from orbisk.mod.talvo.utils.tlrpc import APIClient
from orbisk.utils.exception import APIException
from platform_peer import ACCOUNTS, Peer, QuoteService, decimal_minute, packed, packed_minute

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
import _py_live_quotes as ref  # noqa: E402
from together import run_together

STOCK = Instrument(order_book_id="000001.XSHE", market_hq="SZ", symbol_hq="000001")
OPTION = Instrument(order_book_id="10001913.XSHG", market_hq="SHO", symbol_hq="10001913")
FUT_UGFF = Instrument(order_book_id="IF1909.CCFX", market_hq="UGFF", symbol_hq="IF1909")
FUT_SHFE = Instrument(order_book_id="RB1910.XSGE", market_hq="SHFE", symbol_hq="rb1910")
DAY = dt.datetime(2019, 8, 21)


def minute_bars(n, start=dt.datetime(2019, 8, 21, 9, 30), seed=1):
    rnd = random.Random(seed)
    bars = []
    for i in range(n):
        o = round(rnd.uniform(9, 11), 2)
        bars.append({"time": start + dt.timedelta(minutes=i), "open": o, "high": o + 0.1, "low": o - 0.1,
                     "close": round(o + 0.05, 2), "volume": float(rnd.randint(100, 9000)),
                     "turnover": round(o * 1000, 2), "settle": o, "count": 12.0, "open_interest": 3000.0,
                     "out_size": 7.0, "in_size": 8.0, "avg_price": o})
    return bars


def daily_bars(days):
    return [dict(b, time=DAY + dt.timedelta(days=i)) for i, b in enumerate(minute_bars(days, seed=2))]


# Every test starts and ends without a token kept from another.
pytestmark = pytest.mark.usefixtures("empty_token_cache")


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.close()


@pytest.fixture
def service(peer, tmp_path, monkeypatch):
    """A logged-in client of the loopback peer as the module's tl_api."""
    root = tmp_path / "root"
    root.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(root))
    client = APIClient(base_url=peer.url)
    client.login("alice", ACCOUNTS["alice"])
    monkeypatch.setattr(lq, "tl_api", client)
    bars = {"SZ(000001)": minute_bars(40), "SHO(10001913)": minute_bars(30), "UGFF(IF1909)": minute_bars(20),
            "SHFE(rb1910)": minute_bars(20), "000002": minute_bars(5)}
    daily = {code: daily_bars(3) for code in bars}
    names = {"SZ(000001)": "平安银行", "SHO(10001913)": "50ETF购9月2900", "UGFF(IF1909)": "沪深300指数期货"}
    return QuoteService(bars, names, daily).install(peer)


class Recorder:
    def __init__(self):
        self.events = []

    def info(self, message, extra=None):
        self.events.append(("info", message, extra))

    def warn(self, message, extra=None):
        self.events.append(("warn", message, extra))


@pytest.fixture
def system_log(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(lq, "system_log", rec)
    return rec


def assert_same_frame(ours, theirs):
    assert list(ours.columns) == list(theirs.columns)
    assert list(ours.dtypes) == list(theirs.dtypes)
    pd.testing.assert_frame_equal(ours, theirs, check_exact=True, check_index_type=True, check_column_type=True)
    for col in ours.columns:  # None and NaN cells stay what pandas made of them
        assert [type(v) for v in ours[col].tolist()] == [type(v) for v in theirs[col].tolist()]


# ---------------------------------------------------------------------------
# Module layout and tables

def test_tables_and_constants():
    assert (lq.FIXED_YEAR, lq.FIXED_YEAR_OLD) == (1900, 1990)
    assert ",".join(lq.STOCK_FIELDS_REMOTE_ID) == "5,1,7,8,9,11,13,19"
    assert ",".join(lq.FUTURE_FIELDS_ID) == "1,7,8,9,11,13,19,14,15,18,65"
    assert ",".join(lq.FUTURE_DAILY_REMOTE_ID) == "1,7,8,9,11,13,19,65,72,54"
    assert ",".join(lq.OPTION_FIELDS_REMOTE_ID) == "1,7,8,9,11,13,18,19,72"
    pairs = [(lq.STOCK_FIELDS_REMOTE, lq.STOCK_FIELDS_REMOTE_ID), (lq.FUTURE_FIELDS_REMOTE, lq.FUTURE_FIELDS_ID),
             (lq.FUTURE_DAILY_REMOTE, lq.FUTURE_DAILY_REMOTE_ID), (lq.OPTION_FIELDS_REMOTE, lq.OPTION_FIELDS_REMOTE_ID)]
    names = {}
    for fields, ids in pairs:
        assert len(fields) == len(ids) and all(type(i) is str for i in ids)
        for f, i in zip(fields, ids):
            names.setdefault(i, set()).add(f)
    assert names["18"] == {"deal_cnt", "volume_num"}
    assert all(len(v) == 1 for k, v in names.items() if k != "18")
    assert lq.FUTURE_DAILY_REMOTE.index("open_interest") == 7 and lq.FUTURE_FIELDS_REMOTE.index("open_interest") == 10
    # The documentation texts are the whole __doc__: no signature line before them.
    assert lq.BaseDataRequest.__doc__ == "按合约处理"
    assert lq.FutureBaseDataRequest.depot_quota.__doc__ == "中台获取期货实时行情"
    for cls in (lq.StockBaseDataRequest, lq.FutureBaseDataRequest, lq.OptionBaseDataRequest):
        assert issubclass(cls, lq.BaseDataRequest)


@pytest.mark.parametrize("fn, shown", [
    (lq._convert_dt, "(date_obj, binary=0)"),
    (lq.trans_talvo_code, "(instrument, with_market=False)"),
    (lq.is_valid_stock_date, "(now)"),
    (lq.BaseDataRequest, "(instrument, extra_params=None, data_fix_fn=None)"),
    (lq.BaseDataRequest.set_end, "(self, /, end)"),
    (lq.StockBaseDataRequest, "(*args, **kwargs)"),
    (lq.StockBaseDataRequest.handle_minute, "(self, /, freq='m')"),
    (lq.FutureBaseDataRequest, "(instrument, extra_params=None, **kwargs)"),
    (lq.FutureBaseDataRequest.depot_quota, "(self, /, freq, **params)"),
    (lq.OptionBaseDataRequest, "(*args, **kwargs)"),
    (lq.OptionBaseDataRequest.base, "(self, /, **params)"),
    (lq.OptionBaseDataRequest.handle_daily, "(self, /)"),
    (lq.LiveQuotes, "(logger, request)"),
    (lq.LiveQuotes.request_data, "(self, /, type)"),
])
def test_signatures_show_the_parameters_and_defaults_calls_take(fn, shown):
    assert str(inspect.signature(fn)) == shown


# ---------------------------------------------------------------------------
# Time codes

@pytest.mark.parametrize("args, expected", [
    (("2019-08-21 14:30",), 125348766),
    (("20190821143000",), 125348766),
    (("20190821143059",), 125348766),
    (("20190821143000", 1), 125348766),
    (("1900-01-01 00:00",), 67584),
    (("2155-12-31 23:59",), 268238331),
    ((125348766, 1), pd.Timestamp("2019-08-21 14:30")),
    ((125348446, True), pd.Timestamp("2019-08-21 09:30")),
    ((2908211430,), pd.Timestamp("2019-08-21 14:30")),
    ((908211430, 0), pd.Timestamp("1999-08-21 14:30")),
])
def test_convert_dt_worked_values(args, expected):
    got = lq._convert_dt(*args)
    assert got == expected and type(got) is type(expected)
    assert lq._convert_dt(**dict(zip(("date_obj", "binary"), args))) == expected


@pytest.mark.parametrize("args, error", [
    (("1899-12-31 23:59",), ValueError),
    (("not a time",), ValueError),
    ((0, 1), ValueError),          # month 0
    ((12345678,), ValueError),     # no year digits
    ((1.5, 1), TypeError),
])
def test_convert_dt_failures(args, error):
    with pytest.raises(error):
        lq._convert_dt(*args)


class Index:
    """An integer by its __index__ alone, as NumPy's integers are."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    def __str__(self):
        return str(self.v)


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def reference_convert_dt(date_obj, binary=0):
    if isinstance(date_obj, str):
        return ref.packed_code(date_obj)
    return ref.packed_time(date_obj) if binary else ref.decimal_time(date_obj)


@pytest.mark.parametrize("args", [
    # text -> packed code
    ("2019-08-21 14:30",), ("2155-12-31 23:59",), ("2156-01-01 00:00",), ("2262-04-11 23:47",),
    ("1899-12-31 23:59",), ("1677-09-22 00:00",), ("NaT",), ("",), ("not a time",), ("2019-02-30 10:00",),
    # packed code -> Timestamp
    (125348766, 1), (125348446, True), (0, 1), (67584, 1), (268238331, 1), (2 ** 28 + 125348766, 1),
    (2 ** 40 + 12345, 1), (2 ** 63 - 1, 1), (2 ** 64 + 7, 1), (2 ** 100, 1), (-1, 1), (-5, 1), (-(2 ** 27), 1),
    (-(2 ** 30), 1), (-(2 ** 70), 1), (True, 1), (Index(125348766), 1), (np.int64(125348766), 1), (1.5, 1),
    (None, 1), (b"125348766", 1),
    # decimal time form -> Timestamp
    (2908211430,), (908211430,), (12908211430,), (-2908211430,), (-12345678,), (12345678,), (0,), (-1,),
    (10 ** 30 + 8211430,), (-(10 ** 30) - 8211430,), (2 ** 63 + 8211430,), (2908211430.0,), (1.5,), (None,),
    (True,), (Text("2908211430"),), (Text(" 29 08211430"),), (Text("2_9 08211430"),), (Text("٢٩08211430"),),
    (Text("中文08211430"),), (Text("29082114中"),), (Text("x"),), (Text(""),), (Index(2908211430),),
    (np.int64(2908211430),),
])
def test_convert_dt_answers_as_the_plain_reading(args):
    """Every value, odd ones included, gives the plain-Python reading's result
    or its error, message and all."""
    try:
        expected = reference_convert_dt(*args)
    except Exception as e:  # noqa: BLE001
        with pytest.raises(type(e)) as got:
            lq._convert_dt(*args)
        assert str(got.value) == str(e)
        return
    got = lq._convert_dt(*args)
    assert type(got) is type(expected)
    assert got == expected or (got is pd.NaT and expected is pd.NaT)


def test_convert_dt_round_trips_every_minute_of_a_day():
    for i in range(24 * 60):
        t = DAY + dt.timedelta(minutes=i)
        code = lq._convert_dt(t.strftime("%Y%m%d%H%M%S"))
        assert code == packed_minute(t)
        assert lq._convert_dt(code, 1) == pd.Timestamp(t)
        assert lq._convert_dt(int(decimal_minute(t))) == pd.Timestamp(t)


# ---------------------------------------------------------------------------
# Request base and instrument codes

class Bare:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class Truth:
    """A `with_market` whose truth test raises."""

    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error("no truth")


@pytest.mark.parametrize("inst, with_market, expected", [
    (Bare(order_book_id="IF1909.CCFX", market_hq="UGFF", symbol_hq="IF1909"), True, "UGFF(IF1909)"),
    (Bare(order_book_id="IF1909.CCFX", market_hq="UGFF", symbol_hq="IF1909"), 1, "UGFF(IF1909)"),
    (Bare(order_book_id="IF1909.CCFX", market_hq="UGFF", symbol_hq="IF1909"), [], "IF1909"),
    (Bare(order_book_id="IF1909.CCFX", market_hq="UGFF", symbol_hq=1909), False, 1909),
    (Bare(order_book_id="IF1909.CCFX", market_hq=7, symbol_hq=1909), True, "7(1909)"),
    (Bare(order_book_id="IF1909.CCFX", market_hq="UGFF"), True, "IF1909"),
    (Bare(order_book_id="IF1909.CCFX", market_hq="UGFF"), False, "IF1909"),
    (Bare(order_book_id="IF1909.CCFX", symbol_hq="if"), True, "IF1909"),
    (Bare(order_book_id="IF1909.CCFX", symbol_hq="if"), False, "if"),
    (Bare(order_book_id="IF1909"), True, "IF1909"),
    # A truth test that fails belongs to the guarded step: the bare code, never the market.
    (Bare(order_book_id="IF1909.CCFX", market_hq="UGFF", symbol_hq="IF1909"), Truth(ValueError), "IF1909"),
    (Bare(order_book_id="IF1909.CCFX", market_hq="UGFF", symbol_hq="IF1909"), Truth(TypeError), "IF1909"),
    (Bare(order_book_id="IF1909"), Truth(ZeroDivisionError), "IF1909"),
    # ... but deep recursion and an interrupt are no lookup failures.
    (Bare(order_book_id="IF1909.CCFX", market_hq="UGFF", symbol_hq="IF1909"), Truth(RecursionError), RecursionError),
    (Bare(order_book_id="IF1909.CCFX", market_hq="UGFF", symbol_hq="IF1909"), Truth(KeyboardInterrupt),
     KeyboardInterrupt),
    # The fallback's own failure reaches the caller.
    (Bare(market_hq="UGFF", symbol_hq="IF1909"), Truth(ValueError), AttributeError),
])
def test_trans_talvo_code(inst, with_market, expected):
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected):
            lq.trans_talvo_code(inst, with_market)
        with pytest.raises(expected):
            lq.trans_talvo_code(instrument=inst, with_market=with_market)
        return
    assert lq.trans_talvo_code(inst, with_market) == expected
    assert lq.trans_talvo_code(instrument=inst, with_market=with_market) == expected
    if with_market is False:
        assert lq.trans_talvo_code(inst) == expected


def test_trans_talvo_code_without_order_book_id_fails():
    with pytest.raises(AttributeError):
        lq.trans_talvo_code(Bare(), True)


def test_base_request_fields_and_own_extra_params():
    a, b = lq.BaseDataRequest(STOCK), lq.BaseDataRequest(STOCK)
    assert list(vars(a)) == ["extra_params", "instrument", "symbol", "data_fix_fn", "start_date", "end_dates",
                             "type", "tl_api"]
    assert (a.symbol, a.data_fix_fn, a.start_date, a.end_dates, a.type) == ("000001.XSHE", None, None, None, "default")
    assert a.tl_api is lq.tl_api
    a.extra_params["owner"] = "a"
    assert b.extra_params == {} and a.extra_params is not b.extra_params
    for cls in (lq.StockBaseDataRequest, lq.FutureBaseDataRequest, lq.OptionBaseDataRequest):
        r = cls(STOCK)
        assert r.extra_params == {} and r.extra_params is not a.extra_params
    given = {"k": 1}
    assert lq.BaseDataRequest(STOCK, given).extra_params is given
    assert lq.FutureBaseDataRequest(FUT_UGFF, extra_params=given).extra_params is given
    # None, the default shown, stands for the left-out mapping: a new one per request.
    made = [lq.BaseDataRequest(STOCK, None), lq.BaseDataRequest(STOCK, extra_params=None, data_fix_fn=None),
            lq.StockBaseDataRequest(STOCK, None), lq.FutureBaseDataRequest(FUT_UGFF, None),
            lq.FutureBaseDataRequest(FUT_UGFF, extra_params=None), lq.OptionBaseDataRequest(OPTION, None)]
    assert all(r.extra_params == {} and r.data_fix_fn is None for r in made)
    assert len({id(r.extra_params) for r in made}) == len(made)
    a.set_start(20190821143000)
    a.set_end("x")
    assert (a.start_date, a.end_dates) == (20190821143000, "x")
    for op in (a.handle_daily, a.handle_minute):
        with pytest.raises(NotImplementedError) as info:
            op()
        assert str(info.value) == ""
    with pytest.raises(AttributeError):
        lq.BaseDataRequest(Bare())


def test_kind_fields():
    s, f, o = lq.StockBaseDataRequest(STOCK), lq.FutureBaseDataRequest(FUT_UGFF), lq.OptionBaseDataRequest(OPTION)
    assert (s.type, s.symbol) == ("stock", "SZ(000001)")
    assert s.fields is lq.STOCK_FIELDS_REMOTE and s.fields_id is lq.STOCK_FIELDS_REMOTE_ID
    assert (f.type, f.symbol) == ("futures", "UGFF(IF1909)") and not hasattr(f, "fields")
    assert (o.type, o.symbol, o.symbol_hq) == ("option", "10001913.XSHG", "SHO(10001913)")
    assert o.fields is lq.OPTION_FIELDS_REMOTE and o.fields_id is lq.OPTION_FIELDS_REMOTE_ID
    hook = lambda row, **kw: row  # noqa: E731
    assert lq.StockBaseDataRequest(STOCK, {}, hook).data_fix_fn is hook
    assert lq.FutureBaseDataRequest(FUT_UGFF, data_fix_fn=hook).data_fix_fn is hook
    with pytest.raises(TypeError):
        lq.FutureBaseDataRequest(FUT_UGFF, other=1)


# ---------------------------------------------------------------------------
# Requests against the loopback service

def fetch(request, start, end, method, *args):
    request.set_start(start)
    request.set_end(end)
    return getattr(request, method)(*args)


@pytest.mark.parametrize("make, method, args, service_name, url, key, datetime, datatype", [
    (lambda: lq.StockBaseDataRequest(STOCK), "handle_minute", (), "quotation-level2.quota", "kadren", "codelist",
     "12289(125348766-125348800)", "5,1,7,8,9,11,13,19"),
    (lambda: lq.StockBaseDataRequest(STOCK), "handle_minute", ("m",), "quotation-level2.quota", "kadren", "codelist",
     "12289(125348766-125348800)", "5,1,7,8,9,11,13,19"),
    (lambda: lq.StockBaseDataRequest(STOCK), "handle_minute", ("d",), "quotation-level2.quota", "kadren", "codelist",
     "16384(20190821-20190821)", "5,1,7,8,9,11,13,19"),
    (lambda: lq.StockBaseDataRequest(STOCK), "handle_minute", ("x",), "quotation-level2.quota", "kadren", "codelist",
     "16384(20190821-20190821)", "5,1,7,8,9,11,13,19"),
    (lambda: lq.StockBaseDataRequest(STOCK), "handle_daily", (), "quotation-level2.quota", "kadren", "codelist",
     "16384(20190821-20190821)", "5,1,7,8,9,11,13,19"),
    (lambda: lq.StockBaseDataRequest(Bare(order_book_id="000002.XSHE")), "handle_minute", (),
     "quotation-level2.quota", "kadren", "code", "12289(125348766-125348800)", "5,1,7,8,9,11,13,19"),
    (lambda: lq.FutureBaseDataRequest(FUT_UGFF), "handle_minute", (), "zubhq-serv-ugf", "quote", "codelist",
     "12289(125348766-125348800)", "1,7,8,9,11,13,19,14,15,18,65"),
    (lambda: lq.FutureBaseDataRequest(FUT_UGFF), "handle_daily", (), "zubhq-serv-ugf", "quote", "codelist",
     "16384(20190821-20190821)", "1,7,8,9,11,13,19,65,72,54"),
    (lambda: lq.FutureBaseDataRequest(FUT_SHFE), "handle_minute", (), "cnfutures.quota", "quote", "codelist",
     "12289(125348766-125348800)", "1,7,8,9,11,13,19,14,15,18,65"),
    (lambda: lq.FutureBaseDataRequest(Bare(order_book_id="IF1909.CCFX", market_hq="CFFEX")), "handle_daily", (),
     "cnfutures.quota", "quote", "code", "16384(20190821-20190821)", "1,7,8,9,11,13,19,65,72,54"),
    (lambda: lq.OptionBaseDataRequest(OPTION), "handle_minute", (), "serv-shoptions.quota", "kadren", "codelist",
     "12289(125348766-125348800)", "1,7,8,9,11,13,18,19,72"),
    (lambda: lq.OptionBaseDataRequest(OPTION), "handle_daily", (), "serv-shoptions.quota", "kadren", "codelist",
     "16384(20190821-20190821)", "1,7,8,9,11,13,18,19,72"),
    (lambda: lq.OptionBaseDataRequest(Bare(order_book_id="10001913.XSHG")), "handle_daily", (),
     "serv-shoptions.quota", "kadren", "codelist", "16384(20190821-20190821)", "1,7,8,9,11,13,18,19,72"),
])
def test_request_mapping_sent(service, system_log, make, method, args, service_name, url, key, datetime, datatype):
    request = make()
    fetch(request, "20190821143000", "20190821150000", method, *args)
    (got_service, got_url, data), = service.calls
    assert (got_service, got_url) == (service_name, url)
    assert list(data) == ["method", key, "datetime", "datatype"]
    code = request.symbol_hq if request.type == "option" else request.symbol
    assert data == {"method": "quote", key: code, "datetime": datetime, "datatype": datatype}


def test_option_ranges_and_gen_params():
    o = lq.OptionBaseDataRequest(OPTION)
    o.set_start("20190821093000")
    o.set_end("20190821150000")
    assert o.gen_params("minute")["datetime"] == "12289(125348446-125348800)"
    o.set_start("20190801000000")
    o.set_end("20190821000000")
    assert o.gen_params("daily") == {"method": "quote", "codelist": "SHO(10001913)",
                                     "datetime": "16384(20190801-20190821)", "datatype": "1,7,8,9,11,13,18,19,72"}
    assert o.gen_params("tick") == {} and o.gen_params("Minute") == {}
    o.fields = lq.OPTION_FIELDS_REMOTE[:3]
    assert o.gen_params("daily")["datatype"] == "1,7,8"


@pytest.mark.parametrize("cls, method", [(lq.StockBaseDataRequest, "handle_minute"),
                                         (lq.StockBaseDataRequest, "handle_daily"),
                                         (lq.OptionBaseDataRequest, "handle_minute"),
                                         (lq.OptionBaseDataRequest, "handle_daily"),
                                         (lq.FutureBaseDataRequest, "handle_minute"),
                                         (lq.FutureBaseDataRequest, "handle_daily")])
def test_unset_period_fails_before_the_call(service, cls, method):
    with pytest.raises(Exception):
        getattr(cls(FUT_UGFF), method)()
    assert service.calls == []


def frame_of_bars(ticker, bars, columns, minute):
    """The frame the service's bars should read as (stock and option replies)."""
    rows = []
    for b in bars:
        row = {"ticker": ticker,
               "trade_date": pd.Timestamp(b["time"] if minute else b["time"].replace(hour=0, minute=0))}
        for col, field in columns:
            row[col] = float(b[field])
        rows.append(row)
    return pd.DataFrame(rows)


STOCK_COLUMNS = [("open", "open"), ("high", "high"), ("low", "low"), ("close", "close"), ("volume", "volume"),
                 ("turnover", "turnover")]
OPTION_COLUMNS = STOCK_COLUMNS[:5] + [("volume_num", "count"), ("turnover", "turnover"), ("settle", "settle")]


@pytest.mark.parametrize("make, code, columns", [
    (lambda: lq.StockBaseDataRequest(STOCK), "SZ(000001)", STOCK_COLUMNS),
    (lambda: lq.OptionBaseDataRequest(OPTION), "SHO(10001913)", OPTION_COLUMNS),
])
def test_xml_bars_from_the_service(service, system_log, make, code, columns):
    request = make()
    minute = fetch(request, "20190821093000", "20190821095900", "handle_minute")
    assert_same_frame(minute, frame_of_bars(code, service.bars[code][:30], columns, True))
    daily = fetch(request, "20190821000000", "20190822000000", "handle_daily")
    assert_same_frame(daily, frame_of_bars(code, service.daily[code][:2], columns, False))
    assert [e[1] for e in system_log.events] == ["get_live_quotes_end"] * 2
    for level, _, extra in system_log.events:
        assert level == "info" and list(extra) == ["usetime", "size", "tradeType"]
        assert extra["tradeType"] == request.type and extra["size"] > 100 and 0 <= extra["usetime"] < 5


def test_xml_reply_decoded_as_gb2312(service, system_log):
    # The service's reply carries Chinese text (the name under id "5", a source
    # element) in GB2312: read without error, and id "5" never makes a column.
    request = lq.StockBaseDataRequest(STOCK)
    frame = fetch(request, "20190821093000", "20190821093400", "handle_minute")
    assert list(frame.columns) == ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"]
    raw = service._xml("SZ(000001)", service.bars["SZ(000001)"][:1], lq.STOCK_FIELDS_REMOTE_ID, True)
    assert "平安银行".encode("gb2312") in raw
    with pytest.raises(UnicodeDecodeError):
        "平安银行".encode("gb2312").decode("utf-8")


@pytest.mark.parametrize("reply, error", [
    (b"this is not xml", ET.ParseError),
    (b"", ET.ParseError),
    (b"<Quote><DataResult></Quote>", ET.ParseError),
    (b"<Quote>\xff\xfe</Quote>", UnicodeDecodeError),
    ("<Quote/>", AttributeError),   # text, not bytes
])
def test_bad_xml_replies_fail_after_the_log_event(service, system_log, reply, error):
    service.replies["quotation-level2.quota"] = reply
    with pytest.raises(error):
        fetch(lq.StockBaseDataRequest(STOCK), "20190821093000", "20190821093400", "handle_minute")
    assert [e[1] for e in system_log.events] == ["get_live_quotes_end"]


def test_refused_call_writes_no_log_event(service, system_log):
    service.status["serv-shoptions.quota"] = 503
    with pytest.raises(APIException, match="行情服务拒绝"):
        fetch(lq.OptionBaseDataRequest(OPTION), "20190821093000", "20190821093400", "handle_minute")
    assert system_log.events == []


# ---------------------------------------------------------------------------
# The XML readers against ElementTree and pandas

def xml_doc(records, codes=None, result_tag="DataResult", head='<?xml version="1.0" encoding="gb2312"?>',
            extra=""):
    """A reply: `records` is a list of CodeIndex bodies, each a list of Records,
    each a list of (id, value-xml) pairs; id None leaves the Id out, value None the Value."""
    parts = [head, "<Quote>", extra, "<%s>" % result_tag]
    for i, recs in enumerate(records):
        code = (codes or [])[i] if codes and i < len(codes) else "SZ(%06d)" % i
        parts.append("<CodeIndex>" if code is None else '<CodeIndex Code="%s">' % code)
        for rec in recs:
            parts.append("<Record>")
            for id_, value in rec:
                attr = "" if id_ is None else ' Id="%s"' % id_
                parts.append("<Item%s>%s</Item>" % (attr, "" if value is None else "<Value>%s</Value>" % value))
            parts.append("</Record>")
        parts.append("</CodeIndex>")
    parts.append("</%s></Quote>" % result_tag)
    return "".join(parts).encode("gb2312")


def clean_record(minute=1430, close="10.5"):
    return [("5", "平安银行"), ("1", "290821%04d" % minute), ("7", "10.1"), ("8", "10.9"), ("9", "9.9"),
            ("11", close), ("13", "1200"), ("19", "12345.5")]


READERS = {
    "stock minute": (lq.StockBaseDataRequest, STOCK, "m", ref.stock_minute_time),
    "stock daily": (lq.StockBaseDataRequest, STOCK, "d", pd.Timestamp),
    "option": (lq.OptionBaseDataRequest, OPTION, None, ref.option_time),
}


def read_both_request(reader, reply, hook=None):
    """The request of `reader` answering every quote call with `reply`."""
    cls, inst, _, _ = READERS[reader]
    req = cls(inst, data_fix_fn=hook)

    class Stub:
        def depot_request(self, **kwargs):
            return reply

    req.tl_api = Stub()
    req.set_start("20190821093000")
    req.set_end("20190821150000")
    return req


def read_both(reader, reply, hook=None, fields=None, fields_id=None):
    """Our reading of `reply` (through the request's quote call) and the reference's."""
    _, _, freq, time_reader = READERS[reader]
    req = read_both_request(reader, reply, hook)
    if fields is not None:
        req.fields, req.fields_id = fields, fields_id
    outcome = []
    for fn in (lambda: req.handle_minute(freq) if freq else req.parse_result(reply),
               lambda: ref.read_xml(reply, req.fields, req.fields_id, time_reader, hook)):
        try:
            outcome.append(fn())
        except Exception as e:  # noqa: BLE001
            outcome.append(e)
    return outcome


def assert_same_reading(ours, theirs):
    if isinstance(theirs, Exception):
        assert type(ours) is type(theirs), (ours, theirs)
        assert str(ours) == str(theirs)
        if isinstance(theirs, ET.ParseError):
            assert (ours.code, ours.position) == (theirs.code, theirs.position)
    else:
        assert not isinstance(ours, Exception), ours
        assert_same_frame(ours, theirs)


REPLIES = {
    "clean": xml_doc([[clean_record(1430), clean_record(1431)]]),
    "clean daily dates": xml_doc([[[("1", "20190821"), ("7", "1")], [("1", "20190822"), ("7", "2")]]]),
    "several CodeIndex": xml_doc([[clean_record(930), clean_record(931)], [clean_record(930)], []]),
    "no DataResult": b"<Quote><Other/></Quote>",
    "empty DataResult": xml_doc([], extra="<DataResult2/>"),
    "DataResult nested deeper": b"<Quote><Wrap><DataResult><CodeIndex Code='a'><Record/></CodeIndex>"
                                b"</DataResult></Wrap></Quote>",
    "only other elements": b"<Quote><DataResult><Note/></DataResult></Quote>",
    "CodeIndex without Records": xml_doc([[], []]),
    "second DataResult ignored": b"<Q><DataResult><X/></DataResult><DataResult><CodeIndex Code='a'><Record>"
                                 b"<Item Id='7'><Value>1</Value></Item></Record></CodeIndex></DataResult></Q>",
    "record without items": xml_doc([[clean_record(), []]]),
    "missing Value": xml_doc([[clean_record()[:3] + [("8", None)]]]),
    "missing Value everywhere": xml_doc([[[("1", "2908211430"), ("7", None)], [("1", "2908211431"), ("7", None)]]]),
    "empty values": xml_doc([[[("1", ""), ("7", "")], [("1", "2908211430"), ("7", "<!-- c -->")],
                              [("1", "<b>20190821</b>"), ("8", "<b/>1")]]]),
    "empty time values only": xml_doc([[[("1", ""), ("7", "1")], [("1", ""), ("7", "2")]]]),
    "missing time value": xml_doc([[[("1", None), ("7", "1")]]]),
    "unreadable numbers": xml_doc([[[("1", "2908211430"), ("7", v), ("8", "1")] for v in
                                    ("abc", "-", "", " 3.5 ", "1e400", "nan", "-inf", "1_000", "+2.", ".5", "1e5",
                                     "１", "0x10", "1e", "--1")]]),
    "unreadable times": xml_doc([[[("1", v), ("7", "1")] for v in
                                  ("abc", "2908211460", "2902301430", "12345678", "0002908211430", "-2908211430",
                                   " 2908211430", "20190821", "2019-8-1", "+2908211430", "29082114300",
                                   "99908211430", "1008211430", "")]]),
    "readable unusual numbers": xml_doc([[[("1", "2908211430"), ("7", v)] for v in
                                          (" 3.5 ", "1e400", "nan", "-inf", "1_000", "+2.", ".5", "１", "1E5",
                                           "-0", "0.1", "123456789012345678901234567890", "4.9e-324", "\t7\n")]]),
    "mixed time forms": xml_doc([[[("1", "20190821"), ("7", "1")], [("1", "2908211430"), ("7", "2")]]]),
    "repeated ids": xml_doc([[[("1", "2908211430"), ("11", "1"), ("7", "2"), ("11", "3")]]]),
    # The later value of a repeated Id stays, also when the earlier is float()'s to read.
    "repeated ids after unusual numbers": xml_doc([[[("1", "2908211430"), ("11", v), ("11", "3")] for v in
                                                    ("inf", " 3.5 ", "1_0")]]),
    "missing column in later row": xml_doc([[clean_record(), clean_record()[:4]]]),
    "new column in later row": xml_doc([[clean_record()[:4], clean_record()]]),
    "different key order": xml_doc([[clean_record(), list(reversed(clean_record()))]]),
    "no Code": xml_doc([[clean_record()], [clean_record()]], codes=["SZ(1)", None]),
    "unknown id": xml_doc([[clean_record(), clean_record() + [("6", "1")]]]),
    "unknown id after bad value": xml_doc([[[("7", "x"), ("99", "1")]]]),
    "missing id": xml_doc([[clean_record() + [(None, "1")]]]),
    "value with child": b"<Q><DataResult><CodeIndex Code='a'><Record><Item Id='7'><Value>1<b/>2</Value></Item>"
                        b"<Item Id='8'><Value><b/>2</Value></Item><Item Id='9'><Value>1<!--c-->2</Value></Item>"
                        b"<Item Id='11'><Value><![CDATA[4.]]>5</Value></Item><Item Id='13'><Value>&#51;"
                        b"&amp;</Value></Item></Record></CodeIndex></DataResult></Q>",
    "two values": b"<Q><DataResult><CodeIndex Code='a'><Record><Item Id='7'><Value>1</Value><Value>2</Value>"
                  b"</Item></Record></CodeIndex></DataResult></Q>",
    "namespaced": b"<Q xmlns:n='urn:x'><DataResult><CodeIndex Code='a' n:Code='b'><Record><n:Item Id='7'>"
                  b"<Value>1</Value></n:Item><Item Id='8'><Value>2</Value></Item></Record></CodeIndex>"
                  b"<CodeIndex xmlns='urn:y' Code='c'><Record/></CodeIndex></DataResult></Q>",
    "default attribute from DTD": b"<!DOCTYPE Q [<!ATTLIST Item Id CDATA '8'>]><Q><DataResult>"
                                  b"<CodeIndex Code='a'><Record><Item><Value>2</Value></Item></Record>"
                                  b"</CodeIndex></DataResult></Q>",
    "chinese code": xml_doc([[clean_record()]], codes=["上证(600000)"]),
    "unbound prefix": b"<Q><n:DataResult/></Q>",
    "duplicate attribute": b"<Q><DataResult><CodeIndex Code='a' Code='b'/></DataResult></Q>",
    "trailing garbage": b"<Q/><Q/>",
    "undefined entity": b"<Q>&nope;</Q>",
    "undefined entity with external DTD": b'<!DOCTYPE Q SYSTEM "q.dtd"><Q><DataResult><CodeIndex Code="a">'
                                          b"<Record><Item Id='7'><Value>&nope;</Value></Item></Record>"
                                          b"</CodeIndex></DataResult></Q>",
}


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("case", sorted(REPLIES))
def test_reader_matches_elementtree_and_pandas(system_log, reader, case):
    ours, theirs = read_both(reader, REPLIES[case])
    assert_same_reading(ours, theirs)


def hook_raising_on_second(row, last_symbol_dict):
    if row.get("close") == 2.0:
        raise RuntimeError("second")
    return dict(row, prev=last_symbol_dict.get("close"))


HOOKS = {
    "adds a key": lambda row, last_symbol_dict: dict(row, prev_close=last_symbol_dict.get("close")),
    "raises for one row": hook_raising_on_second,
    "returns a new mapping": lambda row, last_symbol_dict: {"only": row.get("close")},
    "drops everything": lambda row, last_symbol_dict: 1 / 0,
    "false value": 0,
}


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("hook", sorted(HOOKS))
def test_reader_hooks_match_the_reference(system_log, reader, hook):
    reply = xml_doc([[clean_record(930, "1"), clean_record(931, "2")], [clean_record(932, "3")]])
    ours, theirs = read_both(reader, reply, hook=HOOKS[hook])
    assert_same_reading(ours, theirs)


def test_hook_sees_last_kept_row_across_code_indexes(system_log):
    seen = []

    def hook(row, last_symbol_dict):
        seen.append(last_symbol_dict.get("close"))
        if row["close"] == 2.0:
            raise ValueError("drop")
        return row

    reply = xml_doc([[clean_record(930, "1"), clean_record(931, "2")], [clean_record(932, "3")]])
    frame = lq.OptionBaseDataRequest(OPTION, data_fix_fn=hook).parse_result(reply)
    assert seen == [None, 1.0, 1.0] and list(frame["close"]) == [1.0, 3.0]


def test_hook_interrupt_is_not_absorbed(system_log):
    def hook(row, last_symbol_dict):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        lq.OptionBaseDataRequest(OPTION, data_fix_fn=hook).parse_result(xml_doc([[clean_record()]]))


@pytest.mark.parametrize("fields, fields_id", [
    (["ticker", "trade_date", "open"], ["5", "1", "7"]),                    # a field named ticker
    (["trade_date", "open", "open"], ["1", "7", "8"]),                      # one name twice
    (["trade_date", 7, ("a", 1)], ["1", "7", "8"]),                         # names that are not text
    (["trade_date", "open"], ["1", "7", "8"]),                              # names shorter than ids
    (["trade_date", "open", "high"], ["1", 7, "8"]),                        # an id that is not text
])
def test_reader_with_replaced_tables(system_log, fields, fields_id):
    reply = xml_doc([[[("1", "2908211430"), ("7", "1"), ("8", "2")], [("1", "2908211431"), ("8", "3")]]])
    # The stock request joins its ids into the request first: only texts pass there.
    readers = READERS if all(isinstance(i, str) for i in fields_id) else ["option"]
    for reader in readers:
        assert_same_reading(*read_both(reader, reply, fields=fields, fields_id=fields_id))


def test_reader_random_replies_match_the_reference(system_log):
    rnd = random.Random(7)
    ids = ["1", "5", "7", "8", "9", "11", "13", "18", "19", "72"]
    values = ["2908211430", "20190821", "1.5", "x", "", " 2 ", "1e3", "nan", "29082114", "3908211430"]
    for _ in range(150):
        body = []
        for _ in range(rnd.randint(0, 3)):
            recs = []
            for _ in range(rnd.randint(0, 4)):
                n = rnd.randint(0, 6)
                recs.append([(rnd.choice(ids), rnd.choice(values + [None])) for _ in range(n)])
            body.append(recs)
        reply = xml_doc(body)
        for reader in ("option", "stock minute"):
            assert_same_reading(*read_both(reader, reply))


def test_large_clean_reply_matches_the_reference(system_log):
    reply = xml_doc([[clean_record(930 + m % 29, "%d.%02d" % (m, m % 100)) for m in range(40)]
                     for _ in range(200)])
    for reader in READERS:
        ours, theirs = read_both(reader, reply)
        assert len(ours) == 8000
        assert_same_reading(ours, theirs)


# ---------------------------------------------------------------------------
# Replies are outside input

@pytest.mark.parametrize("reply, words", [
    (b'<!DOCTYPE Q [<!ENTITY a "x">]><Q>&a;</Q>', "entity declaration 'a' refused"),
    (b'<!DOCTYPE Q [<!ENTITY a "x"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]><Q>&b;</Q>',
     "entity declaration 'a' refused"),
    (b'<!DOCTYPE Q [<!ENTITY e SYSTEM "file:///etc/passwd">]><Q>&e;</Q>', "entity declaration 'e' refused"),
    (b'<!DOCTYPE Q [<!ENTITY % p SYSTEM "http://127.0.0.1:9/x">%p;]><Q/>', "entity declaration 'p' refused"),
    (b'<!DOCTYPE Q [<!ENTITY u SYSTEM "x" NDATA png>]><Q/>', "entity declaration 'u' refused"),
])
def test_entity_declarations_are_refused(system_log, reply, words):
    for reader in READERS:
        ours, _ = read_both(reader, reply)
        assert isinstance(ours, ET.ParseError) and words in str(ours)
        assert ours.position[0] == 1


def test_plain_dtd_reads_as_elementtree_reads_it(system_log):
    reply = b'<?xml version="1.0"?><!DOCTYPE Q [<!ELEMENT Q ANY>]>' + xml_doc([[clean_record()]], head="")
    ours, theirs = read_both("option", reply)
    assert_same_reading(ours, theirs)
    assert len(ours) == 1


def test_oversized_reply_is_refused(system_log):
    with pytest.raises(ValueError, match="refused"):
        lq.OptionBaseDataRequest(OPTION).parse_result(b" " * ((256 << 20) + 1))


MAX_BARS = 200000


def xml_bars(n):
    """A stock or option reply of `n` one-Item Records in one CodeIndex."""
    return ("<Q><DataResult><CodeIndex Code='a'>%s</CodeIndex></DataResult></Q>"
            % ("<Record><Item Id='7'><Value>1</Value></Item></Record>" * n)).encode("gb2312")


def json_bars(n):
    return json_reply([{"1": 20190821, "7": 1.5}] * n)


@pytest.mark.parametrize("n, accepted", [(MAX_BARS, True), (MAX_BARS + 1, False), (1000000, False)])
@pytest.mark.parametrize("kind", ["option", "stock minute", "futures daily"])
def test_bars_of_one_reply_are_capped(system_log, kind, n, accepted):
    # A few MB compressed carry a million bars, which would grow to gigabytes once
    # read: a reply of more bars than the cap is refused before it is read.
    if kind == "futures daily":
        read = fut_request(reply=json_bars(n)).handle_daily
    else:
        reply = xml_bars(n)
        read = (lambda: lq.OptionBaseDataRequest(OPTION).parse_result(reply)) if kind == "option" else \
            read_both_request("stock minute", reply).handle_minute
    if accepted:
        assert len(read()) == n
    else:
        with pytest.raises(ValueError, match="quote reply of more than 200000 bars refused"):
            read()


def test_bar_cap_counts_objects_outside_texts(system_log):
    # Braces inside JSON texts are no bars.
    reply = json_reply([{"1": 20190821, "7": 1.5}], ticker="{" * (MAX_BARS + 100))
    assert len(fut_request(reply=reply).handle_daily()) == 1


def test_many_distinct_ids_read_in_linear_time(system_log):
    # 200,000 distinct Ids in a 8 MB reply: a lookup that scans the Ids seen so far
    # would take minutes; the reply must fail at once, as the reference does.
    items = "".join("<Item Id='%d'><Value>1</Value></Item>" % (1000 + i) for i in range(200000))
    reply = ("<Q><DataResult><CodeIndex Code='a'><Record>%s</Record></CodeIndex></DataResult></Q>"
             % items).encode("gb2312")
    started = time.process_time()          # processor time: a busy machine does not count
    with pytest.raises(ValueError, match="not in list"):
        lq.OptionBaseDataRequest(OPTION).parse_result(reply)
    assert time.process_time() - started < 15


# ---------------------------------------------------------------------------
# Futures

def json_reply(table, error=None, ticker="沪深300指数期货"):
    return json.dumps({"error": error, "result": {"data": [{"4": ticker, "table": table}]}}).encode("utf-8")


def fut_request(inst=FUT_UGFF, reply=None, hook=None):
    req = lq.FutureBaseDataRequest(inst, data_fix_fn=hook)
    if reply is not None:
        class Stub:
            def depot_request(self, **kwargs):
                if isinstance(reply, Exception):
                    raise reply
                return reply
        req.tl_api = Stub()
    req.set_start("20190821143000")
    req.set_end("20190821150000")
    return req


def test_futures_bars_from_the_service(service):
    code = "UGFF(IF1909)"
    minute = fetch(lq.FutureBaseDataRequest(FUT_UGFF), "20190821093000", "20190821094900", "handle_minute")
    expected = pd.DataFrame([{"ticker": "沪深300指数期货", "trade_date": pd.Timestamp(b["time"]), "open": b["open"],
                              "high": b["high"], "low": b["low"], "close": b["close"], "volume": b["volume"],
                              "turnover": b["turnover"], "out_size": 7.0, "in_size": 8.0, "deal_cnt": 12.0,
                              "open_interest": 3000.0} for b in service.bars[code][:20]])
    assert_same_frame(minute, expected)
    other = fetch(lq.FutureBaseDataRequest(FUT_SHFE), "20190821093000", "20190821093400", "handle_minute")
    assert list(other["trade_date"]) == [pd.Timestamp(b["time"]) for b in service.bars["SHFE(rb1910)"][:5]]
    assert other["ticker"].tolist() == ["SHFE(rb1910)"] * 5
    daily = fetch(lq.FutureBaseDataRequest(FUT_UGFF), "20190821000000", "20190823000000", "handle_daily")
    assert list(daily.columns) == ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover",
                                   "open_interest", "settle", "avg_price"]
    assert list(daily["trade_date"]) == [pd.Timestamp(DAY + dt.timedelta(days=i)) for i in range(3)]


@pytest.mark.parametrize("table, minute", [
    ([{"1": 125348766, "5": "IF", "7": "3550.5", "13": None}], True),
    ([{"1": 20190821, "7": 1}, {"1": "2019-08-22", "72": True, "7": [1]}], False),
    ([{"1": 125348766, "7": 1.0}, {"1": 125348767, "8": 2.0, "7": "x"}], True),
    ([{"1": "not a time", "7": "nan"}], True),
    ([{"1": 0, "7": 1e400}], True),
    ([], True),
    ([{"1": 125348766, "7": 3550.5, "13": 12, "19": "1.5e3"}, {"1": 125348767, "13": 7, "7": 1, "19": " 2 "}], True),
    ([{"1": 125348766, "7": 1.0}, {"7": 2.0, "1": 125348767}], True),
    ([{"1": 20190821, "72": 1.5}, {"1": "20190822", "72": 2}], False),
    ([{"1": 2 ** 28 + 5, "7": 1.0}], True),
    ([{"1": 125348766, "7": 10 ** 400}], True),
    ([{"1": 125348766, "7": True}], True),
    ([{"1": 20190821, "7": 1.0}, {"1": 201908, "7": 2.0}], False),
])
def test_futures_reading_matches_the_reference(table, minute):
    reply = json_reply(table)
    req = fut_request(reply=reply)
    ours = req.handle_minute() if minute else req.handle_daily()
    fields = lq.FUTURE_FIELDS_REMOTE if minute else lq.FUTURE_DAILY_REMOTE
    ids = lq.FUTURE_FIELDS_ID if minute else lq.FUTURE_DAILY_REMOTE_ID
    reader = ref.packed_time if minute else (lambda v: pd.Timestamp(str(v)))
    assert_same_frame(ours, ref.read_json(reply, fields, ids, reader))


def test_futures_reading_details():
    frame = fut_request(reply=json_reply([{"1": 125348766, "5": "IF", "7": "3550.5", "13": None}])).handle_minute()
    assert list(frame.columns) == ["ticker", "trade_date", "open", "volume"]
    assert frame["trade_date"][0] == pd.Timestamp("2019-08-21 14:30") and frame["open"][0] == 3550.5
    assert frame["volume"][0] is None
    with pytest.raises(ValueError):
        fut_request(reply=json_reply([{"1": 125348766, "72": 1.0}])).handle_minute()   # settle: daily only
    hook = lambda row: 1 / 0 if row["open"] == 2.0 else {"o": row["open"]}  # noqa: E731
    frame = fut_request(reply=json_reply([{"7": 1}, {"7": 2}, {"7": 3}]), hook=hook).handle_daily()
    assert frame.to_dict("list") == {"o": [1.0, 3.0]}
    text = json_reply([{"1": 20190821}]).decode("utf-8")
    assert len(fut_request(reply=text).handle_daily()) == 1


@pytest.mark.parametrize("reply, error, text", [
    (json_reply([], error="行情服务繁忙"), APIException, "行情服务繁忙"),
    (json_reply([], error={"code": 5}), APIException, "{'code': 5}"),
    (b"not json", json.JSONDecodeError, None),
    (b"[1, 2]", ValueError, "not a JSON object"),
    (b'{"result": {}}', ValueError, '"error"'),
    (APIException("该方法暂不可用"), APIException, "该方法暂不可用"),
])
def test_futures_failures_raise(reply, error, text):
    with pytest.raises(error) as info:
        fut_request(reply=reply).handle_minute()
    if text:
        assert text in str(info.value)


def test_futures_without_market_fails_for_both_kinds():
    inst = Bare(order_book_id="IF1909.CCFX", symbol_hq="IF1909")
    for method in ("handle_minute", "handle_daily"):
        with pytest.raises(AttributeError):
            getattr(fut_request(inst, reply=json_reply([])), method)()


def test_futures_empty_table_is_an_empty_frame():
    frame = fut_request(reply=json_reply([])).handle_minute()
    assert frame.shape == (0, 0)


def test_futures_refusal_from_the_service(service):
    service.status["zubhq-serv-ugf"] = 500
    with pytest.raises(APIException):
        fetch(lq.FutureBaseDataRequest(FUT_UGFF), "20190821093000", "20190821093400", "handle_minute")


# ---------------------------------------------------------------------------
# The fetcher

class FakeRequest:
    def __init__(self, results, type="futures", symbol="UGFF(IF1909)"):
        self.results = list(results)
        self.type, self.symbol = type, symbol
        self.periods, self.calls = [], []

    def set_start(self, start):
        self.periods.append(("start", start))

    def set_end(self, end):
        self.periods.append(("end", end))

    def _next(self, kind):
        self.calls.append(kind)
        r = self.results.pop(0)
        if isinstance(r, BaseException):
            raise r
        return r

    def handle_minute(self):
        return self._next("minute")

    def handle_daily(self):
        return self._next("daily")


FRAME = pd.DataFrame({"trade_date": [pd.Timestamp("2019-08-21 14:30")], "close": [10.5]})


@pytest.mark.parametrize("start, end, date_type, sent", [
    (pd.Timestamp("2019-08-21 09:30"), pd.Timestamp("2019-08-22 00:00"), "minute",
     ("20190821093000", "20190822235900")),
    (dt.datetime(2019, 8, 21, 9, 30), dt.datetime(2019, 8, 22, 0, 1), "minute", ("20190821093000", "20190822000100")),
    (pd.Timestamp("2019-08-21 09:30"), pd.Timestamp("2019-08-22 00:00:30"), "minute",
     ("20190821093000", "20190822235930")),
    (pd.Timestamp("2019-08-21 09:30"), pd.Timestamp("2019-08-22 15:00:10"), "daily",
     ("20190821093000", "20190822000010")),
])
def test_fetcher_settles_the_end(start, end, date_type, sent):
    log, req = Recorder(), FakeRequest([FRAME])
    fetcher = lq.LiveQuotes(log, req)
    assert fetcher.get_live_quotes(start, end, date_type) is FRAME
    assert req.periods == [("start", sent[0]), ("end", sent[1])]
    assert log.events == [("info", "get_data_real_start",
                           {"freType": date_type, "tradeType": "futures", "getDataWay": "http",
                            "symbol": "UGFF(IF1909)", "start": sent[0], "end": sent[1]})]
    assert list(log.events[0][2]) == ["freType", "tradeType", "getDataWay", "symbol", "start", "end"]


def test_fetcher_fields():
    log, req = Recorder(), FakeRequest([])
    fetcher = lq.LiveQuotes(log, req)
    assert list(vars(fetcher)) == ["key_format", "request", "logger"]
    assert fetcher.key_format == "real_{date_type}_{symbol}"


def retries(log):
    return [(e[2]["times"], e[2]["reason"], e[2]["tradeType"]) for e in log.events if e[1] == "get_live_quotes_retry"]


@pytest.mark.parametrize("results, outcome, tries", [
    ([RuntimeError("a"), FRAME], FRAME, [(1, "a", "futures")]),
    ([None], "empty", []),
    ([pd.DataFrame({"close": []})], "empty", []),
    ([RuntimeError("a"), RuntimeError("b"), RuntimeError("c")], RuntimeError,
     [(1, "a", "futures"), (2, "b", "futures"), (3, "c", "futures")]),
])
def test_fetcher_attempts(results, outcome, tries):
    log, req = Recorder(), FakeRequest(results)
    fetcher = lq.LiveQuotes(log, req)
    start, end = pd.Timestamp("2019-08-21 09:30"), pd.Timestamp("2019-08-21 15:00")
    if outcome is RuntimeError:
        with pytest.raises(RuntimeError) as info:
            fetcher.get_live_quotes(start, end, "minute")
        assert info.value is results[2]
    else:
        got = fetcher.get_live_quotes(start, end, "minute")
        if isinstance(outcome, str):
            assert got.shape == (0, 0)
        else:
            assert got is FRAME
    assert retries(log) == tries
    assert all(level == "warn" for level, m, _ in log.events if m == "get_live_quotes_retry")
    assert all(list(e[2]) == ["times", "reason", "tradeType"] for e in log.events if e[1] == "get_live_quotes_retry")


def test_fetcher_other_date_type_fails_three_times():
    log, req = Recorder(), FakeRequest([])
    with pytest.raises(NotImplementedError):
        lq.LiveQuotes(log, req).get_live_quotes(pd.Timestamp("2019-08-21"), pd.Timestamp("2019-08-22"), "weekly")
    assert [e[1] for e in log.events] == ["get_data_real_start"] + ["get_live_quotes_retry"] * 3
    assert retries(log) == [(1, "", "futures"), (2, "", "futures"), (3, "", "futures")]
    assert req.periods[1] == ("end", "20190822000000")


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, RecursionError])
def test_fetcher_interrupt_and_memory_exhaustion_are_not_retried(error):
    # An attempt after running out of memory (or stack) would only run out again.
    log, req = Recorder(), FakeRequest([error(), FRAME])
    with pytest.raises(error):
        lq.LiveQuotes(log, req).request_data("daily")
    assert req.calls == ["daily"] and log.events == []


def test_fetcher_without_time_stamps_logs_nothing():
    log = Recorder()
    with pytest.raises(AttributeError):
        lq.LiveQuotes(log, FakeRequest([])).get_live_quotes("20190821", pd.Timestamp("2019-08-21"), "minute")
    assert log.events == []


def test_fetcher_retries_futures_failures_from_the_service(service):
    # A futures failure is retried like a stock failure, and never reads as "no bars".
    service.replies["zubhq-serv-ugf"] = json_reply([], error="busy")
    log = Recorder()
    fetcher = lq.LiveQuotes(log, lq.FutureBaseDataRequest(FUT_UGFF))
    with pytest.raises(APIException, match="busy"):
        fetcher.get_live_quotes(pd.Timestamp("2019-08-21 09:30"), pd.Timestamp("2019-08-21 10:00"), "minute")
    assert retries(log) == [(1, "busy", "futures"), (2, "busy", "futures"), (3, "busy", "futures")]
    assert len(service.calls) == 3
    del service.replies["zubhq-serv-ugf"]
    frame = fetcher.get_live_quotes(pd.Timestamp("2019-08-21 09:30"), pd.Timestamp("2019-08-21 09:34"), "minute")
    assert len(frame) == 5


def test_fetcher_end_to_end_for_stocks_and_options(service, system_log):
    for req, code in ((lq.StockBaseDataRequest(STOCK), "SZ(000001)"), (lq.OptionBaseDataRequest(OPTION), None)):
        log = Recorder()
        fetcher = lq.LiveQuotes(log, req)
        daily = fetcher.get_live_quotes(pd.Timestamp("2019-08-21"), pd.Timestamp("2019-08-23 15:00"), "daily")
        assert len(daily) == 3
        minute = fetcher.get_live_quotes(pd.Timestamp("2019-08-21 09:30"), pd.Timestamp("2019-08-21 09:39"), "minute")
        assert len(minute) == 10
        empty = fetcher.get_live_quotes(pd.Timestamp("2018-01-02 09:30"), pd.Timestamp("2018-01-02 09:39"), "minute")
        assert empty.shape == (0, 0)
        assert [e[1] for e in log.events] == ["get_data_real_start"] * 3
        assert log.events[0][2]["symbol"] == req.symbol


class Cache:
    def __init__(self):
        self.data, self.stored = {"k": "cached"}, []

    def load(self, key):
        return self.data.get(key)

    def store(self, key, data):
        self.stored.append((key, data))


@pytest.mark.parametrize("kind, loaded", [("stock", None), ("futures", "cached"), ("option", "cached")])
def test_cache_hooks(kind, loaded):
    fetcher = lq.LiveQuotes(Recorder(), FakeRequest([], type=kind))
    fetcher.cache_support = Cache()
    assert fetcher.get_cache_data("k") == loaded
    for empty in (None, b"", pd.DataFrame()):
        fetcher.set_cache_data("k", empty)
    fetcher.set_cache_data("k", b"[1]")
    assert fetcher.cache_support.stored == [("k", b"[1]")]
    with pytest.raises(TypeError):
        fetcher.set_cache_data("k", 5)


def test_cache_hooks_before_a_cache_is_set():
    fetcher = lq.LiveQuotes(Recorder(), FakeRequest([], type="futures"))
    with pytest.raises(AttributeError):
        fetcher.get_cache_data("k")
    fetcher.set_cache_data("k", None)
    with pytest.raises(AttributeError):
        fetcher.set_cache_data("k", b"x")
    stock = lq.LiveQuotes(Recorder(), FakeRequest([], type="stock"))
    assert stock.get_cache_data("k") is None


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"trade_date": [pd.Timestamp("2019-08-21 14:30")], "close": [10.5]}),
    pd.DataFrame({"ticker": ["上证", "b"], "trade_date": pd.to_datetime(["2019-08-21 14:30", "2019-08-21 14:31"]),
                  "close": [np.nan, 2.0], "volume": [None, 3.0], "n": [1, 2]}, index=[5, 7]),
    pd.DataFrame({"trade_date": pd.to_datetime([]), "close": []}),
])
def test_transfer_data(frame):
    before = frame.copy(deep=True)
    out = lq.LiveQuotes(Recorder(), FakeRequest([])).transfer_data(frame)
    copy = before.copy()
    copy["trade_date"] = [t.strftime("%Y%m%d%H%M%S") for t in copy["trade_date"]]
    assert out == json.dumps(copy.to_dict(orient="records")).encode("utf-8")
    pd.testing.assert_frame_equal(frame, before)
    if len(frame) == 1:
        assert out == b'[{"trade_date": "20190821143000", "close": 10.5}]'
    if len(frame) == 0:
        assert out == b"[]"


@pytest.mark.parametrize("frame, error", [
    (pd.DataFrame({"close": [1.0]}), KeyError),
    (pd.DataFrame({"trade_date": pd.to_datetime(["2019-08-21", None])}), ValueError),
    (pd.DataFrame({"trade_date": ["20190821"]}), AttributeError),
])
def test_transfer_data_errors(frame, error):
    with pytest.raises(error):
        lq.LiveQuotes(Recorder(), FakeRequest([])).transfer_data(frame)


# ---------------------------------------------------------------------------
# Trading hours: Monday to Friday, on every step

WED, SAT, SUN = dt.date(2019, 8, 21), dt.date(2019, 8, 24), dt.date(2019, 8, 25)


def at(day, hm, second=0):
    h, m = hm
    return dt.datetime(day.year, day.month, day.day, h, m, second)


STOCK_WED = [((9, 29), False), ((9, 30), True), ((9, 59), True), ((10, 0), True), ((11, 30), True),
             ((11, 31), False), ((12, 59), False), ((13, 0), True), ((14, 59), True), ((15, 0), True),
             ((15, 30), True), ((15, 31), False)]
FUT_WED = [((8, 59), False), ((9, 0), True), ((10, 59), True), ((11, 30), True), ((11, 31), False),
           ((12, 59), False), ((13, 0), True), ((15, 30), True), ((15, 31), False), ((20, 59), False),
           ((21, 0), True), ((23, 59), True), ((0, 0), False), ((2, 0), False)]


@pytest.mark.parametrize("hm, expected", STOCK_WED)
def test_stock_hours_on_a_weekday(hm, expected):
    assert lq.is_valid_stock_date(at(WED, hm)) is expected
    assert lq.is_valid_stock_date(pd.Timestamp(at(WED, hm))) is expected


@pytest.mark.parametrize("hm, expected", FUT_WED)
def test_futures_hours_on_a_weekday(hm, expected):
    assert lq.is_valid_future_date(at(WED, hm)) is expected


@pytest.mark.parametrize("day", [SAT, SUN])
@pytest.mark.parametrize("hm", [(9, 45), (10, 15), (11, 10), (13, 30), (15, 10), (21, 30), (11, 15), (15, 15)])
def test_weekend_is_never_trading(day, hm):
    assert lq.is_valid_stock_date(at(day, hm)) is False
    assert lq.is_valid_future_date(at(day, hm)) is False


class Moment:
    """A moment whose fields are any values: they are compared as they are."""

    def __init__(self, weekday, hour, minute):
        self._weekday, self.hour, self.minute = weekday, hour, minute

    def weekday(self):
        return self._weekday


@pytest.mark.parametrize("moment, stock, futures", [
    (Moment(2, 10.5, 0), True, True),
    (Moment(2, 9.5, 45), False, True),                    # 9.5 is no hour 9
    (Moment(4.9, 13, 0), True, True),
    (Moment(5.0, 13, 0), False, False),
    (Moment(np.int64(2), np.int64(11), np.int64(30)), True, True),
    (Moment(2, 11, np.float64("nan")), False, False),
    (Moment(2, 10, "not compared"), True, True),          # the minute is read, never compared
    (Moment(True, 13, 0), True, True),
    (Moment(2, 2 ** 80, 0), False, False),
    (Moment(2, "10", 0), TypeError, TypeError),
    (Moment(None, 10, 0), TypeError, TypeError),
])
def test_hours_of_moments_with_other_field_types(moment, stock, futures):
    for test, expected in ((lq.is_valid_stock_date, stock), (lq.is_valid_future_date, futures)):
        if isinstance(expected, type):
            with pytest.raises(expected, match="not supported between instances"):
                test(moment)
        else:
            assert test(moment) is expected


def test_every_weekday_and_seconds():
    for offset in range(5):
        day = dt.date(2019, 8, 19) + dt.timedelta(days=offset)
        assert lq.is_valid_stock_date(at(day, (9, 45))) and lq.is_valid_future_date(at(day, (9, 45)))
    assert lq.is_valid_stock_date(at(WED, (11, 30), 59)) is True
    assert lq.is_valid_stock_date(at(WED, (9, 29), 59)) is False
    with pytest.raises(AttributeError):
        lq.is_valid_stock_date(WED)


# ---------------------------------------------------------------------------
# Robustness from Python

def test_objects_made_by_new_and_foreign_objects_fail_cleanly():
    for cls in (lq.BaseDataRequest, lq.StockBaseDataRequest, lq.FutureBaseDataRequest, lq.OptionBaseDataRequest):
        bare = cls.__new__(cls)
        for name in ("handle_minute", "handle_daily"):
            with pytest.raises((AttributeError, NotImplementedError)):
                getattr(bare, name)()
    bare = lq.LiveQuotes.__new__(lq.LiveQuotes)
    with pytest.raises(AttributeError):
        bare.get_live_quotes(pd.Timestamp("2019-08-21"), pd.Timestamp("2019-08-21"), "daily")
    # A foreign object is refused by the method itself, as a built-in method refuses it.
    with pytest.raises(TypeError, match="doesn't apply"):
        lq.OptionBaseDataRequest.parse_result(object(), xml_doc([[clean_record()]]))
    with pytest.raises(TypeError, match="doesn't apply"):
        lq.LiveQuotes.transfer_data(object(), None)
    # Replies that are not bytes: read as ElementTree's reader reads them (what has
    # no decode() fails with AttributeError; a bytearray decodes like bytes).
    for bad, outcome in ((None, AttributeError), (5, AttributeError), (object(), AttributeError),
                         (bytearray(b"<Q/>"), pd.DataFrame), (memoryview(b"<Q/>"), AttributeError)):
        ours, theirs = read_both("option", bad)
        assert isinstance(ours, outcome), ours
        assert_same_reading(ours, theirs)


def test_request_cycles_are_collected():
    req = lq.StockBaseDataRequest(STOCK)
    req.data_fix_fn = lambda row, last_symbol_dict, _r=req: row
    fetcher = lq.LiveQuotes(Recorder(), req)
    fetcher.me = fetcher
    refs = [weakref.ref(req), weakref.ref(fetcher)]
    del req, fetcher
    gc.collect()
    assert all(r() is None for r in refs)


def test_readers_in_parallel_threads(system_log):
    reply = xml_doc([[clean_record(930 + m % 29, "%d.5" % m) for m in range(200)] for _ in range(20)])
    expected = ref.read_xml(reply, lq.OPTION_FIELDS_REMOTE, lq.OPTION_FIELDS_REMOTE_ID, ref.option_time)

    def work():
        for _ in range(5):
            assert_same_frame(lq.OptionBaseDataRequest(OPTION).parse_result(reply), expected)

    run_together(*[work] * 4)


def test_gb2312_decoding_matches_the_codec(system_log):
    # Every two-byte sequence the codec accepts reads as the codec reads it.
    for lead in range(0x80, 0x100):
        chars = []
        for trail in range(0x100):
            try:
                chars.append(bytes([lead, trail]).decode("gb2312"))
            except UnicodeDecodeError:
                pass
        if not chars:
            continue
        code = "".join(chars).encode("gb2312")
        reply = b"<Q><DataResult><CodeIndex Code='" + code + b"'><Record><Item Id='7'><Value>1</Value></Item>" \
                b"</Record></CodeIndex></DataResult></Q>"
        assert_same_reading(*read_both("option", reply))


@pytest.mark.parametrize("raw", [b"\xb0", b"\xb0\x41", b"\x80\xa1", b"\xff\xa1", b"\xa1\xa0", b"\xaa\xa1",
                                 b"\xf8\xa1", b"\xa1\xff"])
def test_gb2312_errors_are_the_codec_errors(system_log, raw):
    reply = b"<Q><DataResult><CodeIndex Code='" + raw + b"'/></DataResult></Q>"
    ours, theirs = read_both("option", reply)
    assert isinstance(theirs, UnicodeDecodeError)
    assert_same_reading(ours, theirs)
    assert (ours.start, ours.end, ours.reason) == (theirs.start, theirs.end, theirs.reason)


BAD_REPLIES = [
    ("quotation-level2.quota", "stock", b"<html>not xml", ET.ParseError),
    ("quotation-level2.quota", "stock", "<Quote/>".encode("utf-16"), UnicodeDecodeError),
    ("serv-shoptions.quota", "option", b'<!DOCTYPE Q [<!ENTITY a "x">]><Q>&a;</Q>', ET.ParseError),
    ("serv-shoptions.quota", "option", xml_doc([[clean_record() + [("6", "1")]]]), ValueError),
    ("quotation-level2.quota", "stock", xml_doc([[clean_record() + [("72", "1")]]]), ValueError),
    ("zubhq-serv-ugf", "futures", json_reply([], error="服务器内部错误"), APIException),
    ("zubhq-serv-ugf", "futures", b"<xml/>", json.JSONDecodeError),
    ("zubhq-serv-ugf", "futures", b'"text"', ValueError),
    ("zubhq-serv-ugf", "futures", json_reply([{"1": 125348766, "99": 1}]), ValueError),
]


@pytest.mark.parametrize("service_name, kind, reply, error", BAD_REPLIES)
def test_bad_replies_from_the_service_fail_every_attempt(service, system_log, service_name, kind, reply, error):
    service.replies[service_name] = reply
    inst = {"stock": STOCK, "option": OPTION, "futures": FUT_UGFF}[kind]
    cls = {"stock": lq.StockBaseDataRequest, "option": lq.OptionBaseDataRequest,
           "futures": lq.FutureBaseDataRequest}[kind]
    log = Recorder()
    with pytest.raises(error):
        lq.LiveQuotes(log, cls(inst)).get_live_quotes(pd.Timestamp("2019-08-21 09:30"),
                                                      pd.Timestamp("2019-08-21 09:40"), "minute")
    assert [e[2]["times"] for e in log.events if e[1] == "get_live_quotes_retry"] == [1, 2, 3]
    assert len(service.calls) == 3


def test_chinese_quote_code_round_trips_through_the_service(service, system_log):
    inst = Instrument(order_book_id="600000.XSHG", market_hq="上证", symbol_hq="浦发银行")
    service.bars["上证(浦发银行)"] = minute_bars(3)
    frame = fetch(lq.StockBaseDataRequest(inst), "20190821093000", "20190821093200", "handle_minute")
    assert frame["ticker"].tolist() == ["上证(浦发银行)"] * 3
    assert service.calls[0][2]["codelist"] == "上证(浦发银行)"
