"""The trade record: creation, ids, state, and the trade-log row with its JSON line."""
import datetime as dt
import itertools
import json

import pandas as pd
import pytest

from orbisk.mod.stock.trade import Trade
from orbisk.mod.stock.utils import const
from pellix.const import POSITION_EFFECT, SIDE
from pellix.environment import Environment
from trading_env import WHEN, kept_class_attr, trading_env  # noqa: F401  (fixture)

STATE_KEYS = ["order_id", "calendar_dt", "trading_dt", "order_book_id", "price", "amount", "side",
              "position_effect", "frozen_price", "commission", "tax", "trade_id",
              "close_today_amount"]


def make(price=10.0, amount=100, side=SIDE.BUY, effect=None, order_book_id="000001.XSHE",
         order_id=42, **kwargs):
    return Trade.__from_create__(order_id, price, amount, side, effect, order_book_id, **kwargs)


@pytest.fixture
def restore_id_gen():
    with kept_class_attr(Trade, "_trade_id_gen"):
        yield


# --------------------------------------------------------------------------- creation

def test_create_with_the_required_arguments(trading_env):
    night = dt.datetime(2024, 3, 4, 21, 5)
    trading_env.calendar_dt, trading_env.trading_dt = night, WHEN
    t = Trade.__from_create__(order_id=9, price=3500.0, amount=2, side=SIDE.SELL,
                              position_effect=POSITION_EFFECT.CLOSE, order_book_id="RB2405")
    assert (t.datetime, t.trading_datetime) == (night, WHEN)
    assert (t.order_id, t.last_price, t.last_quantity, t.side, t.position_effect,
            t.order_book_id) == (9, 3500.0, 2, SIDE.SELL, POSITION_EFFECT.CLOSE, "RB2405")
    assert (t.commission, t.tax, t.transaction_cost) == (0.0, 0.0, 0.0)
    assert all(type(v) is float for v in (t.commission, t.tax, t.transaction_cost))
    assert (t.close_today_amount, t.frozen_price) == (0, 0)
    assert type(t.close_today_amount) is int and type(t.frozen_price) is int
    assert t.exec_id != t.order_id


def test_values_are_stored_as_given(trading_env):
    t = make(price=3, amount=1.5, commission=5, tax=2.5, close_today_amount=1, frozen_price=3.25)
    assert (type(t.last_price), type(t.last_quantity)) == (int, float)
    assert t.transaction_cost == 7.5 and t.frozen_price == 3.25 and t.close_today_amount == 1


def test_create_on_a_subclass_makes_the_subclass(trading_env):
    class MyTrade(Trade):
        pass
    assert type(MyTrade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "000001.XSHE")) is MyTrade


def test_create_without_environment_fails():
    Environment._env = None
    with pytest.raises(AttributeError):
        make()


# --------------------------------------------------------------------------- ids

def test_ids_run_in_the_generator_order_and_a_given_id_draws_nothing(trading_env,
                                                                     restore_id_gen):
    Trade._trade_id_gen = itertools.count(1)
    first, given, after = make(), make(trade_id=0), make()
    assert (first.exec_id, given.exec_id, after.exec_id) == (1, 0, 2)


def test_first_trade_creates_the_iterator_and_a_spent_one_is_replaced(trading_env,
                                                                      restore_id_gen):
    if "_trade_id_gen" in Trade.__dict__:
        del Trade._trade_id_gen
    a, b = make(), make()
    assert "_trade_id_gen" in Trade.__dict__ and b.exec_id == a.exec_id + 1
    Trade._trade_id_gen = "no iterator"
    c, d = make(), make()
    assert d.exec_id == c.exec_id + 1


# --------------------------------------------------------------------------- state

@pytest.mark.parametrize("effect", [None, POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE_TODAY,
                                    const.POSITION_EFFECT.CLOSE_ONLY_TODAY])
def test_state_round_trip(trading_env, effect):
    t = make(price=3500.0, amount=5, side=SIDE.SELL, effect=effect, order_book_id="RB2405",
             commission=12.5, tax=0.0, close_today_amount=3, frozen_price=3510.0)
    state = t.get_state()
    assert list(state) == STATE_KEYS
    assert state["side"] == "SELL" and state["calendar_dt"] == WHEN
    assert state["position_effect"] == (None if effect is None else effect.name)
    restored = Trade()
    restored.set_state(state)
    assert restored.get_state() == state
    assert restored.side is SIDE.SELL
    # restored by name, an effect still compares with the package's members as before
    assert restored.position_effect == effect
    assert (restored.position_effect == const.POSITION_EFFECT.CLOSE_ONLY_TODAY) == \
        (effect == const.POSITION_EFFECT.CLOSE_ONLY_TODAY)


@pytest.mark.parametrize("change", [
    lambda s: s.pop("close_today_amount"),
    lambda s: s.update(side="buy"),
    lambda s: s.update(position_effect="SIDEWAYS"),
])
def test_set_state_that_fails_changes_nothing(trading_env, change):
    state = make(order_id=77).get_state()
    change(state)
    t = make(order_id=5)
    before = t.get_state()
    with pytest.raises(KeyError):
        t.set_state(state)
    assert t.get_state() == before


