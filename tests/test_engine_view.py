"""The positions' one view of the engine: a read built on several lookups asks the
environment, the instrument and the board as one operation (the properties it
reaches through the object, the package filter among them, share its lookups),
and the next read asks again."""
from collections import Counter
from types import SimpleNamespace

import pytest

from orbisk.mod.stock.position_model.equity_holding import EquityHolding
from orbisk.mod.stock.position_model.futures_holding import FuturesHolding
from orbisk.mod.stock.position_model.option_holding import OptionHolding
from pellix.environment import Environment
from trading_env import make_env


@pytest.fixture
def asked(monkeypatch):
    """The environment, counting what the positions ask of it."""
    counts = Counter()
    env = make_env()
    original = Environment.get_instance.__func__

    def get_instance(cls):
        counts["environment"] += 1
        return original(cls)

    def get_instrument(order_book_id):
        counts["instrument"] += 1
        return env.data_proxy.instruments(order_book_id)

    def board(name, price):
        def ask(order_book_id):
            counts[name] += 1
            return price
        return ask

    env.get_instrument = get_instrument
    env.price_board = SimpleNamespace(get_last_price=board("last price", 70030), get_open_price=board("open price", 0.35))
    env.portfolio = SimpleNamespace(accounts={"STOCK": SimpleNamespace(total_value=10000)})
    monkeypatch.setattr(Environment, "get_instance", classmethod(get_instance))
    yield counts
    Environment._env = None


def futures():
    h = FuturesHolding("CU2405")
    h._buy_today_holding_list, h._buy_avg_open_price = [(70000, 2)], 70000
    h._sell_today_holding_list, h._sell_avg_open_price = [(70100, 1)], 70100
    return h


def option():
    h = OptionHolding("10006789")
    h._buy_today_holding_list, h._sell_today_holding_list = [(0.25, 2)], [(0.5, 1)]
    return h


def equity():
    h = EquityHolding("000001.XSHE")
    h._quantity = 300
    return h


@pytest.mark.parametrize("make, read, value, once", [
    # pnl reads both sides' pnl through the package filter, each the last price
    # (asked of the board per read) and the contract size.
    (futures, "pnl", (70030 - 70000) * 2 * 5 + (70100 - 70030) * 1 * 5,
     {"environment": 1, "instrument": 1, "last price": 2}),
    # Both sides from one last price and one contract size.
    (option, "pnl", (0.35 - 0.25) * 2 * 100 + (0.5 - 0.35) * 1 * 100,
     {"environment": 1, "instrument": 1, "open price": 1}),
    # The account's value, then the market value through the object and the last
    # price through the filter, in the same operation.
    (equity, "value_percent", 300 * 70030 / 10000, {"environment": 1, "last price": 1}),
], ids=["futures", "option", "equity"])
def test_one_read_is_one_operation_and_the_next_asks_again(asked, make, read, value, once):
    h = make()
    asked.clear()
    assert getattr(h, read) == pytest.approx(value)
    assert asked == once
    getattr(h, read)
    assert asked == {name: 2 * n for name, n in once.items()}
