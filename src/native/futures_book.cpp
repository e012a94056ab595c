/*
 * Values and changes the two sides of a futures position. Quantities, costs and margins are summed
 * from the lots on demand, while the average open price and the fees are stored per side. Opens
 * add a lot at the front of today's list; closes go through plan_close, which only computes, and
 * apply_close, which changes the lots. collapse then turns each side into one lot at the
 * settlement price.
 */
#include "native/futures_book.h"

namespace orbisk {

Number side_quantity(const FuturesSide& side) {
  return total_quantity(side.today_lots, total_quantity(side.old_lots));
}

Number holding_cost(const FuturesSide& side, Number multiplier) {
  return lots_cost(side.today_lots, multiplier, lots_cost(side.old_lots, multiplier));
}

Number settled_value(const FuturesSide& side, Number settle, Number multiplier) {
  Number sum = Number::of_int(0);
  for (const Lots* lots : {&side.old_lots, &side.today_lots}) {
    for (const Lot& lot : *lots) sum = sum + settle * lot.quantity * multiplier;
  }
  return sum;
}

Number side_margin(const FuturesBook& book, const FuturesSide& side, Number multiplier, Number rate) {
  if (book.is_settled) return settled_value(side, book.settle_price, multiplier) * rate;
  return holding_cost(side, multiplier) * rate;
}

Number avg_holding_price(const FuturesSide& side, Number multiplier) {
  Number amount = side_quantity(side);
  // Without contracts the division below would be by zero.
  if (amount == Number::of_int(0)) return Number::of_int(0);
  return holding_cost(side, multiplier) / amount / multiplier;
}

Number avg_open_price(const FuturesBook& book) {
  const Number zero = Number::of_int(0);
  Number short_basis = book.sell.avg_open_price, long_basis = book.buy.avg_open_price;
  // A basis of 0 counts as no basis: 3500 and 0 give 3500, while 3500 and 3600 give 3550.
  int count = (short_basis != zero) + (long_basis != zero);
  if (count == 0) return zero;
  return (zero + short_basis + long_basis) / Number::of_int(count);
}

Number cost(const FuturesBook& book) {
  return avg_open_price(book) * (side_quantity(book.buy) + side_quantity(book.sell)) +
         (book.buy.transaction_cost + book.sell.transaction_cost);
}

// A side's profit is what closing all of it at `last_price` would realize: a
// long side closes by selling, a short side by buying.
Number holding_pnl(const FuturesSide& side, bool buy, Number last_price, Number multiplier) {
  return realized_pnl(avg_holding_price(side, multiplier), last_price, !buy, side_quantity(side), multiplier);
}

Number open_pnl(const FuturesSide& side, bool buy, Number last_price, Number multiplier) {
  return realized_pnl(side.avg_open_price, last_price, !buy, side_quantity(side), multiplier);
}

Number blended_open_price(Number avg_open_price, Number held, Number quantity, Number price) {
  // Two held at 3500 plus one bought at 3530 give 10530 / 3 = 3510.
  return (avg_open_price * held + quantity * price) / (held + quantity);
}

void open_lot(FuturesSide& side, Number quantity, Number price, Number fee) {
  // Must precede the insert, or side_quantity would already include the new lot.
  Number avg = blended_open_price(side.avg_open_price, side_quantity(side), quantity, price);
  Number cost = side.transaction_cost + fee;
  // Inserted before the two assignments, so a failed allocation leaves the average and fees as
  // they were.
  side.today_lots.insert(side.today_lots.begin(), Lot{price, quantity});
  side.avg_open_price = avg;
  side.transaction_cost = cost;
}

ClosePlan plan_close(const FuturesSide& side, CloseRule rule, Number quantity, Number trade_price,
                     bool buy_fill, Number multiplier) {
  return plan_close(rule, side.old_lots, side.today_lots, quantity, trade_price, buy_fill, multiplier);
}

void apply_close(FuturesSide& side, const ClosePlan& plan) noexcept {
  apply_close(side.old_lots, side.today_lots, plan);
}

Number released_margin(const FuturesBook& book, const ClosePlan& plan, Number multiplier, Number rate) {
  // Uses the same price basis as side_margin, so the freed amount matches what the side was
  // charged.
  if (book.is_settled) return book.settle_price * plan.released_quantity * multiplier * rate;
  return plan.released_cost * rate;
}

CloseResult close_lots(FuturesSide& side, CloseRule rule, Number quantity, Number trade_price,
                       bool buy_fill, Number multiplier) {
  ClosePlan plan = plan_close(side, rule, quantity, trade_price, buy_fill, multiplier);
  apply_close(side, plan);
  // The realized profit is only returned; the side's realized_pnl field is not changed here.
  return CloseResult{plan.realized, plan.left};
}

void collapse(FuturesBook& book) {
  // Both totals are read before the lists they come from are replaced. settle_price must already
  // be set; an empty side still gets a lot, of quantity 0. avg_open_price stays, so open_pnl keeps
  // measuring from the opening while holding_pnl restarts from the settlement price.
  Number long_quantity = side_quantity(book.buy);
  Number short_quantity = side_quantity(book.sell);
  book.buy.old_lots.assign(1, Lot{book.settle_price, long_quantity});
  book.sell.old_lots.assign(1, Lot{book.settle_price, short_quantity});
  book.buy.today_lots.clear();
  book.sell.today_lots.clear();
  for (FuturesSide* side : {&book.buy, &book.sell}) {
    side->transaction_cost = Number::of_float(0.0);
    side->realized_pnl = Number::of_float(0.0);
  }
}

}  // namespace orbisk
