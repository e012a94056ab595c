#include "native/returns_math.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace orbisk {
namespace gauge {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kPairwiseBlock = 128;

// x when `keep`, else +0.0, without a branch (the conditions of these loops are a
// coin toss per step, which a branch predictor pays for dearly).
inline double kept_or_zero(bool keep, double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits &= -static_cast<std::uint64_t>(keep);
  std::memcpy(&x, &bits, sizeof bits);
  return x;
}

std::string shape_text(std::size_t a, std::size_t b) {
  return "operands could not be broadcast together with shapes (" + std::to_string(a) + ",) (" +
         std::to_string(b) + ",) ";
}

}  // namespace

// cov(m, p) / var(m) over the first n entries around the means given.
static double beta_of_first(const Vec& m, const Vec& p, std::size_t n, double mm, double mp) {
  const double* pm = m.data();
  const double* pp = p.data();
  double sums[2];  // cross products, squares
  np_sums_of<2>(0, n, [pm, pp, mm, mp](std::size_t i, double* t) {
    double dm = pm[i] - mm;
    t[0] = dm * (pp[i] - mp);
    t[1] = dm * dm;
  }, sums);
  double denom = static_cast<double>(n - 1);
  double cov = sums[0] / denom;
  double var = sums[1] / denom;
  return cov / var;
}

ShapeMismatch::ShapeMismatch(std::size_t a, std::size_t b) : std::invalid_argument(shape_text(a, b)) {}

double np_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= kPairwiseBlock) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return np_sum(a, n2) + np_sum(a + n2, n - n2);
}

double np_mean(const Vec& v) {
  if (v.empty()) return kNaN;
  return np_sum(v.data(), v.size()) / static_cast<double>(v.size());
}

double np_std(const Vec& v) {
  if (v.empty()) return kNaN;
  return np_std_about(v, np_mean(v));
}

double np_std_about(const Vec& v, double mean) {
  if (v.empty()) return kNaN;
  const double* x = v.data();
  double sq[1];
  np_sums_of<1>(0, v.size(), [x, mean](std::size_t i, double* t) {
    double d = x[i] - mean;
    t[0] = d * d;
  }, sq);
  return std::sqrt(sq[0] / static_cast<double>(v.size()));
}

Vec step_ratios(const Vec& v) {
  Vec out;
  if (v.size() < 2) return out;
  out.reserve(v.size() - 1);
  for (std::size_t k = 1; k < v.size(); ++k) {
    if (v[k - 1] == 0.0) throw DivisionByZero(true);
    out.push_back((v[k] - v[k - 1]) / v[k - 1]);
  }
  return out;
}

Vec step_changes(const Vec& v) {
  Vec out;
  if (v.size() < 2) return out;
  out.reserve(v.size() - 1);
  for (std::size_t k = 1; k < v.size(); ++k) out.push_back(v[k] - v[k - 1]);
  return out;
}

Vec subtract_paired(const Vec& a, const Vec& b) {
  Vec out;
  if (a.size() == b.size()) {
    out.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
  } else if (b.size() == 1) {
    out.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[0];
  } else if (a.size() == 1) {
    out.resize(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) out[i] = a[0] - b[i];
  } else {
    throw ShapeMismatch(a.size(), b.size());
  }
  return out;
}

double total_return(double first, double last) {
  if (first == 0.0) throw DivisionByZero(true);
  return (last - first) / first;
}

double max_drawdown(const Vec& v) {
  if (v.empty()) throw std::out_of_range("list index out of range");
  double peak = v[0];
  double worst = 0.0;
  bool first = true;
  for (double x : v) {
    if (x > peak) peak = x;
    if (peak == 0.0) throw DivisionByZero(true);
    double dd = 1.0 - x / peak;
    // max() of the daily drawdowns: the first is the start, a NaN never replaces it.
    if (first || dd > worst) worst = dd;
    first = false;
  }
  return worst;
}

double range_ratio(const Vec& v) {
  if (v.empty()) throw std::length_error("max() arg is an empty sequence");
  double hi = v[0], lo = v[0];
  for (double x : v) {
    if (x > hi) hi = x;
    if (x < lo) lo = x;
  }
  return (hi - lo) / lo;
}

double annual_volatility(const Vec& r) {
  if (r.size() < 2) return 0.0;
  double mean = np_mean(r);
  double total = 0.0;
  for (double x : r) total += (x - mean) * (x - mean);
  return std::sqrt(total / static_cast<double>(r.size() - 1)) * kSqrt250;
}

double beta(const Vec& m, const Vec& p) {
  std::size_t n = std::min(m.size(), p.size());
  if (n < 2) return kNaN;
  double mm = np_sum(m.data(), n) / static_cast<double>(n);
  double mp = np_sum(p.data(), n) / static_cast<double>(n);
  return beta_of_first(m, p, n, mm, mp);
}

double beta_about(const Vec& m, const Vec& p, double mm, double mp) {
  std::size_t n = std::min(m.size(), p.size());
  if (n < 2) return kNaN;
  return beta_of_first(m, p, n, mm, mp);
}

