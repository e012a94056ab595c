"""The bar reader against bcolz read directly, on a 600,000-row minute dataset: the
whole array, two columns, and one bar (the comparison finds it by bisection over
the array's first column, as a Python programmer would with bcolz)."""
import os
import sys
import tempfile

import bcolz
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _source_tree import bisect_right  # noqa: E402
from _timing import interleaved, row  # noqa: E402

from orbisk.mod.talvo.data.bar_column_store import BarColumnStore  # noqa: E402
from orbisk.mod.talvo.utils.tlbcolz import TlBcolz  # noqa: E402

ROWS = 600_000
MINUTE = 60 * 10**9


def main():
    with tempfile.TemporaryDirectory() as root:
        TlBcolz.CACHE_PATH = root
        bz = TlBcolz("minute")
        os.makedirs(bz.path)
        rng = np.random.default_rng(7)
        data = rng.random((ROWS, len(bz.fields))) * 100.0
        data[:, 0] = 1.6e18 + np.arange(ROWS) * float(MINUTE)
        bz.create("000001.XSHE", data)
        path = bz.shm_path("000001.XSHE")
        store = BarColumnStore("minute")
        i, j = bz.fields.index("close"), bz.fields.index("volume")
        mid = int(data[ROWS // 2, 0]) + 1

        def direct_bar():
            array = bcolz.open(path, "r")
            return dict(zip(bz.fields, array[max(bisect_right(array, mid) - 1, 0)]))

        assert store.get_bar("000001.XSHE", mid) == direct_bar()
        cases = [
            ("get_bars[:] vs bcolz.open[:] (600k rows)",
             lambda: store.get_bars("000001.XSHE")[:], lambda: bcolz.open(path, "r")[:], 15, 1),
            ("get_bars 2 fields vs bcolz.open[:, [i, j]]",
             lambda: store.get_bars("000001.XSHE", ["close", "volume"]),
             lambda: bcolz.open(path, "r")[:, [i, j]], 15, 1),
            ("get_bar mid-range vs open+bisect+row",
             lambda: store.get_bar("000001.XSHE", mid), direct_bar, 15, 50),
        ]
        for measure, ours, theirs, repeat, number in cases:
            ours_s, theirs_s = interleaved([ours, theirs], repeat, number)
            row(measure, ours_s, theirs_s)


if __name__ == "__main__":
    main()
