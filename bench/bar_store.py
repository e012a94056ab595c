"""The completing bar store when no gap is met, against the plain reader; a hit of
the SQL result cache against pyarrow reading the same feather file."""
import os
import sys
import tempfile

import numpy as np
import pandas as pd
import pyarrow.feather as feather

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import interleaved, row  # noqa: E402

from orbisk.mod.stock.data.equity_bar_store import StockBarColumnStore  # noqa: E402
from orbisk.mod.talvo import setting  # noqa: E402
from orbisk.mod.talvo.data.bar_column_store import BarColumnStore  # noqa: E402
from orbisk.mod.talvo.data.sql_cache_store import SqlCacheStore  # noqa: E402
from orbisk.mod.talvo.utils.tlbcolz import TlBcolz  # noqa: E402

ROWS = 600_000
MINUTE = 60 * 10**9


class Instruments(dict):
    pass


def bar_rows(root):
    TlBcolz.CACHE_PATH = root
    bz = TlBcolz("minute")
    os.makedirs(bz.path)
    data = np.random.default_rng(3).random((ROWS, len(bz.fields))) * 100.0
    data[:, 0] = 1.6e18 + np.arange(ROWS) * float(MINUTE)
    bz.create("000001.XSHE", data)
    plain = BarColumnStore("minute")
    completing = StockBarColumnStore("minute", Instruments())
    before_today = int(data[-1, 0])          # far before today: no gap to fill
    assert completing.get_bars("000001.XSHE", before_today).shape == plain.get_bars("000001.XSHE").shape
    ours, theirs = interleaved([lambda: completing.get_bars("000001.XSHE", before_today),
                                lambda: plain.get_bars("000001.XSHE")], repeat=41, number=60)
    row("StockBarColumnStore.get_bars (no gap) vs BarColumnStore.get_bars", ours, theirs)


def cache_rows(root):
    setting.INFO_PATH = root
    frame = pd.DataFrame({"code": ["%06d.XSHE" % i for i in range(50_000)],
                          "value": np.linspace(0.0, 1.0, 50_000), "n": np.arange(50_000)})
    with SqlCacheStore() as cache:
        import base64
        import hashlib
        key = base64.b64encode(b"select * from bench").decode("ascii")
        path = os.path.join(cache.path, hashlib.md5(key.encode("ascii")).hexdigest())
        feather.write_feather(frame, path)
        pd.testing.assert_frame_equal(cache.read("select * from bench"), frame)
        ours, theirs = interleaved([lambda: cache.read("select * from bench"),
                                    lambda: feather.read_feather(path)], repeat=41, number=8)
    row("SqlCacheStore.read hit vs read_feather (50k rows)", ours, theirs)


def main():
    with tempfile.TemporaryDirectory() as root:
        bar_rows(os.path.join(root, "tldata"))
        cache_rows(os.path.join(root, "pellix"))


if __name__ == "__main__":
    main()
