/*
 * Computes the measures of one asset curve lazily and keeps each result for the next caller.
 * Values pass through ratios() or changes() into numbers held in a Facts block, which copies made
 * by for_next_benchmark() share by pointer. Benchmark caches its own ratios' statistics the same
 * way, while the excess series and the last mean and deviation belong to a single curve and go
 * when its benchmark is replaced. Set the values before asking for a fact, since set_values()
 * leaves cached facts alone. group_alpha() keeps nothing but a scratch buffer.
 */
#include "native/gauge_curve.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "native/gauge_formulas.h"

namespace orbisk {
namespace gauge {

DateFault first_date_fault(const std::vector<std::string_view>& dates) {
  // The scan starts at 1, so i - 1 stays in range; {"a", "a"} gives at = 1 with repeated set.
  return first_date_fault(dates.size(), [&dates](std::size_t i) { return dates[i - 1].compare(dates[i]); });
}

// What the values decide.  One fact at a time, each made on first need.
struct Curve::Facts {
  enum Fact {
    kDrawdown, kRange, kRatiosMean, kVolatility, kMeanUp, kMeanDown,
    kChangesUp, kChangesDown, kSumUp, kSumDown, kFacts
  };
  SeriesPtr ratios, changes;
  // The ratios above 0 and those at or below it, in order.
  Vec sides[2];
  bool have_side[2] = {};
  // Left uninitialised: an entry means something only once its flag in `have` is set.
  double value[kFacts];
  bool have[kFacts] = {};
  // The last share of gains or losses asked for and its answer.
  bool have_share = false, share_gains = false, share_has_value = false;
  double share_of = 0.0, share_value = 0.0;

