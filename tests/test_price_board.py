"""EquityPriceBoard over the engine's bar dictionary and the stored bars."""
import datetime as dt
import math
from types import SimpleNamespace as NS

import pandas as pd
import pytest

from market_fakes import FakeRapidSource
from recursion_probe import cases_ending_in_recursion_error
from orbisk.mod.stock.bar import BarMap, BarObject
from orbisk.mod.stock.data.data_proxy import DataProxy
from orbisk.mod.stock.data.equity_price_board import EquityPriceBoard
from orbisk.mod.stock.model import Instrument
from orbisk.mod.stock.utils.bar_clock import DateTime
from pellix.core.bar_dict_price_board import BarDictPriceBoard
from pellix.environment import Environment

ID = "000001.XSHE"
STOCK = Instrument(order_book_id=ID, symbol="平安银行", type="stock")
DAY = dt.date(2021, 1, 4)


def at(hh, mm, cls=dt.datetime, **kw):
    return cls(2021, 1, 4, hh, mm, **kw)


def ns(when):
    return pd.Timestamp(when).value


class BarDict(dict):
    def __init__(self, when=None, **bars):
        super().__init__(bars)
        self.dt = when


def bar(**record):
    record.setdefault("trade_date", ns(at(9, 31)))
    return BarObject(STOCK, record)


def stored_source():
    """Daily open 10.0; minute bars every minute 09:31..15:00 with close = 100 + minute
    index and open = 200 + minute index."""
    source = FakeRapidSource([STOCK], [DAY])
    source.set_bar(ID, DAY, "1d", open=10.0, close=10.5)
    when = at(9, 31)
    for i in range(360):
        source.set_bar(ID, when + dt.timedelta(minutes=i), "1m", open=200.0 + i, close=100.0 + i)
    return source


@pytest.fixture
def board_env():
    """board(frequency, bar_dict) -> (board, source)."""
    def make(frequency, bar_dict, source=None):
        env = Environment(NS(base=NS(frequency=frequency, run_type=None)))
        env.calendar_dt = at(15, 0)
        source = source or stored_source()
        env.data_proxy = DataProxy(source)
        env.data_source = source
        env.bar_dict = bar_dict
        board = EquityPriceBoard()
        return board, source
    yield make
    Environment._env = None


def test_class_shape():
    assert EquityPriceBoard.__bases__ == (BarDictPriceBoard,)
    assert not [k for k in vars(EquityPriceBoard) if not k.startswith("__") and
                not callable(getattr(EquityPriceBoard, k))]


READERS = [("get_last_price", "last"), ("get_open_price", "open"),
           ("get_prev_close_price", "prev_close"), ("get_settle_price", "settle"),
           ("get_limit_up", "high_limit"), ("get_limit_down", "low_limit")]


@pytest.mark.parametrize("frequency", ["1d", "1m", "tick"])
def test_no_board_time(board_env, frequency):
    board, source = board_env(frequency, BarDict(None))  # indexing would fail: it is empty
    for op, _ in READERS + [("get_close_price", None), ("get_next_open", None)]:
        assert math.isnan(getattr(board, op)(ID))
    assert board.get_a1(ID) == 0 and board.get_b1(order_book_id=ID) == 0
    assert board.is_exist_bar(ID, "tick") is True
    assert board.is_exist_bar(ID, "1m") is False and board.is_exist_bar(ID, frequency="1d") is False
    assert source.__dict__.get("offset_calls", []) == []


@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_bar_readers(board_env, frequency):
    b = bar(open=10.0, close=10.4, prev_close=10.1, settle=10.3, high_limit=11.1, low_limit=9.1)
    board, _ = board_env(frequency, BarDict(at(9, 31), **{ID: b}))
    for op, prop in READERS:
        assert getattr(board, op)(order_book_id=ID) == getattr(b, prop)
    assert board.get_last_price(ID) == (10.0 if frequency == "1d" else 10.4)
    assert math.isnan(board_env(frequency, BarDict(at(9, 31), **{ID: bar(high_limit=0)}))[0]
                      .get_limit_up(ID))


@pytest.mark.parametrize("record, a1, b1", [
    ({}, 0, 0),
    ({"a1_p": float("nan"), "b1_p": None}, 0, 0),
    ({"a1_p": 10.51, "b1_p": 10.5}, 10.51, 10.5),
    ({"a1_p": 0.0, "b1_p": 7}, 0.0, 7),
])
def test_best_quotes(board_env, record, a1, b1):
    board, _ = board_env("tick", BarDict(at(9, 31), **{ID: bar(**record)}))
    got_a1, got_b1 = board.get_a1(ID), board.get_b1(ID)
    assert got_a1 == a1 and got_b1 == b1 and type(got_a1) is type(a1) and type(got_b1) is type(b1)


