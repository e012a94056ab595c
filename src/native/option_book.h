// The book of one option contract: per side the average open price, fees,
// realized profit (running and frozen at settlement), the average holding price
// recorded before settlement and the profit carried from earlier days; the three
// phase flags and the cached settlement and last prices.  The parcels themselves
// are lots (lot_book.h) that the caller reads from wherever it keeps them.
// Numbers combine as the interpreter's int and float do (see number.h).
#pragma once

#include <limits>

#include "native/lot_book.h"

namespace orbisk {

constexpr int kBuySide = 0;   // long: opened by buys, closed by sells
constexpr int kSellSide = 1;  // short: opened by sells, closed by buys

struct OptionSide {
  Number avg_open_price = Number::of_float(0.0);
  Number transaction_cost = Number::of_float(0.0);
  Number realized_pnl_before_settle = Number::of_float(0.0);
  Number realized_pnl = Number::of_float(0.0);
  Number avg_holding_price_before_settle = Number::of_float(0.0);
  Number old_pnl = Number::of_float(0.0);
};

struct OptionBook {
  OptionSide side[2];
  bool is_settled = false;
  bool is_pre_before_trading = false;
  bool is_before_trading = false;
  Number settle_price = Number::of_float(std::numeric_limits<double>::quiet_NaN());
  Number last_price = Number::of_float(std::numeric_limits<double>::quiet_NaN());
};

// A closing buy consumes the sell side, any other fill the buy side.
inline int closed_side(bool buy_fill) { return buy_fill ? kSellSide : kBuySide; }
inline int opened_side(bool buy_fill) { return buy_fill ? kBuySide : kSellSide; }

// Where the last price comes from, by the phase of the day (the first flag that
// holds: settled, pre-before-trading, before-trading, else trading).
enum class PriceSource {
  kCached,             // `cached`: a stored price that is present
  kSettleToday,        // the data source's settlement price at the calendar date
  kSettlePreviousDay,  // ... at the trading date before it
  kBoardOpen,          // the price board's open price
};
struct PriceChoice {
  PriceSource source;
  Number cached;
  bool asks_previous_day;  // the phases before trading always ask for that date
};
PriceChoice choose_last_price(const OptionBook& book);

// Average price of a side's parcels: 0 for no contracts, else cost / multiplier / quantity.
Number avg_holding_price(Number cost, Number quantity, Number multiplier);
// Settled: the average recorded before settlement; else the current one.
Number avg_holding_price_before_settle(const OptionBook& book, int side, Number current);
// Settled: the day's realized profit as frozen; else the running one.
Number realized_pnl_of(const OptionBook& book, int side);
// (last - avg) * quantity * multiplier for the buy side, (avg - last) * ... for the sell side.
Number holding_pnl(int side, Number last_price, Number avg, Number quantity, Number multiplier);
// Settled: the profit carried so far; else that plus the day's.
Number side_pnl(const OptionBook& book, int side, Number daily_pnl);
// The day's profit measured from the parcels and the running realized profit.
Number liverun_daily_pnl(const OptionBook& book, Number last_price, Number buy_avg, Number buy_quantity,
                         Number sell_avg, Number sell_quantity, Number multiplier);
// A price is present when it equals itself.
inline bool present(Number price) { return !price.is_nan(); }

// An opening fill on `side`, which held `held` contracts: the blended average
// open price and the fee.
void book_open(OptionSide& side, Number held, Number quantity, Number price, Number fee);
// A closing fill on the side it closes: its fee and the profit it realized.
void book_close(OptionSide& side, Number fee, Number realized);

// The day's settlement of the book: each side's realized profit frozen, its
// day's profit (read before, with the flags as they stand) carried, and the
// running realized profit reset.
void settle(OptionBook& book, Number buy_daily_pnl, Number sell_daily_pnl);

}  // namespace orbisk
