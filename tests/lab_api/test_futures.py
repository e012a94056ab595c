"""Futures prices, variety information, contract lists and the dominant contract."""
import datetime

import numpy as np
import pandas as pd
import pytest

from lab_fakes import frozen_pandas
from pellix.environment import Environment
from pellix.utils.exception import TLInvalidArgument

HALVED = ["volume", "turnover", "open_interest", "pos_change"]


def _message(excinfo):
    return str(excinfo.value)


@pytest.mark.parametrize("fre_step", ["0d", "-1m", "d", "m", "1.5d", "5D", "1w"])
def test_unsupported_steps(lab, fre_step):
    with pytest.raises(TLInvalidArgument) as e:
        lab.get_price_future("rb2101.XSGE", "20200601", "20200610", fre_step, ["close"])
    assert _message(e) == "Unsupported fre_step: %s" % fre_step


@pytest.mark.parametrize("symbols, fields, message", [
    (["rb2101.XSGE", "zz9999.XSGE"], ["close"], "Unknown symbol_list: zz9999.XSGE"),
    ("rb2101.XSGE", ["close", "foo", "calendar_date"], "Unknown fields: ['foo']"),
    ("rb2101.XSGE", ["calendar_date"], "fields can not be empty"),
    ("rb2101.XSGE", [], "fields can not be empty"),
])
def test_refused_arguments(lab, symbols, fields, message):
    with pytest.raises(TLInvalidArgument) as e:
        lab.get_price_future(symbols, "20200601", "20200610", "1d", fields)
    assert _message(e) == message


def test_refused_symbol_list_kind(lab):
    # The validator refuses it first; the function's own check names the value.
    with pytest.raises(TLInvalidArgument):
        lab.get_price_future(("rb2101.XSGE",), "20200601", "20200610", "1d", ["close"])
    with pytest.raises(TLInvalidArgument) as e:
        lab.get_price_future.__wrapped__(("rb2101.XSGE",), "20200601", "20200610", "1d", ["close"])
    assert _message(e) == "Unknown symbol_list type: ('rb2101.XSGE',)"


@pytest.mark.parametrize("symbol, dataset, fre_step, start, end", [
    ("rb2101.XSGE", "daily_futures", "1d", "20200601", "20200630"),
    ("rb2105.XSGE", "minute_futures", "1m", "20210108 20:00", "20210111 10:00"),
    ("m2005.XDCE", "daily_futures", "1d", "20191201", "20200110"),
])
def test_frames_equal_the_stored_rows(lab, stored, symbol, dataset, fre_step, start, end):
    fields = ["open", "high", "low", "close", "volume", "open_interest"]
    got = lab.get_price_future(symbol, start, end, fre_step, fields)
    rows = stored(dataset, symbol)
    rows = rows[(rows.index >= pd.Timestamp(start)) & (rows.index <= pd.Timestamp(end))]
    assert len(got) > 0
    pd.testing.assert_frame_equal(got, rows[fields], check_names=False, check_freq=False)


def test_halving_before_2020_on_the_commodity_exchanges(lab, stored):
    fields = ["close", "volume", "turnover", "open_interest", "pos_change"]
    pre = lab.get_price_future("m2005.XDCE", "20191230", "20200103", "1d", fields, fq="pre")
    plain = lab.get_price_future("m2005.XDCE", "20191230", "20200103", "1d", fields, fq=None)
    rows = stored("daily_futures", "m2005.XDCE").loc["2019-12-30":"2020-01-03"]
    before = pre.index < pd.Timestamp("2020-01-02")
    assert before.sum() == 2 and (~before).sum() == 2
    for col in HALVED:
        np.testing.assert_array_equal(pre.loc[before, col].to_numpy(), rows.loc[before, col].to_numpy() / 2)
        np.testing.assert_array_equal(pre.loc[~before, col].to_numpy(), rows.loc[~before, col].to_numpy())
        np.testing.assert_array_equal(plain[col].to_numpy(), rows[col].to_numpy())
    np.testing.assert_array_equal(pre["close"].to_numpy(), rows["close"].to_numpy())
    # An exchange outside the table keeps its values.
    other = lab.get_price_future("SR001.XZCE", "20191230", "20200103", "1d", ["volume"], fq="pre")
    np.testing.assert_array_equal(other["volume"].to_numpy(),
                                  stored("daily_futures", "SR001.XZCE").loc["2019-12-30":"2020-01-03",
                                                                            "volume"].to_numpy())


class _EveningSource(object):
    """A data source with one futures contract of the Dalian exchange whose bars
    lie on either side of 2020-01-02 00:00 in bar time."""

    times = pd.DatetimeIndex(["2019-12-31 21:00", "2020-01-01 23:59", "2020-01-02 00:00", "2020-01-02 09:01"])

    def __init__(self):
        self.calls = []

    def history_window(self, *args):
        self.calls.append(args)
        fields = args[4]
        data = {f: np.full(4, 8.0) for f in fields}
        data["trade_date"] = self.times.as_unit("ns").asi8.astype(float)
        return pd.DataFrame(data, index=self.times)[fields]

    def get_trading_date(self, ts):
        return (ts + pd.Timedelta(days=1)).date() if ts.hour * 60 + ts.minute > 1200 else ts.date()