@pytest.mark.parametrize("board_time, minute_bar", [
    (at(9, 30), at(9, 31)), (at(9, 31), at(10, 1)), (at(9, 45), at(10, 1)),
    (at(10, 0), at(10, 1)), (at(10, 29), at(10, 31)), (at(14, 59), at(15, 1)),
    (at(21, 0), at(21, 1)),
])
def test_open_bar_close_on_minute_runs(board_env, board_time, minute_bar):
    when = DateTime(*board_time.timetuple()[:6], bar_name="open_bar")
    source = stored_source()
    source.set_bar(ID, minute_bar, "1m", open=1.0, close=77.0)
    board, source = board_env("1m", BarDict(when, **{ID: bar(close=1.5)}), source)
    assert board.get_close_price(ID) == 77.0
    assert source.offset_calls == [(ID, ns(minute_bar), "1m", 0)]


@pytest.mark.parametrize("frequency", ["1d", "5m", "tick"])
def test_open_bar_elsewhere_is_the_bars_close(board_env, frequency):
    when = DateTime(2021, 1, 4, 9, 31, bar_name="open_bar")
    board, source = board_env(frequency, BarDict(when, **{ID: bar(close=1.5)}))
    assert board.get_close_price(ID) == 1.5
    assert source.__dict__.get("offset_calls", []) == []


@pytest.mark.parametrize("frequency, next_open, call", [
    ("1m", 10.0, (ID, ns(at(9, 25)), "1d", 0)),
    ("5m", 10.0, (ID, ns(at(9, 25)), "1d", 0)),
    ("1d", 3.0, None),
])
def test_open_auction(board_env, frequency, next_open, call):
    when = DateTime(2021, 1, 4, 9, 25, bar_name="open_auction")
    board, source = board_env(frequency, BarDict(when, **{ID: bar(open=3.0, close=1.5)}))
    assert board.get_close_price(ID) == 10.0  # the daily bar's open, in every run
    assert source.offset_calls == [(ID, ns(at(9, 25)), "1d", 0)]
    assert board.get_next_open(ID) == next_open
    assert source.offset_calls[1:] == ([call] if call else [])


def test_next_open_of_plain_times(board_env):
    board, source = board_env("1m", BarDict(at(9, 45), **{ID: bar(open=3.0, close=1.5)}))
    assert board.get_next_open(ID) == 200.0 + 15  # the open of the 09:46 bar
    assert source.offset_calls == [(ID, ns(at(9, 45)), "1m", 1)]
    assert board.get_close_price(ID) == 1.5
    board, source = board_env("1d", BarDict(at(9, 45), **{ID: bar(open=3.0, close=1.5)}))
    assert board.get_next_open(ID) == 3.0
    assert source.__dict__.get("offset_calls", []) == []


def test_bar_clock_time_without_bar_name(board_env):
    when = DateTime(2021, 1, 4, 9, 45)
    board, source = board_env("1m", BarDict(when, **{ID: bar(open=3.0, close=1.5)}))
    assert board.get_close_price(ID) == 1.5
    assert board.get_next_open(ID) == 215.0
    for frequency in ("1m", "1d", "5m", "tick"):
        assert board.is_exist_bar(ID, frequency) is True


def test_times_sent_are_naive_wall_clock_nanoseconds(board_env):
    when = DateTime(2021, 1, 4, 9, 45, 0, 250, tzinfo=dt.timezone(dt.timedelta(hours=8)))
    board, source = board_env("1m", BarDict(when, **{ID: bar()}))
    board.get_next_open(ID)
    sent = source.offset_calls[0][1]
    assert sent == pd.Timestamp(when.replace(tzinfo=None)).value and type(sent) is int


@pytest.mark.parametrize("frequency, board_time, bar_time, expected", [
    ("1m", at(9, 31), at(9, 31), True),
    ("1m", at(9, 31), at(9, 32), False),
    ("1d", at(14, 30), dt.datetime(2021, 1, 4), True),
    ("1d", at(14, 30), at(15, 0), False),
    ("5m", at(14, 30), dt.datetime(2021, 1, 4), True),
    ("1d", at(14, 30, second=5), dt.datetime(2021, 1, 4), False),  # seconds stay
    ("1d", at(14, 30), None, False),
    ("tick", at(14, 30), None, True),
])
def test_is_exist_bar(board_env, frequency, board_time, bar_time, expected):
    board, _ = board_env("1m", BarDict(board_time, **{ID: NS(datetime=bar_time)}))
    assert board.is_exist_bar(ID, frequency) is expected


