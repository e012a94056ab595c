"""Recursion that runs through the entry points of orders, trades, commission
deciders and positions (a fill or an enumeration member whose every read calls
the same member again) ends in RecursionError however high the interpreter's
limit, never in a crash of the process."""
import os

from recursion_probe import cases_ending_in_recursion_error

SETUP = r"""
import sys
sys.path.insert(0, %r)
from trading_env import make_env
from pellix.const import SIDE
from orbisk.mod.stock.utils.const import POSITION_EFFECT
from orbisk.mod.stock.order import MarketOrder, Order
from orbisk.mod.stock.trade import Trade
from orbisk.mod.stock.decider.commission import FutureCommission, OptionCommission, StockCommission
from orbisk.mod.stock.position_model.equity_holding import EquityHolding
from orbisk.mod.stock.position_model.futures_holding import FuturesHolding
from orbisk.mod.stock.position_model.option_holding import OptionHolding


class Fill(object):
    @property
    def last_quantity(self):
        return again()
    last_price = commission = transaction_cost = tax = side = position_effect = last_quantity
    order_book_id = exec_id = order_id = trading_datetime = datetime = last_quantity


class Member(object):
    @property
    def name(self):
        return again()


env = make_env()
order = Order.__from_create__("000001.XSHE", 100, SIDE.BUY, MarketOrder(), POSITION_EFFECT.OPEN)
CASES = {
    "order fill": lambda: order.fill(Fill()),
    "order member name": lambda: Order._enum_to_str(Member()),
    "trade member name": lambda: Trade._enum_to_str(Member()),
    "stock commission": lambda: StockCommission(2, 1.5).get_commission(Fill()),
    "futures commission": lambda: FutureCommission(1).get_commission(Fill()),
    "option commission": lambda: OptionCommission().get_commission(Fill()),
    "stock position": lambda: EquityHolding("000001.XSHE").apply_trade(Fill()),
    "futures position": lambda: FuturesHolding("RB2105").apply_trade(Fill()),
    "option position": lambda: OptionHolding("10004321.XSHG").apply_trade(Fill()),
}
""" % os.path.dirname(os.path.abspath(__file__))


def test_deep_recursion_through_records_and_positions_ends_in_recursion_error():
    assert cases_ending_in_recursion_error(SETUP) == [
        "order fill", "order member name", "trade member name", "stock commission", "futures commission",
        "option commission", "stock position", "futures position", "option position"]
