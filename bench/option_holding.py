"""The option position against plain Python over the stand-in environment with a
fake board and data source.

The comparison that counts is the idiomatic Python rendering (environment and
multiplier asked once per call, no property chains); one row compares a fill
with the literal, attribute-chained rendering as well.  Each measure's results (and,
for fills, the positions' states) are checked equal before anything is timed."""
import gc
import math
import datetime as dt
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tests")]

from _py_option_holding import IdiomaticOptionHolding, PyOptionHolding  # noqa: E402
from _timing import interleaved, row  # noqa: E402
from market_fakes import FakeBarDict, FakePriceBoard, FakeRapidSource  # noqa: E402
from orbisk.mod.stock.data.data_proxy import DataProxy  # noqa: E402
from orbisk.mod.stock.model import Instrument  # noqa: E402
from orbisk.mod.stock.position_model.option_holding import OptionHolding  # noqa: E402
from orbisk.mod.stock.trade import Trade  # noqa: E402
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


class Lean(object):
    """An environment whose lookups a fill makes are built-in mappings, so the
    figure measures the position rather than the stand-in environment."""

    def __init__(self, env):
        self.get_instrument = {OPT: env.get_instrument(OPT)}.__getitem__
        self.calendar_dt = self.trading_dt = env.trading_dt


def fill(side, quantity, price, effect):
    """A fill as the engine hands it over: the system's own trade record."""
    return Trade.__from_create__(1, price, quantity, side, effect, OPT, commission=1.0, tax=0.5)


def position(cls):
    h = cls(OPT)
    h._buy_old_holding_list.append((1.6, 2))
    for price in (1.7, 1.8, 1.9, 2.0):
        h._buy_today_holding_list.insert(0, (price, 1))
    h._sell_today_holding_list.insert(0, (2.1, 3))
    return h


def same(a, b):
    """Equal values, NaN equal to NaN, floats to 1e-12 relative, through lists and dicts."""
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or abs(a - b) <= 1e-12 * max(1.0, abs(b))
    return a == b


def main():
    setup()
    ours, theirs = position(OptionHolding), position(IdiomaticOptionHolding)
    # As the engine keeps it during trading: refreshed from the board on every bar.
    ours_priced, theirs_priced = position(OptionHolding), position(IdiomaticOptionHolding)
    ours_priced._last_price = theirs_priced._last_price = 1.9
    buy_open = fill(SIDE.BUY, 1, 1.75, POSITION_EFFECT.OPEN)
    sell_close = fill(SIDE.SELL, 1, 1.95, POSITION_EFFECT.CLOSE)

    def cycle(h):
        return lambda: (h.apply_trade(buy_open), h.apply_trade(sell_close))

    def day(h):
        """20 opening and 20 closing fills; the history parcels (kept for the life of
        a position, newest first) stay at a few months' worth."""
        def run():
            for _ in range(20):
                h.apply_trade(buy_open)
                h.apply_trade(sell_close)
            del h._history_buy_holding_list[200:]
        return run

    # Fills: the same cash and the same state, cycle after cycle, for all three.
    checked = [position(OptionHolding), position(IdiomaticOptionHolding), position(PyOptionHolding)]
    for _ in range(5):
        cash = [cycle(h)() for h in checked]
        assert same(cash[0], cash[1]) and same(cash[0], cash[2]), cash
        states = [h.get_state() for h in checked]
        assert same(states[0], states[1]) and same(states[0], states[2]), states
    literal = position(PyOptionHolding)
    measures = [
        ("20 opening + 20 closing fills", day(ours), day(theirs), 100),
        ("margin (6 parcels)", lambda: ours.margin, lambda: theirs.margin, 5000),
        ("buy_quantity", lambda: ours.buy_quantity, lambda: theirs.buy_quantity, 20000),
        ("last_price", lambda: ours.last_price, lambda: theirs.last_price, 20000),
        ("last_price (cached price)", lambda: ours_priced.last_price, lambda: theirs_priced.last_price,
         20000),
        ("buy_pnl", lambda: ours.buy_pnl, lambda: theirs.buy_pnl, 5000),
        ("output_json", ours.output_json, theirs.output_json, 2000),
        ("get_state", ours.get_state, theirs.get_state, 5000),
    ]
    for name, a, b, _ in measures[1:]:
        assert same(a(), b()), name
    # What was made so far (modules, positions) is kept out of the collector's
    # passes: a full pass over it would fall on whichever side happens to run.
    gc.collect()
    gc.freeze()
    for name, a, b, number in measures:
        interleaved([a, b], repeat=1, number=number)  # warm: lists at their working size
        t_ours, t_theirs = interleaved([a, b], repeat=7, number=number)
        row(name + ", vs idiomatic", t_ours, t_theirs)
    t_ours, t_literal = interleaved([day(ours), day(literal)], repeat=7, number=100)
    row("20 opening + 20 closing fills, vs literal rendering", t_ours, t_literal)

    standing = Environment.get_instance()
    Environment._env = Lean(standing)
    lean_ours, lean_theirs = position(OptionHolding), position(IdiomaticOptionHolding)
    lean_ours._last_price = lean_theirs._last_price = 1.9  # no board in this environment
    for _ in range(3):
        assert same(cycle(lean_ours)(), cycle(lean_theirs)())
    assert same(lean_ours.get_state(), lean_theirs.get_state())
    interleaved([day(lean_ours), day(lean_theirs)], repeat=1, number=100)
    t_ours, t_theirs = interleaved([day(lean_ours), day(lean_theirs)], repeat=7, number=100)
    row("20 opening + 20 closing fills, lean env, vs idiomatic", t_ours, t_theirs)
    Environment._env = standing


if __name__ == "__main__":
    main()