@pytest.mark.parametrize("op", ["get_close_price", "get_next_open"])
def test_board_time_that_is_not_a_datetime(board_env, op):
    when = NS(bar_name="open_bar")
    board, _ = board_env("1m", BarDict(when, **{ID: bar()}))
    with pytest.raises(TypeError, match="must be a datetime"):
        getattr(board, op)(ID)


def test_failures_reach_the_caller(board_env):
    board, _ = board_env("1m", BarDict(at(9, 31)))
    with pytest.raises(KeyError):
        board.get_last_price(ID)
    empty = FakeRapidSource([STOCK], [DAY])
    board, _ = board_env("1m", BarDict(at(9, 31), **{ID: bar()}), empty)
    with pytest.raises(IndexError):
        board.get_next_open(ID)
    source = stored_source()
    source.get_offset_bars = lambda *a: {"close": 1.0}
    board, _ = board_env("1m", BarDict(at(9, 31), **{ID: bar()}), source)
    with pytest.raises(KeyError, match="open"):
        board.get_next_open(ID)


def test_board_over_the_bar_map(board_env):
    source = stored_source()
    source.set_bar(ID, DAY, "1d", open=10.0, close=10.5, high_limit=11.0, low_limit=9.0,
                   prev_close=9.8)
    proxy = DataProxy(source)
    env_map = BarMap(proxy, "1m")
    board, _ = board_env("1m", env_map, source)
    Environment.get_instance().data_proxy = proxy
    assert math.isnan(board.get_last_price(ID)) and board.is_exist_bar(ID, "1m") is False

    env_map.update_dt(DateTime(2021, 1, 4, 9, 25, bar_name="open_auction"))
    assert board.get_close_price(ID) == 10.0 and board.get_next_open(ID) == 10.0
    env_map.update_dt(DateTime(2021, 1, 4, 9, 31, bar_name="open_bar"))
    assert board.get_close_price(ID) == 130.0  # the 10:01 bar: one past the next mark
    env_map.update_dt(at(9, 40))
    assert board.get_last_price(ID) == board.get_close_price(ID) == 109.0
    assert board.get_open_price(ID) == 209.0 and board.get_next_open(ID) == 210.0
    assert board.get_limit_up(ID) == 11.0 and board.get_limit_down(ID) == 9.0
    assert board.is_exist_bar(ID, "1m") is True and board.get_a1(ID) == 0
    with pytest.raises(ValueError, match="invalid order book id"):
        board.get_last_price("999999.XSHE")


# Each case: a bar dictionary whose time asks the same board method again, without end.
RECURSION = r"""
from types import SimpleNamespace as NS
from orbisk.mod.stock.data.equity_price_board import EquityPriceBoard
from pellix.environment import Environment

again = None


class Looping(object):
    @property
    def dt(self):
        return again()


env = Environment(NS(base=NS(frequency="1m", run_type=None)))
env.bar_dict = Looping()
env.data_proxy = NS(_data_source=None)
board = EquityPriceBoard()
CASES = {
    "reader": lambda: board.get_last_price("000001.XSHE"),
    "best quote": lambda: board.get_b1("000001.XSHE"),
    "next open": lambda: board.get_next_open("000001.XSHE"),
    "close": lambda: board.get_close_price("000001.XSHE"),
    "bar existence": lambda: board.is_exist_bar("000001.XSHE", "1m"),
}
"""


def test_deep_recursion_through_every_method_ends_in_recursion_error():
    assert cases_ending_in_recursion_error(RECURSION) == ["reader", "best quote", "next open", "close",
                                                          "bar existence"]


def test_call_errors(board_env):
    board, _ = board_env("1m", BarDict(at(9, 31), **{ID: bar(a1_p=1.0)}))
    assert board.get_a1(order_book_id=ID) == 1.0
    assert board.is_exist_bar(frequency="tick", order_book_id=ID) is True
    for call in (lambda: board.get_a1(), lambda: board.get_a1(ID, ID),
                 lambda: board.get_a1(ID, order_book_id=ID), lambda: board.get_a1(ID, x=1),
                 lambda: board.is_exist_bar(ID), lambda: EquityPriceBoard.get_a1(object(), ID)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(AttributeError, match="_bar_dict"):
        EquityPriceBoard.__new__(EquityPriceBoard).get_last_price(ID)
