"""The back-test result chart on the Agg backend: the drawdown analysis against a
NumPy rendering, the figure's panels, texts and marks, saving and showing, and
readable Chinese labels."""
import os
import subprocess
import sys
import warnings

import matplotlib
import numpy as np
import pandas as pd
import pytest

from orbisk.mod.analyser import plot as chart

CJK_FAMILIES = ("WenQuanYi Micro Hei", "Noto Sans CJK SC")
# The percentage tick labels replace the labels of automatic ticks, as drawn.
pytestmark = pytest.mark.filterwarnings("ignore:.*(set_ticklabels|FixedFormatter):UserWarning")


@pytest.fixture(autouse=True)
def plt():
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    with matplotlib.rc_context():
        yield pyplot
        pyplot.close("all")


def summary(**changes):
    s = {"strategy_file": "demo_strategy.py", "strategy_name": "demo", "total_returns": 0.1234,
         "annualized_returns": -0.05, "alpha": 1.23456, "beta": 0.5, "sharpe": 2.0, "sortino": 1000.0,
         "information_ratio": float("nan"), "volatility": 0.2, "max_drawdown": 0.0, "tracking_error": 0.03,
         "downside_risk": 0.01}
    s.update(changes)
    return s


def result(values=None, units=None, bench=True, plots=None, **changes):
    if values is None:
        rng = np.random.default_rng(11)
        values = np.cumprod(1 + rng.normal(0.0005, 0.01, 250))
    values = np.asarray(values, dtype=float)
    index = pd.date_range("2024-01-01", periods=len(values), freq="B")
    units = np.full(len(values), 1000.0) if units is None else np.asarray(units, dtype=float)
    out = {"summary": summary(**changes), "portfolio": pd.DataFrame({"unit_net_value": values, "units": units},
                                                                     index=index)}
    if bench:
        out["benchmark_portfolio"] = pd.DataFrame({"unit_net_value": np.linspace(1.0, 1.1, len(values))},
                                                  index=index)
    if plots is not None:
        out["plots"] = plots
    return out


def numpy_drawdown(frame):
    """The analysis as NumPy computes it: positions and the two-line text."""
    xs = (frame.unit_net_value * frame.units).values
    index = frame.index
    high = np.maximum.accumulate(xs)
    with np.errstate(divide="ignore", invalid="ignore"):
        end = int(np.argmax(high / xs))
    if end == 0:
        end = len(xs) - 1
    start = int(np.argmax(xs[:end])) if end > 0 else 0
    values, counts = np.unique(high, return_counts=True)
    rows = np.where(high == values[np.argmax(counts)])[0]
    d0, d1 = int(rows[0]), int(rows[-1])
    text = "MaxDD  {}~{}, {} days".format(index[start], index[end], (index[end] - index[start]).days)
    text += "\nMaxDDD {}~{}, {} days".format(index[d0], index[d1], (index[d1] - index[d0]).days)
    return (start, end, d0, d1), text


def panel_texts(fig):
    return [(t.get_position(), t.get_text(), t.get_color(), t.get_fontsize()) for t in fig.axes[0].texts]


def line(ax, label):
    found = [ln for ln in ax.get_lines() if ln.get_label() == label]
    assert len(found) == 1
    return found[0]


CURVES = {
    "rising": ([1.0, 1.1, 1.2, 1.3, 1.4], None),
    "flat": ([1.0] * 5, None),
    "one row": ([1.0], None),
    "falls and stays below": ([1.0, 0.9, 0.8, 0.95, 0.85], None),
    "high reached twice": ([1.0, 1.3, 1.2, 1.3, 1.1, 1.2], None),
    "equal troughs": ([1.0, 0.5, 1.0, 0.5, 1.0], None),
    "equal runs": ([1.0, 0.9, 1.2, 1.1, 1.3, 1.25], None),
    "open at the end": ([1.0, 1.2, 1.1, 1.0, 0.9, 0.95], None),
    "changing units": ([1.0, 1.1, 1.2, 1.3, 1.4], [100, 100, 50, 50, 60]),
    "zero row": ([1.0, 1.2, 0.0, 0.5, 0.6], None),
    "zero first": ([0.0, 1.0, 0.5, 0.7], None),
    "random": (np.cumprod(1 + np.random.default_rng(5).normal(0, 0.02, 300)), None),
}


