"""A throw-away dataset tree for the column-store tests, and rows to fill it with."""
import os

import numpy as np
import pytest

from orbisk.mod.talvo.utils.tlbcolz import TlBcolz

MINUTE = 60 * 10**9
BASE = 1_700_000_000 * 10**9  # 2023-11-14, nanoseconds


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """The data root of the accessor moved to a temporary folder, with an empty
    registry so that every dataset name is read afresh; returns the root."""
    root = tmp_path / "tldata"
    root.mkdir()
    monkeypatch.setattr(TlBcolz, "CACHE_PATH", str(root))
    monkeypatch.setattr(TlBcolz, "_instance", {})
    return root


def dataset(name):
    """The accessor of `name` with its dataset directory made (the writers' duty)."""
    bz = TlBcolz(name)
    os.makedirs(bz.path, exist_ok=True)
    return bz


def plain_rows(width, count, first=0, start=BASE, step=MINUTE):
    """Rows of a plain-array dataset: row i is at start + i*step and its column j
    (j > 0) holds i*1000 + j + 0.25, so that any row tells its own position."""
    idx = np.arange(first, first + count, dtype=np.float64)
    rows = idx[:, None] * 1000.0 + np.arange(width, dtype=np.float64)[None, :] + 0.25
    rows[:, 0] = start + idx * step
    return rows


def table_rows(dtype, count, first=0, start=BASE, step=MINUTE):
    """Rows of a table dataset with the accessor's structured dtype."""
    rows = np.zeros(count, dtype=dtype)
    names = dtype.names
    rows[names[0]] = start + np.arange(first, first + count) * float(step)
    for j, name in enumerate(names[1:], 1):
        rows[name] = ["%06d.XSHE,%s,%d" % (i, name, j) for i in range(first, first + count)]
    return rows


def rows_for(bz, count, first=0):
    """Rows in the layout of the accessor's dataset."""
    if bz.single:
        return plain_rows(len(bz.fields), count, first)
    return table_rows(bz.dtype, count, first)
