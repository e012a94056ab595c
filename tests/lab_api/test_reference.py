"""Module set-up, stock prices, securities, dividends, option codes and ticks."""
import datetime
import inspect
import re

import numpy as np
import pandas as pd
import pytest

from orbisk.mod.stock.data.rapid_source import RapidSource
from pellix.utils.exception import TLInvalidArgument

ALL = ["get_price_future", "get_candle_stick_future", "get_futures_dominate", "get_futures_info",
       "get_future_code", "get_all_securities", "get_dividend_information", "get_option_code", "get_tick"]


def test_star_import_binds_exactly_the_export_list(lab):
    namespace = {}
    exec("from orbisk.mod.stock.lab_api import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(ALL)
    assert lab.__all__ == ALL
    assert "get_price_stock" not in namespace and callable(lab.get_price_stock)


def test_module_wraps_the_one_data_source(run_fresh, sample_root, tmp_path):
    got = run_fresh("""
        import json, os
        from orbisk.mod.talvo import setting
        setting.INFO_PATH = os.path.join(%r, "pellix")
        from orbisk.mod.stock.data.rapid_source import RapidSource
        first = RapidSource()
        from orbisk.mod.stock import lab_api
        print(json.dumps([lab_api.data_proxy._data_source is first, lab_api.data_proxy._data_source is RapidSource(),
                          type(lab_api.data_proxy).__name__]))
    """ % str(sample_root), tmp_path)
    assert got == [True, True, "DataProxy"]


def test_import_without_a_data_tree_raises_the_missing_file_itself(run_fresh, tmp_path):
    """The module body opens the data source; a missing trading calendar reaches the
    importer as the FileNotFoundError naming the file, not as a failed module
    initialisation, and a second import fails the same way."""
    got = run_fresh("""
        import json

        def attempt():
            try:
                import orbisk.mod.stock.lab_api
            except BaseException as e:
                chain, seen = [], e
                while seen is not None:
                    chain.append(repr(seen))
                    seen = seen.__cause__ or seen.__context__
                return [type(e).__name__, e.filename, e.errno, chain]
            return None

        print(json.dumps([attempt(), attempt()]))
    """, tmp_path)
    calendar = str(tmp_path / ".pellix" / "pellix" / "stock" / "trading_dates.bcolz")
    for kind, filename, errno_code, chain in got:
        assert (kind, filename, errno_code) == ("FileNotFoundError", calendar, 2)
        assert len(chain) == 1 and "initialization failed" not in chain[0]


@pytest.mark.parametrize("name, doc", [
    ("get_future_code", "获取某一期货品种在策略当前日期的可交易合约order_book_id列表。"),
    ("get_futures_info", "获取合约种类的信息"),
    ("get_futures_dominate", "获取期货主力合约、次主力合约等等\n:param symbol: 期货合约品种，例如沪深300股指期货为'IF'"),
    ("get_option_code", "获取可交易的50ETF期权代码"),
    ("get_price_future", "获取期货合约"),
])
def test_documented_functions(lab, name, doc):
    fn = getattr(lab, name)
    assert fn.__name__ == name
    assert fn.__doc__.startswith(doc)


@pytest.mark.parametrize("name, shown", [
    ("get_price_future", "(symbol_list, start_date, end_date, fre_step, fields=None, skip_paused=False, fq=None, "
                         "bar_count=0, is_panel=0)"),
    ("get_price_stock", "(inst_id_list, start_date, end_date, fre_step='1d', fields=None, bar_count=0, fq='pre')"),
    ("get_candle_stick_future", "(securities, end_date='20180101', fre_step='1d', fields=None, skip_paused=False, "
                                "fq='pre', bar_count=0, is_panel=False)"),
    ("operate_index", "(result_frame, end_dt, oneminute=False)"),
    ("get_wek_interval", "(dtstr, n)"),
    ("get_future_code", "(underlying_symbol, date=None)"),
    ("get_futures_info", "(symbol, date=None)"),
    ("get_futures_dominate", "(symbol, date=None, seq=0)"),
    ("get_all_securities", "(ty=None, date=None)"),
    ("get_dividend_information", "(symbol, start_date, end_date, fields=None)"),
    ("get_option_code", "(date=None)"),
    ("get_tick", "(securities, start_date, end_date, fields)"),
])
def test_signatures_show_parameters_and_defaults_through_the_validators(lab, name, shown):
    assert str(inspect.signature(getattr(lab, name))) == shown


def test_other_functions_carry_no_documentation(lab):
    documented = {"get_future_code", "get_futures_info", "get_futures_dominate", "get_option_code",
                  "get_price_future"}
    for name in ("get_price_stock", "get_candle_stick_future", "operate_index", "minute_step_process",
                 "get_trade_minutes", "day_step_process", "generate_pd_data", "get_wek_interval",
                 "get_mon_interval", "get_yea_interval", "get_all_securities", "get_dividend_information",
                 "get_tick"):
        assert name not in documented
        assert not getattr(lab, name).__doc__, name


@pytest.mark.parametrize("call", [
    lambda lab: lab.get_future_code(5),
    lambda lab: lab.get_futures_info("RB", 1.5),
    lambda lab: lab.get_futures_dominate("RB", None, "0"),
    lambda lab: lab.get_all_securities(["stock"]),
    lambda lab: lab.get_dividend_information(("600000.XSHG",), "20200101", "20211231"),
    lambda lab: lab.get_dividend_information("600000.XSHG", "20200101", "20211231", "cash_dividends"),
    lambda lab: lab.get_tick({"a": 1}, "20200101", "20200102", ["current"]),
])
def test_validators_refuse_wrong_kinds(lab, call):
    with pytest.raises(TLInvalidArgument):
        call(lab)


def test_interpreter_argument_errors(lab):
    with pytest.raises(TypeError):
        lab.get_all_securities("stock", "20210104", 3)
    with pytest.raises(TypeError):
        lab.get_future_code("RB", when="20210104")
    with pytest.raises(TypeError):
        lab.get_candle_stick_future()


def test_stock_prices(lab):
    got = lab.get_price_stock("000300.XSHG", "20210104", "20210108", fields=["close"])
    assert list(got) == ["000300.XSHG"] and len(got["000300.XSHG"]) == 5
    twice = lab.get_price_stock(["000905.XSHG", "000300.XSHG", "000300.XSHG"][1:], "20210104", "20210105",
                                fields=["close"])
    assert list(twice) == ["000300.XSHG"]
    assert lab.get_price_stock([], None, None, fields=["close"]) == {}
    counted = lab.get_price_stock("600000.XSHG", None, "20210108", fields=["close"], bar_count=10)
    assert len(counted["600000.XSHG"]) == 10
    with pytest.raises(TLInvalidArgument) as e:
        lab.get_price_stock(("000300.XSHG",), "20210104", "20210108")
    assert str(e.value) == "Unknown inst_id_list type: ('000300.XSHG',)"
    with pytest.raises(TLInvalidArgument) as e:
        lab.get_price_stock("000300.XSHG", "20210104", "20210108")
    assert str(e.value) == "Unknown fields: None"
    with pytest.raises(TLInvalidArgument) as e:
        lab.get_price_stock([], None, None)
    assert str(e.value) == "Unknown fields: None"


@pytest.mark.parametrize("fre_step", ["1day", "1D", "daily", "5w"])
def test_stock_prices_say_which_bar_steps_there_are(lab, fre_step):
    with pytest.raises(NotImplementedError) as e:
        lab.get_price_stock("600000.XSHG", "20210104", "20210108", fre_step, ["close"])
    assert str(e.value) == ("fre_step %r is not a bar step of the data source: give a count and the unit 'd' (days) "
                            "or 'm' (minutes), as '1d' or '5m'" % fre_step)


@pytest.mark.parametrize("fre_step, error", [
    ("", IndexError),     # the data source's own failures pass through as they are
    ("tick", ValueError),
    (5, TypeError),
])
def test_stock_prices_leave_other_steps_to_the_data_source(lab, fre_step, error):
    with pytest.raises(error):
        lab.get_price_stock("600000.XSHG", "20210104", "20210108", fre_step, ["close"])


def test_stock_prices_of_an_unknown_field_name_the_fields_there_are(lab):
    with pytest.raises(ValueError) as e:
        lab.get_price_stock("600000.XSHG", "20210104", "20210108", fields=["close", "closee"])
    text = str(e.value)
    assert text.startswith("fields: 'closee' is no field of the bars of 600000.XSHG (they have ")
    assert "'open'" in text and "'close'" in text


@pytest.mark.parametrize("day, listed", [
    ("20200115", False), ("20200116", True), ("2021-01-15 15:00", True), ("20210116", False),
])
def test_securities_listed_on_a_day_at_both_ends(lab, day, listed):
    got = lab.get_all_securities("futures", day)
    assert got.index.name == "symbol"
    assert ("rb2101.XSGE" in got.index) is listed


def test_securities_of_every_kind(lab):
    all_kinds = lab.get_all_securities(None, "20210104")
    assert all_kinds.index.tolist() == lab.get_all_securities("", "20210104").index.tolist()
    assert {"000001.XSHE", "rb2101.XSGE", "10002000.XSHG"} <= set(all_kinds.index)
    assert lab.get_all_securities("stock", "20210104").index.tolist() == lab.get_all_securities(
        "stock", datetime.datetime(2021, 1, 4, 15)).index.tolist()


@pytest.mark.parametrize("ty, day", [("no-such-kind", "20210104"), ("futures", "20000104")])
def test_securities_of_a_kind_without_listing_give_the_empty_frame(lab, ty, day):
    got = lab.get_all_securities(ty, day)
    reference = lab.get_all_securities("futures", "20000104")
    assert got.empty and got.index.name == "symbol"
    assert list(got.columns) == list(reference.columns) == ["display_name", "type", "exchange", "start_date",
                                                             "end_date"]


def test_dividends(lab):
    got = lab.get_dividend_information(["600000.XSHG", "600010.XSHG"], "20150101", "20211231")
    assert list(got.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    assert got.index.name == "ex_date"
    rows = list(zip(got.index, got["symbol"]))
    assert rows == [(pd.Timestamp("2021-01-08"), "600000.XSHG"), (pd.Timestamp("2021-01-11"), "600000.XSHG"),
                    (pd.Timestamp("2015-06-01"), "600010.XSHG"), (pd.Timestamp("2021-01-12"), "600010.XSHG")]
    # Split ratios 0.5, 1, 0.8 and 0.5.
    assert got["transfer_stock"].tolist() == pytest.approx([1.0, 0.0, 0.25, 1.0])
    assert got["give_stock"].tolist() == [0.0, 0.3, 0.0, 0.3]
    one = lab.get_dividend_information("600000.XSHG", "20210101", "20211231", ["allotment_price"])
    assert list(one.columns) == ["symbol", "allotment_price"]
    pd.testing.assert_frame_equal(one, lab.get_dividend_information(["600000.XSHG"], "20210101", "20211231",
                                                                    ["allotment_price"]))
    none = lab.get_dividend_information("600000.XSHG", "20000101", "20001231")
    assert none.empty and list(none.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    nothing = lab.get_dividend_information([], "20000101", "20001231")
    assert nothing.empty and nothing.index.name == "ex_date"
    assert list(nothing.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    with pytest.raises(KeyError):
        lab.get_dividend_information("600000.XSHG", "20210101", "20211231", ["ex_date"])


def test_dividends_of_many_codes_make_one_frame(lab, monkeypatch):
    """Twenty thousand codes, a few with records: the same rows, in the codes' order,
    as the codes asked one by one, and no frame built per code."""
    import time

    codes = ["%06d.NONE" % i for i in range(20_000)]
    codes[7000], codes[13000] = "600010.XSHG", "600000.XSHG"
    started = time.process_time()          # processor time: a busy machine does not count
    got = lab.get_dividend_information(codes, "20150101", "20211231", ["cash_dividends", "transfer_stock"])
    assert time.process_time() - started < 10
    singles = [lab.get_dividend_information(c, "20150101", "20211231", ["cash_dividends", "transfer_stock"])
               for c in ("600010.XSHG", "600000.XSHG")]
    pd.testing.assert_frame_equal(got, pd.concat(singles))
    assert got["cash_dividends"].dtype == np.float64


def test_option_codes_against_names_and_volumes(lab, generator):
    got = lab.get_option_code("20210105")
    assert list(got.columns) == ["symbol", "month"]
    ds = lab.data_proxy._data_source
    pre = ds.get_pre_trade_date(pd.Timestamp("20210105"))
    expected = []
    for record in generator.INSTRUMENTS:
        if record["type"] != "option":
            continue
        bar = ds.get_bar(ds.instrument_dict[record["symbol"]], pre, "1d")
        if not bar or bar.get("date") != pre.value or not bar.get("volume"):
            continue
        m = re.match(r"^\d+[a-z,A-Z]+[\d]*[a-z,A-Z]([\d]+)[a-z,A-Z]\d+", record["name"])
        expected.append((record["symbol"], m.group(1) if m else None))
    assert list(zip(got["symbol"], got["month"])) == expected
    assert ("10002000.XSHG", "1") in expected
    # A Sunday asks for the Friday before.
    assert lab.get_option_code("20210110").shape[1] == 2


class _OptionSource(object):
    """Options with a missing bar, a bar of another day, no volume and a name
    outside the pattern."""

    def __init__(self, names, bars):
        self.instruments_df = pd.DataFrame({"type": ["option"] * len(names) + ["stock"],
                                            "symbol": list(names) + ["S"]})
        from orbisk.mod.stock.model import Instrument

        self.instrument_dict = {s: Instrument(order_book_id=s, name=n) for s, n in names.items()}
        self.bars = bars

    def get_pre_trade_date(self, dt):
        return pd.Timestamp("2020-03-06")

    def get_bar(self, instrument, dt, frequency):
        return self.bars.get(instrument.order_book_id)


def test_option_code_tests(lab, monkeypatch):
    day = pd.Timestamp("2020-03-06").value
    names = {"A": "50ETFC3M2900", "B": "50ETFP3M2900", "C": "50ETFC6M3000", "D": "put 50", "E": "50ETFC9M1"}
    bars = {"A": {"date": day, "volume": 10.0}, "C": {"date": day - 1, "volume": 5.0},
            "D": {"date": day, "volume": 3.0}, "E": {"date": day, "volume": 0.0}}

    class Proxy(object):
        _data_source = _OptionSource(names, bars)

    monkeypatch.setattr(lab, "data_proxy", Proxy())
    got = lab.get_option_code("20200308")
    assert got.to_dict("list") == {"symbol": ["A", "D"], "month": ["3", None]}
    Proxy._data_source = _OptionSource({}, {})
    empty = lab.get_option_code("20200308")
    assert empty.empty and list(empty.columns) == ["symbol", "month"]


class _TickProxy(object):
    def __init__(self):
        self.calls = []

    def get_ticks(self, order_book_id, start, end, fields):
        self.calls.append((order_book_id, start, end, fields))
        if order_book_id == "NONE":
            return pd.DataFrame({"trade_date": [], **{f: [] for f in fields if f != "trade_date"}})
        times = pd.DatetimeIndex(["2021-01-04 09:30:03", "2021-01-04 09:30:06"])
        return pd.DataFrame({"trade_date": times, **{f: [1.0, 2.0] for f in fields if f != "trade_date"}})


def test_ticks(lab, monkeypatch):
    proxy = _TickProxy()
    monkeypatch.setattr(lab, "data_proxy", proxy)
    got = lab.get_tick(["A", "B"], "20210104", "20210105", ["current", "volume"])
    assert list(got.columns) == ["id_stock", "trade_date", "current", "volume"]
    assert got["id_stock"].tolist() == ["A", "A", "B", "B"]
    assert got.index.tolist() == [0, 1, 2, 3]
    assert proxy.calls[0][1] == pd.Timestamp("20210104")
    pd.testing.assert_frame_equal(lab.get_tick("A", "20210104", "20210105", ["current"]),
                                  lab.get_tick(["A"], "20210104", "20210105", ["current"]))
    assert lab.get_tick([], "20210104", "20210105", ["current"]) is None
    with_date = lab.get_tick("A", "20210104", "20210105", ["trade_date", "current"])
    assert list(with_date.columns)[:2] == ["id_stock", "trade_date"]
    empty = lab.get_tick("NONE", "20210104", "20210105", ["current"])
    assert empty.empty and list(empty.columns) == ["id_stock", "trade_date", "current"]
    lab.get_tick("A", "", "20210105", ["current"])
    assert proxy.calls[-1][1:3] == ("", "20210105")
