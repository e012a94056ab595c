"""The history loader's folding of stored bar rows into bars of several rows
against NumPy's own reductions over the same rows."""
import numpy as np
import pytest

from orbisk.mod.stock.data.history_loader import fold as _fold_rows

# Column position -> fold rule (0 last, 1 first, 2 sum, 3 maximum, 4 minimum).
COLUMNS = [1, 2, 3, 4, 5, 6, 7, 3]
RULES = [1, 3, 4, 0, 2, 2, 2, 2]


def numpy_fold(rows, step, columns, rules):
    n = len(rows)
    head = n % step
    starts = np.arange(head, n, step)
    if head:
        starts = np.concatenate([[0], starts])
    ends = np.concatenate([starts[1:], [n]]) - 1
    out = []
    for j, rule in zip(columns, rules):
        col = rows[:, j]
        out.append({0: lambda: col[ends], 1: lambda: col[starts],
                    2: lambda: np.add.reduceat(np.nan_to_num(col, nan=0.0), starts),
                    3: lambda: np.fmax.reduceat(col, starts), 4: lambda: np.fmin.reduceat(col, starts)}[rule]())
    return rows[ends, 0].astype(np.int64), out


def bar_rows(n, seed, gaps):
    rng = np.random.default_rng(seed)
    rows = rng.random((n, 8)) * rng.choice([1.0, 1e3, 1e9], size=(n, 8))
    rows[:, 0] = np.arange(n) * 6e10 + 1.6e18
    if gaps:
        rows[rng.integers(0, n, n // 3), 2] = np.nan
        rows[rng.integers(0, n, n // 3), 3] = np.nan
        rows[rng.integers(0, n, 3), 5] = np.nan
        rows[n // 2, 6] = np.inf
    return rows


@pytest.mark.parametrize("n", [1, 7, 1001, 6000])
@pytest.mark.parametrize("step", [1, 2, 5, 7, 8, 9, 15, 18, 30, 60, 129, 300])
@pytest.mark.parametrize("gaps", [False, True])
def test_fold_equals_numpy_bit_for_bit(n, step, gaps):
    rows = bar_rows(n, n * 1000 + step, gaps and n > 10)
    index, values = _fold_rows(rows, step, COLUMNS, RULES)
    want_index, want = numpy_fold(rows, step, COLUMNS, RULES)
    assert index.dtype == np.int64 and index.tobytes() == want_index.tobytes()
    for got, expected in zip(values, want):
        assert got.dtype == np.float64 and got.tobytes() == expected.tobytes()


def test_fold_of_a_strided_window_and_all_missing_groups():
    rows = bar_rows(50, 1, False)[::2]  # every other row: not contiguous
    rows[:5, 2] = np.nan  # the first (short) group and more
    index, values = _fold_rows(rows, 4, [2, 5], [3, 2])
    want_index, want = numpy_fold(rows, 4, [2, 5], [3, 2])
    assert index.tolist() == want_index.tolist()
    assert np.isnan(values[0][0]) and values[0].tobytes() == want[0].tobytes()
    assert values[1].tobytes() == want[1].tobytes()
    empty_index, empty = _fold_rows(rows[:0], 5, [1], [1])
    assert len(empty_index) == 0 and len(empty[0]) == 0


@pytest.mark.parametrize("window, step, columns, rules, error", [
    (np.zeros(5), 2, [0], [0], ValueError),
    (np.zeros((5, 3)), 0, [1], [0], ValueError),
    (np.zeros((5, 3)), 2, [3], [0], IndexError),
    (np.zeros((5, 3)), 2, [-1], [0], IndexError),
    (np.zeros((5, 3)), 2, [1], [5], ValueError),
    (np.zeros((5, 3)), 2, [1, 2], [0], ValueError),
    ([["a", "b"]], 2, [1], [0], TypeError),
])
def test_fold_refuses_bad_input(window, step, columns, rules, error):
    with pytest.raises(error):
        _fold_rows(window, step, columns, rules)
