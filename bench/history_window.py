"""A 240-bar history window of the data source, read from disk on the bench-size
tree (ten years of minute bars, twenty of daily bars), against reading exactly
those rows with bcolz in Python: the dataset opened, the rows known, sliced and
made a frame.  Beside it the same with the rows found as a Python programmer
would find them in a bcolz array (bisection over its first column)."""
import os
import sys

import bcolz
import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _source_tree import bench_tree, bisect_right, use_tree  # noqa: E402
from _timing import interleaved, row  # noqa: E402

OID = "600036.XSHG"
COUNT = 240


def frame(rows, fields):
    index = pd.DatetimeIndex(rows[:, 0].astype(np.int64).astype("datetime64[ns]"))
    return pd.DataFrame(rows, index=index, columns=fields)


def main():
    root = bench_tree()
    source = use_tree(root)
    for label, dataset, frequency, end in (
            ("minute, ten years, window mid-way", "minute", "1m", "2016-06-30 15:00"),
            ("minute, ten years, latest window", "minute", "1m", "2020-12-31 15:00"),
            ("daily, twenty years, window mid-way", "daily", "1d", "2016-06-30")):
        fields = list(source._frequncy_bars["stock_" + frequency[-1]].fields)
        path = os.path.join(root, "tldata", dataset, OID)
        end_ns = pd.Timestamp(end).value
        stop = bisect_right(bcolz.open(path, "r"), end_ns)

        def ours():
            return source.history_window(OID, end_ns, COUNT, frequency, None, False, None)

        def exact():
            return frame(bcolz.open(path, "r")[stop - COUNT:stop], fields)

        def found():
            opened = bcolz.open(path, "r")
            at = bisect_right(opened, end_ns)
            return frame(opened[at - COUNT:at], fields)

        pd.testing.assert_frame_equal(ours(), exact(), check_freq=False)
        pd.testing.assert_frame_equal(found(), exact(), check_freq=False)
        a, b, c = interleaved([ours, exact, found], repeat=15, number=3)
        row("240-bar window, %s, vs bcolz reading exactly those rows" % label, a, b)
        row("240-bar window, %s, vs bcolz finding and reading them" % label, a, c)


if __name__ == "__main__":
    main()
