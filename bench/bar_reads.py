"""The bar reader on the bench-size tree (twenty years of daily bars, ten of minute
bars) against bcolz read directly: a dataset opened (`get_bars` of an identifier,
against `bcolz.open`) and one bar of the middle of the range (`get_bar`, against
bcolz opened, the row found by bisection over its first column as a Python
programmer finds it, and read), daily and minute.  Every call on both sides opens
the dataset afresh, as the store does."""
import os
import sys

import bcolz
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _source_tree import bench_tree, bisect_right, use_tree  # noqa: E402
from _timing import interleaved, row  # noqa: E402

OID = "600036.XSHG"


def main():
    root = bench_tree()
    use_tree(root)
    from orbisk.mod.talvo.data.bar_column_store import BarColumnStore

    for dataset in ("daily", "minute"):
        store = BarColumnStore(dataset)
        path = os.path.join(root, "tldata", dataset, OID)
        rows = bcolz.open(path, "r")[:]
        mid = int(rows[len(rows) // 2, 0]) + 1

        def direct_bar():
            array = bcolz.open(path, "r")
            return dict(zip(store.fields, array[max(bisect_right(array, mid) - 1, 0)]))

        np.testing.assert_array_equal(store.get_bars(OID)[:], rows)
        assert store.get_bar(OID, mid) == direct_bar()
        a, b = interleaved([lambda: store.get_bars(OID), lambda: bcolz.open(path, "r")], repeat=21, number=40)
        row("get_bars(id), %s, opening, vs bcolz.open" % dataset, a, b)
        a, b = interleaved([lambda: store.get_bar(OID, mid), direct_bar], repeat=21, number=20)
        row("get_bar mid-range, %s, vs bcolz open + bisection + row" % dataset, a, b)


if __name__ == "__main__":
    main()
