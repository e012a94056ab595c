"""Commission deciders of stock and fund, futures and option fills."""
import copy

import pytest

from orbisk.mod.stock.decider.commission import (BaseCommission, FutureCommission,
                                                 OptionCommission, StockCommission)
from orbisk.mod.stock.model import Instrument, PerShare, PerTrade
from orbisk.mod.stock.trade import Trade
from orbisk.mod.stock.utils.const import POSITION_EFFECT
from pellix.const import COMMISSION_TYPE, HEDGE_TYPE, SIDE
from pellix.environment import Environment
from trading_env import make_env, trading_env  # noqa: F401  (fixture)

OPEN, CLOSE = POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE
CLOSE_TODAY, CLOSE_ONLY_TODAY = POSITION_EFFECT.CLOSE_TODAY, POSITION_EFFECT.CLOSE_ONLY_TODAY


def fill(order_book_id, price, amount, side=SIDE.BUY, effect=None, close_today_amount=0):
    return Trade.__from_create__(1, price, amount, side, effect, order_book_id,
                                 close_today_amount=close_today_amount)


# --------------------------------------------------------------------------- base

def test_base_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        BaseCommission()
    with pytest.raises(TypeError, match="abstract"):
        BaseCommission.__new__(BaseCommission)

    class Incomplete(BaseCommission):
        pass
    with pytest.raises(TypeError, match="abstract"):
        Incomplete()


def test_base_table_of_styles():
    class Flat(BaseCommission):
        def get_commission(self, trade):
            return 1.0
    d = Flat()
    assert dict(d.cal_styles) == {}
    style = d.get_symbol_cal_style("RB")
    assert type(style) is PerShare and d.cal_styles["RB"] is style     # kept
    assert d.get_symbol_cal_style("RB") is style
    assert type(d.get_symbol_cal_style()) is PerShare and "default" in d.cal_styles
    mine = PerTrade(symbol="RB", values={"cost": 1})
    d.set_symbol_cal_style(mine)
    assert d.get_symbol_cal_style("RB") is mine and mine.values == {"cost": 1}
    with pytest.raises(NotImplementedError):
        BaseCommission.get_commission(d, None)


# --------------------------------------------------------------------------- stock

@pytest.mark.parametrize("price, amount, side, multiplier, expected", [
    (10, 100, SIDE.BUY, 1, 5),                       # 0.25 is below the minimum
    (10, 100000, SIDE.BUY, 1, 250.0),
    (10, 100000, SIDE.SELL, 1, 250.0),               # sales pay the same
    (10, 100000, SIDE.BUY, 2, 500.0),
    (1, 20000, SIDE.BUY, 1, 5.0),                    # exactly the minimum
    (10.5, 0, SIDE.BUY, 1, 5),
    (12.34, 1000, SIDE.BUY, 1, 5),                   # 3.085
    (12.34, 1000, SIDE.BUY, 3, pytest.approx(9.255)),  # 12340 * 0.00025 = 3.085, * 3: above after the multiplier
    (4.0, 2000, SIDE.BUY, 0.5, 5),                   # the minimum is not multiplied
])
def test_stock_commission(trading_env, price, amount, side, multiplier, expected):
    got = StockCommission(multiplier).get_commission(fill("000001.XSHE", price, amount, side))
    assert got == expected and type(got) is float


@pytest.mark.parametrize("order_book_id", ["000001.XSHE", "110003.XSHG", "510050.XSHG"])
def test_stock_commission_applies_to_every_non_fund_kind(trading_env, order_book_id):
    assert StockCommission(1, min_commission=0).get_commission(
        fill(order_book_id, 10.0, 1000)) == 2.5


def test_stock_decider_fields():
    d = StockCommission(multiplier=2)
    assert (d.rate, d.multiplier, d.min_commission) == (0.00025, 2.0, 5.0)
    assert StockCommission(1, 0.1).min_commission == 0.1
    with pytest.raises(TypeError):
        StockCommission(None)


# --------------------------------------------------------------------------- funds

@pytest.mark.parametrize("side, amount, multiplier, expected", [
    # front-end fee r on the net amount: r / (1 + r) of the turnover
    (SIDE.BUY, 10000, 1, 177.339901477833),      # 12000 turnover: 180 / 1.015
    (SIDE.BUY, 10000, 2, 354.679802955665),      # twice that
    (SIDE.SELL, 10000, 1, 60.0),                # redemption 0.5% of 12000
    (SIDE.BUY, 100, 1, 1.7733990147783),        # 1.8 / 1.015: no minimum
    (SIDE.BUY, 0, 1, 0.0),
    (SIDE.SELL, 0, 3, 0.0),
])
def test_fund_commission(trading_env, side, amount, multiplier, expected):
    d = StockCommission(multiplier)
    got = d.get_commission(fill("000311.OF", 1.2, amount, side))
    assert got == pytest.approx(expected, rel=1e-12, abs=1e-12)
    assert "default" in d.cal_styles                  # the style is read first, funds included


