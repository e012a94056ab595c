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

// Two doubles side by side: the loops below work on pairs so that the additions
// NumPy does in its eight independent lanes run two at a time, in the same order.
using V2 = double __attribute__((vector_size(16)));
inline V2 load2(const double* p) {
  V2 x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
inline void store2(double* p, V2 x) { std::memcpy(p, &x, sizeof x); }
inline V2 splat(double x) { return V2{x, x}; }

// x when `keep`, else +0.0, without a branch (the conditions of these loops are a
// coin toss per step, which a branch predictor pays for dearly): a mask of the
// comparison's lanes.
inline double kept_or_zero(bool keep, double x) {
  V2 v = {x, x};
  V2 kept = keep ? v : V2{0.0, 0.0};
  return kept[0];
}

std::string shape_text(std::size_t a, std::size_t b) {
  return "operands could not be broadcast together with shapes (" + std::to_string(a) + ",) (" +
         std::to_string(b) + ",) ";
}

// NumPy's pairwise sum of K series of terms at positions lo .. lo+n-1 (blocks of
// at most 128 split in halves, each block summed in eight lanes combined as
// ((0+1)+(2+3))+((4+5)+(6+7)), under eight terms one by one).  `terms.two(i, t)`
// gives the terms of positions i and i+1 of each series, `terms.one(i, t)` those
// of position i.
template <std::size_t K, typename Terms>
void pairwise(const Terms& terms, std::size_t lo, std::size_t n, double (&res)[K]) {
  if (n < 8) {
    double acc[K], t[K];
    for (std::size_t k = 0; k < K; ++k) acc[k] = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      terms.one(lo + i, t);
#pragma GCC unroll 2
      for (std::size_t k = 0; k < K; ++k) acc[k] += t[k];
    }
    for (std::size_t k = 0; k < K; ++k) res[k] = acc[k];
    return;
  }
  if (n <= kPairwiseBlock) {
    // Lanes 0-1, 2-3, 4-5 and 6-7 of each series, kept in registers.
    V2 r0[K], r1[K], r2[K], r3[K];
    terms.two(lo, r0);
    terms.two(lo + 2, r1);
    terms.two(lo + 4, r2);
    terms.two(lo + 6, r3);
    std::size_t i = 8;
    const std::size_t stop = n - (n % 8);
    for (; i < stop; i += 8) {
      V2 t0[K], t1[K], t2[K], t3[K];
      terms.two(lo + i, t0);
      terms.two(lo + i + 2, t1);
      terms.two(lo + i + 4, t2);
      terms.two(lo + i + 6, t3);
#pragma GCC unroll 2
      for (std::size_t k = 0; k < K; ++k) {
        r0[k] += t0[k];
        r1[k] += t1[k];
        r2[k] += t2[k];
        r3[k] += t3[k];
      }
    }
    double acc[K], t[K];
#pragma GCC unroll 2
    for (std::size_t k = 0; k < K; ++k) {
      acc[k] = ((r0[k][0] + r0[k][1]) + (r1[k][0] + r1[k][1])) + ((r2[k][0] + r2[k][1]) + (r3[k][0] + r3[k][1]));
    }
    for (; i < n; ++i) {
      terms.one(lo + i, t);
#pragma GCC unroll 2
      for (std::size_t k = 0; k < K; ++k) acc[k] += t[k];
    }
    for (std::size_t k = 0; k < K; ++k) res[k] = acc[k];
    return;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  double a[K], b[K];
  pairwise<K>(terms, lo, n2, a);
  pairwise<K>(terms, lo + n2, n - n2, b);
  for (std::size_t k = 0; k < K; ++k) res[k] = a[k] + b[k];
}

struct Plain {
  const double* a;
  void one(std::size_t i, double (&t)[1]) const { t[0] = a[i]; }
  void two(std::size_t i, V2 (&t)[1]) const { t[0] = load2(a + i); }
};

struct SquaredDeviation {
  const double* a;
  double mean;
  void one(std::size_t i, double (&t)[1]) const {
    double d = a[i] - mean;
    t[0] = d * d;
  }
  void two(std::size_t i, V2 (&t)[1]) const {
    V2 d = load2(a + i) - mean;
    t[0] = d * d;
  }
};

// Cross products and squares of the deviations of m and p from their means.
struct CrossAndSquare {
  const double* m;
  const double* p;
  double mm, mp;
  void one(std::size_t i, double (&t)[2]) const {
    double dm = m[i] - mm;
    t[0] = dm * (p[i] - mp);
    t[1] = dm * dm;
  }
  void two(std::size_t i, V2 (&t)[2]) const {
    V2 dm = load2(m + i) - mm;
    t[0] = dm * (load2(p + i) - mp);
    t[1] = dm * dm;
  }
};

struct Cross {
  const double* m;
  const double* p;
  double mm, mp;
  void one(std::size_t i, double (&t)[1]) const { t[0] = (m[i] - mm) * (p[i] - mp); }
  void two(std::size_t i, V2 (&t)[1]) const { t[0] = (load2(m + i) - mm) * (load2(p + i) - mp); }
};

}  // namespace

