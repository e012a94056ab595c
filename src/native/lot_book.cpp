/*
 * Works out how a closing fill consumes position lots, then carries the result out as a separate
 * step. plan_close feeds lots to a ClosePlanner, which accumulates profit, released cost and the
 * uncovered remainder in a ClosePlan while the lists stay untouched. apply_close then edits the
 * vectors from that plan, so it must get the same lists, unchanged since planning. Arithmetic that
 * throws therefore does so before a lot has been altered.
 */
#include "native/lot_book.h"

namespace orbisk {
namespace {

const Number kZero = Number::of_int(0);

// The lot loops run these many times per fill: the common cases inline, the
// rest (integer overflow) through number.h.
inline Number add(Number a, Number b) {
  if (!a.is_int() && !b.is_int()) return Number::of_float(a.as_double() + b.as_double());
  std::int64_t r;
  if (a.is_int() && b.is_int() && !__builtin_add_overflow(a.int_value(), b.int_value(), &r)) {
    return Number::of_int(r);
  }
  // Mixed int and float operands also end up here and give a float. Two ints arrive only after
  // overflowing, and operator+ then throws std::overflow_error.
  return a + b;
}

inline Number mul(Number a, Number b) {
  if (!a.is_int() && !b.is_int()) return Number::of_float(a.as_double() * b.as_double());
  std::int64_t r;
  if (a.is_int() && b.is_int() && !__builtin_mul_overflow(a.int_value(), b.int_value(), &r)) {
    return Number::of_int(r);
  }
  return a * b;
}

}  // namespace

Number total_quantity(std::span<const Lot> lots, Number start) {
  Number sum = start;
  for (const Lot& lot : lots) sum = add(sum, lot.quantity);
  return sum;
}

Number lots_cost(std::span<const Lot> lots, Number multiplier, Number start) {
  Number sum = start;
  for (const Lot& lot : lots) sum = add(sum, mul(mul(lot.price, lot.quantity), multiplier));
  return sum;
}

Number realized_pnl(Number cost_price, Number trade_price, bool buy_fill, Number consumed,
                    Number multiplier) {
  // A short lot gains when the price falls: sold at 10 and bought back at 8, 3 contracts with
  // multiplier 100 realize (10 - 8) * 3 * 100 = 600.
  if (buy_fill) return (cost_price - trade_price) * consumed * multiplier;
  return (trade_price - cost_price) * consumed * multiplier;
}

ClosePlanner::ClosePlanner(Number quantity, Number trade_price, bool buy_fill, Number multiplier)
    : trade_price_(trade_price), buy_fill_(buy_fill), multiplier_(multiplier) {
  plan_.left = quantity;
}

bool ClosePlanner::anything_left() const { return plan_.left > kZero; }

// Spelled with > and == because Number has no >=. A NaN remainder fails both tests, so it counts
// as short.
bool ClosePlanner::nothing_short() const { return plan_.left > kZero || plan_.left == kZero; }

bool ClosePlanner::take(const Lot& lot, Number& rest) {
  Number consumed;
  // Strictly larger, so an exact match leaves no empty lot behind. With 3 left, a lot of 5 gives 3
  // and keeps 2, while a lot of 3 is consumed whole and `rest` is not written.
  bool kept = lot.quantity > plan_.left;
  if (kept) {
    consumed = plan_.left;
    rest = lot.quantity - plan_.left;
  } else {
    consumed = lot.quantity;
  }
  plan_.left = plan_.left - consumed;
  plan_.realized = plan_.realized + realized_pnl(lot.price, trade_price_, buy_fill_, consumed, multiplier_);
  plan_.released_cost = add(plan_.released_cost, mul(mul(lot.price, consumed), multiplier_));
  plan_.released_quantity = add(plan_.released_quantity, consumed);
  return kept;
}

void ClosePlanner::take_old(const Lot& lot) {
  plan_.take_old = true;
  plan_.old_kept = take(lot, plan_.old_rest);
}

void ClosePlanner::take_today(const Lot& lot) {
  // The count doubles as the index of the next lot from the back, which plan_close reads before
  // each call. today_kept is overwritten every time and so describes the latest lot taken.
  ++plan_.today_taken;
  plan_.today_kept = take(lot, plan_.today_rest);
}

ClosePlan plan_close(CloseRule rule, std::span<const Lot> old_lots, std::span<const Lot> today_lots,
                     Number quantity, Number trade_price, bool buy_fill, Number multiplier) {
  std::size_t n = today_lots.size();
  return plan_close(
      rule, old_lots.empty() ? nullptr : &old_lots.back(), n,
      [&](std::size_t k) -> const Lot& { return today_lots[n - 1 - k]; }, quantity, trade_price, buy_fill,
      multiplier);
}

void apply_close(Lots& old_lots, Lots& today_lots, const ClosePlan& plan) noexcept {
  if (plan.take_old) {
    if (plan.old_kept) {
      old_lots.back().quantity = plan.old_rest;
    } else {
      old_lots.pop_back();
    }
  }
  // A cut lot is counted in today_taken but must stay: 3 taken with the last one cut removes 2.
  std::size_t whole = plan.today_taken - (plan.today_kept ? 1 : 0);
  today_lots.resize(today_lots.size() - whole);
  // Only after the resize is the cut lot at the back, so the rest must be written last.
  if (plan.today_kept) today_lots.back().quantity = plan.today_rest;
}

}  // namespace orbisk
