// The chart of a finished back-test: a summary panel of its figures and the
// drawdown text, the strategy and benchmark curves with the deepest and longest
// drawdowns marked, optional extra series; shown, saved as an image, or both.
// The drawdown positions come from native/drawdown over whole arrays; every
// drawing step is Matplotlib's own, through pyplot.
#include <cstddef>
#include <vector>

#include "native/drawdown.h"
#include "pybridge/libs.h"
#include "pybridge/members.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// The engine's gettext is imported with the module; the drawing libraries only
// when a chart is drawn.
const Export gettext_fn("gettext", "pellix.utils.i18n:gettext");
const Imported os_mod("os");
const Imported basename("os.path", "basename");
const Imported matplotlib("matplotlib");
const Imported font_manager("matplotlib.font_manager");
const Imported gridspec_mod("matplotlib.gridspec");
const Imported ticker_mod("matplotlib.ticker");
const Imported pyplot("matplotlib.pyplot");
const Imported float64("numpy", "float64");
const Imported integral("numbers", "Integral");
const Imported warn("warnings", "warn");

constexpr const char* kRed = "#aa4643";
constexpr const char* kBlue = "#4572a7";
constexpr const char* kBlack = "#000000";

// The label translator: the engine's gettext as the module holds it now.
py::object translate(const char* txt) { return call(gettext_fn(), py::str(txt)); }

// ---------------------------------------------------------------------------
// Chinese labels: the first installed CJK family joins font.family, so Latin
// text keeps its font and CJK glyphs fall back to it.

const char* const kCjkFamilies[] = {"WenQuanYi Micro Hei", "Noto Sans CJK SC"};
// Font files of those families, for a font installed after Matplotlib listed fonts.
const char* const kCjkFiles[] = {"wqy-microhei", "notosanscjk"};
const Kept g_cjk_family;  // None when none is installed; looked for once

// Returns the first family of kCjkFamilies that Matplotlib lists, so that array's order sets the
// preference, not the font list's. A null object means none was found.
py::object listed_family(py::handle manager) {
  py::object names = steal(PySet_New(nullptr));
  for (py::handle font : get(manager, ORBISK_NAME("ttflist"))) {
    if (PySet_Add(names.ptr(), get(font, ORBISK_NAME("name")).ptr()) != 0) throw py::error_already_set();
  }
  for (const char* family : kCjkFamilies) {
    py::object name = py::str(family);
    if (contains(names, name)) return name;
  }
  return py::object();
}

// Looks in Matplotlib's list first and scans the system's font files only when that fails, then
// looks again after adding matching files. The outcome is kept, so later charts skip both the
// search and the warning.
py::handle cjk_family() {
  if (g_cjk_family.is_set()) return g_cjk_family();
  py::object manager = get(font_manager(), ORBISK_NAME("fontManager"));
  py::object family = listed_family(manager);
  if (!family) {
    for (py::handle path : call(get(font_manager(), ORBISK_NAME("findSystemFonts")))) {
      py::object base = call_method(call(basename(), path), ORBISK_NAME("lower"));
      for (const char* file : kCjkFiles) {
        // A substring test on the lowercased base name, so "NotoSansCJK-Regular.ttc" matches
        // "notosanscjk" whatever its directory.
        if (contains(base, py::str(file))) call_method(manager, ORBISK_NAME("addfont"), path);
      }
    }
    family = listed_family(manager);
  }
  // A failed search is kept as None rather than left unset; otherwise is_set would stay false and
  // every chart would repeat the scan.
  py::handle kept = g_cjk_family.keep(family ? family : py::none());
  if (kept.is_none()) {
    warn.call(py::str("no CJK font is installed (fonts-wqy-microhei): the chart's Chinese labels draw as boxes"));
  }
  return kept;
}

void use_cjk_font() {
  py::handle family = cjk_family();
  if (family.is_none()) return;
  py::object rc = get(matplotlib(), ORBISK_NAME("rcParams"));
  py::object families = item(rc, ORBISK_NAME("font.family"));
  if (contains(families, family)) return;
  // Builds a new list and assigns it, so the change goes through rcParams' own setter instead of
  // altering the stored list in place. The test above keeps the family from being added again with
  // each chart.
  py::list extended;
  for (py::handle f : families) extended.append(f);
  extended.append(family);
  rc[py::handle(ORBISK_NAME("font.family"))] = extended;
}