def test_fund_front_end_fee_worked_number(trading_env):
    got = StockCommission(1).get_commission(fill("000311.OF", 1.0, 10150))
    assert got == pytest.approx(150.0)                # 10150 paid = 10000 net + 150 fee at 1.5%


def test_fund_commission_ignores_styles(trading_env):
    d = StockCommission(1)
    d.set_symbol_cal_style(PerTrade(values={"cost": 3}))
    assert d.get_commission(fill("000311.OF", 1.0, 2000, SIDE.SELL)) == 10.0


def test_fund_front_end_fee_of_minus_one_is_refused(trading_env):
    trading_env.data_proxy._data_source.instrument_dict["000999.OF"] = Instrument(
        order_book_id="000999.OF", type="PublicFund", purchase_fee_rate=-1,
        redemption_fee_rate=0.005)
    with pytest.raises(ZeroDivisionError):
        StockCommission(1).get_commission(fill("000999.OF", 1.0, 100))


@pytest.mark.parametrize("call", [
    lambda t: StockCommission.get_commission(OptionCommission(), t),
    lambda t: StockCommission.get_per_trade_cost(object()),
    lambda t: StockCommission.get_rate(FutureCommission(1)),
    lambda t: StockCommission.get_min_commission(None),
])
def test_stock_operations_called_on_another_object(trading_env, call):
    with pytest.raises(TypeError, match="StockCommission"):
        call(fill("000001.XSHE", 10, 100))


class Flat(BaseCommission):
    """The base's own members, on a class that can be made."""

    def get_commission(self, trade):
        return 1.0


MEMBERS = {
    "set_symbol_cal_style": lambda d, t: d.set_symbol_cal_style(PerShare(symbol="RB", values={"cost": 1})),
    "get_symbol_cal_style": lambda d, t: d.get_symbol_cal_style("RB"),
    "get_commission": lambda d, t: d.get_commission(t),
    "cal_styles": lambda d, t: d.cal_styles,
}


@pytest.mark.parametrize("cls, member", [
    (cls, member) for cls in (Flat, StockCommission, FutureCommission, OptionCommission)
    for member in MEMBERS if (cls, member) != (Flat, "get_commission")])  # that one is the test's own
def test_a_decider_made_by_new_alone_is_refused_with_real_arguments(trading_env, cls, member):
    """Every member, given a real style or a real trade, stops at the decider; the
    table itself is an attribute the constructor sets, missing as on any class."""
    trade = fill("RB2405", 4000.0, 2, effect=OPEN)
    with pytest.raises(AttributeError, match="cal_styles" if member == "cal_styles" else "not initialised"):
        MEMBERS[member](cls.__new__(cls), trade)


# --------------------------------------------------------------------------- stock styles

@pytest.mark.parametrize("values, multiplier, prices", [
    ({"cost": 3}, 2, {(10, 100): 6.0, (10, 1000000): 6.0}),
    ({"min_trade_cost": 1}, 2, {(10, 100): 10.0}),     # no "cost": twice the current minimum
    ({}, 1, {(10, 100): 5, (10, 100000): 250.0}),     # empty: rate and minimum as without style
])
def test_per_trade_default_style(trading_env, values, multiplier, prices):
    d = StockCommission(multiplier)
    d.set_symbol_cal_style(PerTrade(symbol="default", values=values))
    for (price, amount), expected in prices.items():
        assert d.get_commission(fill("000001.XSHE", price, amount)) == expected


def test_per_share_default_style_becomes_the_deciders_own(trading_env):
    d = StockCommission(1)
    d.set_symbol_cal_style(PerShare(values={"cost": 0.0003, "min_trade_cost": 1}))
    assert d.get_commission(fill("000001.XSHE", 10, 100)) == 1     # 0.3 is below 1
    assert (d.rate, d.min_commission) == (0.0003, 1)
    d.set_symbol_cal_style(PerShare(values={}))
    assert (d.get_rate(), d.get_min_commission()) == (0.0003, 1)
    assert d.get_commission(fill("000001.XSHE", 10, 100000)) == pytest.approx(300.0)   # 1000000 * 0.0003
    d.set_symbol_cal_style(PerTrade(values={"x": 1}))             # falls back to the new minimum
    assert d.get_commission(fill("000001.XSHE", 10, 100)) == 1.0