// cov(m, p) / var(m) over the first n entries around the means given.
static double beta_of_first(const Vec& m, const Vec& p, std::size_t n, double mm, double mp) {
  double sums[2];  // cross products, squares
  pairwise<2>(CrossAndSquare{m.data(), p.data(), mm, mp}, 0, n, sums);
  double denom = static_cast<double>(n - 1);
  double cov = sums[0] / denom;
  double var = sums[1] / denom;
  return cov / var;
}

ShapeMismatch::ShapeMismatch(std::size_t a, std::size_t b) : std::invalid_argument(shape_text(a, b)) {}

double np_sum(const double* a, std::size_t n) {
  double res[1];
  pairwise<1>(Plain{a}, 0, n, res);
  return res[0];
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
  double sq[1];
  pairwise<1>(SquaredDeviation{v.data(), mean}, 0, v.size(), sq);
  return std::sqrt(sq[0] / static_cast<double>(v.size()));
}

Vec step_ratios(const Vec& v) {
  Vec out;
  if (v.size() < 2) return out;
  std::size_t m = v.size() - 1;
  const double* x = v.data();
  // A zero anywhere before the last value fails the whole series.
  if (std::find(x, x + m, 0.0) != x + m) throw DivisionByZero(true);
  out.resize(m);
  double* o = out.data();
  std::size_t k = 0;
  for (; k + 2 <= m; k += 2) {
    V2 prev = load2(x + k);
    store2(o + k, (load2(x + k + 1) - prev) / prev);
  }
  for (; k < m; ++k) o[k] = (x[k + 1] - x[k]) / x[k];
  return out;
}

bool steps_at(const Vec& v, const Positions& at, Vec& out) {
  std::size_t n = at.size();
  out.resize(n > 0 ? n - 1 : 0);
  const double* x = v.data();
  const std::size_t* a = at.data();
  double* o = out.data();
  bool zero = false;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    double prev = x[a[i]];
    zero |= prev == 0.0;
    o[i] = (x[a[i + 1]] - prev) / prev;
  }
  return !zero;
}

Vec step_changes(const Vec& v) {
  Vec out;
  if (v.size() < 2) return out;
  std::size_t m = v.size() - 1, k = 0;
  out.resize(m);
  const double* x = v.data();
  double* o = out.data();
  for (; k + 2 <= m; k += 2) store2(o + k, load2(x + k + 1) - load2(x + k));
  for (; k < m; ++k) o[k] = x[k + 1] - x[k];
  return out;
}

