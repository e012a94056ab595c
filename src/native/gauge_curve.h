// A daily asset curve as the measures see it: its values, the series and facts
// they decide (made once, on first need), and the side of one benchmark at a time
// (the benchmark's ratio of each step and what the measures derive from it).
// The formulas are those of returns_math.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "native/returns_math.h"

namespace orbisk {
namespace gauge {

// A series shared rather than copied between the measures of a batch.
using SeriesPtr = std::shared_ptr<const Vec>;

// The first date of a curve that does not come after the date before it.
struct DateFault {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t at = kNone;  // position of the offending date
  bool repeated = false;   // equal to the date before it (else earlier)
  explicit operator bool() const { return at != kNone; }
};

// `compare(i)` orders date i - 1 against date i: below 0 when it comes first, 0
// when equal, above 0 when it comes later.  Dates before `from` are known to rise.
template <typename Compare>
DateFault first_date_fault(std::size_t n, Compare&& compare, std::size_t from = 1) {
  DateFault fault;
  for (std::size_t i = from > 1 ? from : 1; i < n; ++i) {
    int c = compare(i);
    if (c >= 0) {
      fault.at = i;
      fault.repeated = c == 0;
      break;
    }
  }
  return fault;
}

// Dates as texts, compared byte by byte.
DateFault first_date_fault(const std::vector<std::string_view>& dates);

// A date of the form "yyyyMMdd" as its eight bytes read as one big-endian
// number: such dates order as their numbers do.  False for any other text.
inline bool date_key(std::string_view date, std::uint64_t& key) {
  if (date.size() != 8) return false;
  std::memcpy(&key, date.data(), 8);
  key = __builtin_bswap64(key);
  return true;
}

// Positions of the days `start` and `end` in a calendar of `n` days in order (a
// day may repeat) that holds both: where appending the missing ones, sorting
// and looking each up finds them, with the calendar left as it is.  `day(i,
// out)` reads day i (texts, or their date keys), false for a day of another
// kind.  False for a calendar out of order, without either day, or with a day
// that `day` cannot read.
template <typename Day, typename Read>
bool calendar_positions(std::size_t n, Read&& day, const Day& start, const Day& end, std::size_t& from,
                        std::size_t& to) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  from = to = kNone;
  Day prev{}, cur{};
  for (std::size_t i = 0; i < n; ++i) {
    if (!day(i, cur)) return false;
    if (i > 0 && cur < prev) return false;  // the sort would move it
    if (from == kNone && cur == start) from = i;
    if (to == kNone && cur == end) to = i;
    prev = cur;
  }
  return from != kNone && to != kNone;
}

// Positions 1 .. n of the steps whose benchmark ratio lies above the mean of
// all of them, and those at or below it (a NaN ratio in neither), in order.
struct Split {
  Positions above, at_or_below;
};

// A benchmark's ratio of each step and what they alone decide, made on first
// need: shared by every curve measured on exactly these steps (a load's
// benchmark serves every curve on its dates).
class Benchmark {
 public:
  explicit Benchmark(SeriesPtr ratios);
  const SeriesPtr& ratios() const { return ratios_; }
  double mean();
  double squares();     // squared_deviations about the mean
  double volatility();  // annual volatility of the ratios
  const Split& split();
  // The ratios of the steps of one side of the split, their mean and squared
  // deviations; the same without the side's first step.
  const Vec& side(bool above);
  double side_mean(bool above);
  double side_squares(bool above);
  const Vec& side_after_first(bool above);
  double side_after_first_mean(bool above);
  double side_after_first_squares(bool above);

 private:
  struct Side {
    bool made = false;
    Vec ratios, after_first;
    double mean = 0.0, squares = 0.0, after_first_mean = 0.0, after_first_squares = 0.0;
  };
  Side& made_side(bool above);

  SeriesPtr ratios_;
  bool have_mean_ = false, have_squares_ = false, have_volatility_ = false, have_split_ = false;
  double mean_ = 0.0, squares_ = 0.0, volatility_ = 0.0;
  Split split_;
  Side sides_[2];
};

class Curve {
 public:
  Curve();
  explicit Curve(Vec values);

  // The values, given once (a curve may be known by its size alone until then).
  bool has_values() const { return has_values_; }
  void set_values(Vec values);
  const Vec& values() const { return values_; }

  // --- the values' own series and facts, shared with the copies made by
  // for_next_benchmark(); a computation that throws keeps nothing.
  const SeriesPtr& ratios();   // step ratios; a zero value before the last throws DivisionByZero
  const SeriesPtr& changes();  // step changes
  bool is_own_ratios(const SeriesPtr& s) const;
  bool is_own_changes(const SeriesPtr& s) const;
  double max_drawdown();
  double range_ratio();
  double ratios_mean();
  double volatility();         // annual volatility of the ratios
  std::size_t ratios_above_zero();
  double ratios_mean_above_zero();
  double ratios_mean_at_or_below_zero();
  std::size_t changes_above_zero();
  std::size_t changes_at_or_below_zero();
  double changes_sum_above_zero();
  double changes_sum_at_or_below_zero();
  // top_share of the ratios, kept for the last share asked (a batch asks the
  // same one against every benchmark).
  double ratios_top_share(bool gains, double share, bool& has_value);

  // --- one benchmark at a time
  // The benchmark's ratio of each step (entry k for the step into point k + 1).
  void set_benchmark(std::shared_ptr<Benchmark> bench);
  void set_benchmark(SeriesPtr ratios) { set_benchmark(std::make_shared<Benchmark>(std::move(ratios))); }
  const SeriesPtr& benchmark() const;
  const std::shared_ptr<Benchmark>& benchmark_ptr() const { return bench_; }
  double benchmark_mean() { return bench_->mean(); }
  // Own ratios less the benchmark's, position by position (ShapeMismatch).
  const SeriesPtr& excess();
  double downside_risk();
  const Split& split_at_mean() { return bench_->split(); }

  // Mean and population deviation of `s`, kept for the last series asked.
  double mean_of(const SeriesPtr& s);
  double std_of(const SeriesPtr& s);

  // The same curve for a batch's next benchmark: the values' facts shared, the
  // benchmark's side empty.
  Curve for_next_benchmark() const;
  // This curve made ready for the next benchmark in place.
  void clear_benchmark();

 private:
  struct Facts;
  Facts& facts();
  const Vec& ratio_side(bool gains);
  void count_changes();
  void sum_changes();

  bool has_values_ = false;
  Vec values_;
  std::shared_ptr<Facts> facts_;

  std::shared_ptr<Benchmark> bench_;
  SeriesPtr excess_;

  SeriesPtr stat_of_;
  bool have_mean_ = false, have_std_ = false;
  double mean_ = 0.0, std_ = 0.0;
};

// The entries of `from` at positions `at` less `offset`, into `out`.
void gather(const Vec& from, const Positions& at, std::size_t offset, Vec& out);

// Alpha of the sub-curve at the points `at` (ascending positions of `values`)
// against the benchmark closes `closes` at the same points and its ratios
// `bench` at the points after the first (with their mean `bench_mean` and
// squared deviations `bench_squares`): realised
// annual return less (rf + (market annual return - rf) * beta), each annual
// return (1 + total return) ** (250 / days) - 1 and 0 for fewer than two points.
// False where a plain double does not give the interpreter's answer (a zero
// value, a base at or below zero, an overflow): the caller then computes it the
// long way.
bool group_alpha(const Vec& values, const Vec& closes, const Positions& at, const Vec& bench,
                 double bench_mean, double bench_squares, double days, double rf, double& alpha);

}  // namespace gauge
}  // namespace orbisk