double downside_risk(const Vec& r, const Vec& b) {
  std::size_t n = std::min(r.size(), b.size());
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Adding +0.0 to the non-negative total leaves it as it is.
    double d = r[i] - b[i];
    total += kept_or_zero(r[i] < b[i], d * d);
  }
  if (n == 0) throw DivisionByZero(true);
  return std::sqrt(kYearDays * total / static_cast<double>(n));
}

std::size_t count_above_zero(const Vec& v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double x) { return x > 0.0; }));
}

std::size_t count_at_or_below_zero(const Vec& v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double x) { return x <= 0.0; }));
}

namespace {
// The entries above 0 (or at or below 0), in order, in a buffer reused by the thread.
const Vec& select(const Vec& v, bool above) {
  thread_local Vec out;
  out.resize(v.size());
  std::size_t k = 0;
  for (double x : v) {  // every entry written, the next place moved on for the kept
    out[k] = x;
    k += above ? x > 0.0 : x <= 0.0;
  }
  out.resize(k);
  return out;
}

// Positive doubles, largest first.  Their bit patterns order as the numbers do,
// so a radix sort by bytes (least significant first, skipping a byte all share)
// replaces the comparisons of a sort whose outcome is a coin toss per step.
void sort_positive_descending(Vec& v) {
  std::size_t n = v.size();
  if (n < 64) {
    std::sort(v.begin(), v.end(), std::greater<double>());
    return;
  }
  std::vector<std::uint64_t> keys(n), spare(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, &v[i], sizeof bits);
    keys[i] = ~bits;  // descending
  }
  for (int shift = 0; shift < 64; shift += 8) {
    std::size_t count[257] = {};
    for (std::uint64_t k : keys) ++count[((k >> shift) & 0xff) + 1];
    bool one_bucket = false;
    for (int b = 1; b <= 256; ++b) {
      if (count[b] == n) one_bucket = true;
    }
    if (one_bucket) continue;
    for (int b = 1; b <= 256; ++b) count[b] += count[b - 1];
    for (std::uint64_t k : keys) spare[count[(k >> shift) & 0xff]++] = k;
    keys.swap(spare);
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t bits = ~keys[i];
    std::memcpy(&v[i], &bits, sizeof bits);
  }
}

double python_sum(const Vec& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}
}  // namespace

double mean_above_zero(const Vec& v) { return np_mean(select(v, true)); }
double mean_at_or_below_zero(const Vec& v) { return np_mean(select(v, false)); }
// Adding +0.0 for a skipped entry changes no total: the gains' total is never -0.0,
// and the losses' is +0.0 until the first loss and then below zero.
double sum_above_zero(const Vec& v) {
  double s = 0.0;
  for (double x : v) s += kept_or_zero(x > 0.0, x);
  return s;
}
double sum_at_or_below_zero(const Vec& v) {
  double s = 0.0;
  for (double x : v) s += kept_or_zero(x <= 0.0, x);
  return s;
}

double top_share(const Vec& r, bool gains, double share, bool& has_value) {
  Vec side = select(r, gains);  // a copy: sorted below
  // Equal doubles are interchangeable, so the order among them does not matter.
  if (gains) {
    sort_positive_descending(side);
  } else {
    std::sort(side.begin(), side.end());
  }
  double total = python_sum(side);
  has_value = !(side.empty() || total == 0.0);
  if (!has_value) return 0.0;
  double scaled = static_cast<double>(side.size()) * std::fabs(share);
  if (std::isnan(scaled)) throw NotANumber();
  if (std::isinf(scaled)) throw std::overflow_error("cannot convert float infinity to integer");
  double cut = std::trunc(scaled);
  std::size_t last = side.size() - 1;
  std::size_t max_id = cut > static_cast<double>(last) ? last : static_cast<std::size_t>(cut);
  double top = 0.0;
  for (std::size_t i = 0; i <= max_id; ++i) top += side[i];
  return top * 100.0 / total;
}

bool round_to_4_places(double x, double& out) {
  constexpr double kScale = 10000.0;
  // Below 4e11 the scaled value stays under 2^52: its unit is at most 0.5.
  if (!std::isfinite(x) || std::fabs(x) >= 4.0e11) return false;
  double p = x * kScale;
  double e = std::fma(x, kScale, -p);  // x * 10000 is exactly p + e, |e| <= 0.25
  double fl = std::floor(p);
  double frac = p - fl;                  // exact, in [0, 1)
  double n = fl;
  if (frac >= 0.25) {
    double d = frac - 0.5;               // exact
    if (d > -e || (d == -e && std::fmod(fl, 2.0) != 0.0)) n = fl + 1.0;
  }
  out = n == 0.0 ? std::copysign(0.0, x) : n / kScale;
  return true;
}

double annualise(double ret, long long days) {
  return std::pow(1.0 + ret, kYearDays / static_cast<double>(days)) - 1.0;
}

}  // namespace gauge
}  // namespace orbisk
