// Factor cleaning: outlier clipping and rescaling of factor frames, column by
// column, through a chain of named steps.  The statistics are pandas' and
// NumPy's own; the clipping and scaling run over the float block in one pass
// (native/factor_block) and the result is built in one call.
#include <vector>

#include "native/factor_block.h"
#include "pybridge/libs.h"
#include "pybridge/members.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// Turns a frame of numbers into a cleaned frame of the same shape, and lets a dash-separated
// string choose which cleanings run and in what order. Clipping and scaling steps share one path:
// Values exposes the input as a strided block, pandas or NumPy computes one statistic per column,
// a factor kernel fills an Output, and that becomes a frame carrying the input's labels. Ranking
// is left to pandas alone. factor_clean sends only the float columns through the chosen steps,
// each fed the previous one's result, and then sets them beside the columns it held back.
const Export sys_mod("sys", "sys");
const Export pd("pd", "pandas");
const Export np("np", "numpy");
const Imported float64("numpy", "float64");
const Imported frame_type("pandas", "DataFrame");
const Imported concat("pandas", "concat");

// A frame's values as doubles (rows x columns), pinned while the view lives.
struct Values {
  // Owns the memory that block points into, so both this and info must outlive any use of block.
  py::object array;
  py::buffer_info info;
  factor::Block block;

  explicit Values(py::handle frame) {
    array = call_method(frame, ORBISK_NAME("to_numpy"), "dtype"_kw = float64(), "na_value"_kw = kNaN);
    info = py::reinterpret_borrow<py::buffer>(array).request();
    // One-dimensional input, such as a Series, stops here, because the two shape and stride reads
    // below need two axes.
    if (info.ndim != 2 || info.itemsize != sizeof(double)) raise(PyExc_TypeError, "expected a frame of numbers");
    block.data = static_cast<const char*>(info.ptr);
    block.rows = static_cast<std::size_t>(info.shape[0]);
    block.cols = static_cast<std::size_t>(info.shape[1]);
    // Strides are in bytes, hence the char pointer. The array may be laid out by row or by column,
    // so nothing may assume that neighbouring values are adjacent.
    block.row_stride = info.strides[0];
    block.col_stride = info.strides[1];
  }
};

// A new columns x rows array (each column contiguous) and its data.
struct Output {
  // Keeps data valid: the buffer view taken in the constructor ends there, and only this reference
  // holds the memory afterwards.
  py::object array;
  double* data;

  Output(std::size_t rows, std::size_t cols) {
    // The shape is (cols, rows), so column c starts at data + c * rows; with 3 rows, column 1
    // starts at data[3]. The memory is uninitialised, so a kernel has to write every cell before
    // frame() is called.
    array = call_method(numpy(), ORBISK_NAME("empty"), py::make_tuple(cols, rows), "dtype"_kw = float64());
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request(true);
    data = static_cast<double*>(info.ptr);
  }

  // The frame of these values with the input's row labels and columns.
  py::object frame(py::handle like) const {
    // Transposing gives the rows x columns view without moving data, and copy=False asks pandas to
    // wrap that memory as it is.
    return call(frame_type(), get(array, ORBISK_NAME("T")), "index"_kw = get(like, ORBISK_NAME("index")),
                "columns"_kw = get(like, ORBISK_NAME("columns")), "copy"_kw = false);
  }
};

// Copies a one-dimensional result into a vector, checking its length first so that the kernels can
// index by column without bounds checks.
std::vector<double> doubles(py::handle values, std::size_t expected) {
  py::object array = call_method(numpy(), ORBISK_NAME("asarray"), values, float64());
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request();
  if (static_cast<std::size_t>(info.size) != expected) raise(PyExc_ValueError, "statistic of the wrong length");
  std::vector<double> out(expected);
  const char* p = static_cast<const char*>(info.ptr);
  // A zero-dimensional result has no strides; 0 serves since its only element is at the start.
  // Just the first stride is used, so two-dimensional results must be flattened before they come
  // here.
  std::ptrdiff_t stride = info.ndim ? info.strides[0] : 0;
  for (std::size_t i = 0; i < expected; ++i) out[i] = *reinterpret_cast<const double*>(p + i * stride);
  return out;
}

// A column statistic of pandas (median, mean, std, max, min) over the values.
std::vector<double> stat(py::handle frame, const Name& name, std::size_t cols) {
  return doubles(call_method(frame, name), cols);
}

// Default integer labels keep the statistics in column position, even where the caller's frame
// repeats a column name.
py::object stats_frame(const py::object& values) {
  return call(frame_type(), values, "copy"_kw = false);
}

