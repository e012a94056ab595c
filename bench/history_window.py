"""A 240-bar history window of the data source against a direct bcolz + NumPy
rendering (open, cut with searchsorted, build the frame)."""
import os
import sys
import tempfile

import bcolz
import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _source_tree import daily_rows, minute_rows, open_source  # noqa: E402
from _timing import interleaved, row  # noqa: E402

OID = "600000.XSHG"


def direct(path, fields, end, count):
    rows = bcolz.open(path, mode="r")[:]
    stop = int(np.searchsorted(rows[:, 0], end, side="right"))
    window = rows[max(stop - count, 0):stop]
    index = pd.DatetimeIndex(window[:, 0].astype(np.int64).astype("datetime64[ns]"))
    return pd.DataFrame(window, index=index, columns=fields)


def main():
    records = [{"order_book_id": OID, "type": "stock", "listed_date": "2005-01-04",
                "de_listed_date": "2200-01-01"}]
    bars = {("minute", OID): minute_rows("2011-01-01", "2020-12-31"),
            ("daily", OID): daily_rows("2016-01-01", "2020-12-31")}
    with tempfile.TemporaryDirectory() as root:
        source, _ = open_source(root, records, bars)
        for label, dataset, frequency in (("ten-year minute", "minute", "1m"),
                                          ("five-year daily", "daily", "1d")):
            store = source._frequncy_bars["stock_" + frequency[-1]]
            fields = list(store.fields)
            path = os.path.join(root, "tldata", dataset, OID)
            end = pd.Timestamp("2020-06-30 15:00").value
            ours = lambda: source.history_window(OID, end, 240, frequency, None, False, None)  # noqa: E731
            theirs = lambda: direct(path, fields, end, 240)  # noqa: E731
            pd.testing.assert_frame_equal(ours(), theirs(), check_freq=False)
            a, b = interleaved([ours, theirs], repeat=15, number=3)
            row("240-bar window, %s" % label, a, b)


if __name__ == "__main__":
    main()