class _EveningProxy(object):
    def __init__(self):
        self._data_source = _EveningSource()

    def instruments(self, order_book_id):
        from orbisk.mod.stock.model import Instrument

        return Instrument(order_book_id=order_book_id, exchange="大连商品交易所", type="futures")


def test_halving_cuts_on_bar_time_and_calls_the_source_once(lab, monkeypatch):
    proxy = _EveningProxy()
    monkeypatch.setattr(lab, "data_proxy", proxy)
    got = lab.get_price_future("m2005.XDCE", "20191231", "20200102 10:00", "1m", ["volume", "calendar_date"],
                               fq="pre", bar_count=7)
    assert got["volume"].tolist() == [4.0, 4.0, 8.0, 8.0]
    assert got["calendar_date"].tolist() == [datetime.date(2020, 1, 1), datetime.date(2020, 1, 2),
                                             datetime.date(2020, 1, 2), datetime.date(2020, 1, 2)]
    (args,) = proxy._data_source.calls
    assert args == ("m2005.XDCE", pd.Timestamp("20200102 10:00").value, 7, "1m", ["trade_date", "volume"], False,
                    "pre", pd.Timestamp("20191231").value)


def test_calendar_date_follows_the_evening_rule(lab):
    got = lab.get_price_future("rb2105.XSGE", "20210108 20:55", "20210111 09:35", "1m",
                               ["close", "calendar_date"])
    assert list(got.columns) == ["close", "calendar_date"]
    by_time = dict(zip(got.index, got["calendar_date"]))
    assert by_time[pd.Timestamp("2021-01-08 21:01")] == datetime.date(2021, 1, 11)
    assert by_time[pd.Timestamp("2021-01-11 09:31")] == datetime.date(2021, 1, 11)
    assert by_time[pd.Timestamp("2021-01-08 15:00")] if pd.Timestamp("2021-01-08 15:00") in by_time else True
    rows = [{"trade_date": pd.Timestamp(t).value} for t in ("2021-01-11 09:30", "2021-01-08 21:00",
                                                           "2021-01-08 20:00:59", "2021-01-08 20:01")]
    assert [lab.calendar_date_of_row(r) for r in rows] == [datetime.date(2021, 1, 11), datetime.date(2021, 1, 11),
                                                          datetime.date(2021, 1, 8), datetime.date(2021, 1, 11)]
    # One pass over the bar times gives the row rule's values.
    frame = lab.get_price_future("rb2105.XSGE", "20210104", "20210115 23:59", "1m", ["close", "calendar_date"])
    raw = lab.data_proxy._data_source.history_window("rb2105.XSGE", pd.Timestamp("20210115 23:59").value, 0, "1m",
                                                     ["trade_date"], False, None, pd.Timestamp("20210104").value)
    assert frame["calendar_date"].tolist() == raw.apply(lab.calendar_date_of_row, axis=1).tolist()
    with pytest.raises(KeyError):
        lab.calendar_date_of_row({"close": 1.0})


def test_result_shapes(lab):
    one = lab.get_price_future("rb2101.XSGE", "20200601", "20200605", "1d", ["close", "trade_date"], is_panel=1)
    assert isinstance(one, pd.DataFrame) and list(one.columns) == ["close"]
    many = lab.get_price_future(["rb2101.XSGE", "rb2105.XSGE", "rb2101.XSGE"], "20200601", "20200605", "1d",
                                ["close"])
    assert list(many) == ["rb2101.XSGE", "rb2105.XSGE"]
    assert all(list(f.columns) == ["close"] for f in many.values())
    assert lab.get_price_future([], None, None, "1d") == {}
    panel = lab.get_price_future(["rb2101.XSGE", "rb2105.XSGE"], "20200601", "20200605", "1d",
                                 ["close", "volume"], is_panel=True)
    assert panel.items == ["close", "volume"]
    assert list(panel["volume"].columns) == ["rb2101.XSGE", "rb2105.XSGE"]
    full = lab.get_price_future("rb2101.XSGE", "20200601", "20200605", "1d")
    assert "trade_date" not in full.columns and "main_contract" in full.columns
    empty = lab.get_price_future("rb2101.XSGE", "20190101", "20190105", "1d", ["close"])
    assert empty.empty and list(empty.columns) == ["close"]


