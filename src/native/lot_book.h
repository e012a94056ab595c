// Lots of a futures or option position: pairs (price, quantity), an old list
// carried in from an earlier day and today's list newest first, and how a
// closing fill consumes them.  Numbers combine as the interpreter's int and
// float do (see number.h), so sums of integer lots stay integers.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "native/number.h"

namespace orbisk {

struct Lot {
  Number price;
  Number quantity;
};

using Lots = std::vector<Lot>;

// Sum of the quantities, from the integer 0 (or from `start`).
Number total_quantity(std::span<const Lot> lots, Number start = Number::of_int(0));
// Sum of (price * quantity) * multiplier, lot by lot, from `start`.
Number lots_cost(std::span<const Lot> lots, Number multiplier, Number start = Number::of_int(0));

// Realized profit of `consumed` contracts of a lot at `cost_price` closed at
// `trade_price` by a buy (`buy_fill`, closing a short lot) or a sell.
Number realized_pnl(Number cost_price, Number trade_price, bool buy_fill, Number consumed,
                    Number multiplier);

// The ways a closing fill consumes lots.
enum class CloseRule {
  kOldFirst,    // the old list's last lot, then today's oldest first
  kTodayFirst,  // today's oldest first, then the old list's last lot
  kTodayOnly,   // today's oldest first; the old lot is never touched
};

// What a closing fill takes, worked out without changing any list.  Only the
// last lot of each list can be cut: whole lots leave from the back of today's
// list, and the old list's last lot leaves or keeps a rest.
struct ClosePlan {
  Number realized = Number::of_int(0);  // piece by piece, from the integer 0
  Number left = Number::of_int(0);      // contracts of the fill that no lot covered
  // Sum of (price * consumed) * multiplier over the pieces: the holding cost given up.
  Number released_cost = Number::of_int(0);
  Number released_quantity = Number::of_int(0);
  bool take_old = false;  // the old list's last lot is consumed
  bool old_kept = false;  // ... and keeps `old_rest` contracts
  Number old_rest;
  std::size_t today_taken = 0;  // today's lots consumed from the back, the last of them maybe in part
  bool today_kept = false;      // ... which keeps `today_rest` contracts
  Number today_rest;
};

// Takes pieces into a plan: each lot gives up to what is left of the fill.
class ClosePlanner {
 public:
  ClosePlanner(Number quantity, Number trade_price, bool buy_fill, Number multiplier);
  bool anything_left() const;     // more than nothing left to close
  bool nothing_short() const;     // left is not below zero
  void take_old(const Lot& lot);
  void take_today(const Lot& lot);
  const ClosePlan& plan() const { return plan_; }

 private:
  bool take(const Lot& lot, Number& rest);
  ClosePlan plan_;
  Number trade_price_;
  bool buy_fill_;
  Number multiplier_;
};

// Plans the consumption of `quantity` contracts by `rule`.  `old_back` is the old
// list's last lot (null when the list is empty); `today_at(k)` gives the k-th of
// today's `today_count` lots counted from the back, and is asked only for the
// lots the fill reaches.  A lot exactly as large as what is left is consumed
// whole; a lot larger keeps its remainder in its place.  The old lot is looked
// at after today's even when nothing is left: a lot of 0 contracts leaves.
template <typename TodayAt>
ClosePlan plan_close(CloseRule rule, const Lot* old_back, std::size_t today_count, TodayAt&& today_at,
                     Number quantity, Number trade_price, bool buy_fill, Number multiplier) {
  ClosePlanner planner(quantity, trade_price, buy_fill, multiplier);
  if (rule == CloseRule::kOldFirst && old_back != nullptr) planner.take_old(*old_back);
  while (planner.anything_left() && planner.plan().today_taken < today_count) {
    planner.take_today(today_at(planner.plan().today_taken));
  }
  if (rule == CloseRule::kTodayFirst && old_back != nullptr && planner.nothing_short()) {
    planner.take_old(*old_back);
  }
  return planner.plan();
}

// The same over two lists held in full.
ClosePlan plan_close(CloseRule rule, std::span<const Lot> old_lots, std::span<const Lot> today_lots,
                     Number quantity, Number trade_price, bool buy_fill, Number multiplier);

// Carries a plan out on the lists it was made for, cutting lots in place; calls
// nothing that can fail.
void apply_close(Lots& old_lots, Lots& today_lots, const ClosePlan& plan) noexcept;

}  // namespace orbisk
