// The lot book of one futures contract: both sides as lots (price, quantity),
// old lots carried in at a settlement price and today's lots newest first, the
// closing orders, the margin and valuation sums and the day-end collapse.
// Numbers combine as the interpreter's int and float do (see number.h), so a
// result built from integer prices and quantities stays an integer.
#pragma once

#include <cstddef>
#include <vector>

#include "native/number.h"

namespace orbisk {

struct Lot {
  Number price;
  Number quantity;
};

using Lots = std::vector<Lot>;

struct FuturesSide {
  Lots old_lots;    // at most one lot after a collapse
  Lots today_lots;  // newest first: opens go to the front, closes take from the back
  Number transaction_cost = Number::of_float(0.0);
  Number realized_pnl = Number::of_float(0.0);
  Number avg_open_price = Number::of_float(0.0);
};

struct FuturesBook {
  FuturesSide buy;   // long side
  FuturesSide sell;  // short side
  Number settle_price = Number::of_float(0.0);
  bool is_settled = false;
  bool is_trading = false;
  Number max_profit_rate = Number::of_int(0);

  // A closing buy consumes the short side, any other side the long side.
  FuturesSide& closed_by(bool buy_fill) { return buy_fill ? sell : buy; }
  FuturesSide& opened_by(bool buy_fill) { return buy_fill ? buy : sell; }
};

// Sum of the quantities of `lots`, from the integer 0.
Number total_quantity(const Lots& lots);
// Old plus today's quantity of a side.
Number side_quantity(const FuturesSide& side);
// Sum of price * quantity * multiplier over the old lots, then today's.
Number holding_cost(const FuturesSide& side, Number multiplier);
// Sum of settle * quantity * multiplier over the old lots, then today's.
Number settled_value(const FuturesSide& side, Number settle, Number multiplier);
// A side's margin at `rate`: at the settlement price while settled, else at the lot prices.
Number side_margin(const FuturesBook& book, const FuturesSide& side, Number multiplier, Number rate);

// Realized profit of `consumed` contracts of a lot at `cost_price` closed at
// `trade_price` by a buy (`buy_fill`, closing a short lot) or a sell.
Number realized_pnl(Number cost_price, Number trade_price, bool buy_fill, Number consumed,
                    Number multiplier);

// An opening fill of `quantity` at `price` on `side` holding `held` contracts:
// the new average open price, (avg * held + quantity * price) / (held + quantity).
Number blended_open_price(Number avg_open_price, Number held, Number quantity, Number price);
// The opening fill booked: average open price, fee, and its lot at the front of
// today's lots.  Everything that can fail (the average) is computed first.
void open_lot(FuturesSide& side, Number quantity, Number price, Number fee);

// The three ways a closing fill consumes lots.
enum class CloseRule {
  kOldFirst,        // the old lot, then today's oldest first
  kTodayFirst,      // today's oldest first, then the old lot
  kTodayOnly,       // today's oldest first; the old lot is never touched
};

// What a closing fill takes from a side, worked out without changing it.  Only
// the back lot of each list is ever cut: whole lots leave from the back of
// today's list, the old list's back lot leaves or keeps a rest.
struct ClosePlan {
  Number realized = Number::of_int(0);  // summed piece by piece, from the integer 0
  Number left = Number::of_int(0);      // contracts of the fill that no lot covered
  // Sum of price * consumed * multiplier of the pieces taken: the holding cost
  // the side gives up (`settled_cost` the same at the settlement price).
  Number released_cost = Number::of_int(0);
  Number released_quantity = Number::of_int(0);
  bool take_old = false;   // the old list's back lot is consumed
  bool old_kept = false;   // ... and keeps `old_rest` contracts
  Number old_rest;
  std::size_t today_taken = 0;  // today's lots consumed from the back, the last one maybe in part
  bool today_kept = false;      // the last of them keeps `today_rest` contracts
  Number today_rest;
};

// Plans the consumption of `quantity` contracts of `side` by `rule`.  A lot
// exactly as large as what is left is consumed whole; a lot consumed in part
// keeps its remainder at the back of its list.
ClosePlan plan_close(const FuturesSide& side, CloseRule rule, Number quantity, Number trade_price,
                     bool buy_fill, Number multiplier);
// Carries a plan out on the side it was made for; calls nothing that can fail.
void apply_close(FuturesSide& side, const ClosePlan& plan) noexcept;

// The margin a closing fill frees: the released holding cost (or, while the book
// is settled, the released quantity at the settlement price) at the closed
// side's `rate`.  The other side's margin does not move.
Number released_margin(const FuturesBook& book, const ClosePlan& plan, Number multiplier, Number rate);

struct CloseResult {
  Number realized = Number::of_int(0);
  Number left = Number::of_int(0);
};

// plan_close, then apply_close.
CloseResult close_lots(FuturesSide& side, CloseRule rule, Number quantity, Number trade_price,
                       bool buy_fill, Number multiplier);

// The day-end collapse: each side becomes one old lot of its whole quantity at
// the settlement price; today's lists empty; the day's fees and profit 0.0.
void collapse(FuturesBook& book);

}  // namespace orbisk
