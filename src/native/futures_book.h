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

// The three ways a closing fill consumes lots.
enum class CloseRule {
  kOldFirst,        // the old lot, then today's oldest first
  kTodayFirst,      // today's oldest first, then the old lot
  kTodayOnly,       // today's oldest first; the old lot is never touched
};

struct CloseResult {
  Number realized = Number::of_int(0);  // summed over the consumed parts, from the integer 0
  Number left = Number::of_int(0);      // contracts of the fill that no lot covered
};

// Consumes `quantity` contracts of `side` by `rule`, changing only its two lot
// lists.  A lot exactly as large as what is left is consumed whole; a lot that
// is consumed in part keeps its remainder at the back of its list.
CloseResult close_lots(FuturesSide& side, CloseRule rule, Number quantity, Number trade_price,
                       bool buy_fill, Number multiplier);

// The day-end collapse: each side becomes one old lot of its whole quantity at
// the settlement price; today's lists empty; the day's fees and profit 0.0.
void collapse(FuturesBook& book);

}  // namespace orbisk
