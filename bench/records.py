"""The records hot path (order, trade, commission, tax, fill, position update and
five valuation reads), the making of an order style, field reads and memory per
position, against plain Python."""
import datetime as dt
import gc
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

import _py_records as py  # noqa: E402
from _timing import interleaved, row  # noqa: E402
from trading_env import make_env  # noqa: E402

from orbisk.mod.stock.decider.commission import StockCommission  # noqa: E402
from orbisk.mod.stock.decider.tax import StockTax  # noqa: E402
from orbisk.mod.stock.order import LimitOrder, MarketOrder, Order  # noqa: E402
from orbisk.mod.stock.position_model.equity_holding import EquityHolding  # noqa: E402
from orbisk.mod.stock.trade import Trade  # noqa: E402
from pellix.const import POSITION_EFFECT, SIDE  # noqa: E402

SYMBOL = "000001.XSHE"


class Board(object):
    def get_last_price(self, order_book_id):
        return 10.5

    get_close_price = get_last_price


def hot_path(order_cls, trade_cls, style, commission, tax, holding):
    buy, opening = SIDE.BUY, POSITION_EFFECT.OPEN

    def run():
        o = order_cls.__from_create__(SYMBOL, 100, buy, style, opening)
        t = trade_cls.__from_create__(o.order_id, 10.5, 100, buy, opening, SYMBOL)
        t._commission = commission.get_commission(t)
        t._tax = tax.get_tax(t)
        o.fill(t)
        holding.apply_trade(t)
        return (holding.quantity, holding.avg_price, holding.last_price,
                holding.market_value, holding.pnl)
    return run


def reads(obj, name, n=1000):
    code = "def run(o):\n    for _ in range(%d):\n        o.%s\n" % (n // 10, ";o.".join([name] * 10))
    ns = {}
    exec(code, ns)
    fn = ns["run"]
    return lambda: fn(obj)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_per(make, n=100000):
    """Resident memory per live object: everything it holds, the C++ heap included
    (tracemalloc would see only the interpreter's allocations)."""
    gc.collect()
    gc.disable()
    try:
        warm = [make() for _ in range(n // 10)]  # arenas and free lists in use
        del warm
        base = resident_bytes()
        keep = [make() for _ in range(n)]
        used = resident_bytes() - base - sys.getsizeof(keep)
        del keep
    finally:
        gc.enable()
    return used / n


def main():
    env = make_env(when=dt.datetime(2024, 3, 5, 10, 31))
    env.price_board = Board()

    ours = hot_path(Order, Trade, MarketOrder(), StockCommission(1), StockTax(), EquityHolding(SYMBOL))
    plain = hot_path(py.Order, py.Trade, py.MarketOrder(), py.StockCommission(1), py.StockTax(),
                     py.EquityHolding(SYMBOL))
    ours(), plain()
    a, b = interleaved([ours, plain], repeat=15, number=2000)
    row("records hot path (per round)", a, b)

    assert LimitOrder(10.5).get_limit_price() == py.LimitOrder(10.5).get_limit_price() == 10.5
    a, b = interleaved([lambda: LimitOrder(10.5), lambda: py.LimitOrder(10.5)], repeat=15, number=20000)
    row("LimitOrder(10.5) vs a plain class", a, b)

    o = Order.__from_create__(SYMBOL, 100, SIDE.BUY, MarketOrder(), POSITION_EFFECT.OPEN)
    po = py.Order.__from_create__(SYMBOL, 100, SIDE.BUY, py.MarketOrder(), POSITION_EFFECT.OPEN)
    t = Trade.__from_create__(1, 10.5, 100, SIDE.BUY, POSITION_EFFECT.OPEN, SYMBOL)
    pt = py.Trade.__from_create__(1, 10.5, 100, SIDE.BUY, POSITION_EFFECT.OPEN, SYMBOL)
    h, ph = EquityHolding(SYMBOL), py.EquityHolding(SYMBOL)
    for label, ob, pb, name in (("Order.quantity", o, po, "quantity"),
                                ("Trade.last_price", t, pt, "last_price"),
                                ("EquityHolding.quantity", h, ph, "quantity")):
        a, b = interleaved([reads(ob, name), reads(pb, name)], repeat=15, number=20)
        row("one read of %s vs @property" % label, a / 1000, b / 1000)

    a = memory_per(lambda: EquityHolding(SYMBOL))
    b = memory_per(lambda: py.EquityHolding(SYMBOL))
    print("memory per live EquityHolding (bytes)\t%d B\t%d B\t%.3g" % (a, b, a / b))


if __name__ == "__main__":
    main()
