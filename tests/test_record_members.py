"""The records, deciders and positions read the engine's enumerations and
Environment through their own module names at each use, as a Python module reads
its globals: a caller's or a test's replacement takes effect at once, and the
original is seen again once it is put back.  Every Python value an order or a
trade holds is seen by the collector, and their public properties stand in the
order the classes declare them."""
import gc
import weakref
from types import SimpleNamespace

import pytest

from orbisk.mod.stock import order as order_module
from orbisk.mod.stock import trade as trade_module
from orbisk.mod.stock.decider import commission as commission_module
from orbisk.mod.stock.decider import tax as tax_module
from orbisk.mod.stock.order import Order
from orbisk.mod.stock.position_model import equity_holding, futures_holding, option_holding
from orbisk.mod.stock.trade import Trade
from orbisk.mod.stock.utils.const import POSITION_EFFECT
from pellix.const import SIDE
from trading_env import trading_env  # noqa: F401  (fixture)

STOCK, FUTURE, OPTION = "000001.XSHE", "RB2405", "10006789"
OPEN, CLOSE = POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE
FLIPPED_SIDE = type("SIDE", (), {"BUY": SIDE.SELL, "SELL": SIDE.BUY})


def fill(side, effect, quantity, price=10.0):
    return SimpleNamespace(side=side, position_effect=effect, last_quantity=quantity, last_price=price,
                           transaction_cost=0.0, commission=0.0)


POSITIONS = [
    pytest.param(futures_holding, lambda: futures_holding.FuturesHolding(FUTURE),
                 lambda h: (h.long_amount, h.short_amount), id="futures"),
    pytest.param(option_holding, lambda: option_holding.OptionHolding(OPTION),
                 lambda h: (h.buy_quantity, h.sell_quantity), id="option"),
    pytest.param(equity_holding, lambda: equity_holding.EquityHolding(STOCK),
                 lambda h: (h.quantity, 0), id="equity"),
]


@pytest.mark.parametrize("module, make, sides", POSITIONS)
def test_each_position_books_by_the_side_its_module_names_now(trading_env, monkeypatch, module, make, sides):
    h = make()
    h.apply_trade(fill(SIDE.BUY, OPEN, 5))
    monkeypatch.setattr(module, "SIDE", FLIPPED_SIDE)
    h.apply_trade(fill(SIDE.BUY, OPEN, 3))         # the module's SELL now
    flipped = sides(h)
    monkeypatch.undo()
    h.apply_trade(fill(SIDE.BUY, OPEN, 1))         # a buy again
    if module is equity_holding:
        assert (flipped, sides(h)) == ((2, 0), (3, 0))
    else:
        assert (flipped, sides(h)) == ((5, 3), (6, 3))


@pytest.mark.parametrize("module, make, sides", POSITIONS[:2])
def test_futures_and_options_open_and_close_by_the_effects_their_module_names_now(trading_env, monkeypatch,
                                                                                module, make, sides):
    h = make()
    h.apply_trade(fill(SIDE.SELL, OPEN, 4))
    swapped = type("POSITION_EFFECT", (), {"OPEN": CLOSE, "CLOSE": OPEN, "CLOSE_TODAY": POSITION_EFFECT.CLOSE_TODAY,
                                           "CLOSE_ONLY_TODAY": POSITION_EFFECT.CLOSE_ONLY_TODAY})
    monkeypatch.setattr(module, "POSITION_EFFECT", swapped)
    h.apply_trade(fill(SIDE.BUY, CLOSE, 2))        # taken as an opening buy
    h.apply_trade(fill(SIDE.BUY, OPEN, 1))         # taken as a closing buy: the short side gives one
    assert sides(h) == (2, 3)


@pytest.mark.parametrize("module, make, member", [
    (futures_holding, lambda: futures_holding.FuturesHolding(FUTURE), "FUTURE"),
    (option_holding, lambda: option_holding.OptionHolding(OPTION), "OPTION"),
    (equity_holding, lambda: equity_holding.EquityHolding(STOCK), "STOCK"),
], ids=["futures", "option", "equity"])
def test_each_position_reports_the_account_type_its_module_names_now(trading_env, monkeypatch, module, make,
                                                                     member):
    h = make()
    assert h.type == member
    kinds = type("DEFAULT_ACCOUNT_TYPE", (), {member: SimpleNamespace(name="first")})
    monkeypatch.setattr(module, "DEFAULT_ACCOUNT_TYPE", kinds)
    assert h.type == "first"
    setattr(kinds, member, SimpleNamespace(name="second"))   # the same class, changed
    assert h.type == "second"
    monkeypatch.undo()
    assert h.type == member


def test_futures_close_by_the_instrument_kinds_their_module_names_now(trading_env, monkeypatch):
    h = futures_holding.FuturesHolding(FUTURE)         # kind "futures": today's lots close first
    h._buy_old_holding_list = [(100.0, 1)]
    h._buy_today_holding_list = [(120.0, 1)]
    kinds = type("INSTRUMENT_TYPE", (), {"FUTURES": SimpleNamespace(value="none of them"),
                                         "BOND_FUTURES": SimpleNamespace(value="nor this")})
    monkeypatch.setattr(futures_holding, "INSTRUMENT_TYPE", kinds)
    h.apply_trade(fill(SIDE.SELL, CLOSE, 1, price=110.0))   # another kind: the old lot closes first
    assert (h._buy_old_holding_list, h._buy_today_holding_list) == ([], [(120.0, 1)])


