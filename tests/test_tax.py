"""Tax deciders: stamp tax on stock sales, nothing on futures and options."""
import pytest

from orbisk.mod.stock.decider.tax import BaseTax, FutureTax, OptionTax, StockTax
from orbisk.mod.stock.trade import Trade
from pellix.const import POSITION_EFFECT, SIDE
from trading_env import trading_env  # noqa: F401  (fixture)


def fill(order_book_id, price, amount, side, effect=None):
    return Trade.__from_create__(1, price, amount, side, effect, order_book_id)


@pytest.mark.parametrize("decider, order_book_id, side, expected", [
    (StockTax(), "000001.XSHE", SIDE.SELL, 10.5),          # 1000 x 10.5 x 0.001
    (StockTax(), "000001.XSHE", SIDE.BUY, 0),
    (StockTax(rate=None), "000001.XSHE", SIDE.SELL, 10.5),
    (StockTax(rate=0.0005), "000001.XSHE", SIDE.SELL, 10.5 * 1000 * 0.0005),
    (StockTax(rate=0), "000001.XSHE", SIDE.SELL, 0),
    (StockTax(), "000311.OF", SIDE.SELL, 0),               # funds ("PublicFund") pay none
    (StockTax(), "510050.XSHG", SIDE.SELL, 0),
    (StockTax(), "110003.XSHG", SIDE.SELL, 0),
    (FutureTax(), "RB2405", SIDE.SELL, 0),
    (FutureTax(rate=0.01), "000001.XSHE", SIDE.SELL, 0),
    (OptionTax(), "10006789", SIDE.SELL, 0),
    (OptionTax(rate=0.01), "000001.XSHE", SIDE.SELL, 0),
])
def test_tax(trading_env, decider, order_book_id, side, expected):
    got = decider.get_tax(fill(order_book_id, 10.5, 1000, side, POSITION_EFFECT.OPEN))
    assert got == expected


def test_stock_tax_rate():
    assert StockTax().rate == StockTax(None).rate == 0.001
    assert StockTax(rate=0).rate == 0 and FutureTax(0.5).rate == 0.5 and OptionTax().rate == 0


def test_cal_tax_and_a_changed_rate(trading_env):
    t = StockTax()
    assert t.cal_tax("000001.XSHE", 20.0, 500, SIDE.SELL) == 10.0
    t.rate = 0.002                                          # read at each call
    assert t.cal_tax(symbol="000001.XSHE", price=20.0, amount=500, side=SIDE.SELL) == 20.0
    assert t.cal_tax("000001.XSHE", 20.0, 500, SIDE.BUY) == 0


def test_get_tax_goes_through_cal_tax(trading_env):
    seen = []

    class Recording(StockTax):
        def cal_tax(self, symbol, price, amount, side):
            seen.append((symbol, price, amount, side))
            return 1.25
    assert Recording().get_tax(fill("000001.XSHE", 9.9, 300, SIDE.SELL)) == 1.25
    assert seen == [("000001.XSHE", 9.9, 300, SIDE.SELL)]


def test_unknown_instrument_fails(trading_env):
    with pytest.raises(AttributeError):
        StockTax().get_tax(fill("NOPE", 1.0, 1, SIDE.SELL))


def test_base_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        BaseTax()

    class Nothing(BaseTax):
        def get_tax(self, trade):
            return 0
    assert Nothing().get_tax(None) == 0
    with pytest.raises(NotImplementedError):
        BaseTax.get_tax(Nothing(), None)
