"""The result chart of a one-year daily back-test (a benchmark and a two-column
extra panel), saved as a PNG and built without saving, against a plain-Python
rendering of the same pyplot steps (bench/_py_chart.py) with the same font
settings.  Each run closes its figure.  Before timing, both sides' PNGs are
checked to hold the same pixels."""
import os
import sys
import tempfile
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.image as mpimg  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import _py_chart  # noqa: E402
from _timing import interleaved, row  # noqa: E402

from orbisk.mod.analyser.plot import plot_result  # noqa: E402

warnings.filterwarnings("ignore", message=".*(set_ticklabels|FixedFormatter)")


def year_result():
    rng = np.random.default_rng(20240101)
    index = pd.bdate_range("2024-01-02", periods=242)
    unit = np.cumprod(1 + rng.normal(0.0004, 0.012, len(index)))
    bench = np.cumprod(1 + rng.normal(0.0002, 0.011, len(index)))
    summary = {"strategy_file": "year.py", "strategy_name": "year", "total_returns": unit[-1] - 1,
               "annualized_returns": unit[-1] - 1, "benchmark_total_returns": bench[-1] - 1,
               "benchmark_annualized_returns": bench[-1] - 1, "alpha": 0.0312, "beta": 0.87, "sharpe": 1.21,
               "sortino": 1.9, "information_ratio": 0.44, "volatility": 0.19, "max_drawdown": 0.12,
               "tracking_error": 0.07, "downside_risk": 0.11}
    return {"summary": summary,
            "portfolio": pd.DataFrame({"unit_net_value": unit, "units": 1e6}, index=index),
            "benchmark_portfolio": pd.DataFrame({"unit_net_value": bench}, index=index),
            "plots": pd.DataFrame({"position": rng.uniform(0, 1, len(index)),
                                   "turnover": rng.uniform(0, 0.2, len(index))}, index=index)}


def main():
    res = year_result()
    with tempfile.TemporaryDirectory() as tmp:
        ours_png, theirs_png = os.path.join(tmp, "ours.png"), os.path.join(tmp, "theirs.png")

        def ours_saved():
            plot_result(res, False, ours_png)
            plt.close("all")

        def theirs_saved():
            _py_chart.plot_result(res, False, theirs_png)
            plt.close("all")

        def ours_built():
            plot_result(res, False)
            plt.gcf().canvas.draw()
            plt.close("all")

        def theirs_built():
            _py_chart.plot_result(res, False)
            plt.gcf().canvas.draw()
            plt.close("all")

        ours_saved()
        theirs_saved()
        assert np.array_equal(mpimg.imread(ours_png), mpimg.imread(theirs_png)), "the two charts differ"
        t = interleaved([ours_saved, theirs_saved, ours_built, theirs_built], repeat=11)
    row("plot_result, one year, saved as PNG", t[0], t[1])
    row("plot_result, one year, built and drawn", t[2], t[3])


if __name__ == "__main__":
    main()