// ---------------------------------------------------------------------------
// The drawdown analysis.

struct Analysis {
  // `index` holds the portfolio's row labels and `rt` its unit net values; the positions in
  // `marks` count rows of both.
  py::object index, rt;
  drawdown::Marks marks;
  py::object info;
};

std::vector<double> doubles(py::handle values) {
  // Conversion to contiguous float64 is what makes the cast to const double* below valid for input
  // of another type or stride. The values are then copied out, so the vector does not depend on
  // the array.
  py::object array = call_method(numpy(), ORBISK_NAME("ascontiguousarray"), values, "dtype"_kw = float64());
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request();
  const double* p = static_cast<const double*>(info.ptr);
  return std::vector<double>(p, p + info.size);
}

py::object at(py::handle seq, std::size_t i) { return item(seq, py::int_(i)); }

// "{}~{}, {} days" of two rows of the index.
py::object span(const char* format, py::handle index, std::size_t from, std::size_t to) {
  py::object a = at(index, from), b = at(index, to);
  // The index entries must subtract to something with a `days` attribute, as timestamps and dates
  // do. The figure is the calendar distance, not the number of rows: Friday to Monday is 3 days.
  py::object days = get(steal(PyNumber_Subtract(b.ptr(), a.ptr())), ORBISK_NAME("days"));
  return py::str(format).format(a, b, days);
}

Analysis analyse(py::handle portfolio) {
  Analysis r;
  r.index = get(portfolio, ORBISK_NAME("index"));
  // The drawdowns are searched in unit net value times units, the total value, while `rt` keeps
  // the unit net value alone, which is what the curve draws. The marks therefore show positions
  // found on one series at heights taken from the other.
  py::object value = steal(PyNumber_Multiply(get(portfolio, ORBISK_NAME("unit_net_value")).ptr(),
                                             get(portfolio, ORBISK_NAME("units")).ptr()));
  std::vector<double> xs = doubles(get(value, ORBISK_NAME("values")));
  r.rt = get(get(portfolio, ORBISK_NAME("unit_net_value")), ORBISK_NAME("values"));
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // NaN compares false with every number, so a gap is refused here, naming its row, before the
    // search over the values.
    if (is_nan(xs[i])) {
      raise_format(PyExc_ValueError, "missing asset value on %S", at(r.index, i).ptr());
    }
  }
  r.marks = drawdown::analyse(xs.data(), xs.size());
  const drawdown::Marks& m = r.marks;
  r.info = span("MaxDD  {}~{}, {} days", r.index, m.dd_start, m.dd_end) +
           span("\nMaxDDD {}~{}, {} days", r.index, m.ddd_start, m.ddd_end);
  return r;
}

// ---------------------------------------------------------------------------
// The drawing.

// A panel value in its format; an integral value as the same float (the
// general format takes no precision for integers) and None as NaN.
py::object panel_value(py::handle value, const char* spec) {
  py::object v = borrow(value);
  if (v.is_none()) {
    v = py::float_(kNaN);
  } else if (PyLong_Check(v.ptr()) || PyObject_IsInstance(v.ptr(), integral().ptr()) == 1) {
    v = steal(PyNumber_Float(v.ptr()));
  }
  // PyObject_IsInstance returns -1 with an error set when the check itself fails; the == 1 test
  // above reads that as no, and the error is raised here.
  if (PyErr_Occurred()) throw py::error_already_set();
  return steal(PyObject_Format(v.ptr(), py::str(spec).ptr()));
}

// One figure of the summary panel. `row` chooses the pair of heights for label and value,
// `translated` sends the label through gettext, and `with_default` reads a missing `key` as 0
// where the others are looked up by subscript. `label_color` colours the label only; values are
// drawn in black.
struct Entry {
  double x;
  int row;
  const char* label;
  bool translated;
  const char* key;
  bool with_default;
  const char* format;
  const char* label_color;
};

