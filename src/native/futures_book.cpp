#include "native/futures_book.h"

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

bool at_least_zero(Number v) { return v > kZero || v == kZero; }

// One piece taken from `lot`: up to `left` contracts.  Returns whether the lot
// keeps a rest (it was larger than what was left).
bool take(const Lot& lot, ClosePlan& plan, Number trade_price, bool buy_fill, Number multiplier,
          Number& rest) {
  Number consumed;
  bool kept = lot.quantity > plan.left;
  if (kept) {
    consumed = plan.left;
    rest = lot.quantity - plan.left;
  } else {
    consumed = lot.quantity;
  }
  plan.left = plan.left - consumed;
  plan.realized = plan.realized + realized_pnl(lot.price, trade_price, buy_fill, consumed, multiplier);
  plan.released_cost = add(plan.released_cost, mul(mul(lot.price, consumed), multiplier));
  plan.released_quantity = add(plan.released_quantity, consumed);
  return kept;
}

void take_old(const FuturesSide& side, ClosePlan& plan, Number trade_price, bool buy_fill,
              Number multiplier) {
  plan.take_old = true;
  plan.old_kept = take(side.old_lots.back(), plan, trade_price, buy_fill, multiplier, plan.old_rest);
}

void take_today(const FuturesSide& side, ClosePlan& plan, Number trade_price, bool buy_fill,
                Number multiplier) {
  std::size_t n = side.today_lots.size();
  while (plan.left > kZero && plan.today_taken < n) {
    const Lot& lot = side.today_lots[n - 1 - plan.today_taken];
    ++plan.today_taken;
    plan.today_kept = take(lot, plan, trade_price, buy_fill, multiplier, plan.today_rest);
  }
}

}  // namespace

Number total_quantity(const Lots& lots) {
  Number sum = kZero;
  for (const Lot& lot : lots) sum = add(sum, lot.quantity);
  return sum;
}

Number side_quantity(const FuturesSide& side) {
  return add(total_quantity(side.old_lots), total_quantity(side.today_lots));
}

Number holding_cost(const FuturesSide& side, Number multiplier) {
  Number sum = kZero;
  for (const Lots* lots : {&side.old_lots, &side.today_lots}) {
    for (const Lot& lot : *lots) sum = add(sum, mul(mul(lot.price, lot.quantity), multiplier));
  }
  return sum;
}

Number settled_value(const FuturesSide& side, Number settle, Number multiplier) {
  Number sum = kZero;
  for (const Lots* lots : {&side.old_lots, &side.today_lots}) {
    for (const Lot& lot : *lots) sum = add(sum, mul(mul(settle, lot.quantity), multiplier));
  }
  return sum;
}

Number side_margin(const FuturesBook& book, const FuturesSide& side, Number multiplier, Number rate) {
  if (book.is_settled) return settled_value(side, book.settle_price, multiplier) * rate;
  return holding_cost(side, multiplier) * rate;
}

Number realized_pnl(Number cost_price, Number trade_price, bool buy_fill, Number consumed,
                    Number multiplier) {
  if (buy_fill) return (cost_price - trade_price) * consumed * multiplier;
  return (trade_price - cost_price) * consumed * multiplier;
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
  ClosePlan plan;
  plan.left = quantity;
  if (rule == CloseRule::kOldFirst && !side.old_lots.empty()) {
    take_old(side, plan, trade_price, buy_fill, multiplier);
  }
  take_today(side, plan, trade_price, buy_fill, multiplier);
  // The old lot is looked at even when nothing is left: a lot of 0 contracts leaves.
  if (rule == CloseRule::kTodayFirst && !side.old_lots.empty() && at_least_zero(plan.left)) {
    take_old(side, plan, trade_price, buy_fill, multiplier);
  }
  return plan;
}

void apply_close(FuturesSide& side, const ClosePlan& plan) noexcept {
  if (plan.take_old) {
    if (plan.old_kept) {
      side.old_lots.back().quantity = plan.old_rest;
    } else {
      side.old_lots.pop_back();
    }
  }
  std::size_t whole = plan.today_taken - (plan.today_kept ? 1 : 0);
  side.today_lots.resize(side.today_lots.size() - whole);
  if (plan.today_kept) side.today_lots.back().quantity = plan.today_rest;
}

Number released_margin(const FuturesBook& book, const ClosePlan& plan, Number multiplier, Number rate) {
  if (book.is_settled) return mul(mul(book.settle_price, plan.released_quantity), multiplier) * rate;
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
