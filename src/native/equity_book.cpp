/*
 * Keeps one stock position's sums and changes them for fills, settlements, splits, dividends and
 * order notices. The mutators work out new values from the old fields before storing them through
 * EquityBook::set, so no formula reads a half-changed book. set also records whether a value is an
 * integer or a double, which tells get which union member to read.
 */
#include "native/equity_book.h"

#include <limits>

namespace orbisk {

namespace {
const Number kZero = Number::of_int(0);
const Number kOne = Number::of_int(1);
}  // namespace

// kinds_ must start at 0 because set changes one bit of it and keeps the others.
EquityBook::EquityBook() : kinds_(0) {
  for (int f = 0; f < kFieldCount; ++f) set(static_cast<Field>(f), kZero);
  set(kLastPrice, Number::of_float(std::numeric_limits<double>::quiet_NaN()));
}

void EquityBook::set(Field f, Number n) {
  if (n.is_int()) {
    values_[f].i = n.int_value();
    // The cast keeps eight bits, enough for the seven fields; a field numbered 8 or above would
    // lose its kind.
    kinds_ = static_cast<std::uint8_t>(kinds_ | (1u << f));
  } else {
    values_[f].f = n.as_double();
    kinds_ = static_cast<std::uint8_t>(kinds_ & ~(1u << f));
  }
}

void apply_fill(EquityBook& book, const EquityFill& fill) {
  Number held = book.quantity();
  Number cost = book.transaction_cost() + fill.fee;
  // With 100 held at 10, buying 100 at 12 with fee 5 gives (1000 + 1200 + 5) / 200 = 11.025.
  if (fill.buy) {
    // The buy fee is folded into the average price.
    Number avg = (book.avg_price() * held + fill.quantity * fill.price + fill.fee) / (held + fill.quantity);
    Number quantity = held + fill.quantity;
    Number locked = fill.locks ? book.non_closable() + fill.quantity : book.non_closable();
    book.set(EquityBook::kTransactionCost, cost);
    book.set(EquityBook::kAvgPrice, avg);
    book.set(EquityBook::kQuantity, quantity);
    book.set(EquityBook::kNonClosable, locked);
    return;
  }
  // Selling 100 of 200 held at 11.025 with fee 5 leaves 100 at 11.025 + 5 / 100 = 11.075. A sale
  // of the whole holding resets the average to 0 instead of dividing by zero.
  Number quantity = held - fill.quantity;
  // The sell fee is spread over the shares that remain.
  Number avg = quantity != kZero ? book.avg_price() + fill.fee / quantity : kZero;
  Number frozen = book.frozen() - fill.quantity;  // the fill releases what its order froze
  book.set(EquityBook::kTransactionCost, cost);
  book.set(EquityBook::kQuantity, quantity);
  book.set(EquityBook::kAvgPrice, avg);
  book.set(EquityBook::kFrozen, frozen);
}

void settle(EquityBook& book, Number profit_rate, Number profit_rate_again) {
  Number best = book.max_profit_rate() > profit_rate ? book.max_profit_rate() : profit_rate_again;
  book.set(EquityBook::kNonClosable, kZero);
  book.set(EquityBook::kMaxProfitRate, best);
}

void split(EquityBook& book, Number ratio) {
  // Half to even: 101 shares at ratio 1.5 give 151.5 and become 152, while 103 give 154.5 and
  // become 154.
  Number quantity = round_half_even(book.quantity() * ratio);
  Number frozen = book.frozen() * ratio;
  Number locked = book.non_closable() * ratio;
  Number avg = book.avg_price() / ratio;
  Number last = book.last_price() / ratio;
  book.set(EquityBook::kQuantity, quantity);
  book.set(EquityBook::kFrozen, frozen);
  book.set(EquityBook::kNonClosable, locked);
  book.set(EquityBook::kAvgPrice, avg);
  book.set(EquityBook::kLastPrice, last);
}

void dividend(EquityBook& book, Number per_share) {
  Number avg = book.avg_price() - per_share;
  Number last = book.last_price() - per_share;
  book.set(EquityBook::kAvgPrice, avg);
  book.set(EquityBook::kLastPrice, last);
}

void adjust_frozen(EquityBook& book, Number amount, int sign) {
  book.set(EquityBook::kFrozen, sign > 0 ? book.frozen() + amount : book.frozen() - amount);
}

Number sellable(const EquityBook& book) { return book.quantity() - book.non_closable() - book.frozen(); }

Number reported_avg_price(const EquityBook& book) {
  Number avg = book.avg_price();
  return avg.is_finite() ? avg : kZero;
}

Number pnl(const EquityBook& book, Number last_price) {
  Number r = book.quantity() * (last_price - book.avg_price());
  return r.is_finite() ? r : kZero;
}

Number market_value(const EquityBook& book, Number last_price) { return book.quantity() * last_price; }

Number cost(const EquityBook& book, Number avg_price) {
  return avg_price * book.quantity() + book.transaction_cost();
}

Number profit_rate(Number pnl, Number cost) {
  if (cost == kZero) return kZero;
  return pnl / cost;
}

Number draw_down(Number profit_rate, Number max_profit_rate) {
  // A rate of 0.1 after a peak of 0.25 gives |1.1 / 1.25 - 1| = 0.12.
  return abs((profit_rate + kOne) / (max_profit_rate + kOne) - kOne);
}

Number ex_rights_close(Number close, const Number* dividend_per_share, const Number* split_ratio) {
  // The dividend comes off before the split divides: 11 with dividend 1 and ratio 2 gives 5.
  Number p = dividend_per_share != nullptr ? close - *dividend_per_share : close;
  return p / (split_ratio != nullptr ? *split_ratio : kOne);
}

Number markup(Number last_price, Number previous_close) {
  if (previous_close == kZero) return Number::of_float(std::numeric_limits<double>::quiet_NaN());
  return (last_price - previous_close) / previous_close;
}

}  // namespace orbisk