@pytest.mark.parametrize("name", sorted(CURVES))
def test_drawdown_analysis_as_numpy(plt, name):
    values, units = CURVES[name]
    res = result(values, units)
    (start, end, d0, d1), text = numpy_drawdown(res["portfolio"])
    assert chart.plot_result(res, show_windows=False) is None
    fig = plt.gcf()
    assert fig.axes[0].texts[-1].get_text() == text
    index, rt = res["portfolio"].index, res["portfolio"]["unit_net_value"].values
    deepest, longest = line(fig.axes[1], "最大回撤区间"), line(fig.axes[1], "最大回撤持续期")
    assert list(deepest.get_xdata()) == [index[end], index[start]]
    assert list(deepest.get_ydata()) == [rt[end] - 1.0, rt[start] - 1.0]
    assert list(longest.get_xdata()) == [index[d0], index[d1]]
    assert list(longest.get_ydata()) == [rt[d0] - 1.0, rt[d1] - 1.0]
    assert (deepest.get_marker(), longest.get_marker()) == ("v", "D")


def test_drawdown_texts_of_simple_curves(plt):
    chart.plot_result(result([1.0, 1.1, 1.2]), False)
    assert plt.gcf().axes[0].texts[-1].get_text() == (
        "MaxDD  2024-01-02 00:00:00~2024-01-03 00:00:00, 1 days\n"
        "MaxDDD 2024-01-01 00:00:00~2024-01-01 00:00:00, 0 days")


def test_missing_asset_value_names_its_date(plt):
    with pytest.raises(ValueError, match="2024-01-03"):
        chart.plot_result(result([1.0, 1.1, np.nan, 1.2]), False)
    assert plt.get_fignums() == []


def test_figure_panels_texts_and_formats(plt):
    res = result(total_returns=0.1234, annualized_returns=-0.05, beta=1, sharpe=None, tracking_error=np.int64(3),
                 downside_risk=True)
    del res["summary"]["strategy_name"]
    chart.plot_result(res, show_windows=False)
    fig = plt.gcf()
    assert plt.get_figlabels() == ["demo_strategy.py"]
    assert tuple(fig.get_size_inches()) == (18.0, 6.0) and len(fig.axes) == 3 - 1
    spec = fig.axes[0].get_subplotspec()
    assert spec.get_gridspec().get_geometry() == (10, 8)
    assert (spec.rowspan, spec.colspan) == (range(0, 3), range(0, 7))
    spec = fig.axes[1].get_subplotspec()
    assert (spec.rowspan, spec.colspan) == (range(4, 10), range(0, 8))
    assert not fig.axes[0].axison
    red, blue, black = "#aa4643", "#4572a7", "#000000"
    expected = [
        (0.00, 0.8, "策略收益", red, 0.6, "12.340%"), (0.15, 0.8, "策略年化收益", red, 0.6, "-5.000%"),
        (0.00, 0.35, "基准收益", blue, 0.15, "0.000%"), (0.15, 0.35, "基准年化收益", blue, 0.15, "0.000%"),
        (0.30, 0.8, "Alpha", black, 0.6, "1.235"), (0.40, 0.8, "Beta", black, 0.6, "1.0"),
        (0.55, 0.8, "Sharpe", black, 0.6, "nan"), (0.70, 0.8, "Sortino", black, 0.6, "1e+03"),
        (0.85, 0.8, "Information Ratio", black, 0.6, "nan"), (0.30, 0.35, "Volatility", black, 0.15, "0.2"),
        (0.40, 0.35, "最大回撤", black, 0.15, "0.000%"), (0.55, 0.35, "Tracking Error", black, 0.15, "3.0"),
        (0.70, 0.35, "Downside Risk", black, 0.15, "1.0"),
    ]
    texts = panel_texts(fig)
    assert len(texts) == 28
    for k, (x, y1, label, color, y2, value) in enumerate(expected):
        assert texts[2 * k] == ((x, y1), label, color, 12)
        assert texts[2 * k + 1] == ((x, y2), value, black, 11)
    assert texts[26] == ((0.85, 0.35), "最大回撤区间/最大回撤持续期", black, 12)
    assert texts[27][0] == (0.85, 0.15) and texts[27][2:] == (black, 8)


def test_curves_legend_and_percentage_ticks(plt):
    values = np.concatenate([np.linspace(1.0, 0.9, 50), np.linspace(0.9, 1.25, 100)])
    res = result(values)
    chart.plot_result(res, False)
    ax = plt.gcf().axes[1]
    strategy, benchmark = ax.get_lines()[:2]
    np.testing.assert_array_equal(strategy.get_ydata(), values - 1.0)
    assert (strategy.get_color(), strategy.get_linewidth(), strategy.get_alpha()) == ("#aa4643", 2, 1)
    assert (benchmark.get_color(), benchmark.get_label()) == ("#4572a7", "benchmark")
    legend = ax.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == ["strategy", "benchmark", "最大回撤区间", "最大回撤持续期"]
    assert legend.get_frame().get_alpha() == 0.5
    labels = [t.get_text() for t in ax.get_yticklabels()]
    assert labels == ["{:3.2f}%".format(v * 100) for v in ax.get_yticks()]
    assert {"25.00%", "0.00%", "-10.00%"} <= set(labels)
    deepest = line(ax, "最大回撤区间")
    assert (deepest.get_color(), deepest.get_markersize(), deepest.get_alpha(), deepest.get_linestyle()) == (
        "Green", 8, 0.7, "None")