// Rows are placed by `x` and `row`, not by their order here. A benchmark figure missing from the
// summary becomes 0, then 0.0, and shows as "0.000%". The slot at 0.85 in row 2 stays free for the
// drawdown text that plot_result draws itself.
const Entry kPanel[] = {
    {0.00, 1, "策略收益", false, "total_returns", false, ".3%", kRed},
    {0.15, 1, "策略年化收益", false, "annualized_returns", false, ".3%", kRed},
    {0.00, 2, "基准收益", false, "benchmark_total_returns", true, ".3%", kBlue},
    {0.15, 2, "基准年化收益", false, "benchmark_annualized_returns", true, ".3%", kBlue},
    {0.30, 1, "Alpha", true, "alpha", false, ".4", kBlack},
    {0.40, 1, "Beta", true, "beta", false, ".4", kBlack},
    {0.55, 1, "Sharpe", true, "sharpe", false, ".4", kBlack},
    {0.70, 1, "Sortino", true, "sortino", false, ".4", kBlack},
    {0.85, 1, "Information Ratio", true, "information_ratio", false, ".4", kBlack},
    {0.30, 2, "Volatility", true, "volatility", false, ".4", kBlack},
    {0.40, 2, "最大回撤", false, "max_drawdown", false, ".3%", kBlack},
    {0.55, 2, "Tracking Error", true, "tracking_error", false, ".4", kBlack},
    {0.70, 2, "Downside Risk", true, "downside_risk", false, ".4", kBlack},
};

constexpr int kFontSize = 12;
constexpr int kValueFontSize = 11;
// From top to bottom: label and value of row 1 at 0.8 and 0.6, then those of row 2 at 0.35 and
// 0.15.
constexpr double kLabelHeight = 0.8, kValueHeight = 0.6, kLabelHeight2 = 0.35, kValueHeight2 = 0.15;