def test_futures_info(lab, monkeypatch):
    records = [lab.get_futures_info(s, "20201201") for s in ("rb", "Rb", "RB")]
    assert records[0] == records[1] == records[2]
    assert records[0]["symbol"] == "RB" and records[0]["contract_multiplier"] == 10.0
    with pytest.raises(TLInvalidArgument) as e:
        lab.get_futures_info("xx", "20201201")
    assert _message(e) == "找不到 \u2018xx\u2019 品种的信息"

    seen = []
    answer = {"symbol": "IF"}

    def spy(symbol, date):
        seen.append((symbol, date))
        return answer

    monkeypatch.setattr(lab.data_proxy, "get_futures_info", spy)
    assert lab.get_futures_info("if", datetime.datetime(2020, 3, 8, 14, 30)) is answer
    assert seen == [("IF", pd.Timestamp("2020-03-08"))]


@pytest.mark.parametrize("day, contracts", [
    ("20200301", ["rb2101.XSGE"]),
    ("20201201", ["rb2101.XSGE", "rb2105.XSGE"]),
    ("2021-01-15 13:45", ["rb2101.XSGE", "rb2105.XSGE"]),
    ("20210116", ["rb2105.XSGE"]),
])
def test_future_code_in_delivery_order(lab, day, contracts):
    assert lab.get_future_code("RB", day) == contracts
    assert lab.get_future_code("rb", day) == []


def test_default_dates_inside_and_outside_a_run(lab, monkeypatch):
    seen = []
    monkeypatch.setattr(lab.data_proxy, "get_future_contracts", lambda v, d: seen.append(d) or [])
    from wall_clock import on_one_day

    def default_date(day):
        lab.get_future_code("IF")
        return lab.data_proxy.previous_execution_day(pd.Timestamp(day)).normalize(), seen[-1]
    before, got = on_one_day(default_date)
    assert got == before
    env = Environment()
    try:
        env.trading_dt = datetime.datetime(2020, 3, 9, 14, 30)
        lab.get_future_code("IF")
        assert seen[-1] == pd.Timestamp("2020-03-06")
        env.trading_dt = datetime.datetime(2021, 1, 11, 9, 31)
        assert lab.get_all_securities().index.tolist() == lab.get_all_securities(None, "20210108").index.tolist()
    finally:
        Environment._env = None


def test_dominant_contract_follows_the_flags(lab, monkeypatch):
    monkeypatch.setattr(lab, "pd", frozen_pandas("2021-01-09 10:00"))
    assert lab.get_futures_dominate("RB", "20201130") == "rb2101.XSGE"
    assert lab.get_futures_dominate("RB", "20201201") == "rb2105.XSGE"
    assert lab.get_futures_dominate("RB", "20201201", 1) == "rb2101.XSGE"
    assert lab.get_futures_dominate("RB", "20201201", 2) is None
    # A Sunday moves to the Friday before it.
    assert lab.get_futures_dominate("RB", "20201206") == "rb2105.XSGE"


def test_dominant_contract_of_a_day_after_today(lab, monkeypatch):
    monkeypatch.setattr(lab, "pd", frozen_pandas("2020-11-20 10:00"))
    calls = []
    monkeypatch.setattr(lab, "get_price_future", lambda *a, **k: calls.append(a))
    assert lab.get_futures_dominate("RB", "20201201", 1) == "rb2105.XSGE"
    assert lab.get_futures_dominate("RB", "20201201", 2) is None
    assert calls == []


def test_volume_ranking(lab, monkeypatch):
    """Contracts after the flagged one go by their five-day volume, largest first,
    no rows counting 0 and a missing volume last."""
    monkeypatch.setattr(lab, "pd", frozen_pandas("2021-01-09 10:00"))
    contracts = ["A", "B", "C", "D", "E"]
    monkeypatch.setattr(lab, "get_future_code", lambda symbol, date: list(contracts))
    days = pd.DatetimeIndex(["2021-01-04", "2021-01-05", "2021-01-06", "2021-01-07", "2021-01-08"])
    asked = []
    monkeypatch.setattr(lab, "get_trade_days", lambda **kw: asked.append(kw) or days)
    volumes = {"A": [1.0, 1.0], "B": [5.0, np.nan], "C": [], "D": [3.0, 4.0], "E": [9.0]}
    flags = {"A": [0.0], "B": [0.0], "C": [], "D": [0.0], "E": [1.0]}
    queries = []

    def price_future(symbols, start, end, fre_step, fields):
        queries.append((list(symbols), start, end, fields))
        table = flags if fields[-1] == "main_contract" else volumes
        return {s: pd.DataFrame({fields[-1]: table[s]}) for s in symbols}

    monkeypatch.setattr(lab, "get_price_future", price_future)
    ranking = [lab.get_futures_dominate("X", "20210108", k) for k in range(6)]
    assert ranking == ["E", "D", "A", "C", "B", None]
    assert asked[0] == {"end_date": pd.Timestamp("2021-01-08"), "count": 5}
    assert queries[1][0] == ["A", "B", "C", "D"]
    assert (queries[1][1], queries[1][2]) == (days[0], days[-1])


def test_negative_sequence(lab):
    with pytest.raises(TLInvalidArgument) as e:
        lab.get_futures_dominate("RB", "20201201", -1)
    assert _message(e) == "seq -1 不合法"
