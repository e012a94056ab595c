"""The price board's per-instrument reads over the bar map, beside a plain-Python
rendering of the same operations."""
import datetime as dt
import os
import sys
from types import SimpleNamespace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from _py_price_board import PyPriceBoard  # noqa: E402
from _timing import interleaved, row  # noqa: E402
from market_fakes import FakeRapidSource  # noqa: E402
from orbisk.mod.stock.bar import BarMap  # noqa: E402
from orbisk.mod.stock.data.data_proxy import DataProxy  # noqa: E402
from orbisk.mod.stock.data.equity_price_board import EquityPriceBoard  # noqa: E402
from orbisk.mod.stock.model import Instrument  # noqa: E402
from pellix.environment import Environment  # noqa: E402

WHEN = dt.datetime(2021, 1, 4, 9, 31)
ID = "000001.XSHE"
LOOP = 1000


def main():
    source = FakeRapidSource([Instrument(order_book_id=ID, type="stock")], [WHEN.date()])
    source.set_bar(ID, WHEN, "1m", open=10.0, close=10.2, volume=100, a1_p=10.21)
    env = Environment(SimpleNamespace(base=SimpleNamespace(frequency="1m", run_type=None)))
    env.data_proxy = DataProxy(source)
    env.bar_dict = BarMap(env.data_proxy, "1m")
    env.bar_dict.update_dt(WHEN)
    ours, plain = EquityPriceBoard(), PyPriceBoard()

    def calls(fn, *args):
        def run():
            for _ in range(LOOP):
                fn(*args)
        return run

    for measure, op, args in [("get_last_price", "get_last_price", (ID,)),
                              ("get_close_price", "get_close_price", (ID,)),
                              ("get_a1", "get_a1", (ID,)),
                              ("is_exist_bar(1m)", "is_exist_bar", (ID, "1m"))]:
        assert getattr(ours, op)(*args) == getattr(plain, op)(*args), op
        t_ours, t_plain = interleaved([calls(getattr(ours, op), *args),
                                       calls(getattr(plain, op), *args)], repeat=15, number=5)
        row("board.%s" % measure, t_ours / LOOP, t_plain / LOOP)


if __name__ == "__main__":
    main()