def test_per_share_style_with_only_a_rate_keeps_the_minimum(trading_env):
    d = StockCommission(1)
    d.set_symbol_cal_style(PerShare(values={"cost": 0.001}))
    assert d.get_commission(fill("000001.XSHE", 10, 100)) == 5
    assert d.get_commission(fill("000001.XSHE", 10, 1000)) == 10.0
    assert (d.rate, d.min_commission) == (0.001, 5)


def test_style_helpers_without_style(trading_env):
    d = StockCommission(2, min_commission=4)
    assert (d.get_per_trade_cost(), d.get_rate(), d.get_min_commission()) == (4, 0.00025, 4)
    d.set_symbol_cal_style(PerTrade(values={"cost": "1.5"}))
    assert d.get_per_trade_cost() == 3.0 and type(d.get_per_trade_cost()) is float


def test_styles_under_other_symbols_change_no_stock_commission(trading_env):
    d = StockCommission(1)
    d.set_symbol_cal_style(PerTrade(symbol="000001.XSHE", values={"cost": 3}))
    d.set_symbol_cal_style(PerShare(symbol="RB", values={"cost": 0.1}))
    assert d.get_commission(fill("000001.XSHE", 10, 100000)) == 250.0
    assert d.rate == 0.00025


# --------------------------------------------------------------------------- options

@pytest.mark.parametrize("side, effect, amount, expected", [
    (SIDE.SELL, OPEN, 3, 0),            # writing an option is free
    (SIDE.SELL, CLOSE, 3, 15),
    (SIDE.SELL, CLOSE_TODAY, 3, 15),
    (SIDE.BUY, OPEN, 3, 15),
    (SIDE.BUY, CLOSE, 3, 15),
    (SIDE.BUY, None, 2, 10),
])
def test_option_commission(trading_env, side, effect, amount, expected):
    d = OptionCommission()
    assert d.cost == 5
    assert d.get_commission(fill("10006789", 0.25, amount, side, effect)) == expected


# --------------------------------------------------------------------------- futures

def futures_env(**fields):
    """An environment whose one contract "XX2405" has the given fee fields."""
    record = dict(order_book_id="XX2405", type="futures", futures_variety_code="XX",
                  contract_multiplier=10, account_type="按成交额", open_position_fee=0.0001,
                  close_position_fee=0.0002, close_today_position_fee=0.0005)
    record.update(fields)
    return make_env([Instrument(**record)])


@pytest.fixture
def futures():
    yield futures_env
    Environment._env = None


@pytest.mark.parametrize("mode, effect, amount, today, expected", [
    # by turnover: price 4000, multiplier 10 (40000 a contract); open 0.0001, close 0.0002,
    # close today 0.0005
    ("按成交额", OPEN, 2, 0, 8.0),                  # 80000 * 0.0001
    ("按成交额", CLOSE, 5, 2, 64.0),                # 120000 * 0.0002 + 80000 * 0.0005 = 24 + 40
    ("按成交额", CLOSE_TODAY, 5, 5, 100.0),         # 200000 * 0.0005
    ("按成交额", CLOSE, 5, 0, 40.0),                # 200000 * 0.0002
    ("按成交额", CLOSE_ONLY_TODAY, 5, 3, 60.0),     # 120000 * 0.0005; the rest is free
    (COMMISSION_TYPE.BY_MONEY, OPEN, 2, 0, 8.0),
    # by volume: money per contract; open 4, close 3, close today 6
    ("按手数", OPEN, 2, 0, 8.0),
    ("按手数", CLOSE, 5, 2, 21.0),                                                 # 3*3 + 2*6
    ("按手数", CLOSE_TODAY, 5, 5, 30.0),
    ("按手数", CLOSE, 5, 0, 15.0),
    ("按手数", CLOSE_ONLY_TODAY, 5, 3, 24.0),                                      # 2*3 + 3*6
    (COMMISSION_TYPE.BY_VOLUME, CLOSE, 1, 0, 3.0),
])
@pytest.mark.parametrize("side", [SIDE.BUY, SIDE.SELL])
def test_futures_commission(futures, mode, effect, amount, today, expected, side):
    if mode in ("按成交额", COMMISSION_TYPE.BY_MONEY):
        futures(account_type=mode)
    else:
        futures(account_type=mode, open_position_fee=4, close_position_fee="3",
                close_today_position_fee=6)
    got = FutureCommission(1).get_commission(fill("XX2405", 4000.0, amount, side, effect, today))
    assert got == pytest.approx(expected, rel=1e-12) and type(got) is float


def test_futures_worked_number_from_the_sample_contract(trading_env):
    got = FutureCommission(1).get_commission(fill("RB2405", 4000, 2, SIDE.BUY, OPEN))
    assert got == 8.0


