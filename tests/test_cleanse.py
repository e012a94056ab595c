"""Factor cleaning: each step against pandas and NumPy computed directly, the
chain of named steps, and the columns put back row for row."""
import numpy as np
import pandas as pd
import pytest

from orbisk.mod.talvo.utils import cleanse

CLIPS = ["_median_extremum", "_triple_deviation", "_four_point"]
SCALES = ["_standardize", "_range_standardize", "_range_normalization", "_percentage_score"]


def clipped(col, lo, hi):
    x = col.to_numpy(dtype="float64")
    out = np.where(x <= lo, lo, x)
    return np.where(x >= hi, hi, out)


def reference(step, frame):
    """The step's result from pandas and NumPy statistics of each column."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return _reference(step, frame)


def _reference(step, frame):
    out = {}
    for name, col in frame.items():
        x = col.to_numpy(dtype="float64")
        if step == "_median_extremum":
            m = col.median()
            mad = (col - m).abs().median()
            out[name] = clipped(col, m - 5.2 * mad, m + 5.2 * mad)
        elif step == "_triple_deviation":
            out[name] = clipped(col, col.mean() - 3 * col.std(), col.mean() + 3 * col.std())
        elif step == "_four_point":
            med, q1, q3 = col.median(), np.percentile(x, 25), np.percentile(x, 75)
            out[name] = clipped(col, q1 - 1.5 * (med - q1), q3 + 1.5 * (q3 - med))
        elif step == "_standardize":
            out[name] = (x - col.mean()) / col.std()
        elif step == "_range_standardize":
            out[name] = (x - col.mean()) / (col.max() - col.min())
        elif step == "_range_normalization":
            out[name] = (x - col.min()) / (col.max() - col.min())
        else:
            out[name] = col.rank(pct=True).to_numpy()
    return pd.DataFrame(out, index=frame.index, columns=frame.columns)


def factor_frame(rows, labels="range", seed=7):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "heavy": rng.standard_t(2, rows) * 10,
        "normal": rng.normal(5, 2, rows),
        "ties": rng.integers(0, 4, rows).astype(float),
        "const": np.full(rows, 3.5),
        "gappy": rng.normal(0, 1, rows),
    })
    if rows > 3:
        frame.loc[frame.index[::3], "gappy"] = np.nan
        frame.loc[frame.index[1], "heavy"] = 1e6
    if labels == "codes":
        frame.index = ["%06d.XSHE" % i for i in range(rows)]
    elif labels == "dates":
        frame.index = pd.date_range("2024-01-01", periods=rows, name="date")
    elif labels == "offset":
        frame.index = range(100, 100 + rows)
    return frame


@pytest.mark.parametrize("step", CLIPS + SCALES)
@pytest.mark.parametrize("rows, labels", [(200, "range"), (57, "codes"), (31, "dates"), (1, "offset"), (2, "range")])
def test_each_step_against_pandas_and_numpy(step, rows, labels):
    frame = factor_frame(rows, labels)
    before = frame.copy()
    got = getattr(cleanse, step)(frame)
    pd.testing.assert_frame_equal(frame, before)
    assert got is not frame and list(got.columns) == list(frame.columns) and got.index.equals(frame.index)
    assert (got.dtypes == "float64").all()
    pd.testing.assert_frame_equal(got, reference(step, frame), rtol=1e-13, atol=0)
    # Row labels do not change the values.
    plain = getattr(cleanse, step)(frame.reset_index(drop=True))
    np.testing.assert_array_equal(plain.to_numpy(), got.to_numpy())


def test_examples_of_the_steps():
    ranks = cleanse._percentage_score(pd.DataFrame({"a": [10.0, 20.0, 20.0, 30.0, np.nan]}))
    np.testing.assert_array_equal(ranks["a"].to_numpy(), [0.25, 0.625, 0.625, 1.0, np.nan])
    # Median 3, MAD 1 (raw, no 1.4826): bounds 3 - 5.2 and 3 + 5.2; values at a
    # bound keep their value, values beyond become it.
    values = [2.0, 2.5, 3.0, 3.0, 3.0, 3.5, 4.0, 5.6, 0.4, 3 + 5.2, 3 - 5.2, 100.0, -100.0]
    got = cleanse._median_extremum(pd.DataFrame({"a": values}))["a"].tolist()
    assert got == values[:11] + [3 + 5.2, 3 - 5.2]
    # Quartiles 2 and 4 around the median 3 of 1..5: fences 0.5 and 5.5, not the
    # interquartile range's.
    q = cleanse._four_point(pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 9.0, -9.0]}))
    med, q1, q3 = 3.0, np.percentile([1, 2, 3, 4, 5, 9, -9], 25), np.percentile([1, 2, 3, 4, 5, 9, -9], 75)
    assert q["a"].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, q3 + 1.5 * (q3 - med), q1 - 1.5 * (med - q1)]
    # More than half equal: MAD 0, every present value becomes the median.
    flat = cleanse._median_extremum(pd.DataFrame({"a": [2.0, 2.0, 2.0, 7.0, -1.0, np.nan]}))
    np.testing.assert_array_equal(flat["a"].to_numpy(), [2.0, 2.0, 2.0, 2.0, 2.0, np.nan])


def test_missing_values_and_constant_columns():
    frame = pd.DataFrame({"a": [1.0, 2.0, np.nan, 50.0, 3.0, 2.5, 1.5, 2.2], "c": [4.0] * 8})
    # A column with a NaN keeps its values under the quartile rule.
    pd.testing.assert_series_equal(cleanse._four_point(frame)["a"], frame["a"])
    assert cleanse._median_extremum(frame)["a"].isna().tolist() == frame["a"].isna().tolist()
    assert cleanse._range_normalization(frame)["c"].isna().all()
    assert cleanse._standardize(frame)["c"].isna().all()
    assert cleanse._range_standardize(frame)["c"].isna().all()
    # Constants whose statistics are not exact: whatever IEEE division gives, as pandas.
    odd = pd.DataFrame({"tenths": [0.1] * 10, "mixed": [0.1, 0.2, 0.3] * 3 + [np.nan]})
    odd["mixed"] = odd["mixed"] * 0 + 0.3 - 0.2
    for step in ("_standardize", "_range_standardize", "_range_normalization"):
        pd.testing.assert_frame_equal(getattr(cleanse, step)(odd), reference(step, odd), rtol=0, atol=0)
    one = pd.DataFrame({"a": [5.0]})
    # One value: no standard deviation, so the triple rule leaves it and scaling gives NaN.
    assert cleanse._triple_deviation(one)["a"].tolist() == [5.0]
    assert cleanse._standardize(one)["a"].isna().all()


def test_integer_and_extension_floats_come_out_as_float64():
    frame = pd.DataFrame({"f32": np.array([1, 2, 3, 40], dtype="float32"),
                          "ext": pd.array([1.0, None, 2.0, 30.0], dtype="Float64")})
    got = cleanse._standardize(frame)
    assert (got.dtypes == "float64").all() and np.isnan(got["ext"].iloc[1])
    expected = (frame["f32"].astype("float64") - frame["f32"].astype("float64").mean()) / frame["f32"].astype(
        "float64").std()
    np.testing.assert_allclose(got["f32"].to_numpy(), expected.to_numpy(), rtol=1e-13)


def test_factor_clean_joins_the_other_columns_first():
    frame = factor_frame(40, "codes")
    frame.insert(1, "name", ["n%d" % i for i in range(40)])
    frame.insert(3, "count", np.arange(40))
    frame["day"] = pd.date_range("2024-01-01", periods=40)
    frame["flag"] = frame["count"] % 2 == 0
    got = cleanse.factor_clean(frame, "standardize")
    floats = ["heavy", "normal", "ties", "const", "gappy"]
    assert list(got.columns) == ["name", "count", "day", "flag"] + floats
    pd.testing.assert_frame_equal(got[["name", "count", "day", "flag"]], frame[["name", "count", "day", "flag"]])
    pd.testing.assert_frame_equal(got[floats], cleanse._standardize(frame[floats]))
    twice = cleanse.factor_clean(frame, "standardize-standardize")
    pd.testing.assert_frame_equal(twice[floats], cleanse._standardize(cleanse._standardize(frame[floats])))


@pytest.mark.parametrize("chain", ["median_extremum-standardize", "four_point", "triple_deviation-range_normalization",
                                   "percentage_score", "range_standardize-four_point-median_extremum"])
def test_factor_clean_equals_the_join_for_unique_labels(chain):
    frame = factor_frame(80, "dates")
    frame.insert(0, "code", ["c%d" % i for i in range(80)])
    floats = frame.select_dtypes(include=float)
    for name in chain.split("-"):
        floats = getattr(cleanse, "_" + name)(floats)
    expected = frame.select_dtypes(exclude=float).join(floats)
    pd.testing.assert_frame_equal(cleanse.factor_clean(frame, chain), expected)


def test_repeated_and_missing_labels_keep_rows_row_for_row():
    frame = pd.DataFrame({"code": ["a", "b", "c", "d", "e"], "v": [1.0, 2.0, 3.0, 4.0, 100.0]},
                         index=["x", "x", np.nan, np.nan, "y"])
    got = cleanse.factor_clean(frame, "range_normalization")
    # A join on the labels would give 2 * 2 + 2 * 2 + 1 rows, values beside other rows' codes.
    assert len(got) == 5 and list(got.index[:2]) == ["x", "x"] and got.index[2:4].isna().all()
    assert got["code"].tolist() == ["a", "b", "c", "d", "e"]
    np.testing.assert_allclose(got["v"].to_numpy(), (frame["v"] - 1.0).to_numpy() / 99.0)


@pytest.mark.parametrize("clean_ty", ["", None])
def test_nothing_to_clean_returns_the_frame_itself(clean_ty):
    frame = pd.DataFrame({"s": ["a"], "v": [1.0]})
    assert cleanse.factor_clean(frame, clean_ty) is frame
    assert list(frame.columns) == ["s", "v"]


def test_a_frame_without_float_columns():
    frame = pd.DataFrame({"s": ["a", "b"], "n": [1, 2]})
    for step in CLIPS + SCALES:
        got = getattr(cleanse, step)(frame[[]])
        assert got.shape == (2, 0)
    pd.testing.assert_frame_equal(cleanse.factor_clean(frame, "median_extremum-standardize"), frame)


@pytest.mark.parametrize("chain, missing", [("median_extremum-", "_"), ("standardize--standardize", "_"),
                                            ("Standardize", "_Standardize"), ("nope", "_nope"),
                                            (" standardize", "_ standardize")])
def test_unknown_step_names(chain, missing):
    frame = factor_frame(10)
    before = frame.copy()
    with pytest.raises(AttributeError, match="has no attribute '%s'" % missing):
        cleanse.factor_clean(frame, chain)
    pd.testing.assert_frame_equal(frame, before)


def test_steps_are_looked_up_at_their_turn(monkeypatch):
    seen = []

    def spy(df, /):
        seen.append(list(df.columns))
        return df * 2

    monkeypatch.setattr(cleanse, "_standardize", spy)
    got = cleanse.factor_clean(pd.DataFrame({"s": ["a"], "v": [1.5]}), "standardize")
    assert seen == [["v"]] and got["v"].tolist() == [3.0]


@pytest.mark.parametrize("call, exc", [
    (lambda: cleanse.factor_clean(pd.DataFrame({"v": [1.0]}), 5), AttributeError),
    (lambda: cleanse.factor_clean(pd.DataFrame({"v": [1.0]})), TypeError),
    (lambda: cleanse.factor_clean(pd.DataFrame({"v": [1.0]}), "standardize", 1), TypeError),
    (lambda: cleanse._standardize(df=pd.DataFrame({"v": [1.0]})), TypeError),
    (lambda: cleanse._four_point(), TypeError),
    (lambda: cleanse._four_point(pd.DataFrame({"v": [1.0]}), 2), TypeError),
    (lambda: cleanse._standardize(pd.DataFrame({"s": ["a", "b"]})), ValueError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


@pytest.mark.parametrize("step", CLIPS)
def test_clipping_needs_rows(step):
    with pytest.raises(ValueError):
        getattr(cleanse, step)(pd.DataFrame({"v": np.array([], dtype=float)}))


@pytest.mark.parametrize("step", SCALES)
def test_scaling_of_no_rows_gives_the_empty_frame(step):
    got = getattr(cleanse, step)(pd.DataFrame({"v": np.array([], dtype=float)}))
    assert got.shape == (0, 1) and list(got.columns) == ["v"]


def test_module_shape_and_docstrings():
    names = [k for k in vars(cleanse) if not k.startswith("__")]
    assert names == ["sys", "pd", "np", "_median_extremum", "_triple_deviation", "_four_point", "_standardize",
                     "_range_standardize", "_range_normalization", "_percentage_score", "factor_clean"]
    assert cleanse._median_extremum.__doc__.strip() == "去极值:中位数法"
    assert cleanse._triple_deviation.__doc__.strip() == "去极值：3倍标准差法"
    assert cleanse._four_point.__doc__.strip() == "去极值：四分位法"
    assert cleanse._standardize.__doc__.strip() == "因子无量纲化处理:标准化法"
    assert cleanse._range_standardize.__doc__.strip() == "因子无量纲化处理：极差标准化法"
    assert cleanse._range_normalization.__doc__.strip() == "因子无量纲化处理：极差正规化法"
    assert cleanse._percentage_score.__doc__.strip() == "因子无量纲化处理：百分比打分法"
    assert cleanse.factor_clean.__doc__ == "df数据清理，clean_ty清洗方式"