def test_without_benchmark(plt):
    res = result(bench=False)
    chart.plot_result(res, False)
    ax = plt.gcf().axes[1]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["strategy", "最大回撤区间", "最大回撤持续期"]


@pytest.mark.parametrize("columns", [["a", "b"], []])
def test_extra_series_panel(plt, columns):
    index = pd.date_range("2024-01-01", periods=250, freq="B")
    plots = pd.DataFrame({c: np.arange(250.0) * (k + 1) for k, c in enumerate(columns)}, index=index)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        chart.plot_result(result(plots=plots), False)
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (18.0, 10.0) and len(fig.axes) == 3
    spec = fig.axes[2].get_subplotspec()
    assert spec.get_gridspec().get_geometry() == (15, 8) and spec.rowspan == range(11, 15)
    assert [ln.get_label() for ln in fig.axes[2].get_lines()] == columns
    assert fig.axes[2].get_legend().get_frame().get_alpha() == 0.5
    assert fig.axes[1].get_subplotspec().rowspan == range(4, 10)


def test_labels_pass_through_the_modules_gettext(plt, monkeypatch):
    seen = []

    def gettext(txt):
        seen.append(txt)
        return "T:" + txt

    monkeypatch.setattr(chart, "gettext", gettext)
    chart.plot_result(result(), False)
    assert seen == ["Alpha", "Beta", "Sharpe", "Sortino", "Information Ratio", "Volatility", "Tracking Error",
                    "Downside Risk", "strategy", "benchmark"]
    fig = plt.gcf()
    assert fig.axes[0].texts[8].get_text() == "T:Alpha" and fig.axes[0].texts[0].get_text() == "策略收益"
    assert [t.get_text() for t in fig.axes[1].get_legend().get_texts()][:2] == ["T:strategy", "T:benchmark"]


@pytest.mark.parametrize("remove, where", [
    (("summary",), "none"), (("summary", "strategy_file"), "none"), (("portfolio",), "none"),
    (("summary", "alpha"), "figure"), (("summary", "downside_risk"), "figure"),
])
def test_missing_keys_in_order(plt, remove, where):
    res = result()
    target = res if len(remove) == 1 else res[remove[0]]
    del target[remove[-1]]
    with pytest.raises(KeyError, match=remove[-1]):
        chart.plot_result(res, False)
    if where == "none":
        assert plt.get_fignums() == []
    else:
        assert plt.get_fignums() and plt.gcf().axes == []


def test_other_input_errors(plt):
    with pytest.raises(ValueError):
        chart.plot_result(result(values=[]), False)
    assert plt.get_fignums() == []
    res = result()
    res["portfolio"] = res["portfolio"].drop(columns="units")
    with pytest.raises(AttributeError):
        chart.plot_result(res, False)
    res = result(information_ratio=[1])
    with pytest.raises(TypeError):
        chart.plot_result(res, False)
    res = result()
    res["benchmark_portfolio"] = pd.DataFrame({"close": [1.0]})
    with pytest.raises(KeyError):
        chart.plot_result(res, False)
    with pytest.raises(TypeError):
        chart.plot_result()
    with pytest.raises(TypeError):
        chart.plot_result(result(), False, None, 1)
    index = pd.Index([1, 2, 3])
    res = result([1.0, 1.1, 1.0])
    res["portfolio"].index = index
    with pytest.raises(AttributeError):
        chart.plot_result(res, False)


def blank(path):
    import matplotlib.image as mpimg
    pixels = mpimg.imread(path)
    return pixels.std() == 0


def test_save_into_a_directory_and_to_a_path(plt, tmp_path):
    chart.plot_result(result(), False, str(tmp_path))
    assert os.listdir(tmp_path) == ["demo.png"] and not blank(tmp_path / "demo.png")
    path = tmp_path / "chart.svg"
    chart.plot_result(result(), show_windows=0, savefile=str(path))
    assert path.read_text().lstrip().startswith("<?xml")
    for nothing in ("", None):
        chart.plot_result(result(), None, nothing)
    assert sorted(os.listdir(tmp_path)) == ["chart.svg", "demo.png"]


@pytest.mark.parametrize("name", ["../escape", "sub/escape", "/abs/escape", "nul\0byte"])
def test_strategy_name_must_be_a_plain_file_name(plt, tmp_path, name):
    inner = tmp_path / "charts"
    (inner / "sub").mkdir(parents=True)
    with pytest.raises(ValueError, match="plain file name"):
        chart.plot_result(result(strategy_name=name), False, str(inner))
    found = [os.path.join(d, f) for d, _, files in os.walk(tmp_path) for f in files]
    assert found == []


