// The lot book of one futures contract: both sides as lots (price, quantity),
// old lots carried in at a settlement price and today's lots newest first, the
// closing orders, the margin and valuation sums and the day-end collapse.
// Numbers combine as the interpreter's int and float do (see number.h), so a
// result built from integer prices and quantities stays an integer.
#pragma once

#include "native/lot_book.h"

namespace orbisk {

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

// Old plus today's quantity of a side.
Number side_quantity(const FuturesSide& side);
// Sum of price * quantity * multiplier over the old lots, then today's.
Number holding_cost(const FuturesSide& side, Number multiplier);
// Sum of settle * quantity * multiplier over the old lots, then today's.
Number settled_value(const FuturesSide& side, Number settle, Number multiplier);
// A side's margin at `rate`: at the settlement price while settled, else at the lot prices.
Number side_margin(const FuturesBook& book, const FuturesSide& side, Number multiplier, Number rate);

// The average price of a side's lots: holding cost / quantity / multiplier; 0
// for a side without contracts.
Number avg_holding_price(const FuturesSide& side, Number multiplier);
// The average open price of the position: the mean of the sides' average open
// prices that are not 0; 0 when neither side has one.
Number avg_open_price(const FuturesBook& book);
// What the position cost: its average open price times the contracts of both
// sides, plus the fees of both sides.
Number cost(const FuturesBook& book);
// A side's profit at `last_price`, long (`buy`) or short, measured from its
// average holding price (the day's: holding pnl) or from its average open
// price (since opening: pnl).
Number holding_pnl(const FuturesSide& side, bool buy, Number last_price, Number multiplier);
Number open_pnl(const FuturesSide& side, bool buy, Number last_price, Number multiplier);

// An opening fill of `quantity` at `price` on `side` holding `held` contracts:
// the new average open price, (avg * held + quantity * price) / (held + quantity).
Number blended_open_price(Number avg_open_price, Number held, Number quantity, Number price);
// The opening fill booked: average open price, fee, and its lot at the front of
// today's lots.  Everything that can fail (the average) is computed first.
void open_lot(FuturesSide& side, Number quantity, Number price, Number fee);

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