Vec subtract_paired(const Vec& a, const Vec& b) {
  Vec out;
  if (a.size() == b.size()) {
    std::size_t n = a.size(), i = 0;
    out.resize(n);
    for (; i + 2 <= n; i += 2) store2(out.data() + i, load2(a.data() + i) - load2(b.data() + i));
    for (; i < n; ++i) out[i] = a[i] - b[i];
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
  std::size_t n = v.size();
  // The running peaks first (a NaN never becomes one); a zero peak anywhere fails.
  thread_local Vec peaks;
  peaks.resize(n);
  double peak = v[0];
  bool zero = false;
  for (std::size_t i = 0; i < n; ++i) {
    double x = v[i];
    peak = x > peak ? x : peak;
    peaks[i] = peak;
    zero |= peak == 0.0;
  }
  if (zero) throw DivisionByZero(true);
  // max() of the daily drawdowns: the first is the start, a NaN never replaces it
  // (so a NaN start stays).  No drawdown is -0.0, so the largest is one value
  // whichever pair of lanes finds it.
  double worst = 1.0 - v[0] / peaks[0];
  if (std::isnan(worst)) return worst;
  const double* x = v.data();
  const double* p = peaks.data();
  V2 w = splat(worst);
  std::size_t i = 1;
  for (; i + 2 <= n; i += 2) {
    V2 dd = 1.0 - load2(x + i) / load2(p + i);
    w = dd > w ? dd : w;
  }
  worst = w[1] > w[0] ? w[1] : w[0];
  for (; i < n; ++i) {
    double dd = 1.0 - x[i] / p[i];
    if (dd > worst) worst = dd;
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
  return annual_volatility_about(r, np_mean(r));
}

double annual_volatility_about(const Vec& r, double mean) {
  if (r.size() < 2) return 0.0;
  // The interpreter's sum: one addition after the other.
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

double beta_with(const Vec& m, const Vec& p, double mm, double mp, double m_squares) {
  std::size_t n = std::min(m.size(), p.size());
  if (n < 2) return kNaN;
  double cross[1];
  pairwise<1>(Cross{m.data(), p.data(), mm, mp}, 0, n, cross);
  double denom = static_cast<double>(n - 1);
  return (cross[0] / denom) / (m_squares / denom);
}

double squared_deviations(const Vec& v, double mean) {
  double sq[1];
  pairwise<1>(SquaredDeviation{v.data(), mean}, 0, v.size(), sq);
  return sq[0];
}

double downside_risk(const Vec& r, const Vec& b) {
  std::size_t n = std::min(r.size(), b.size()), i = 0;
  if (n == 0) throw DivisionByZero(true);
  // The squared shortfalls two at a time, added one after the other as the
  // interpreter's sum adds them; a day not short adds +0.0, which changes no
  // total that is never below zero.
  const double* pr = r.data();
  const double* pb = b.data();
  double total = 0.0;
  for (; i + 2 <= n; i += 2) {
    V2 x = load2(pr + i), y = load2(pb + i);
    V2 d = x - y;
    V2 t = x < y ? d * d : V2{0.0, 0.0};
    total += t[0];
    total += t[1];
  }
  for (; i < n; ++i) {
    double d = pr[i] - pb[i];
    total += kept_or_zero(pr[i] < pb[i], d * d);
  }
  return std::sqrt(kYearDays * total / static_cast<double>(n));
}

// Entries above 0 and at or below 0 (NaN in neither), two at a time.
void count_sides(const Vec& v, std::size_t& above, std::size_t& at_or_below) {
  const double* x = v.data();
  std::size_t n = v.size(), i = 0;
  using Counts = decltype(V2{} > V2{});  // lanes of -1 (true) and 0
  Counts up = {0, 0}, down = {0, 0};
  for (; i + 2 <= n; i += 2) {
    V2 a = load2(x + i);
    up += a > 0.0;
    down += a <= 0.0;
  }
  above = static_cast<std::size_t>(-(up[0] + up[1]));
  at_or_below = static_cast<std::size_t>(-(down[0] + down[1]));
  for (; i < n; ++i) {
    above += x[i] > 0.0;
    at_or_below += x[i] <= 0.0;
  }
}

std::size_t count_above_zero(const Vec& v) {
  std::size_t up, down;
  count_sides(v, up, down);
  return up;
}
std::size_t count_at_or_below_zero(const Vec& v) {
  std::size_t up, down;
  count_sides(v, up, down);
  return down;
}

void select_side(const Vec& v, bool above, Vec& out) {
  out.resize(v.size());
  double* o = out.data();
  std::size_t k = 0;
  for (double x : v) {  // every entry written, the next place moved on for the kept
    o[k] = x;
    k += above ? x > 0.0 : x <= 0.0;
  }
  out.resize(k);
}

namespace {
// The entries above 0 (or at or below 0), in order, in a buffer reused by the thread.
const Vec& select(const Vec& v, bool above) {
  thread_local Vec out;
  select_side(v, above, out);
  return out;
}

// Positive doubles, largest first.  Their bit patterns order as the numbers do, so
// they are spread over at most 2n buckets by their bits above a shift (the
// buckets in order of value), each bucket sorted on its own (a handful of entries
// for a curve's daily gains) and the whole read back from the last.  Equal
// doubles are interchangeable: only the order of distinct values matters.
void sort_positive_descending(Vec& v) {
  std::size_t n = v.size();
  if (n < 64) {
    std::sort(v.begin(), v.end(), std::greater<double>());
    return;
  }
  thread_local std::vector<std::uint64_t> keys, sorted;
  thread_local std::vector<std::uint32_t> start;
  keys.resize(n);
  std::memcpy(keys.data(), v.data(), n * sizeof(double));
  std::uint64_t lo = keys[0], hi = keys[0];
  for (std::uint64_t k : keys) {
    lo = k < lo ? k : lo;
    hi = k > hi ? k : hi;
  }
  std::uint64_t span = hi - lo;
  if (span == 0) return;  // all equal
  int bucket_bits = 64 - __builtin_clzll(n);      // 2^bucket_bits <= 2n
  int span_bits = 64 - __builtin_clzll(span);
  int shift = span_bits > bucket_bits ? span_bits - bucket_bits : 0;
  std::size_t buckets = static_cast<std::size_t>(span >> shift) + 1;
  start.assign(buckets + 1, 0);
  for (std::uint64_t k : keys) ++start[((k - lo) >> shift) + 1];
  for (std::size_t b = 1; b <= buckets; ++b) start[b] += start[b - 1];
  sorted.resize(n);
  for (std::uint64_t k : keys) sorted[start[(k - lo) >> shift]++] = k;
  // start[b] now marks the end of bucket b.
  std::uint64_t* base = sorted.data();
  std::size_t from = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    std::uint64_t* first = base + from;
    std::uint64_t* last = base + start[b];
    from = start[b];
    if (last - first < 2) continue;
    if (last - first > 16) {
      std::sort(first, last);
      continue;
    }
    for (std::uint64_t* p = first + 1; p < last; ++p) {
      std::uint64_t x = *p;
      std::uint64_t* q = p;
      for (; q > first && q[-1] > x; --q) *q = q[-1];
      *q = x;
    }
  }
  double* out = v.data();
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out + (n - 1 - i), base + i, sizeof(double));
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
// and the losses' is +0.0 until the first loss and then below zero.  Both totals
// in one pass, one addition after the other as the interpreter's sum adds: two
// chains, each waiting only on itself.
void sum_sides(const Vec& v, double& above, double& at_or_below) {
  const double* x = v.data();
  std::size_t n = v.size(), i = 0;
  double up = 0.0, down = 0.0;
  const V2 zero = {0.0, 0.0};
  for (; i + 2 <= n; i += 2) {
    V2 a = load2(x + i);
    V2 u = a > zero ? a : zero;
    V2 d = a <= zero ? a : zero;
    up += u[0];
    up += u[1];
    down += d[0];
    down += d[1];
  }
  for (; i < n; ++i) {
    up += kept_or_zero(x[i] > 0.0, x[i]);
    down += kept_or_zero(x[i] <= 0.0, x[i]);
  }
  above = up;
  at_or_below = down;
}
double sum_above_zero(const Vec& v) {
  double up, down;
  sum_sides(v, up, down);
  return up;
}
double sum_at_or_below_zero(const Vec& v) {
  double up, down;
  sum_sides(v, up, down);
  return down;
}

double top_share(const Vec& r, bool gains, double share, bool& has_value) {
  Vec side = select(r, gains);  // a copy: sorted below
  return side_share(side, gains, share, has_value);
}

double side_share(Vec& side, bool gains, double share, bool& has_value) {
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

bool annual_power(double base, double days, double& out) {
  if (!(base > 0.0)) return false;
  double power = std::pow(base, kYearDays / days);
  if (!std::isfinite(power)) return false;
  out = power - 1.0;
  return true;
}

Vec compound(double start, const double* steps, std::size_t n) {
  Vec out(n);
  double v = start;
  for (std::size_t k = 0; k < n; ++k) {
    v = v * (1.0 + steps[k]);
    out[k] = v;
  }
  return out;
}

bool same_bits(const Vec& a, const Vec& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace gauge
}  // namespace orbisk
