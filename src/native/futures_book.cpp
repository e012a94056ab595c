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

// One step on the back lot of `lots`: takes up to `left` contracts of it.  A lot
// larger than what is left keeps its remainder in its place; any other leaves.
Number take_back(Lots& lots, Number& left, Number trade_price, bool buy_fill, Number multiplier) {
  Lot lot = lots.back();
  Number consumed;
  if (lot.quantity > left) {
    consumed = left;
    lots.back().quantity = lot.quantity - left;
  } else {
    consumed = lot.quantity;
    lots.pop_back();
  }
  left = left - consumed;
  return realized_pnl(lot.price, trade_price, buy_fill, consumed, multiplier);
}

Number take_today(FuturesSide& side, Number& left, Number trade_price, bool buy_fill,
                  Number multiplier) {
  Number delta = kZero;
  while (left > kZero && !side.today_lots.empty()) {
    delta = delta + take_back(side.today_lots, left, trade_price, buy_fill, multiplier);
  }
  return delta;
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

CloseResult close_lots(FuturesSide& side, CloseRule rule, Number quantity, Number trade_price,
                       bool buy_fill, Number multiplier) {
  CloseResult r;
  r.left = quantity;
  if (rule == CloseRule::kOldFirst && !side.old_lots.empty()) {
    r.realized = r.realized + take_back(side.old_lots, r.left, trade_price, buy_fill, multiplier);
  }
  r.realized = r.realized + take_today(side, r.left, trade_price, buy_fill, multiplier);
  // The old lot is looked at even when nothing is left: a lot of 0 contracts leaves.
  if (rule == CloseRule::kTodayFirst && !side.old_lots.empty() && at_least_zero(r.left)) {
    r.realized = r.realized + take_back(side.old_lots, r.left, trade_price, buy_fill, multiplier);
  }
  return r;
}

void collapse(FuturesBook& book) {
  Number long_quantity = side_quantity(book.buy);
  book.buy.old_lots.assign(1, Lot{book.settle_price, long_quantity});
  Number short_quantity = side_quantity(book.sell);
  book.sell.old_lots.assign(1, Lot{book.settle_price, short_quantity});
  book.buy.today_lots.clear();
  book.sell.today_lots.clear();
  for (FuturesSide* side : {&book.buy, &book.sell}) {
    side->transaction_cost = Number::of_float(0.0);
    side->realized_pnl = Number::of_float(0.0);
  }
}

}  // namespace orbisk
