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

Number blended_open_price(Number avg_open_price, Number held, Number quantity, Number price) {
  return (avg_open_price * held + quantity * price) / (held + quantity);
}

void open_lot(FuturesSide& side, Number quantity, Number price, Number fee) {
  Number avg = blended_open_price(side.avg_open_price, side_quantity(side), quantity, price);
  Number cost = side.transaction_cost + fee;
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
  if (book.is_settled) return book.settle_price * plan.released_quantity * multiplier * rate;
  return plan.released_cost * rate;
}

CloseResult close_lots(FuturesSide& side, CloseRule rule, Number quantity, Number trade_price,
                       bool buy_fill, Number multiplier) {
  ClosePlan plan = plan_close(side, rule, quantity, trade_price, buy_fill, multiplier);
  apply_close(side, plan);
  return CloseResult{plan.realized, plan.left};
}

void collapse(FuturesBook& book) {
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
