"""A plain-Python rendering of the result chart's pyplot steps, for the benchmark
only: the same drawdown analysis in NumPy, the same panels, marks and labels, the
same font settings, saving the chart's own figure."""
import numbers
import os

from pellix.utils.i18n import gettext

CJK = ("WenQuanYi Micro Hei", "Noto Sans CJK SC")
_cjk = []


def _cjk_family():
    if not _cjk:
        from matplotlib import font_manager
        names = {f.name for f in font_manager.fontManager.ttflist}
        _cjk.append(next((f for f in CJK if f in names), None))
    return _cjk[0]


def _value(v, spec):
    if v is None:
        v = float("nan")
    elif isinstance(v, numbers.Integral):
        v = float(v)
    return format(v, spec)


def plot_result(result_dict, show_windows=True, savefile=None):
    import matplotlib
    from matplotlib import gridspec, ticker, pyplot as plt
    import numpy as np

    summary = result_dict["summary"]
    title = summary["strategy_file"]
    portfolio = result_dict["portfolio"]
    benchmark_portfolio = result_dict.get("benchmark_portfolio")
    index = portfolio.index
    xs = (portfolio.unit_net_value * portfolio.units).values
    rt = portfolio.unit_net_value.values
    max_dd_end = np.argmax(np.maximum.accumulate(xs) / xs)
    if max_dd_end == 0:
        max_dd_end = len(xs) - 1
    max_dd_start = np.argmax(xs[:max_dd_end]) if max_dd_end > 0 else 0
    al_cum = np.maximum.accumulate(xs)
    a = np.unique(al_cum, return_counts=True)
    m = a[0][np.argmax(a[1])]
    al_cum_array = np.where(al_cum == m)
    max_ddd_start_day, max_ddd_end_day = al_cum_array[0][0], al_cum_array[0][-1]
    max_dd_info = "MaxDD  {}~{}, {} days".format(index[max_dd_start], index[max_dd_end],
                                                 (index[max_dd_end] - index[max_dd_start]).days)
    max_dd_info += "\nMaxDDD {}~{}, {} days".format(index[max_ddd_start_day], index[max_ddd_end_day],
                                                    (index[max_ddd_end_day] - index[max_ddd_start_day]).days)

    plt.style.use("ggplot")
    family = _cjk_family()
    if family and family not in matplotlib.rcParams["font.family"]:
        matplotlib.rcParams["font.family"] = list(matplotlib.rcParams["font.family"]) + [family]
    red, blue, black = "#aa4643", "#4572a7", "#000000"
    plots_area_size = 5 if "plots" in result_dict else 0
    figsize = (18, 6 + int(plots_area_size * 0.9))
    reused = plt.fignum_exists(title)
    fig = plt.figure(title, figsize=figsize)
    if reused:
        fig.clear()
        fig.set_size_inches(figsize)
    gs = gridspec.GridSpec(10 + plots_area_size, 8)
    font_size, value_font_size = 12, 11
    label_height, value_height, label_height2, value_height2 = 0.8, 0.6, 0.35, 0.15

    def _(txt):
        return gettext(txt)

    fig_data = [
        (0.00, label_height, value_height, "策略收益", _value(summary["total_returns"], ".3%"), red, black),
        (0.15, label_height, value_height, "策略年化收益", _value(summary["annualized_returns"], ".3%"), red, black),
        (0.00, label_height2, value_height2, "基准收益", _value(summary.get("benchmark_total_returns", 0), ".3%"),
         blue, black),
        (0.15, label_height2, value_height2, "基准年化收益",
         _value(summary.get("benchmark_annualized_returns", 0), ".3%"), blue, black),
        (0.30, label_height, value_height, _("Alpha"), _value(summary["alpha"], ".4"), black, black),
        (0.40, label_height, value_height, _("Beta"), _value(summary["beta"], ".4"), black, black),
        (0.55, label_height, value_height, _("Sharpe"), _value(summary["sharpe"], ".4"), black, black),
        (0.70, label_height, value_height, _("Sortino"), _value(summary["sortino"], ".4"), black, black),
        (0.85, label_height, value_height, _("Information Ratio"), _value(summary["information_ratio"], ".4"),
         black, black),
        (0.30, label_height2, value_height2, _("Volatility"), _value(summary["volatility"], ".4"), black, black),
        (0.40, label_height2, value_height2, "最大回撤", _value(summary["max_drawdown"], ".3%"), black, black),
        (0.55, label_height2, value_height2, _("Tracking Error"), _value(summary["tracking_error"], ".4"), black,
         black),
        (0.70, label_height2, value_height2, _("Downside Risk"), _value(summary["downside_risk"], ".4"), black,
         black),
    ]
    ax = plt.subplot(gs[:3, :-1])
    ax.axis("off")
    for x, y1, y2, label, value, label_color, value_color in fig_data:
        ax.text(x, y1, label, color=label_color, fontsize=font_size)
        ax.text(x, y2, value, color=value_color, fontsize=value_font_size)
    ax.text(0.85, label_height2, "最大回撤区间/最大回撤持续期", color=black, fontsize=font_size)
    ax.text(0.85, value_height2, max_dd_info, color=black, fontsize=8)

    ax = plt.subplot(gs[4:10, :])
    ax.get_xaxis().set_minor_locator(ticker.AutoMinorLocator())
    ax.get_yaxis().set_minor_locator(ticker.AutoMinorLocator())
    ax.grid(visible=True, which="minor", linewidth=0.2)
    ax.grid(visible=True, which="major", linewidth=1)
    ax.plot(portfolio["unit_net_value"] - 1.0, label=_("strategy"), alpha=1, linewidth=2, color=red)
    if benchmark_portfolio is not None:
        ax.plot(benchmark_portfolio["unit_net_value"] - 1.0, label=_("benchmark"), alpha=1, linewidth=2, color=blue)
    ax.plot([index[max_dd_end], index[max_dd_start]], [rt[max_dd_end] - 1.0, rt[max_dd_start] - 1.0], "v",
            color="Green", markersize=8, alpha=0.7, label="最大回撤区间")
    ax.plot([index[max_ddd_start_day], index[max_ddd_end_day]],
            [rt[max_ddd_start_day] - 1.0, rt[max_ddd_end_day] - 1.0], "D", color="Blue", markersize=8, alpha=0.7,
            label="最大回撤持续期")
    leg = plt.legend(loc="best")
    leg.get_frame().set_alpha(0.5)
    vals = ax.get_yticks()
    ax.set_yticklabels(["{:3.2f}%".format(x * 100) for x in vals])
    if "plots" in result_dict:
        plots_df = result_dict["plots"]
        ax2 = plt.subplot(gs[11:, :])
        for column in plots_df.columns:
            ax2.plot(plots_df[column], label=column)
        leg = plt.legend(loc="best")
        leg.get_frame().set_alpha(0.5)
    if show_windows:
        plt.show()
    if savefile:
        fnmame = savefile
        if os.path.isdir(savefile):
            fnmame = os.path.join(savefile, "{}.png".format(summary["strategy_name"]))
        fig.savefig(fnmame, bbox_inches="tight")