// A step's one argument, by position only.
py::handle one_frame(const Signature& sig, FastArgs a) {
  py::handle df;
  sig.bind(a, &df);
  return df;
}


enum Clip { kMedian, kTriple, kFour };

// Works out a lower and an upper bound per column from the chosen statistics, then clips into new
// memory, leaving df unchanged.
py::object clip_step(py::handle df, Clip kind) {
  Values v(df);
  std::size_t rows = v.block.rows, cols = v.block.cols;
  // The bounds cannot be laid out over no rows.
  if (rows == 0) raise(PyExc_ValueError, "No objects to concatenate");
  py::object x = stats_frame(v.array);
  std::vector<double> lo(cols), hi(cols);
  if (kind == kMedian) {
    std::vector<double> median = stat(x, ORBISK_NAME("median"), cols);
    Output dev(rows, cols);
    factor::abs_deviation(v.block, median.data(), dev.data);
    // The median of the absolute deviations. For 1, 2, 3, 4, 100 the median is 3, the deviations
    // are 2, 1, 0, 1, 97 and their median is 1, so the outlier hardly affects the spread.
    std::vector<double> mad = stat(stats_frame(get(dev.array, ORBISK_NAME("T"))), ORBISK_NAME("median"), cols);
    factor::spread_bounds(median.data(), mad.data(), 5.2, cols, lo.data(), hi.data());
  } else if (kind == kTriple) {
    std::vector<double> mean = stat(x, ORBISK_NAME("mean"), cols);
    std::vector<double> std_dev = stat(x, ORBISK_NAME("std"), cols);
    factor::spread_bounds(mean.data(), std_dev.data(), 3.0, cols, lo.data(), hi.data());
  } else {
    std::vector<double> median = stat(x, ORBISK_NAME("median"), cols);
    py::object q = call_method(numpy(), ORBISK_NAME("percentile"), v.array, py::make_tuple(25, 75), "axis"_kw = 0);
    // percentile returns two rows, the 25th then the 75th, and ravel lays them end to end: with 3
    // columns, the lower quartiles are at 0 to 2 and the upper at 3 to 5, hence the + cols below.
    std::vector<double> quartiles = doubles(call_method(q, ORBISK_NAME("ravel")), 2 * cols);
    factor::quartile_fences(quartiles.data(), median.data(), quartiles.data() + cols, cols, lo.data(), hi.data());
  }
  Output out(rows, cols);
  {
    // The kernel needs only raw memory, which v and out keep alive. The inner scope takes the lock
    // back before frame() calls Python again.
    py::gil_scoped_release unlocked;
    factor::clip(v.block, lo.data(), hi.data(), out.data);
  }
  return out.frame(df);
}

enum Scale { kStandardize, kRangeStandardize, kRangeNormalization };

// Chooses a subtrahend and a divisor per column for factor::scale. Unlike clip_step, it does not
// reject a frame without rows.
py::object scale_step(py::handle df, Scale kind) {
  Values v(df);
  std::size_t rows = v.block.rows, cols = v.block.cols;
  py::object x = stats_frame(v.array);
  std::vector<double> sub, div(cols);
  if (kind == kStandardize) {
    sub = stat(x, ORBISK_NAME("mean"), cols);
    div = stat(x, ORBISK_NAME("std"), cols);
  } else {
    sub = stat(x, kind == kRangeStandardize ? ORBISK_NAME("mean") : ORBISK_NAME("min"), cols);
    std::vector<double> high = stat(x, ORBISK_NAME("max"), cols);
    std::vector<double> low = stat(x, ORBISK_NAME("min"), cols);
    // For a column 2, 4, 9 the divisor is 7, and sub is the mean 5 for kRangeStandardize or the
    // minimum 2 for kRangeNormalization. A constant column gives a divisor of 0.
    for (std::size_t c = 0; c < cols; ++c) div[c] = high[c] - low[c];
  }
  Output out(rows, cols);
  {
    py::gil_scoped_release unlocked;
    factor::scale(v.block, sub.data(), div.data(), out.data);
  }
  return out.frame(df);
}

const Signature kMedianExtremum("_median_extremum", {"df", "/"});
const Signature kTripleDeviation("_triple_deviation", {"df", "/"});
const Signature kFourPoint("_four_point", {"df", "/"});
const Signature kStandardizeSig("_standardize", {"df", "/"});
const Signature kRangeStandardizeSig("_range_standardize", {"df", "/"});
const Signature kRangeNormalizationSig("_range_normalization", {"df", "/"});
const Signature kPercentageScore("_percentage_score", {"df", "/"});
const Signature kFactorClean("factor_clean", {"df", "clean_ty"});