@pytest.mark.parametrize("multiplier, hedge", [(1, HEDGE_TYPE.SPECULATION), (3, HEDGE_TYPE.HEDGE),
                                               (0.5, HEDGE_TYPE.ARBITRAGE)])
def test_futures_multiplier_and_hedge_type_do_not_enter(futures, multiplier, hedge):
    futures()
    d = FutureCommission(multiplier, hedge)
    assert (d.multiplier, d.hedge_type) == (multiplier, hedge)
    assert d.get_commission(fill("XX2405", 4000.0, 2, SIDE.BUY, OPEN)) == 8.0
    assert FutureCommission(multiplier).hedge_type is HEDGE_TYPE.SPECULATION
    # None, the default inspect.signature shows, stands for it as well.
    assert FutureCommission(multiplier, None).hedge_type is HEDGE_TYPE.SPECULATION


@pytest.mark.parametrize("style_type, values, applies", [
    ("FUTURE", {"symbol": "XX", "open_cost": 0.001}, True),
    ("future", {"symbol": "XX", "open_cost": 0.001}, True),
    ("Future", {"symbol": "XX", "open_cost": 0.001}, True),
    ("FUTURES", {"symbol": "XX", "open_cost": 0.001}, False),
    ("FUTURE", {"open_cost": 0.001}, False),                      # no "symbol"
    ("FUTURE", {"symbol": "YY", "open_cost": 0.001}, False),
    ("FUTURE", {"symbol": "XX", "open_position_fee": 0.001}, True),   # a field by its own name
])
def test_futures_style_applies_only_to_its_variety(futures, style_type, values, applies):
    futures()
    d = FutureCommission(1)
    d.set_symbol_cal_style(PerShare(symbol="XX", type=style_type, values=values))
    got = d.get_commission(fill("XX2405", 4000.0, 2, SIDE.BUY, OPEN))
    assert got == pytest.approx(80.0 if applies else 8.0)     # 80000 * 0.001, else * 0.0001


def test_futures_style_replaces_only_what_it_holds(futures):
    env = futures()
    d = FutureCommission(1)
    d.set_symbol_cal_style(PerTrade(symbol="XX", type="FUTURE",
                                    values={"symbol": "XX", "open_cost": 0.001, "nonsense": 1}))
    record = env.get_instrument("XX2405")
    before = copy.deepcopy(vars(record))
    assert d.get_commission(fill("XX2405", 4000.0, 2, SIDE.BUY, OPEN)) == 80.0
    assert d.get_commission(fill("XX2405", 4000.0, 5, SIDE.SELL, CLOSE, 2)) == pytest.approx(64.0)  # 24 + 40
    assert vars(record) == before              # the engine's record is never changed


def test_futures_style_can_switch_the_fee_mode(futures):
    futures()
    d = FutureCommission(1)
    d.set_symbol_cal_style(PerShare(symbol="XX", type="FUTURE", values={
        "symbol": "XX", "account_type": "按手数", "close_cost": 2, "close_today_cost": 7}))
    assert d.get_commission(fill("XX2405", 4000.0, 5, SIDE.SELL, CLOSE, 1)) == 4 * 2 + 1 * 7


def test_futures_fee_aliases_stay_in_the_style(futures):
    futures()
    d = FutureCommission(1)
    style = PerShare(symbol="XX", type="STOCK",         # does not apply
                     values={"close_cost": 0.0009, "close_position_fee": 0.5})
    d.set_symbol_cal_style(style)
    assert d.get_commission(fill("XX2405", 4000.0, 2, SIDE.SELL, CLOSE)) == pytest.approx(16.0)  # 80000 * 0.0002
    assert style.values == {"close_cost": 0.0009, "close_position_fee": 0.0009}


def test_futures_style_under_another_name_has_no_effect(futures):
    futures()
    d = FutureCommission(1)
    d.set_symbol_cal_style(PerShare(symbol="default", type="FUTURE",
                                    values={"symbol": "default", "open_cost": 1}))
    assert d.get_commission(fill("XX2405", 4000.0, 2, SIDE.BUY, OPEN)) == 8.0
    assert type(d.cal_styles["XX"]) is PerShare        # the variety got its default style


def test_futures_fee_that_is_no_number(futures):
    futures(open_position_fee="n/a")
    with pytest.raises(ValueError):
        FutureCommission(1).get_commission(fill("XX2405", 4000.0, 2, SIDE.BUY, OPEN))


def test_futures_convert_fields():
    assert FutureCommission.convert_fields == {
        "open_cost": "open_position_fee", "close_cost": "close_position_fee",
        "close_today_cost": "close_today_position_fee"}