def test_missing_strategy_name_fails_after_the_window(plt, tmp_path, monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda: shown.append(1))
    res = result()
    del res["summary"]["strategy_name"]
    with pytest.raises(KeyError, match="strategy_name"):
        chart.plot_result(res, True, str(tmp_path))
    assert shown == [1] and os.listdir(tmp_path) == []


def test_show_then_save_writes_the_chart_not_a_blank_figure(plt, tmp_path, monkeypatch):
    shown = []

    def show():
        # A window closed by the user takes its figure with it.
        shown.append(plt.get_figlabels())
        plt.close("all")

    monkeypatch.setattr(plt, "show", show)
    path = tmp_path / "shown.png"
    assert chart.plot_result(result(), True, str(path)) is None
    assert shown == [["demo_strategy.py"]]
    assert not blank(path)
    import matplotlib.image as mpimg
    height, width = mpimg.imread(path).shape[:2]
    assert width > 2 * height


@pytest.mark.parametrize("flag", [False, None, 0, ""])
def test_no_window_when_not_asked(plt, monkeypatch, flag):
    monkeypatch.setattr(plt, "show", lambda: pytest.fail("shown"))
    chart.plot_result(result(), flag)


def test_a_second_chart_under_one_title_starts_afresh(plt):
    index = pd.date_range("2024-01-01", periods=250, freq="B")
    chart.plot_result(result(plots=pd.DataFrame({"a": np.ones(250)}, index=index)), False)
    first = plt.gcf()
    chart.plot_result(result(bench=False), False)
    fig = plt.gcf()
    assert fig is first and plt.get_fignums() == [fig.number]
    assert tuple(fig.get_size_inches()) == (18.0, 6.0) and len(fig.axes) == 2
    assert len(fig.axes[0].texts) == 28


def cjk_installed():
    from matplotlib import font_manager
    names = {f.name for f in font_manager.fontManager.ttflist}
    return any(f in names for f in CJK_FAMILIES) or any(
        "wqy-microhei" in p.lower() or "notosanscjk" in p.lower() for p in font_manager.findSystemFonts())


@pytest.fixture
def cjk():
    if not cjk_installed():
        if os.environ.get("CI"):
            pytest.fail("no CJK font installed: tools/sysdeps.sh installs fonts-wqy-microhei")
        pytest.skip("no CJK font installed (tools/sysdeps.sh installs fonts-wqy-microhei)")


def test_chinese_labels_are_drawn_with_real_glyphs(plt, tmp_path, cjk):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        chart.plot_result(result(), False, str(tmp_path / "c.png"))
        chart.plot_result(result(), False)
    assert not [w for w in caught if "missing from font" in str(w.message)]
    families = matplotlib.rcParams["font.family"]
    assert families[0] == "sans-serif" and sum(f in CJK_FAMILIES for f in families) == 1

    def drawn(text):
        fig = plt.figure(figsize=(1.5, 0.6))
        fig.text(0.05, 0.3, text, fontsize=14)
        fig.canvas.draw()
        pixels = np.asarray(fig.canvas.buffer_rgba()).copy()
        plt.close(fig)
        return pixels

    # Missing glyphs all draw one box: two different labels would look alike.
    assert not np.array_equal(drawn("策略"), drawn("基准"))


def test_without_a_cjk_font_one_warning_and_the_chart_still_drawn(tmp_path):
    code = r'''
import sys, warnings, matplotlib
matplotlib.use("Agg")
from matplotlib import font_manager
font_manager.fontManager.ttflist = [f for f in font_manager.fontManager.ttflist
                                    if "CJK" not in f.name and "WenQuanYi" not in f.name]
font_manager.findSystemFonts = lambda *a, **k: []
sys.path.insert(0, sys.argv[1])
import test_plot
from orbisk.mod.analyser.plot import plot_result
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    plot_result(test_plot.result(), False, sys.argv[2] + "/one.png")
    plot_result(test_plot.result(), False, sys.argv[2] + "/two.png")
print(sum("CJK font" in str(w.message) for w in caught), matplotlib.rcParams["font.family"])
'''
    out = subprocess.run([sys.executable, "-c", code, os.path.dirname(__file__), str(tmp_path)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split()[0] == "1" and "WenQuanYi" not in out.stdout
    assert not blank(tmp_path / "one.png") and not blank(tmp_path / "two.png")


def test_module_shape():
    assert chart.plot_result.__module__ == "orbisk.mod.analyser.plot"
    from pellix.utils.i18n import gettext
    assert chart.gettext is gettext and gettext("Alpha") == "Alpha"