def test_set_state_refuses_an_unknown_side_name(trading_env):
    state = make().get_state()
    state["side"] = "buy"
    with pytest.raises(KeyError):
        Trade().set_state(state)


def test_a_bare_trade_has_no_state():
    with pytest.raises(AttributeError):
        Trade().get_state()


def test_text_forms(trading_env):
    t = make()
    assert repr(t).startswith("Trade(") and "exec_id=%r" % t.exec_id in repr(t)
    assert t.__simple_object__()["last_quantity"] == 100


# --------------------------------------------------------------------------- trade-log row

ROW_CASES = {
    "stock sale": (
        dict(price=1.5, amount=300, side=SIDE.SELL, commission=5.0, tax=0.45),
        [("trade_price", 1.5), ("commissions", 5.0), ("trade_amount", -300),
         ("trade_value", -450.0), ("operation_type", "SALE"), ("cost", 0.45)]),
    "stock buy": (
        dict(price=1.5, amount=300, side=SIDE.BUY, commission=5.0),
        [("trade_price", 1.5), ("commissions", 5.0), ("trade_amount", 300),
         ("trade_value", 450.0), ("operation_type", "BUY"), ("cost", None)]),
    "fractional sale": (
        dict(price=2.0, amount=1.234, side=SIDE.SELL, order_book_id="000311.OF"),
        [("trade_price", 2.0), ("commissions", 0.0), ("trade_amount", -1.23),
         ("trade_value", -2.468), ("operation_type", "SALE"), ("cost", 0.0)]),
    "futures buy": (
        dict(price=350.0, amount=2, side=SIDE.BUY, order_book_id="RB2405",
             effect=POSITION_EFFECT.OPEN, frozen_price=351.0),
        [("trade_price", 350.0), ("commissions", 0.0), ("trade_amount", 2),
         ("trade_value", 700.0), ("operation_type", "BUY"), ("cost", None), ("margin", 351.0)]),
    "futures default frozen price": (
        dict(price=350.0, amount=2, side=SIDE.BUY, order_book_id="RB2405"),
        [("trade_price", 350.0), ("commissions", 0.0), ("trade_amount", 2),
         ("trade_value", 700.0), ("operation_type", "BUY"), ("cost", None), ("margin", 0.0)]),
    "futures sale closing a long": (   # the short rate, 0.7
        dict(price=350.0, amount=2, side=SIDE.SELL, order_book_id="RB2405",
             effect=POSITION_EFFECT.CLOSE, frozen_price=300.0, tax=-0.0),
        [("trade_price", 350.0), ("commissions", 0.0), ("trade_amount", -2),
         ("trade_value", -700.0), ("operation_type", "SALE"), ("cost", 0.0),
         ("margin", 2 * 300.0 * 0.7)]),
    "option sale": (
        dict(price=0.25, amount=3, side=SIDE.SELL, order_book_id="10006789", tax=0),
        [("trade_price", 0.25), ("commissions", 0.0), ("trade_amount", -3),
         ("trade_value", -75.0), ("operation_type", "SALE"), ("cost", 0)]),
}


@pytest.mark.parametrize("case", list(ROW_CASES))
def test_output_json_row(trading_env, case):
    kwargs, tail = ROW_CASES[case]
    t = make(**kwargs)
    row = t.output_json()
    assert list(row.items()) == [
        ("symbol_ty", "CUSTOM"), ("dt", WHEN), ("order_id", t.exec_id),
        ("asset_code", t.order_book_id)] + tail
    assert type(row["trade_amount"]) is type(tail[2][1])
    assert row is not t.output_json()


def test_output_json_row_carries_the_trade_id_not_the_order_id(trading_env):
    t = make(order_id=5, trade_id=6)
    assert t.output_json()["order_id"] == 6


def test_output_json_fails_for_an_unknown_instrument(trading_env):
    with pytest.raises(AttributeError):
        make(order_book_id="NOPE").output_json()


@pytest.mark.parametrize("when, text", [
    (dt.datetime(2024, 3, 5, 10, 31), "2024-03-05 10:31:00"),
    (dt.datetime(2024, 3, 5, 21, 0, 0, 250000), "2024-03-05 21:00:00.250000"),
])
def test_trade_log_line_round_trips_through_json_and_pandas(trading_env, tmp_path, when, text):
    trading_env.trading_dt = when
    rows = [make(price=1.5, amount=300, side=SIDE.SELL, commission=5.0, tax=0.45).output_json(),
            make(price=1.5, amount=300, side=SIDE.BUY, commission=5.0).output_json()]
    lines = [json.dumps(row, ensure_ascii=False, default=str) for row in rows]
    log = tmp_path / "trade_logs"
    log.write_text("".join(line + "\n" for line in lines), encoding="utf-8")

    back = [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]
    for row, loaded in zip(rows, back):
        assert list(loaded) == list(row)            # key order survives the line
        assert loaded["dt"] == text
        assert {k: v for k, v in loaded.items() if k != "dt"} == \
            {k: v for k, v in row.items() if k != "dt"}

    frame = pd.read_json(log, lines=True, dtype=False)
    assert list(frame.columns) == list(rows[0])
    stamps = pd.to_datetime(frame["dt"], format="ISO8601")
    assert list(stamps) == [pd.Timestamp(when)] * 2
    assert list(frame["trade_amount"]) == [-300, 300]