py::object cells(py::handle gs, py::handle rows, py::handle cols) { return item(gs, py::make_tuple(rows, cols)); }
py::object span_of(py::object start, py::object stop) {
  return steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

// Half opacity, so curves running under the legend box still show through.
void set_frame_alpha(py::handle legend) {
  call_method(call_method(legend, ORBISK_NAME("get_frame")), ORBISK_NAME("set_alpha"), py::float_(0.5));
}

// The file name of an image saved into a directory: a plain name, never a path.
py::object plain_file_name(py::handle os, py::handle name) {
  py::object text_name = py::str(name);
  std::string s = text_name.cast<std::string>();
  py::object sep = get(os, ORBISK_NAME("sep"));
  py::object altsep = get(os, ORBISK_NAME("altsep"));
  // Joining a directory with a name that starts with a separator would drop the directory, and one
  // with a separator inside would lead elsewhere. A name "a/b.png" is refused on any system whose
  // `sep` is "/"; `altsep` is None where there is no second separator.
  bool plain = s.find('\0') == std::string::npos && s != "." && s != ".." && !contains(text_name, sep) &&
               (altsep.is_none() || !contains(text_name, altsep));
  if (!plain) raise_format(PyExc_ValueError, "the strategy name gives no plain file name: %R", name.ptr());
  return text_name;
}

const Signature kPlotResult("plot_result", {"result_dict", "show_windows=True", "savefile=None"});
py::object plot_result(py::handle, FastArgs a) {
  py::handle arg[3];
  kPlotResult.bind(a, arg);
  py::handle result_dict = arg[0];
  py::handle show_windows = arg[1];
  py::handle savefile = arg[2];

  // The modules are fetched before any data is read, so an import that fails ends the call before
  // a figure has been created.
  py::handle os = os_mod();
  py::handle gridspec = gridspec_mod();
  py::handle ticker = ticker_mod();
  py::handle plt = pyplot();
  numpy();

  py::object summary = item(result_dict, ORBISK_NAME("summary"));
  py::object title = item(summary, ORBISK_NAME("strategy_file"));
  py::object portfolio = item(result_dict, ORBISK_NAME("portfolio"));
  // None when the result has no benchmark; its curve is then left out further down.
  py::object benchmark = call_method(result_dict, ORBISK_NAME("get"), ORBISK_NAME("benchmark_portfolio"));
  // Runs before the style and the figure are touched, so a missing asset value raises without
  // leaving a half-made figure in pyplot.
  Analysis an = analyse(portfolio);
  const drawdown::Marks& m = an.marks;

  call_method(get(plt, ORBISK_NAME("style")), ORBISK_NAME("use"), ORBISK_NAME("ggplot"));
  // Comes after the style, since a style that sets font.family would replace the extended list.
  use_cjk_font();
  bool plots = contains(result_dict, ORBISK_NAME("plots"));
  int plots_area_size = plots ? 5 : 0;
  // With extra series the height is 6 + int(5 * 0.9) = 10 inches and the grid below has 15 rows;
  // without them it is 6 inches and 10 rows.
  py::tuple figsize = py::make_tuple(18, 6 + static_cast<int>(plots_area_size * 0.9));
  // A figure left open under this title is cleared and takes this call's size.
  bool reused = truthy(call(get(plt, ORBISK_NAME("fignum_exists")), title));
  // Returns the open figure of this title or creates one, so the existence test has to come first.
  // Matplotlib does not apply figsize to a figure that already exists, hence the explicit resize.
  py::object fig = call_method(plt, ORBISK_NAME("figure"), title, "figsize"_kw = figsize);
  if (reused) {
    call_method(fig, ORBISK_NAME("clear"));
    call_method(fig, ORBISK_NAME("set_size_inches"), figsize);
  }
  // The slices used below give the panel rows 0 to 2, the curves rows 4 to 9 and the extra series
  // rows 11 to 14; rows 3 and 10 stay empty as gaps.
  py::object gs = call(get(gridspec, ORBISK_NAME("GridSpec")), py::int_(10 + plots_area_size), py::int_(8));

  struct Drawn {
    double x, y1, y2;
    py::object label, value;
    const char* label_color;
  };
  // All panel texts are prepared before the first subplot is made, so a missing key or a value
  // that cannot be formatted shows up before anything is drawn.
  std::vector<Drawn> fig_data;
  for (const Entry& e : kPanel) {
    py::object label = e.translated ? translate(e.label) : py::str(e.label);
    py::object raw = e.with_default ? call_method(summary, ORBISK_NAME("get"), py::str(e.key), py::int_(0))
                                    : item(summary, py::str(e.key));
    py::object value = panel_value(raw, e.format);
    double y1 = e.row == 1 ? kLabelHeight : kLabelHeight2;
    double y2 = e.row == 1 ? kValueHeight : kValueHeight2;
    fig_data.push_back({e.x, y1, y2, label, value, e.label_color});
  }

  py::object subplot = get(plt, ORBISK_NAME("subplot"));
  py::object ax = subplot(cells(gs, span_of(py::int_(0), py::int_(3)), span_of(py::int_(0), py::int_(7))));
  call_method(ax, ORBISK_NAME("axis"), ORBISK_NAME("off"));
  // Texts are placed in data coordinates, which run from 0 to 1 on axes with nothing plotted; that
  // is the scale of the panel's x values and heights.
  py::object draw_text = get(ax, ORBISK_NAME("text"));
  for (const Drawn& d : fig_data) {
    call(draw_text, d.x, d.y1, d.label, "color"_kw = d.label_color, "fontsize"_kw = kFontSize);
    call(draw_text, d.x, d.y2, d.value, "color"_kw = kBlack, "fontsize"_kw = kValueFontSize);
  }
  call(draw_text, 0.85, kLabelHeight2, py::str("最大回撤区间/最大回撤持续期"), "color"_kw = kBlack,
       "fontsize"_kw = kFontSize);
  // Two lines, deepest drawdown first and longest second, in a smaller font than the other values.
  call(draw_text, 0.85, kValueHeight2, an.info, "color"_kw = kBlack, "fontsize"_kw = 8);

  py::object all = span_of(py::none(), py::none());
  ax = subplot(cells(gs, span_of(py::int_(4), py::int_(10)), all));
  call_method(call_method(ax, ORBISK_NAME("get_xaxis")), ORBISK_NAME("set_minor_locator"),
              call(get(ticker, ORBISK_NAME("AutoMinorLocator"))));
  call_method(call_method(ax, ORBISK_NAME("get_yaxis")), ORBISK_NAME("set_minor_locator"),
              call(get(ticker, ORBISK_NAME("AutoMinorLocator"))));
  py::object grid = get(ax, ORBISK_NAME("grid"));
  call(grid, "visible"_kw = true, "which"_kw = "minor", "linewidth"_kw = 0.2);
  call(grid, "visible"_kw = true, "which"_kw = "major", "linewidth"_kw = 1);

  py::object plot = get(ax, ORBISK_NAME("plot"));
  py::object one = py::float_(1.0);
  // Growth since a unit net value of 1: 1.25 is drawn at 0.25, which the tick labels later show as
  // 25.00%.
  auto cumulative = [&](py::handle frame) {
    return steal(PyNumber_Subtract(item(frame, ORBISK_NAME("unit_net_value")).ptr(), one.ptr()));
  };
  call(plot, cumulative(portfolio), "label"_kw = translate("strategy"), "alpha"_kw = 1, "linewidth"_kw = 2,
       "color"_kw = kRed);
  if (!benchmark.is_none()) {
    call(plot, cumulative(benchmark), "label"_kw = translate("benchmark"), "alpha"_kw = 1, "linewidth"_kw = 2,
         "color"_kw = kBlue);
  }
  // The same subtraction as in `cumulative`, so the markers sit on the strategy curve.
  auto height = [&](std::size_t i) { return steal(PyNumber_Subtract(at(an.rt, i).ptr(), one.ptr())); };
  // Draws two separate points, not a line between them, because a format naming only a marker
  // turns the line off. The order of p and q therefore makes no visible difference.
  auto marks = [&](std::size_t p, std::size_t q, const char* fmt, const char* color, const char* label) {
    py::list xs, ys;
    xs.append(at(an.index, p));
    xs.append(at(an.index, q));
    ys.append(height(p));
    ys.append(height(q));
    call(plot, xs, ys, fmt, "color"_kw = color, "markersize"_kw = 8, "alpha"_kw = 0.7, "label"_kw = py::str(label));
  };
  marks(m.dd_end, m.dd_start, "v", "Green", "最大回撤区间");
  marks(m.ddd_start, m.ddd_end, "D", "Blue", "最大回撤持续期");
  py::object legend = get(plt, ORBISK_NAME("legend"));
  // pyplot's legend acts on the current axes, the ones subplot made last. The same function object
  // can therefore serve the extra series later, once their axes exist.
  set_frame_alpha(call(legend, "loc"_kw = "best"));

  py::list tick_labels;
  py::object hundred = py::int_(100);
  // Read after the curves and marks are drawn, when the range is final. The labels set from it are
  // fixed texts, so anything plotted on these axes afterwards that moves the ticks would leave
  // them wrong.
  for (py::handle v : call_method(ax, ORBISK_NAME("get_yticks"))) {
    py::object pct = steal(PyNumber_Multiply(v.ptr(), hundred.ptr()));
    tick_labels.append(py::str("{:3.2f}%").format(pct));
  }
  call_method(ax, ORBISK_NAME("set_yticklabels"), tick_labels);

  if (plots) {
    py::object plots_df = item(result_dict, ORBISK_NAME("plots"));
    // Open-ended, so it takes all rows from 11 on and follows plots_area_size if that grows.
    py::object ax2 = subplot(cells(gs, span_of(py::int_(11), py::none()), all));
    py::object plot2 = get(ax2, ORBISK_NAME("plot"));
    for (py::handle column : get(plots_df, ORBISK_NAME("columns"))) {
      // One curve per column, labelled with the column's own name and coloured by the style's
      // cycle.
      call(plot2, item(plots_df, column), "label"_kw = column);
    }
    set_frame_alpha(call(legend, "loc"_kw = "best"));
  }

  if (truthy(show_windows)) call(get(plt, ORBISK_NAME("show")));
  // None and an empty string both mean no image.
  if (truthy(savefile)) {
    py::object fnmame = borrow(savefile);
    py::object path = get(os, ORBISK_NAME("path"));
    // Only a directory gets a name made from the strategy; any other path goes to savefig as
    // given, and strategy_name is then not read.
    if (truthy(call_method(path, ORBISK_NAME("isdir"), savefile))) {
      py::object name = py::str("{}.png").format(item(summary, ORBISK_NAME("strategy_name")));
      fnmame = call_method(path, ORBISK_NAME("join"), savefile, plain_file_name(os, name));
    }
    // The chart's own figure: after a shown window is closed it is no longer current.
    call_method(fig, ORBISK_NAME("savefig"), fnmame, "bbox_inches"_kw = "tight");
  }
  return py::none();
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(plot, m) {
  using namespace orbisk;
  def_function<plot_result>(m, kPlotResult);
}
