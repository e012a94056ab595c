/*
 * Holds the curve statistics to the plain formula functions, mostly bit for bit. Calendar and date
 * lookups are tried first on tables of short strings. Then g::Curve and g::Benchmark are built
 * from literals or seeded random series, and their answers are compared with the same formulas
 * worked directly on the vectors. A curve gets its benchmark through set_benchmark before its
 * excess or split is asked for, and one Benchmark can serve several curves. Pointer comparisons
 * check which series are shared, value comparisons check the numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "native/gauge_curve.h"

namespace g = orbisk::gauge;
using g::Positions;
using g::Vec;

TEST(GaugeCurve, DateKeysOrderAsTheDates) {
  std::uint64_t a = 0, b = 0, c = 0;
  // ASSERT rather than EXPECT, since the comparisons below mean nothing unless all three keys were
  // written.
  ASSERT_TRUE(g::date_key("20191231", a) && g::date_key("20200102", b) && g::date_key("20200110", c));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_FALSE(g::date_key("2020010", a));
  EXPECT_FALSE(g::date_key("2020-01-02", a));
  EXPECT_FALSE(g::date_key("", a));
}

// Where Python's `days.append(x)` for a missing day, `days.sort()` and
// `days.index(day)` would find the days, with the calendar unchanged.
TEST(GaugeCurve, CalendarPositions) {
  // The largest std::size_t, which cannot be a position in these calendars. A row that must not be
  // found carries it in both fields, and only `from` is tested for it.
  constexpr std::size_t kFalse = static_cast<std::size_t>(-1);
  struct Case {
    std::vector<std::string_view> days;
    std::string_view start, end;
    std::size_t from, to;  // kFalse: not found in order
  } cases[] = {
      {{"20200102", "20200103", "20200106", "20200107"}, "20200103", "20200107", 1, 3},
      {{"20200102", "20200103", "20200106"}, "20200102", "20200102", 0, 0},
      {{"20200102", "20200103", "20200103", "20200106"}, "20200103", "20200106", 1, 3},   // the first of two
      {{"20200102", "20200106", "20200103"}, "20200102", "20200103", kFalse, kFalse},     // the sort moves one
      {{"20200102", "20200103"}, "20200102", "20200104", kFalse, kFalse},                 // end missing
      {{"20200102", "20200103"}, "20191231", "20200103", kFalse, kFalse},                 // start missing
      {{"2020", "20200102", "2021"}, "2020", "2021", 0, 2},                               // a prefix first
      {{"20200102", "2020"}, "2020", "20200102", kFalse, kFalse},
      {{}, "20200102", "20200102", kFalse, kFalse},
  };
  for (const Case& c : cases) {
    // 7 lies beyond every position in the table, so a result reported as found but never written
    // shows up as a mismatch.
    std::size_t from = 7, to = 7;
    auto text = [&c](std::size_t i, std::string_view& out) {
      out = c.days[i];
      return true;
    };
    bool found = g::calendar_positions(c.days.size(), text, c.start, c.end, from, to);
    EXPECT_EQ(found, c.from != kFalse) << c.start << " " << c.end << " " << c.days.size();
    if (found) {
      EXPECT_EQ(from, c.from) << c.start;
      EXPECT_EQ(to, c.to) << c.end;
    }
    // By date keys where every day has one: the same answer.
    std::uint64_t start_key, end_key;
    // The && chain matters: start_key and end_key have no initial value and are read only after
    // date_key has filled both. Rows holding "2020" skip this pass because not every day has eight
    // characters, while the empty calendar takes it, as all_of is true on no elements.
    auto key = [&c](std::size_t i, std::uint64_t& out) { return g::date_key(c.days[i], out); };
    if (g::date_key(c.start, start_key) && g::date_key(c.end, end_key) &&
        std::all_of(c.days.begin(), c.days.end(), [](std::string_view d) { return d.size() == 8; })) {
      std::size_t key_from = 7, key_to = 7;
      EXPECT_EQ(g::calendar_positions(c.days.size(), key, start_key, end_key, key_from, key_to), found);
      if (found) {
        EXPECT_EQ(std::make_pair(key_from, key_to), std::make_pair(from, to));
      }
    }
  }
  // A day that cannot be read: no answer.
  auto unreadable = [](std::size_t i, std::string_view& out) {
    // Both days read as the start and end date, so day 0 alone would satisfy the search. The
    // failure on day 1 must still turn the whole answer to false.
    out = "20200102";
    return i == 0;
  };
  std::size_t from, to;
  EXPECT_FALSE(g::calendar_positions(2, unreadable, std::string_view("20200102"), std::string_view("20200102"), from,
                                     to));
}

TEST(GaugeCurve, FirstDateThatDoesNotRise) {
  struct Case {
    std::vector<std::string_view> dates;
    // The index of the later date in the first pair that does not rise: 20200106 followed by
    // 20200103 at indexes 1 and 2 gives 2. `repeated` tells an equal pair from a falling one.
    std::size_t at;
    bool repeated;
  } cases[] = {
      {{}, g::DateFault::kNone, false},
      {{"20200102"}, g::DateFault::kNone, false},
      {{"20200102", "20200103", "20200106"}, g::DateFault::kNone, false},
      {{"20200106", "20200103", "20200102"}, 1, false},               // descending
      {{"20200102", "20200106", "20200103", "20200107"}, 2, false},   // one out of place
      {{"20200102", "20200103", "20200103", "20200106"}, 2, true},    // repeated
      {{"20200102", "20200102", "20200103", "20200103"}, 1, true},    // every date twice
      {{"2020010", "20200102"}, g::DateFault::kNone, false},          // a prefix comes first
      {{"20200102", "2020010"}, 1, false},
  };
  for (const Case& c : cases) {
    g::DateFault f = g::first_date_fault(c.dates);
    EXPECT_EQ(f.at, c.at) << c.dates.size();
    EXPECT_EQ(static_cast<bool>(f), c.at != g::DateFault::kNone);
    // Without a fault `repeated` is not compared, so its value there is left open.
    if (f) {
      EXPECT_EQ(f.repeated, c.repeated) << c.at;
    }
  }
}

namespace {
// Needs n of at least 1, because v[0] is written unconditionally. Each value multiplies the one
// before by a factor near 1, with a deviation of 0.013, which keeps the series away from the zero
// that would make a step ratio throw.
Vec random_values(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> daily(0.0004, 0.013);
  Vec v(n);
  v[0] = 1e6;
  for (std::size_t i = 1; i < n; ++i) v[i] = v[i - 1] * (1.0 + daily(rng));
  return v;
}
Vec random_ratios(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> daily(0.0003, 0.011);
  Vec r(n);
  for (double& x : r) x = daily(rng);
  return r;
}
// Stricter than == in telling 0.0 from -0.0, yet it accepts two NaNs of the same pattern, which ==
// would reject.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

// Every fact equals its formula on the values, to the bit, and the copy made for
// the next benchmark shares them.
TEST(GaugeCurve, FactsAreTheFormulasOfTheValues) {
  // n values make n - 1 steps, so the sizes run from 2 ratios to 2500.
  for (std::size_t n : {3u, 17u, 251u, 2501u}) {
    Vec v = random_values(n, static_cast<unsigned>(n));
    g::Curve c(v);
    Vec r = g::step_ratios(v), d = g::step_changes(v);
    EXPECT_EQ(*c.ratios(), r);
    EXPECT_EQ(*c.changes(), d);
    EXPECT_TRUE(c.is_own_ratios(c.ratios()) && c.is_own_changes(c.changes()));
    // Equal contents in another allocation are not the curve's own: the check goes by identity,
    // not by value.
    EXPECT_FALSE(c.is_own_ratios(std::make_shared<const Vec>(r)));
    EXPECT_TRUE(same_bits(c.max_drawdown(), g::max_drawdown(v)));
    EXPECT_TRUE(same_bits(c.range_ratio(), g::range_ratio(v)));
    EXPECT_TRUE(same_bits(c.ratios_mean(), g::np_mean(r)));
    EXPECT_TRUE(same_bits(c.volatility(), g::annual_volatility(r)));
    EXPECT_EQ(c.ratios_above_zero(), g::count_above_zero(r));
    EXPECT_TRUE(same_bits(c.ratios_mean_above_zero(), g::mean_above_zero(r)));
    EXPECT_TRUE(same_bits(c.ratios_mean_at_or_below_zero(), g::mean_at_or_below_zero(r)));
    EXPECT_EQ(c.changes_above_zero(), g::count_above_zero(d));
    EXPECT_EQ(c.changes_at_or_below_zero(), g::count_at_or_below_zero(d));
    EXPECT_TRUE(same_bits(c.changes_sum_above_zero(), g::sum_above_zero(d)));
    EXPECT_TRUE(same_bits(c.changes_sum_at_or_below_zero(), g::sum_at_or_below_zero(d)));
    bool has = false, has2 = false;
    double share = c.ratios_top_share(true, 0.05, has);
    EXPECT_TRUE(same_bits(share, g::top_share(r, true, 0.05, has2)));
    EXPECT_EQ(has, has2);
    double losses = c.ratios_top_share(false, -0.1, has);
    EXPECT_TRUE(same_bits(losses, g::top_share(r, false, -0.1, has2)));

    g::Curve next = c.for_next_benchmark();
    EXPECT_EQ(next.ratios(), c.ratios());  // the very series, not a copy
    EXPECT_EQ(next.benchmark(), nullptr);
  }
}

TEST(GaugeCurve, AFailedFactKeepsNothing) {
  // The step from 0 to 50 divides by zero, so the ratios throw. Asking twice shows that the failed
  // first call leaves no half-made series to be returned by the second. The changes need no
  // division and still come out as -100 and 50.
  g::Curve c(Vec{100, 0, 50});
  EXPECT_THROW(c.ratios(), orbisk::DivisionByZero);
  EXPECT_THROW(c.ratios(), orbisk::DivisionByZero);
  EXPECT_EQ(*c.changes(), (Vec{-100, 50}));
  // The fall from 100 to 0 is the whole peak, hence exactly 1.
  EXPECT_EQ(c.max_drawdown(), 1.0);
  EXPECT_DOUBLE_EQ(c.range_ratio(), INFINITY);
  // Here the zero comes first, and the drawdown throws, unlike the zero reached after 100 above.
  g::Curve zero_start(Vec{0, 1});
  EXPECT_THROW(zero_start.max_drawdown(), orbisk::DivisionByZero);
  EXPECT_THROW(zero_start.max_drawdown(), orbisk::DivisionByZero);
  // One value has no steps: the ratios are empty, the volatility is defined as 0, but the mean of
  // nothing is NaN.
  g::Curve one(Vec{7});
  EXPECT_TRUE(one.ratios()->empty());
  EXPECT_EQ(one.volatility(), 0.0);
  EXPECT_TRUE(std::isnan(one.ratios_mean()));
}

TEST(GaugeCurve, BenchmarkSide) {
  // 501 values give 500 steps, one for each benchmark ratio; excess pairs the two series and needs
  // equal lengths.
  Vec v = random_values(501, 5);
  Vec b = random_ratios(500, 6);
  g::Curve c(v);
  auto bench = std::make_shared<const Vec>(b);
  c.set_benchmark(bench);
  Vec r = g::step_ratios(v);
  EXPECT_EQ(c.benchmark(), bench);
  EXPECT_EQ(*c.excess(), g::subtract_paired(r, b));
  EXPECT_TRUE(same_bits(c.downside_risk(), g::downside_risk(r, b)));
  EXPECT_TRUE(same_bits(c.benchmark_mean(), g::np_mean(b)));
  const g::Split& split = c.split_at_mean();
  EXPECT_EQ(split.above.size() + split.at_or_below.size(), b.size());
  double mean = g::np_mean(b);
  // Split positions number the points of the curve, not the ratios. Point k is reached by ratio k
  // - 1, so positions start at 1 and the index is shifted back.
  for (std::size_t k : split.above) EXPECT_GT(b[k - 1], mean);
  for (std::size_t k : split.at_or_below) EXPECT_LE(b[k - 1], mean);
  EXPECT_TRUE(std::is_sorted(split.above.begin(), split.above.end()));

  // A new benchmark drops what the old one decided; the values' facts stay.
  auto ratios = c.ratios();
  // With all ratios 0 the mean is 0 and none is strictly above it, so all 500 steps land on the
  // lower side. Subtracting 0 leaves the excess equal to r.
  auto flat = std::make_shared<const Vec>(Vec(500, 0.0));
  c.set_benchmark(flat);
  EXPECT_EQ(*c.excess(), r);
  EXPECT_TRUE(c.split_at_mean().above.empty());
  EXPECT_EQ(c.split_at_mean().at_or_below.size(), 500u);
  // Compares pointers: the series made before the change of benchmark must still be the one handed
  // out.
  EXPECT_EQ(c.ratios(), ratios);

  // set_benchmark takes a series of the wrong length without complaint; the mismatch of 3 against
  // 500 surfaces when the excess is worked out.
  c.set_benchmark(std::make_shared<const Vec>(Vec(3, 0.0)));
  EXPECT_THROW(c.excess(), g::ShapeMismatch);
}

TEST(GaugeCurve, SplitOfTheFivePointExample) {
  // The benchmark's mean is 0.015 / 4 = 0.00375. Ratios 0.01 and 0.02 exceed it, giving points 1
  // and 3; -0.005 and -0.01 give points 2 and 4.
  g::Curve c(Vec{100, 102, 101, 104, 103});
  c.set_benchmark(std::make_shared<const Vec>(Vec{0.01, -0.005, 0.02, -0.01}));
  EXPECT_EQ(c.split_at_mean().above, (Positions{1, 3}));
  EXPECT_EQ(c.split_at_mean().at_or_below, (Positions{2, 4}));
  // A NaN ratio makes the mean NaN: no step on either side.
  c.set_benchmark(std::make_shared<const Vec>(Vec{0.01, NAN, 0.02, -0.01}));
  // Both > and <= are false against NaN, so even the ordinary ratios fall on neither side.
  EXPECT_TRUE(c.split_at_mean().above.empty() && c.split_at_mean().at_or_below.empty());
}

TEST(GaugeCurve, StatisticsFollowTheSeriesAsked) {
  g::Curve c(Vec{1, 2, 3});
  auto a = std::make_shared<const Vec>(Vec{0.01, -0.01, 0.03});
  auto b = std::make_shared<const Vec>(Vec{1.0, 3.0});
  EXPECT_NEAR(c.mean_of(a), 0.01, 1e-17);
  // The deviation divides by n, not n - 1: deviations 0, -0.02 and 0.02 from the mean 0.01 have
  // squares summing to 0.0008, over 3.
  EXPECT_NEAR(c.std_of(a), std::sqrt(0.0008 / 3), 1e-16);
  // Asked after `a` on the same curve, so an answer remembered for `a` must not be given for `b`.
  EXPECT_EQ(c.mean_of(b), 2.0);
  EXPECT_EQ(c.std_of(b), 1.0);
}

TEST(GaugeCurve, Gather) {
  Vec out;
  // The third argument is subtracted from each position: 1, 3, 4 become indexes 0, 2, 3 and pick
  // 10, 12, 13.
  g::gather(Vec{10, 11, 12, 13}, {1, 3, 4}, 1, out);
  EXPECT_EQ(out, (Vec{10, 12, 13}));
  // `out` still holds three values here, so gathering no positions has to clear it.
  g::gather(Vec{10, 11}, {}, 0, out);
  EXPECT_TRUE(out.empty());
}

// The alpha of a group of points equals the formula worked on the sub-curve.
TEST(GaugeCurve, GroupAlphaIsTheAlphaOfTheSubCurve) {
  Vec values{100, 102, 101, 104, 103};
  // These closes compound the ratios in `bench` from 1000: 1000 * 1.01 = 1010, 1010 * 0.995 =
  // 1004.95, and so on.
  Vec closes{1000, 1010, 1004.95, 1025.049, 1014.79851};
  Vec bench{0.01, -0.005, 0.02, -0.01};
  const double days = 4, rf = 0.0325;
  for (Positions at : {Positions{1, 3}, {2, 4}, {1, 2, 3, 4}, {3}, {}}) {
    std::size_t n = at.size();
    Vec after_first;
    // n points have n - 1 steps between them, so the first point's ratio is left out. For {1, 3}
    // only bench[2] = 0.02 remains.
    for (std::size_t i = 1; i < n; ++i) after_first.push_back(bench[at[i] - 1]);
    double alpha = 0.0;
    double mean = g::np_mean(after_first);
    ASSERT_TRUE(g::group_alpha(values, closes, at, after_first, mean, g::squared_deviations(after_first, mean), days,
                               rf, alpha));
    double realized = 0.0, market = 0.0;
    // With fewer than two points there is no return to annualise, and both figures stay 0.
    if (n >= 2) {
      ASSERT_TRUE(g::annual_power(1.0 + g::total_return(values[at[0]], values[at[n - 1]]), days, realized));
      ASSERT_TRUE(g::annual_power(1.0 + g::total_return(closes[at[0]], closes[at[n - 1]]), days, market));
    }
    Vec p, m;
    for (std::size_t i = 1; i < n; ++i) {
      // The portfolio's step spans the gap between neighbouring group points, (104 - 102) / 102
      // for {1, 3}, while the benchmark side takes the single ratio that ends at the later point.
      p.push_back((values[at[i]] - values[at[i - 1]]) / values[at[i - 1]]);
      m.push_back(bench[at[i] - 1]);
    }
    double expected = realized - (rf + (market - rf) * g::beta(m, p));
    // NaNs may differ in their bits, so only being NaN is compared.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(alpha)) << n;
    } else {
      EXPECT_TRUE(same_bits(alpha, expected)) << n;
    }
  }
}

TEST(GaugeCurve, GroupAlphaLeavesOtherNumbersToTheCaller) {
  Vec one{0.01}, two{-0.005, 0.02};
  // Left without a value and never read, since every call below must return false.
  double alpha;
  Vec closes{1, 2, 3, 4};
  EXPECT_FALSE(g::group_alpha(Vec{0, 1, 2, 3}, closes, {0, 2}, one, 0.01, 0.0, 3, 0.03, alpha));     // zero start
  // Going from 100 to -50 is a return of -1.5, which makes the growth base -0.5; a fractional
  // power of that is not a real number.
  EXPECT_FALSE(g::group_alpha(Vec{100, -50, 2, 3}, closes, {0, 1}, one, 0.01, 0.0, 3, 0.03, alpha));  // base < 0
  EXPECT_FALSE(g::group_alpha(Vec{1, 2, 0, 3}, closes, {1, 2, 3}, two, 0.0075, 0.0001125, 3, 0.03, alpha));  // zero step
  // Growth by 1e300 in 0.001 days leaves the range of a double once annualised.
  EXPECT_FALSE(g::group_alpha(Vec{1, 1e300, 2, 3}, closes, {0, 1}, one, 0.01, 0.0, 0.001, 0.03, alpha));  // overflow
}

// What a benchmark decides alone equals the formulas on its ratios, and a curve
// measured on it shares them.
TEST(GaugeCurve, BenchmarkFacts) {
  Vec b = random_ratios(700, 8);
  auto bench = std::make_shared<g::Benchmark>(std::make_shared<const Vec>(b));
  EXPECT_TRUE(same_bits(bench->mean(), g::np_mean(b)));
  EXPECT_TRUE(same_bits(bench->volatility(), g::annual_volatility(b)));
  EXPECT_TRUE(same_bits(bench->squares(), g::squared_deviations(b, g::np_mean(b))));
  for (bool above : {true, false}) {
    const Positions& at = above ? bench->split().above : bench->split().at_or_below;
    Vec side;
    g::gather(b, at, 1, side);
    EXPECT_EQ(bench->side(above), side);
    EXPECT_TRUE(same_bits(bench->side_mean(above), g::np_mean(side)));
    // begin() + 1 needs a non-empty side. Ratios that are not all equal have at least one above
    // their mean and one below it, so both sides qualify.
    Vec tail(side.begin() + 1, side.end());
    EXPECT_EQ(bench->side_after_first(above), tail);
    EXPECT_TRUE(same_bits(bench->side_after_first_mean(above), g::np_mean(tail)));
    // Deviations are taken from the side's own mean, and on the next line from the tail's, not
    // from the mean of the whole benchmark.
    EXPECT_TRUE(same_bits(bench->side_squares(above), g::squared_deviations(side, g::np_mean(side))));
    EXPECT_TRUE(same_bits(bench->side_after_first_squares(above), g::squared_deviations(tail, g::np_mean(tail))));
  }
  g::Curve one(random_values(701, 9)), other(random_values(701, 10));
  one.set_benchmark(bench);
  other.set_benchmark(bench);
  // Compares addresses: both curves hand out the one split kept by the shared Benchmark.
  EXPECT_EQ(&one.split_at_mean(), &other.split_at_mean());
  EXPECT_EQ(one.benchmark(), other.benchmark());
  // The excess also depends on each curve's own ratios, so it cannot be shared.
  EXPECT_NE(one.excess(), other.excess());
  // With no ratios a side has no first element to drop, and its tail must still come out empty.
  auto empty = std::make_shared<g::Benchmark>(std::make_shared<const Vec>());
  EXPECT_EQ(empty->volatility(), 0.0);
  EXPECT_TRUE(empty->side(true).empty() && empty->side_after_first(false).empty());
}
