"""The order relay between a real-time run and its broker trading APIs: orders to
one API, a list of them or a wrapper, and a broker account copied into the engine
stand-in's stock account with the system's stock positions."""
from types import SimpleNamespace

import pytest

from broker_api import RecordingBroker as Broker
from orbisk.mod.liverun import order_relay
from orbisk.mod.liverun.order_relay import OrderPolicy, OrderRelay
from pellix.portfolio import open_portfolio


def held(symbol, amount, cost_basis, frozen_amount=0):
    return SimpleNamespace(symbol=symbol, amount=amount, cost_basis=cost_basis, frozen_amount=frozen_amount)


def test_one_api_gets_the_order_unchanged():
    api = Broker("a")
    relay = OrderRelay(api)
    assert (relay.trade_api, relay.trade_apis, relay.signal_mode) == (api, None, True)
    assert relay.order("000001.XSHE", -300, 10.5, style="limit") == "a-1"
    assert api.orders == [("000001.XSHE", -300, 10.5)] and api.keywords == [{"style": "limit"}]


class ApiList(list):
    pass


@pytest.mark.parametrize("make", [list, ApiList])
def test_a_list_of_apis_gets_every_order_in_list_order(make):
    calls = []
    a, b = Broker("a"), Broker("b")
    a.order = lambda *args: calls.append(("a",) + args) or None
    b.order = lambda *args: calls.append(("b",) + args) or "b-1"
    apis = make([a, b])
    relay = OrderRelay(apis, False)
    assert relay.trade_api is a and relay.trade_apis is apis and relay.signal_mode is False
    assert relay.order("IF2106", 2, 5000.0) == [None, "b-1"]
    assert calls == [("a", "IF2106", 2, 5000.0), ("b", "IF2106", 2, 5000.0)]
    single = Broker("s")
    assert OrderRelay([single]).order("X", 1, 1.0) == ["s-1"] and len(single.orders) == 1


def test_a_tuple_is_one_api_and_an_empty_list_none():
    relay = OrderRelay((Broker("a"), Broker("b")))
    assert relay.trade_apis is None
    with pytest.raises(AttributeError, match="order"):
        relay.order("X", 1, 1.0)
    with pytest.raises(IndexError):
        OrderRelay([])


def test_a_failing_api_stops_the_apis_after_it():
    first, third = Broker("a"), Broker("c")
    relay = OrderRelay([first, Broker("b", fail=ConnectionError("terminal gone")), third])
    with pytest.raises(ConnectionError, match="terminal gone"):
        relay.order("X", 1, 1.0)
    assert len(first.orders) == 1 and third.orders == []


def test_a_wrapper_shows_the_wrapped_account_and_gets_the_orders():
    inner = Broker("inner", cash=SimpleNamespace(available_cash=5, frozen_cash=0), holdings={"A": 1})
    wrapper = Broker("wrapper")
    wrapper.trade_api = inner
    relay = OrderRelay(wrapper)
    assert relay.portfolio is inner.cash and relay.positions == {"A": 1}
    assert relay.order("A", 1, 2.0) == "wrapper-1" and inner.orders == []

    class Broken(Broker):
        @property
        def trade_api(self):
            raise RuntimeError("not an attribute error")
    with pytest.raises(RuntimeError, match="not an attribute error"):
        OrderRelay(Broken("x")).portfolio


def test_a_relay_without_an_api():
    relay = OrderRelay(None)
    for use in (lambda: relay.order("A", 1, 1.0), lambda: relay.portfolio, lambda: relay.positions,
                lambda: relay.sync_to_portfolio(open_portfolio({"stock": 1.0}))):
        with pytest.raises(AttributeError):
            use()


@pytest.fixture
def portfolio():
    """The engine stand-in's portfolio with stock positions in A and B."""
    portfolio = open_portfolio({"stock": 10000.0})
    positions = portfolio.stock_account._positions
    for symbol, quantity in (("A", 100), ("B", 200)):
        position = positions.get_or_create(symbol)
        position._quantity, position._avg_price, position._non_closable = quantity, 9.0, quantity
        position._transaction_cost = 5.0
    return portfolio


def test_synchronisation_copies_cash_and_positions(portfolio):
    b_before = portfolio.stock_account._positions["B"]
    broker = Broker("m", cash=SimpleNamespace(available_cash=1000, frozen_cash=200),
                    holdings={"B": held("B", 500, 12.5, 100), "C": held("C", 300, 8.25)})
    relay = OrderRelay(broker)
    assert relay.sync_to_portfolio(portfolio) is portfolio
    account = portfolio.stock_account
    assert (account._total_cash, account._frozen_cash, account.cash) == (1200, 200, 1000)
    assert list(account._positions) == ["B", "C"]
    b, c = account._positions["B"], account._positions["C"]
    assert b is b_before
    assert [(p.quantity, p.avg_price, p._non_closable, p._frozen, p.transaction_cost, p.sellable)
            for p in (b, c)] == [(500, 12.5, 0, 100, 0, 400), (300, 8.25, 0, 0, 0, 300)]
    assert broker.queries == ["portfolio", "positions", "positions"]