def buy_trade():
    return Trade.__from_create__(1, 10.5, 100, SIDE.BUY, POSITION_EFFECT.OPEN, STOCK)


def test_records_and_deciders_follow_the_enumerations_their_modules_name_now(trading_env, monkeypatch):
    waiting = type("ORDER_STATUS", (), {"PENDING_NEW": "waiting", "ACTIVE": "on", "PENDING_CANCEL": "going"})
    monkeypatch.setattr(order_module, "ORDER_STATUS", waiting)
    o = Order.__from_create__(STOCK, 100, SIDE.BUY, None, POSITION_EFFECT.OPEN)
    assert (o.status, o.is_final()) == ("waiting", False)

    monkeypatch.setattr(trade_module, "SIDE", FLIPPED_SIDE)
    assert buy_trade().output_json()["operation_type"] == "SALE"
    monkeypatch.setattr(tax_module, "SIDE", FLIPPED_SIDE)
    assert tax_module.StockTax().get_tax(buy_trade()) == pytest.approx(10.5 * 100 * 0.001)
    # An option decider charges nothing for writing (a sell that opens): a buy now.
    monkeypatch.setattr(commission_module, "SIDE", FLIPPED_SIDE)
    assert commission_module.OptionCommission().get_commission(buy_trade()) == 0.0

    monkeypatch.undo()
    assert Order.__from_create__(STOCK, 100, SIDE.BUY, None, POSITION_EFFECT.OPEN).status.name == "PENDING_NEW"
    assert buy_trade().output_json()["operation_type"] == "BUY"
    assert tax_module.StockTax().get_tax(buy_trade()) == 0.0
    assert commission_module.OptionCommission().get_commission(buy_trade()) == 100 * 5.0


class Elsewhere(object):
    @classmethod
    def get_instance(cls):
        raise LookupError("the replaced environment")


@pytest.mark.parametrize("module, use", [
    (order_module, lambda: Order.__from_create__(STOCK, 100, SIDE.BUY, None, POSITION_EFFECT.OPEN)),
    (trade_module, buy_trade),
    (tax_module, lambda: tax_module.StockTax().cal_tax(STOCK, 10.5, 100, SIDE.SELL)),
    (commission_module, lambda: commission_module.StockCommission(1).get_commission(buy_trade())),
    (futures_holding, lambda: futures_holding.FuturesHolding(FUTURE).datetime),
    (option_holding, lambda: option_holding.OptionHolding(OPTION).datetime),
    (equity_holding, lambda: equity_holding.EquityHolding(STOCK).datetime),
], ids=["order", "trade", "tax", "commission", "futures", "option", "equity"])
def test_every_module_asks_the_environment_its_module_names_now(trading_env, monkeypatch, module, use):
    use()
    monkeypatch.setattr(module, "Environment", Elsewhere)
    with pytest.raises(LookupError, match="replaced environment"):
        use()
    monkeypatch.undo()
    use()


ORDER_FIELDS = ["_order_id", "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity", "_order_book_id",
                "_side", "_position_effect", "_message", "_filled_quantity", "_status", "_frozen_price", "_type",
                "_avg_price", "_transaction_cost"]
TRADE_FIELDS = ["_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax", "_trade_id",
                "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price"]


@pytest.mark.parametrize("make, field", [(Order, f) for f in ORDER_FIELDS] + [(Trade, f) for f in TRADE_FIELDS])
def test_a_cycle_through_any_field_of_an_order_or_a_trade_is_collected(make, field):
    gc.collect()
    record = make()
    setattr(record, field, [record])
    ref = weakref.ref(record)
    del record
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("cls, declared", [
    (Order, ["order_id", "secondary_order_id", "datetime", "created", "amount", "quantity", "unfilled_quantity",
             "symbol", "order_book_id", "order_type", "side", "offset_flag", "message", "filled_amount",
             "filled_quantity", "status", "limit_price", "type", "avg_price", "transaction_cost", "frozen_price"]),
    (Trade, ["order_book_id", "trading_datetime", "datetime", "order_id", "last_price", "last_quantity",
             "commission", "tax", "transaction_cost", "side", "position_effect", "exec_id", "frozen_price",
             "close_today_amount"]),
], ids=["order", "trade"])
def test_public_properties_stand_in_the_declared_order_and_read_their_fields(trading_env, cls, declared):
    assert [n for n, v in vars(cls).items() if isinstance(v, property)] == declared
    o = Order.__from_create__(STOCK, 300, SIDE.SELL, None, POSITION_EFFECT.CLOSE)
    assert (o.amount, o.quantity, o.symbol, o.order_book_id, o.order_type, o.side, o.offset_flag) == \
        (300, 300, STOCK, STOCK, SIDE.SELL, SIDE.SELL, POSITION_EFFECT.CLOSE)
    t = Trade.__from_create__(7, 10.5, 100, SIDE.BUY, None, STOCK, commission=5.0, tax=1.0, trade_id=42)
    assert (t.last_price, t.last_quantity, t.exec_id, t.order_id, t.transaction_cost) == (10.5, 100, 42, 7, 6.0)
