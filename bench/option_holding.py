"""The option position against a plain-Python rendering of the same members, over
the stand-in environment with a fake board and data source."""
import datetime as dt
import os
import sys
from types import SimpleNamespace

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tests")]

from _py_option_holding import PyOptionHolding  # noqa: E402
from _timing import interleaved, row  # noqa: E402
from market_fakes import FakeBarDict, FakePriceBoard, FakeRapidSource  # noqa: E402
from orbisk.mod.stock.data.data_proxy import DataProxy  # noqa: E402
from orbisk.mod.stock.model import Instrument  # noqa: E402
from orbisk.mod.stock.position_model.option_holding import OptionHolding  # noqa: E402
from orbisk.mod.stock.utils.const import POSITION_EFFECT  # noqa: E402
from pellix.const import SIDE  # noqa: E402
from pellix.environment import Environment  # noqa: E402

OPT = "10004321.XSHG"
DAY = dt.date(2024, 3, 5)


def setup():
    env = Environment()
    source = FakeRapidSource([Instrument(order_book_id=OPT, type="option", contract_multiplier=10)],
                             [dt.date(2024, 3, 4), DAY])
    source.set_settle(OPT, DAY, 1.8, prev_settle=1.6)
    env.data_source = source
    env.data_proxy = DataProxy(source)
    env.calendar_dt = env.trading_dt = dt.datetime.combine(DAY, dt.time(10, 0))
    bars = env.bar_dict = FakeBarDict(env.calendar_dt)
    bars.set_bar(OPT, last=1.9)
    bars[OPT].open = 1.9
    env.price_board = FakePriceBoard(bars)


def fill(side, quantity, price, effect):
    return SimpleNamespace(side=side, last_quantity=quantity, last_price=price, position_effect=effect,
                           commission=1.0, transaction_cost=1.5)


def position(cls):
    h = cls(OPT)
    h._buy_old_holding_list.append((1.6, 2))
    for price in (1.7, 1.8, 1.9, 2.0):
        h._buy_today_holding_list.insert(0, (price, 1))
    h._sell_today_holding_list.insert(0, (2.1, 3))
    return h


def main():
    setup()
    ours, theirs = position(OptionHolding), position(PyOptionHolding)
    # As the engine keeps it during trading: refreshed from the board on every bar.
    ours_priced, theirs_priced = position(OptionHolding), position(PyOptionHolding)
    ours_priced._last_price = theirs_priced._last_price = 1.9
    buy_open = fill(SIDE.BUY, 1, 1.75, POSITION_EFFECT.OPEN)
    sell_close = fill(SIDE.SELL, 1, 1.95, POSITION_EFFECT.CLOSE)

    def cycle(h):
        return lambda: (h.apply_trade(buy_open), h.apply_trade(sell_close))

    measures = [
        ("open + close fill", cycle(ours), cycle(theirs), 2000),
        ("margin (6 parcels)", lambda: ours.margin, lambda: theirs.margin, 5000),
        ("buy_quantity", lambda: ours.buy_quantity, lambda: theirs.buy_quantity, 20000),
        ("last_price", lambda: ours.last_price, lambda: theirs.last_price, 20000),
        ("last_price (cached price)", lambda: ours_priced.last_price, lambda: theirs_priced.last_price,
         20000),
        ("buy_pnl", lambda: ours.buy_pnl, lambda: theirs.buy_pnl, 5000),
        ("output_json", ours.output_json, theirs.output_json, 2000),
        ("get_state", ours.get_state, theirs.get_state, 5000),
    ]
    for name, a, b, number in measures:
        t_ours, t_theirs = interleaved([a, b], repeat=7, number=number)
        row(name, t_ours, t_theirs)


if __name__ == "__main__":
    main()
