"""The strategy's per-bar read `bar_map[k].close` over 3,000 instruments, once the
current time's bars are fetched, beside the same read on a dict of plain objects
and a bare attribute read."""
import datetime as dt
import os
import sys
import timeit
from types import SimpleNamespace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from _timing import fmt, row  # noqa: E402
from market_fakes import FakeRapidSource  # noqa: E402
from orbisk.mod.stock.bar import BarMap  # noqa: E402
from orbisk.mod.stock.data.data_proxy import DataProxy  # noqa: E402
from orbisk.mod.stock.model import Instrument  # noqa: E402
from pellix.environment import Environment  # noqa: E402

COUNT = 3000
WHEN = dt.datetime(2021, 1, 4, 9, 31)


class PlainBar(object):
    def __init__(self, close):
        self.close = close


def main():
    ids = ["%06d.XSHE" % i for i in range(COUNT)]
    source = FakeRapidSource([Instrument(order_book_id=i, type="stock") for i in ids],
                             [WHEN.date()])
    for n, i in enumerate(ids):
        source.set_bar(i, WHEN, "1m", open=10.0, close=10.0 + n / 100.0, volume=100)
    env = Environment(SimpleNamespace(base=SimpleNamespace(frequency="1m", run_type=None)))
    env.data_proxy = DataProxy(source)
    env.universe = ids

    bar_map = BarMap(env.data_proxy, "1m")
    bar_map.update_dt(WHEN)
    for i in ids:
        bar_map[i]  # fetch the current time's bars
    bars = {i: PlainBar(bar_map[i].close) for i in ids}
    o = bars[ids[0]]
    k = ids[COUNT // 2]
    assert bar_map[k].close == bars[k].close == 10.0 + (COUNT // 2) / 100.0

    ours_t = timeit.Timer("bar_map[k].close", globals={"bar_map": bar_map, "k": k})
    dict_t = timeit.Timer("bars[k].close", globals={"bars": bars, "k": k})
    bare_t = timeit.Timer("o.close", globals={"o": o})
    number = 200000
    results = [[], [], []]
    for _ in range(9):
        for slot, timer in enumerate((ours_t, dict_t, bare_t)):
            results[slot].append(timer.timeit(number) / number)
    ours, plain, bare = (sorted(r)[len(r) // 2] for r in results)
    row("bar_map[k].close (vs dict of plain objects)", ours, plain)
    row("bar_map[k].close (vs bare o.close)", ours, bare)
    row("plain bars[k].close (vs bare o.close)", plain, bare)
    print("per read: bar_map[k].close %s, bars[k].close %s, o.close %s"
          % (fmt(ours), fmt(plain), fmt(bare)))


if __name__ == "__main__":
    main()