def test_empty_broker_positions_empty_the_account_and_still_write_the_cash(portfolio):
    relay = OrderRelay(Broker("m", cash=SimpleNamespace(available_cash=1000.0, frozen_cash=200.0)))
    relay.sync_to_portfolio(portfolio)
    account = portfolio.stock_account
    assert dict(account._positions) == {} and (account._total_cash, account._frozen_cash) == (1200.0, 200.0)


@pytest.mark.parametrize("record, words", [
    (SimpleNamespace(symbol="RB2105", amount=3), "RB2105: its record has no cost_basis"),
    (SimpleNamespace(symbol="RB2105", amount=3, cost_basis=None, frozen_amount=0),
     "RB2105: its cost_basis is no number: None"),
    (SimpleNamespace(symbol="RB2105", amount=3, cost_basis=4000.0), "RB2105: its record has no frozen_amount"),
    (SimpleNamespace(symbol="RB2105", amount="3", cost_basis=4000.0, frozen_amount=0),
     "RB2105: its amount is no number: '3'"),
    (SimpleNamespace(amount=3), "'RB2105': its record has no symbol"),
])
def test_records_without_the_fields_written_are_refused_before_anything_changes(portfolio, record, words):
    account = portfolio.stock_account
    cash = (account._total_cash, account._frozen_cash)
    relay = OrderRelay(Broker("f", cash=SimpleNamespace(available_cash=50, frozen_cash=7),
                              holdings={"B": held("B", 1, 1.0), "RB2105": record}))
    with pytest.raises(ValueError, match=words):
        relay.sync_to_portfolio(portfolio)
    assert list(account._positions) == ["A", "B"] and account._positions["B"].quantity == 200
    assert (account._total_cash, account._frozen_cash) == cash


class Changing(Broker):
    """A broker whose positions answer each query from the next reading."""

    def __init__(self, readings, **kwargs):
        super().__init__("m", **kwargs)
        self.readings = list(readings)

    @property
    def positions(self):
        self.queries.append("positions")
        reading = self.readings.pop(0)
        if isinstance(reading, Exception):
            raise reading
        return reading


@pytest.mark.parametrize("cash, readings, error, total, kept", [
    # A record turned bad between the two readings: refused, nothing written.
    (SimpleNamespace(available_cash=7, frozen_cash=1), [{"B": held("B", 1, 1.0)}, {"B": held("B", "1", 1.0)}],
     ValueError, 10000.0, ["A", "B"]),
    # Cash that does not add up: nothing written (not even the frozen cash).
    (SimpleNamespace(available_cash=None, frozen_cash=1), [{}, {}], TypeError, 10000.0, ["A", "B"]),
    # A failing query keeps what the steps before it write: the new cash, then the
    # positions the broker lacks deleted.
    (SimpleNamespace(available_cash=7, frozen_cash=1), [RuntimeError("query 2")], RuntimeError, 8, ["A", "B"]),
    (SimpleNamespace(available_cash=7, frozen_cash=1), [{"B": held("B", 1, 1.0)}, RuntimeError("query 3")],
     RuntimeError, 8, ["B"]),
])
def test_what_a_stopped_synchronisation_leaves(portfolio, cash, readings, error, total, kept):
    account = portfolio.stock_account
    frozen = account._frozen_cash
    with pytest.raises(error):
        OrderRelay(Changing(readings, cash=cash)).sync_to_portfolio(portfolio)
    assert account._total_cash == total and list(account._positions) == kept
    assert account._frozen_cash == (frozen if total == 10000.0 else 1)
    assert account._positions["B"].quantity == 200


def test_a_failing_position_query_leaves_the_new_cash_and_the_old_positions(portfolio):
    relay = OrderRelay(Broker("m", cash=SimpleNamespace(available_cash=7, frozen_cash=1),
                              holdings=RuntimeError("账号持仓查询失败")))
    with pytest.raises(RuntimeError, match="账号持仓查询失败"):
        relay.sync_to_portfolio(portfolio)
    account = portfolio.stock_account
    assert account._total_cash == 8 and list(account._positions) == ["A", "B"]


def test_the_steps_as_module_functions():
    account = SimpleNamespace()
    assert order_relay._async_account(account, SimpleNamespace(available_cash=1, frozen_cash=0.5)) is None
    assert vars(account) == {"_frozen_cash": 0.5, "_total_cash": 1.5}
    positions = {"A": 1, "B": 2, "C": 3}
    order_relay._clean_positions(positions, {"B": None, "D": None})
    assert positions == {"B": 2}
    assert order_relay._clean_positions.__doc__ == "清空无效的持仓"
    position = SimpleNamespace()
    order_relay._async_position(position, held("A", 10, 1.5, 2))
    assert vars(position) == {"_quantity": 10, "_avg_price": 1.5, "_non_closable": 0, "_frozen": 2,
                              "_transaction_cost": 0}
    with pytest.raises(TypeError, match="missing required argument 'real_position'"):
        order_relay._async_position(position=position)


@pytest.mark.parametrize("price", [3.5, None])
def test_order_policy_changes_nothing(price):
    policy = OrderPolicy("IF2106", -2, price)
    assert (policy.symbol, policy.amount, policy.price) == ("IF2106", -2, price)
    assert policy.get_vary_amount() == -2 and policy.get_vary_price() is price
    assert OrderPolicy(symbol="X", amount=1, price=None).get_vary_price() is None