py::object median_extremum(py::handle, FastArgs a) { return clip_step(one_frame(kMedianExtremum, a), kMedian); }
py::object triple_deviation(py::handle, FastArgs a) { return clip_step(one_frame(kTripleDeviation, a), kTriple); }
py::object four_point(py::handle, FastArgs a) { return clip_step(one_frame(kFourPoint, a), kFour); }
py::object standardize(py::handle, FastArgs a) { return scale_step(one_frame(kStandardizeSig, a), kStandardize); }
py::object range_standardize(py::handle, FastArgs a) {
  return scale_step(one_frame(kRangeStandardizeSig, a), kRangeStandardize);
}
py::object range_normalization(py::handle, FastArgs a) {
  return scale_step(one_frame(kRangeNormalizationSig, a), kRangeNormalization);
}
py::object percentage_score(py::handle, FastArgs a) {
  py::handle df = one_frame(kPercentageScore, a);
  // Ties share their average rank: 10, 20, 20, 40 becomes 0.25, 0.625, 0.625, 1.0. Missing values
  // stay missing.
  return call_method(df, ORBISK_NAME("rank"), "pct"_kw = true);
}

// The untouched columns, then the cleaned ones, row for row: a join on labels
// would pair every row with every row of a repeated label.
py::object put_back(py::handle unfloat, py::handle work) {
  py::object index = get(unfloat, ORBISK_NAME("index"));
  py::object work_index = get_optional(work, ORBISK_NAME("index"));
  if (work_index && truthy(call_method(index, ORBISK_NAME("equals"), work_index))) {
    py::list parts;
    parts.append(unfloat);
    parts.append(work);
    return call(concat(), parts, "axis"_kw = 1);
  }
  // Reached when a step's result has another index or none. The join keeps the rows of unfloat and
  // fills labels missing from work with NaN.
  return call_method(unfloat, ORBISK_NAME("join"), work);
}

py::object factor_clean(py::handle module, FastArgs a) {
  py::handle arg[2];
  kFactorClean.bind(a, arg);
  py::handle df = arg[0], clean_ty = arg[1];
  // With no cleaning asked for, the caller gets the same object back, not a copy.
  if (!truthy(clean_ty)) return borrow(df);
  py::object algos = call_method(clean_ty, ORBISK_NAME("split"), ORBISK_NAME("-"));
  // select_dtypes reads Python's float as float64, so integer and float32 columns land in unfloat
  // and pass through uncleaned.
  py::handle float_type(reinterpret_cast<PyObject*>(&PyFloat_Type));
  py::object select = get(df, ORBISK_NAME("select_dtypes"));
  py::object unfloat = call(select, "exclude"_kw = float_type);
  py::object work = call(select, "include"_kw = float_type);
  py::object names = steal(PyObject_GetIter(algos.ptr()));
  while (PyObject* raw = PyIter_Next(names.ptr())) {
    py::object algo = steal(raw);
    py::object name = py::str("_{0}").format(algo);
    // "median_extremum-standardize" runs _median_extremum, then _standardize. Looking each up on
    // the module lets a replaced function take effect, and an unknown name raises AttributeError.
    py::object step = steal(PyObject_GetAttr(module.ptr(), name.ptr()));
    work = call(step, work);
  }
  // PyIter_Next returns null both at the end and on failure; only this check tells them apart.
  if (PyErr_Occurred()) throw py::error_already_set();
  return put_back(unfloat, work);
}

}  // namespace
}  // namespace orbisk

// A new step needs a signature name with a leading underscore and a registration here;
// factor_clean then finds it unchanged.
ORBISK_MODULE(cleanse, m) {
  using namespace orbisk;
  def_function<median_extremum>(m, kMedianExtremum, "去极值:中位数法\n    ");
  def_function<triple_deviation>(m, kTripleDeviation, "去极值：3倍标准差法\n    ");
  def_function<four_point>(m, kFourPoint, "去极值：四分位法\n    ");
  def_function<standardize>(m, kStandardizeSig, "因子无量纲化处理:标准化法\n    ");
  def_function<range_standardize>(m, kRangeStandardizeSig, "因子无量纲化处理：极差标准化法\n    ");
  def_function<range_normalization>(m, kRangeNormalizationSig, "因子无量纲化处理：极差正规化法\n    ");
  def_function<percentage_score>(m, kPercentageScore, "因子无量纲化处理：百分比打分法\n    ");
  def_function<factor_clean>(m, kFactorClean, "df数据清理，clean_ty清洗方式");
}