  template <typename F>
  double fact(Fact which, F&& compute) {
    // The flag is raised after compute() returns, so a throw leaves the entry unmade and the next
    // call tries again. compute() may ask for a different fact, as volatility() does for the mean.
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
  // A flag of its own, so an empty series still counts as given.
  has_values_ = true;
}

Curve::Facts& Curve::facts() {
  // A copy taken before this first runs holds a null pointer and later makes its own block;
  // sharing starts only once the block exists.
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

// Compares pointers, not contents: an equal series held elsewhere is not the curve's own, and null
// never matches.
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
    // A single ratio has no spread to measure, so the mean is not even computed.
    return r.size() < 2 ? 0.0 : annual_volatility_about(r, ratios_mean());
  });
}

const Vec& Curve::ratio_side(bool gains) {
  Facts& f = facts();
  int i = gains ? 0 : 1;
  if (!f.have_side[i]) {
    select_side(*ratios(), gains, f.sides[i]);
    f.have_side[i] = true;
  }
  return f.sides[i];
}

std::size_t Curve::ratios_above_zero() { return ratio_side(true).size(); }

double Curve::ratios_mean_above_zero() {
  return facts().fact(Facts::kMeanUp, [this] { return np_mean(ratio_side(true)); });
}

double Curve::ratios_mean_at_or_below_zero() {
  return facts().fact(Facts::kMeanDown, [this] { return np_mean(ratio_side(false)); });
}

void Curve::count_changes() {
  Facts& f = facts();
  // One pass yields both counts, so the flag of the first stands for both.
  if (f.have[Facts::kChangesUp]) return;
  std::size_t up, down;
  count_sides(*changes(), up, down);
  f.value[Facts::kChangesUp] = static_cast<double>(up);
  f.value[Facts::kChangesDown] = static_cast<double>(down);
  f.have[Facts::kChangesUp] = f.have[Facts::kChangesDown] = true;
}

std::size_t Curve::changes_above_zero() {
  count_changes();
  return static_cast<std::size_t>(facts_->value[Facts::kChangesUp]);
}

std::size_t Curve::changes_at_or_below_zero() {
  count_changes();
  return static_cast<std::size_t>(facts_->value[Facts::kChangesDown]);
}

void Curve::sum_changes() {
  Facts& f = facts();
  if (f.have[Facts::kSumUp]) return;
  // Writes straight into the two slots; they count as made only when the flags below are set.
  sum_sides(*changes(), f.value[Facts::kSumUp], f.value[Facts::kSumDown]);
  f.have[Facts::kSumUp] = f.have[Facts::kSumDown] = true;
}

double Curve::changes_sum_above_zero() {
  sum_changes();
  return facts_->value[Facts::kSumUp];
}

double Curve::changes_sum_at_or_below_zero() {
  sum_changes();
  return facts_->value[Facts::kSumDown];
}

double Curve::ratios_top_share(bool gains, double share, bool& has_value) {
  Facts& f = facts();
  // Comparing bytes lets a NaN share match itself, which == would never do; 0.0 and -0.0 count as
  // different questions.
  bool same = f.have_share && f.share_gains == gains && std::memcmp(&f.share_of, &share, sizeof share) == 0;
  if (!same) {
    bool found = false;
    Vec side = ratio_side(gains);  // a copy: sorted below
    double got = side_share(side, gains, share, found);
    // The cached question and answer change together only after side_share() returns, so a throw
    // leaves the previous pair intact.
    f.share_value = got;
    f.share_has_value = found;
    f.share_gains = gains;
    f.share_of = share;
    f.have_share = true;
  }
  has_value = f.share_has_value;
  return f.share_value;
}

// `ratios` has to be non-null: the statistics dereference it unchecked.
Benchmark::Benchmark(SeriesPtr ratios) : ratios_(std::move(ratios)) {}

double Benchmark::mean() {
  if (!have_mean_) {
    mean_ = np_mean(*ratios_);
    have_mean_ = true;
  }
  return mean_;
}

double Benchmark::squares() {
  if (!have_squares_) {
    squares_ = squared_deviations(*ratios_, mean());
    have_squares_ = true;
  }
  return squares_;
}

double Benchmark::volatility() {
  if (!have_volatility_) {
    volatility_ = ratios_->size() < 2 ? 0.0 : annual_volatility_about(*ratios_, mean());
    have_volatility_ = true;
  }
  return volatility_;
}

const Split& Benchmark::split() {
  if (have_split_) return split_;
  const Vec& m = *ratios_;
  double avg = mean();
  std::size_t n = m.size();
  split_.above.resize(n);
  split_.at_or_below.resize(n);
  std::size_t* up = split_.above.data();
  std::size_t* low = split_.at_or_below.data();
  std::size_t nu = 0, nl = 0;
  // Each k is written to both lists, but only the matching count advances, so the next k
  // overwrites the other entry. Ratios {1, 3, 2} with mean 2 give above {2} and at_or_below {1,
  // 3}. Neither count exceeds k - 1 before a write, so size n is enough for both. A NaN mean fails
  // both comparisons and leaves both sides empty.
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

Benchmark::Side& Benchmark::made_side(bool above) {
  Side& s = sides_[above ? 0 : 1];
  if (!s.made) {
    const Split& parts = split();
    // Split positions start at 1, hence the offset of 1 into the ratios.
    gather(*ratios_, above ? parts.above : parts.at_or_below, 1, s.ratios);
    s.mean = np_mean(s.ratios);
    s.squares = squared_deviations(s.ratios, s.mean);
    // begin() + 1 is invalid on an empty vector; the series then simply stays empty.
    if (!s.ratios.empty()) s.after_first.assign(s.ratios.begin() + 1, s.ratios.end());
    s.after_first_mean = np_mean(s.after_first);
    s.after_first_squares = squared_deviations(s.after_first, s.after_first_mean);
    s.made = true;
  }
  return s;
}

const Vec& Benchmark::side(bool above) { return made_side(above).ratios; }
double Benchmark::side_mean(bool above) { return made_side(above).mean; }
double Benchmark::side_squares(bool above) { return made_side(above).squares; }
const Vec& Benchmark::side_after_first(bool above) { return made_side(above).after_first; }
double Benchmark::side_after_first_mean(bool above) { return made_side(above).after_first_mean; }
double Benchmark::side_after_first_squares(bool above) { return made_side(above).after_first_squares; }

void Curve::set_benchmark(std::shared_ptr<Benchmark> bench) {
  // Drops whatever was derived from the old benchmark. `bench` is held by value, so passing this
  // curve's own benchmark back in survives the reset.
  clear_benchmark();
  bench_ = std::move(bench);
}

const SeriesPtr& Curve::benchmark() const {
  // An empty pointer with static lifetime, so a reference can be returned when no benchmark is
  // set.
  static const SeriesPtr kNoSeries;
  return bench_ ? bench_->ratios() : kNoSeries;
}

void Curve::clear_benchmark() {
  bench_.reset();
  excess_.reset();
  stat_of_.reset();
  have_mean_ = have_std_ = false;
}

const SeriesPtr& Curve::excess() {
  // Needs a benchmark already set, as its series is dereferenced here.
  if (!excess_) excess_ = std::make_shared<const Vec>(subtract_paired(*ratios(), *benchmark()));
  return excess_;
}

double Curve::downside_risk() { return gauge::downside_risk(*ratios(), *benchmark()); }

double Curve::mean_of(const SeriesPtr& s) {
  // stat_of_ shares ownership of the series, so its address cannot be reused by another one while
  // the cached numbers stand.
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
  // Must come before the have_std_ check: for a new series mean_of() clears that flag, otherwise
  // the old deviation would be returned.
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

// With offset 1, positions {2, 3} read entries 1 and 2. Positions below the offset or past the end
// are not checked, and `out` must not be `from`, since it is resized first.
void gather(const Vec& from, const Positions& at, std::size_t offset, Vec& out) {
  std::size_t n = at.size();
  out.resize(n);
  // Positions count from `offset`: a pointer moved back before the data would be
  // outside the array.
  const double* src = from.data();
  double* dst = out.data();
  const std::size_t* pos = at.data();
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[pos[i] - offset];
}

namespace {
// (1 + (last - first) / first) ** (250 / days) - 1 when a plain double answers.
bool annual_return(double first, double last, double days, double& out) {
  // The zero test comes first to keep the division from running. From 100 to 110 in 125 days: 1.1
  // ** 2 - 1 = 0.21.
  return first != 0.0 && annual_power(1.0 + (last - first) / first, days, out);
}
}  // namespace

bool group_alpha(const Vec& values, const Vec& closes, const Positions& at, const Vec& bench,
                 double bench_mean, double bench_squares, double days, double rf, double& alpha) {
  std::size_t n = at.size();
  double realized = 0.0, market = 0.0;
  // With fewer than two points the short circuit skips at[0], and both returns stay 0.
  if (n >= 2 && (!annual_return(values[at[0]], values[at[n - 1]], days, realized) ||
                 !annual_return(closes[at[0]], closes[at[n - 1]], days, market))) {
    return false;
  }
  // Scratch buffer kept per thread, so repeated calls can reuse its storage without sharing it.
  thread_local Vec p;
  if (!steps_at(values, at, p)) return false;
  // The prepared mean and squared deviations serve only when `bench` pairs with the steps one to
  // one.
  double b = bench.size() != p.size() ? gauge::beta(bench, p)
                                       : beta_with(bench, p, bench_mean, np_mean(p), bench_squares);
  // Written only on success; each false return leaves the caller's alpha untouched.
  alpha = gauge::alpha(realized, market, b, rf);
  return true;
}

}  // namespace gauge
}  // namespace orbisk
