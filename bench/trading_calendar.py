# Named apart from the standard library module "calendar", which bench/ would shadow.
"""Trading-calendar questions over varied dates, caches warm, against the same
answers from a DatetimeIndex built once (searchsorted) and the sorted day texts
(bisect, a set); both sides' answers are checked equal first."""
import datetime as dt
import os
import random
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

from _timing import interleaved, row  # noqa: E402

N = 500


def main():
    with tempfile.TemporaryDirectory(prefix="orbisk-bench-") as root:
        run(root)


def run(root):
    from make_sample_data import make_sample_data
    from orbisk.mod.talvo import setting

    make_sample_data(root)
    setting.INFO_PATH = os.path.join(root, "pellix")
    from _py_tradingday import Calendar
    from orbisk.mod.talvo.modules.kdcelery_utils import tradingday_util as td
    from orbisk.mod.talvo.research.lab_api import get_all_trade_days

    index = get_all_trade_days()
    py = Calendar(index)
    rnd = random.Random(11)
    first, span = index[0].to_pydatetime() - dt.timedelta(days=5), (index[-1] - index[0]).days + 5
    moments = [first + dt.timedelta(days=rnd.randrange(span), minutes=rnd.randrange(24 * 60)) for _ in range(N)]
    ends = [m + dt.timedelta(days=rnd.randrange(1, 60)) for m in moments]
    counts = [rnd.choice([-20, -5, 5, 20]) for _ in moments]
    last = index[-1].to_pydatetime()
    within = [m for m in moments if m < last]  # next_trade_day has no answer past the last day
    cases = [
        ("prev_trade_day", "DatetimeIndex.searchsorted", lambda m: [m.prev_trade_day(t) for t in moments]),
        ("next_trade_day", "DatetimeIndex.searchsorted", lambda m: [m.next_trade_day(t) for t in within]),
        ("judgeTradeDay", "set of day texts", lambda m: [m.judgeTradeDay(t) for t in moments]),
        ("isMarketOpen", "set of day texts", lambda m: [m.isMarketOpen(t) for t in moments]),
        ("getLastTradeDay", "bisect on day texts", lambda m: [m.getLastTradeDay(t) for t in moments]),
        ("getDateRange", "bisect on day texts", lambda m: [m.getDateRange(t, e) for t, e in zip(moments, ends)]),
        ("getDateCount", "bisect on day texts", lambda m: [m.getDateCount(t, c) for t, c in zip(moments, counts)]),
    ]
    for name, comparison, call in cases:
        assert call(td) == call(py), name
        n = len(within) if name == "next_trade_day" else N
        a, b = interleaved([lambda: call(td), lambda: call(py)], repeat=9, number=3)
        row("calendar %s, varied dates (vs %s)" % (name, comparison), a / n, b / n)


if __name__ == "__main__":
    main()
