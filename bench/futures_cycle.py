"""Futures position: trading days of fills (opens and closes on both sides,
close-only-today among them) with the day-end operations after each day, through
the compiled FuturesHolding and through plain Python, side by side.

The comparison that counts is the idiomatic Python rendering (environment,
multiplier and margin rate asked once per fill, no property chains); one row
compares with a literal, attribute-chained rendering as well.  Every side gets the
same plain trade objects, and the returned cash and the final state of each are
checked equal before anything is timed.  The lean environment's lookups are
built-in mappings, so those rows measure the position; the last row uses the
stand-in engine environment (broker, data proxy, fake data source and board)."""
import datetime as dt
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from _timing import interleaved, row  # noqa: E402
import _py_futures_holding  # noqa: E402
from orbisk.mod.stock.position_model.futures_holding import FuturesHolding  # noqa: E402
from orbisk.mod.stock.utils.const import POSITION_EFFECT  # noqa: E402
from pellix.const import SIDE  # noqa: E402
from pellix.environment import Environment  # noqa: E402

CONTRACT = "IF2406"
FILLS_PER_DAY = 8
OPEN, CLOSE, CLOSE_TODAY, ONLY_TODAY = (POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE,
                                       POSITION_EFFECT.CLOSE_TODAY, POSITION_EFFECT.CLOSE_ONLY_TODAY)


class Fill(object):
    __slots__ = ("side", "position_effect", "last_quantity", "last_price", "transaction_cost")

    def __init__(self, side, effect, quantity, price, fee):
        self.side, self.position_effect = side, effect
        self.last_quantity, self.last_price, self.transaction_cost = quantity, price, fee


def schedule(n_fills, seed=7, per_day=FILLS_PER_DAY):
    """Days of fills that never close more than the closed side holds."""
    rnd = random.Random(seed)
    days, price, count = [], 4000.0, 0
    held = {SIDE.BUY: [0, 0], SIDE.SELL: [0, 0]}   # side opened -> [total, today]
    while count < n_fills:
        day = []
        for _ in range(per_day):
            price = round(price + rnd.uniform(-8, 8), 1)
            opened = rnd.choice((SIDE.BUY, SIDE.SELL))
            total, today = held[opened]
            closer = SIDE.SELL if opened is SIDE.BUY else SIDE.BUY
            effect = rnd.choice((OPEN, OPEN, CLOSE, CLOSE_TODAY, ONLY_TODAY))
            limit = today if effect is ONLY_TODAY else total
            if effect is OPEN or limit == 0:
                q = rnd.randint(1, 5)
                day.append(Fill(opened, OPEN, q, price, round(q * price * 2.3e-5, 4)))
                held[opened] = [total + q, today + q]
                continue
            q = rnd.randint(1, limit)
            day.append(Fill(closer, effect, q, price, round(q * price * 2.3e-5, 4)))
            # Closes take today's lots first on a futures contract.
            taken_today = min(q, today)
            held[opened] = [total - q, today - taken_today]
        days.append((day, round(price + rnd.uniform(-3, 3), 1)))
        count += len(day)
        for side in held:
            held[side][1] = 0
    return days


class Lean(object):
    """An environment whose lookups are built-in mappings."""

    def __init__(self, instrument):
        instruments = {CONTRACT: instrument}
        self.last = {CONTRACT: 4000.0}
        self.settle = {}
        rates = {"long": 0.12, "short": 0.1}
        self.get_instrument = instruments.__getitem__
        self.data_proxy = type("Proxy", (), {})()
        self.data_proxy.instruments = instruments.__getitem__
        self.broker = type("Broker", (), {})()
        self.broker.get_margin_rate = lambda order_book_id, direction: rates[direction]
        self.price_board = type("Board", (), {})()
        self.price_board.get_last_price = self.last.__getitem__
        self.data_source = type("Source", (), {})()
        self.data_source.get_settle_price = lambda instrument, when: self.settle[when]
        self.calendar_dt = self.trading_dt = dt.datetime(2024, 1, 2, 9, 31)


def run_cycle(cls, days, set_day):
    h = cls(CONTRACT)
    cash = 0.0
    for i, (fills, settle) in enumerate(days):
        set_day(i, fills, settle)
        for f in fills:
            cash += h.apply_trade(f)
        h.apply_settlement()
        h.init_position_state()
        h.end_settlement()
    return h, cash


def lean_days(env):
    def set_day(i, fills, settle):
        when = dt.datetime(2024, 1, 2, 15, 0) + dt.timedelta(days=i)
        env.calendar_dt = env.trading_dt = when
        env.settle[when] = settle
        env.last[CONTRACT] = fills[-1].last_price
    return set_day


def stand_in_env(days):
    from market_fakes import FakeBarDict, FakePriceBoard, FakeRapidSource
    from orbisk.mod.stock.data.data_proxy import DataProxy
    from orbisk.mod.stock.model import Instrument
    from pellix.broker import Broker

    env = Environment()
    instrument = Instrument(order_book_id=CONTRACT, type="futures", contract_multiplier=300,
                            long_margin_ratio=0.12, short_margin_ratio=0.1)
    source = FakeRapidSource([instrument], [])
    env.data_source, env.data_proxy, env.broker = source, DataProxy(source), Broker()
    bars = FakeBarDict(dt.datetime(2024, 1, 2))
    env.price_board = FakePriceBoard(bars)
    for i, (_, settle) in enumerate(days):
        source.set_settle(CONTRACT, dt.date(2024, 1, 2) + dt.timedelta(days=i), settle)

    def set_day(i, fills, settle):
        env.calendar_dt = env.trading_dt = dt.datetime(2024, 1, 2, 15, 0) + dt.timedelta(days=i)
        bars.set_bar(CONTRACT, last=fills[-1].last_price)
    return env, set_day


def same(a, b):
    (ha, ca), (hb, cb) = a, b
    assert abs(ca - cb) <= 1e-6 * max(1.0, abs(cb)), (ca, cb)
    sa, sb = ha.get_state(), hb.get_state()
    for key in sb:
        assert key in sa and (sa[key] == sb[key] or key == "max_profit_rate"
                              and abs(sa[key] - sb[key]) < 1e-12), key


def compare(label, days, set_day, plain=_py_futures_holding.IdiomaticFuturesHolding, repeat=3):
    n = sum(len(d) for d, _ in days)
    same(run_cycle(FuturesHolding, days, set_day), run_cycle(plain, days, set_day))
    ours, python = interleaved([lambda: run_cycle(FuturesHolding, days, set_day),
                                lambda: run_cycle(plain, days, set_day)], repeat=repeat)
    row(label % n, ours / n, python / n)


def main():
    from orbisk.mod.stock.model import Instrument

    days = schedule(100000)
    env = Lean(Instrument(order_book_id=CONTRACT, type="futures", contract_multiplier=300))
    Environment._env = env
    set_day = lean_days(env)
    compare("%%d fills, %d days, lean env, vs idiomatic (per fill)" % len(days), days, set_day)
    compare("%d fills, 40 a day, lean env, vs idiomatic (per fill)", schedule(20000, per_day=40), set_day)
    literal = days[:2500]
    compare("%d fills, lean env, vs literal rendering (per fill)", literal, set_day,
            plain=_py_futures_holding.FuturesHolding)

    small = days[:2500]
    env2, set_day2 = stand_in_env(small)
    compare("%d fills, stand-in env, vs idiomatic (per fill)", small, set_day2)


if __name__ == "__main__":
    main()
