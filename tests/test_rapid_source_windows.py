"""History windows of the data source over the sample tree against the stored rows
read with the real bcolz, the window read without touching the rest of the
dataset, and a bar's derived values (moving average, volume-weighted price) over
the real data source."""
import datetime as dt
import os
import shutil
from types import SimpleNamespace as NS

import bcolz
import numpy as np
import pandas as pd
import pytest

from orbisk.mod.stock.data.data_proxy import DataProxy
from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
from pellix.const import EXECUTION_PHASE, RUN_TYPE
from pellix.execution_context import ExecutionContext
from pellix.environment import Environment
from sample_source import fresh_source, generator, sample_root, source  # noqa: F401

STOCK = "600010.XSHG"   # daily bars since 2005 with a suspension, minute bars in January 2021


def stored(root, dataset, order_book_id):
    rows = np.asarray(bcolz.open(os.path.join(str(root), "tldata", dataset, order_book_id), "r")[:])
    return rows, list(TlBcolz.name_config[dataset]["fields"])


def expected_window(rows, fields, end, count, step=1, start=None, skip_paused=False, fq=None):
    """The window as a plain NumPy rendering over every stored row."""
    if skip_paused and "is_paused" in fields:
        rows = rows[rows[:, fields.index("is_paused")] == 0]
    fi = fields.index("factor") if "factor" in fields else None
    base = rows[-1, fi] if fi is not None and len(rows) else 1.0
    rows = rows[rows[:, 0] <= end]
    rows = rows[rows[:, 0] >= start] if start is not None else rows[max(len(rows) - count * step, 0):]
    if fq == "pre" and fi is not None:
        rows = rows.copy()
        for j, name in enumerate(fields):
            if name in ("open", "high", "low", "close", "prev_close", "avg_price", "high_limit", "low_limit"):
                rows[:, j] = rows[:, j] * rows[:, fi] / base
    if step == 1:
        return pd.DataFrame(rows[:, 1:], columns=fields[1:],
                            index=pd.DatetimeIndex(rows[:, 0].astype("int64").astype("datetime64[ns]")))
    groups = np.arange(len(rows))[::-1] // step
    frame = pd.DataFrame(rows[:, 1:], columns=fields[1:])
    frame["group"] = groups
    agg = {name: {"open": "first", "high": "max", "low": "min", "volume": "sum", "turnover": "sum"}.get(name, "last")
           for name in fields[1:]}
    folded = frame.groupby("group", sort=False).agg(agg)   # oldest group first
    times = pd.Series(rows[:, 0]).groupby(groups, sort=False).last()
    folded.index = pd.DatetimeIndex(times.to_numpy().astype("int64").astype("datetime64[ns]"))
    return folded


@pytest.mark.parametrize("frequency, end, count, start, skip_paused, fq", [
    ("1d", "2021-01-08", 240, None, False, None),
    ("1d", "2020-12-31", 30, None, True, None),          # reaches back over the suspension
    ("1d", "2019-12-31", 10, None, False, "pre"),
    ("1d", "2021-01-15", 0, "2019-10-01", True, None),   # from a start, paused bars left out
    ("1m", "2021-01-08 10:00", 240, None, False, None),
    ("5m", "2021-01-12 14:57", 48, None, False, None),
    ("7m", "2021-01-15 15:00", 0, "2021-01-11 09:31", False, None),
])
def test_windows_equal_the_stored_rows(source, sample_root, frequency, end, count, start, skip_paused, fq):  # noqa: F811
    step, letter = int(frequency[:-1]), frequency[-1]
    rows, fields = stored(sample_root, {"d": "daily", "m": "minute"}[letter], STOCK)
    end_ns = pd.Timestamp(end).value
    start_ns = pd.Timestamp(start).value if start else None
    got = source.history_window(STOCK, end_ns, count, frequency, None, skip_paused, fq, start_ns)
    want = expected_window(rows, fields, end_ns, count, step, start_ns, skip_paused, fq)
    pd.testing.assert_frame_equal(got.drop(columns="trade_date"), want, check_freq=False, check_names=False)


def test_window_leaves_the_rest_of_the_dataset_unread(monkeypatch, sample_root, tmp_path):  # noqa: F811
    """With the dataset's first chunk destroyed, windows elsewhere still read: the
    chunks a window does not need are never opened.  A window in it fails."""
    root = tmp_path / "tree"
    shutil.copytree(str(sample_root), str(root))
    path = root / "tldata" / "daily" / STOCK
    assert len(os.listdir(path / "data")) >= 3
    with open(path / "data" / "__0.blp", "wb") as f:
        f.write(np.random.default_rng(11).bytes(5000))
    source = fresh_source(monkeypatch, root)
    late = source.history_window(STOCK, pd.Timestamp("2021-01-08").value, 240, "1d", ["close"], False, None)
    assert len(late) == 240
    middle = source.history_window(STOCK, pd.Timestamp("2016-06-01").value, 240, "1d", ["close"], False, None)
    assert len(middle) == 240
    with pytest.raises(ValueError, match="damaged"):
        source.history_window(STOCK, pd.Timestamp("2006-06-01").value, 20, "1d", ["close"], False, None)


@pytest.fixture
def run(source):  # noqa: F811
    """An engine run over the real data source: run(frequency, phase, when)."""
    def make(frequency, phase=EXECUTION_PHASE.ON_BAR, when=dt.datetime(2021, 1, 8, 10, 31)):
        env = Environment(NS(base=NS(frequency=frequency, run_type=RUN_TYPE.BACKTEST)))
        env.calendar_dt = env.trading_dt = when
        env.data_proxy = DataProxy(source)
        ExecutionContext.set_phase(phase)
        return env
    yield make
    Environment._env = None
    ExecutionContext.set_phase(EXECUTION_PHASE.GLOBAL)


@pytest.mark.parametrize("frequency, asked, phase, rows_before", [
    ("1m", "1d", EXECUTION_PHASE.ON_BAR, "2021-01-07"),          # a minute run: daily values end the day before
    ("1d", "day", EXECUTION_PHASE.BEFORE_TRADING, "2021-01-07"),  # before trading: the day before too
    ("1d", "1d", EXECUTION_PHASE.ON_BAR, "2021-01-08"),
    ("1m", "minute", EXECUTION_PHASE.ON_BAR, "2021-01-08 10:31"),
])
def test_bar_statistics_over_the_data_source(run, sample_root, frequency, asked, phase, rows_before):  # noqa: F811
    from orbisk.mod.stock.bar import BarObject

    env = run(frequency, phase)
    bar = BarObject(env.data_proxy.instruments(STOCK), {})
    dataset = "minute" if asked in ("minute", "1m") else "daily"
    rows, fields = stored(sample_root, dataset, STOCK)
    rows = rows[rows[:, 0] <= pd.Timestamp(rows_before).value][-5:]
    close, volume = rows[:, fields.index("close")], rows[:, fields.index("volume")]
    assert bar.mavg(5, asked) == pytest.approx(np.mean(close))
    assert bar.vwap(5, asked) == pytest.approx(np.dot(close, volume) / volume.sum())
