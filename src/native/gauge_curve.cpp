#include "native/gauge_curve.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace orbisk {
namespace gauge {

DateFault first_date_fault(const std::vector<std::string_view>& dates) {
  return first_date_fault(dates.size(), [&dates](std::size_t i) { return dates[i - 1].compare(dates[i]); });
}

// What the values decide.  One fact at a time, each made on first need.
struct Curve::Facts {
  enum Fact {
    kDrawdown, kRange, kRatiosMean, kVolatility, kRatiosUp, kMeanUp, kMeanDown,
    kChangesUp, kChangesDown, kSumUp, kSumDown, kFacts
  };
  SeriesPtr ratios, changes;
  double value[kFacts];
  bool have[kFacts] = {};
  // The last share of gains or losses asked for and its answer.
  bool have_share = false, share_gains = false, share_has_value = false;
  double share_of = 0.0, share_value = 0.0;

  template <typename F>
  double fact(Fact which, F&& compute) {
    if (!have[which]) {
      value[which] = compute();
      have[which] = true;
    }
    return value[which];
  }
};

Curve::Curve() = default;

Curve::Curve(Vec values) { set_values(std::move(values)); }

void Curve::set_values(Vec values) {
  values_ = std::move(values);
  has_values_ = true;
}

Curve::Facts& Curve::facts() {
  if (!facts_) facts_ = std::make_shared<Facts>();
  return *facts_;
}

const SeriesPtr& Curve::ratios() {
  Facts& f = facts();
  if (!f.ratios) f.ratios = std::make_shared<const Vec>(step_ratios(values_));
  return f.ratios;
}

const SeriesPtr& Curve::changes() {
  Facts& f = facts();
  if (!f.changes) f.changes = std::make_shared<const Vec>(step_changes(values_));
  return f.changes;
}

bool Curve::is_own_ratios(const SeriesPtr& s) const { return s && facts_ && s == facts_->ratios; }
bool Curve::is_own_changes(const SeriesPtr& s) const { return s && facts_ && s == facts_->changes; }

double Curve::max_drawdown() {
  return facts().fact(Facts::kDrawdown, [this] { return gauge::max_drawdown(values_); });
}

double Curve::range_ratio() {
  return facts().fact(Facts::kRange, [this] { return gauge::range_ratio(values_); });
}

double Curve::ratios_mean() {
  return facts().fact(Facts::kRatiosMean, [this] { return np_mean(*ratios()); });
}

double Curve::volatility() {
  return facts().fact(Facts::kVolatility, [this] {
    const Vec& r = *ratios();
    return r.size() < 2 ? 0.0 : annual_volatility_about(r, ratios_mean());
  });
}

std::size_t Curve::ratios_above_zero() {
  return static_cast<std::size_t>(
      facts().fact(Facts::kRatiosUp, [this] { return static_cast<double>(count_above_zero(*ratios())); }));
}

double Curve::ratios_mean_above_zero() {
  return facts().fact(Facts::kMeanUp, [this] { return mean_above_zero(*ratios()); });
}

double Curve::ratios_mean_at_or_below_zero() {
  return facts().fact(Facts::kMeanDown, [this] { return mean_at_or_below_zero(*ratios()); });
}

std::size_t Curve::changes_above_zero() {
  return static_cast<std::size_t>(
      facts().fact(Facts::kChangesUp, [this] { return static_cast<double>(count_above_zero(*changes())); }));
}

std::size_t Curve::changes_at_or_below_zero() {
  return static_cast<std::size_t>(facts().fact(
      Facts::kChangesDown, [this] { return static_cast<double>(count_at_or_below_zero(*changes())); }));
}

double Curve::changes_sum_above_zero() {
  return facts().fact(Facts::kSumUp, [this] { return sum_above_zero(*changes()); });
}

double Curve::changes_sum_at_or_below_zero() {
  return facts().fact(Facts::kSumDown, [this] { return sum_at_or_below_zero(*changes()); });
}

double Curve::ratios_top_share(bool gains, double share, bool& has_value) {
  Facts& f = facts();
  bool same = f.have_share && f.share_gains == gains && std::memcmp(&f.share_of, &share, sizeof share) == 0;
  if (!same) {
    bool found = false;
    double got = top_share(*ratios(), gains, share, found);
    f.share_value = got;
    f.share_has_value = found;
    f.share_gains = gains;
    f.share_of = share;
    f.have_share = true;
  }
  has_value = f.share_has_value;
  return f.share_value;
}

void Curve::set_benchmark(SeriesPtr ratios) {
  clear_benchmark();
  bench_ = std::move(ratios);
}

void Curve::clear_benchmark() {
  bench_.reset();
  have_bench_mean_ = false;
  excess_.reset();
  have_split_ = false;
  split_.above.clear();
  split_.at_or_below.clear();
  stat_of_.reset();
  have_mean_ = have_std_ = false;
}

double Curve::benchmark_mean() {
  if (!have_bench_mean_) {
    bench_mean_ = np_mean(*bench_);
    have_bench_mean_ = true;
  }
  return bench_mean_;
}

const SeriesPtr& Curve::excess() {
  if (!excess_) excess_ = std::make_shared<const Vec>(subtract_paired(*ratios(), *bench_));
  return excess_;
}

double Curve::beta() {
  const Vec& p = *ratios();
  const Vec& m = *bench_;
  if (m.size() != p.size()) return gauge::beta(m, p);
  return beta_about(m, p, benchmark_mean(), ratios_mean());
}

double Curve::downside_risk() { return gauge::downside_risk(*ratios(), *bench_); }

const Split& Curve::split_at_mean() {
  if (have_split_) return split_;
  const Vec& m = *bench_;
  double avg = benchmark_mean();
  std::size_t n = m.size();
  split_.above.resize(n);
  split_.at_or_below.resize(n);
  std::size_t* up = split_.above.data();
  std::size_t* low = split_.at_or_below.data();
  std::size_t nu = 0, nl = 0;
  for (std::size_t k = 1; k <= n; ++k) {  // without branches: the sides alternate at random
    double b = m[k - 1];
    up[nu] = k;
    low[nl] = k;
    nu += b > avg;
    nl += b <= avg;
  }
  split_.above.resize(nu);
  split_.at_or_below.resize(nl);
  have_split_ = true;
  return split_;
}

double Curve::mean_of(const SeriesPtr& s) {
  if (stat_of_ != s) {
    stat_of_ = s;
    have_mean_ = have_std_ = false;
  }
  if (!have_mean_) {
    mean_ = np_mean(*s);
    have_mean_ = true;
  }
  return mean_;
}

double Curve::std_of(const SeriesPtr& s) {
  double mean = mean_of(s);
  if (!have_std_) {
    std_ = np_std_about(*s, mean);
    have_std_ = true;
  }
  return std_;
}

Curve Curve::for_next_benchmark() const {
  Curve c;
  c.has_values_ = has_values_;
  c.values_ = values_;
  c.facts_ = facts_;
  return c;
}

void gather(const Vec& from, const std::vector<std::size_t>& at, std::size_t offset, Vec& out) {
  std::size_t n = at.size();
  out.resize(n);
  const double* src = from.data() - offset;
  double* dst = out.data();
  const std::size_t* pos = at.data();
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[pos[i]];
}

namespace {
// (1 + (last - first) / first) ** (250 / days) - 1 when a plain double answers.
bool annual_return(double first, double last, double days, double& out) {
  if (first == 0.0) return false;
  double base = 1.0 + (last - first) / first;
  if (!(base > 0.0)) return false;
  out = std::pow(base, kYearDays / days) - 1.0;
  return std::isfinite(out);
}
}  // namespace

bool group_alpha(const Vec& values, const Vec& closes, const Vec& bench, const std::vector<std::size_t>& at,
                 double days, double rf, double& alpha) {
  std::size_t n = at.size();
  double realized = 0.0, market = 0.0;
  if (n >= 2 && (!annual_return(values[at[0]], values[at[n - 1]], days, realized) ||
                 !annual_return(closes[at[0]], closes[at[n - 1]], days, market))) {
    return false;
  }
  thread_local Vec p, m;
  if (!steps_at(values, at, p)) return false;
  // The benchmark ratio of each point after the first.
  m.resize(n > 0 ? n - 1 : 0);
  for (std::size_t i = 1; i < n; ++i) m[i - 1] = bench[at[i] - 1];
  alpha = realized - (rf + (market - rf) * gauge::beta(m, p));
  return true;
}

}  // namespace gauge
}  // namespace orbisk
