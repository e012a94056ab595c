# Named apart from the standard library module "calendar", which bench/ would shadow.
"""Trading-calendar questions, warm caches, against a plain-Python rendering over
pandas (searchsorted on the DatetimeIndex, list search and sort on the texts)."""
import datetime as dt
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

from _timing import interleaved, row  # noqa: E402


def main():
    with tempfile.TemporaryDirectory(prefix="orbisk-bench-") as root:
        run(root)


def run(root):
    from make_sample_data import make_sample_data
    from orbisk.mod.talvo import setting

    make_sample_data(root)
    setting.INFO_PATH = os.path.join(root, "pellix")
    import _py_tradingday as py
    from orbisk.mod.talvo.modules.kdcelery_utils import tradingday_util as td

    moment = dt.datetime(2024, 2, 8, 15)
    day = dt.datetime(2023, 6, 1, 10)
    end = dt.datetime(2024, 6, 28)
    cases = [
        ("prev_trade_day", lambda m: m.prev_trade_day(moment)),
        ("next_trade_day", lambda m: m.next_trade_day(moment)),
        ("judgeTradeDay", lambda m: m.judgeTradeDay(moment)),
        ("isMarketOpen", lambda m: m.isMarketOpen(moment)),
        ("getLastTradeDay", lambda m: m.getLastTradeDay(moment)),
        ("getDateRange", lambda m: m.getDateRange(day, end)),
        ("getDateCount", lambda m: m.getDateCount(day, -20)),
    ]
    for name, call in cases:
        assert call(td) == call(py), name
        a, b = interleaved([lambda: call(td), lambda: call(py)], repeat=15, number=300)
        row("calendar %s" % name, a, b)


if __name__ == "__main__":
    main()
