/*
 * Keeps the running figures of an option contract and derives prices and profit from them. The
 * query functions pick between live and frozen values by the book's phase flags, while book_open,
 * book_close and settle change the stored fields. Lots are not held here, so quantities, costs and
 * averages come in as arguments. The updating functions compute every new value before storing the
 * first, so an arithmetic exception leaves the book as it was.
 */
#include "native/option_book.h"

namespace orbisk {

namespace {
const Number kZero = Number::of_int(0);
}  // namespace

PriceChoice choose_last_price(const OptionBook& book) {
  // The settled flag is tested first and wins even if a before-trading flag is also set.
  if (book.is_settled) {
    if (present(book.settle_price)) return {PriceSource::kCached, book.settle_price, false};
    return {PriceSource::kSettleToday, Number(), false};
  }
  if (book.is_pre_before_trading || book.is_before_trading) {
    // Before trading the cached last price is preferred, in the phase after it
    // the cached settlement price.
    Number cached = book.is_pre_before_trading ? book.last_price : book.settle_price;
    if (present(cached)) return {PriceSource::kCached, cached, true};
    return {PriceSource::kSettlePreviousDay, Number(), true};
  }
  if (present(book.last_price)) return {PriceSource::kCached, book.last_price, false};
  return {PriceSource::kBoardOpen, Number(), false};
}

Number avg_holding_price(Number cost, Number quantity, Number multiplier) {
  // Without this an empty side would divide by zero and throw. A zero multiplier still throws
  // below.
  if (quantity == kZero) return kZero;
  // A cost of 6000 with multiplier 100 and 3 contracts gives 6000 / 100 / 3 = 20.
  return cost / multiplier / quantity;
}

Number avg_holding_price_before_settle(const OptionBook& book, int side, Number current) {
  return book.is_settled ? book.side[side].avg_holding_price_before_settle : current;
}

Number realized_pnl_of(const OptionBook& book, int side) {
  const OptionSide& s = book.side[side];
  return book.is_settled ? s.realized_pnl_before_settle : s.realized_pnl;
}

Number holding_pnl(int side, Number last_price, Number avg, Number quantity, Number multiplier) {
  // The sell side's contracts close by buying.
  return realized_pnl(avg, last_price, side != kBuySide, quantity, multiplier);
}

Number side_pnl(const OptionBook& book, int side, Number daily_pnl) {
  const OptionSide& s = book.side[side];
  // settle has already added the day's profit to old_pnl, so adding it again once settled would
  // count it twice.
  return book.is_settled ? s.old_pnl : s.old_pnl + daily_pnl;
}

Number liverun_daily_pnl(const OptionBook& book, Number last_price, Number buy_avg, Number buy_quantity,
                         Number sell_avg, Number sell_quantity, Number multiplier) {
  return holding_pnl(kBuySide, last_price, buy_avg, buy_quantity, multiplier) +
         holding_pnl(kSellSide, last_price, sell_avg, sell_quantity, multiplier) + book.side[kBuySide].realized_pnl +
         book.side[kSellSide].realized_pnl;
}

void book_open(OptionSide& side, Number held, Number quantity, Number price, Number fee) {
  // The old average weighs with the contracts still held.
  Number avg = (side.avg_open_price * held + quantity * price) / (held + quantity);
  Number cost = side.transaction_cost + fee;
  side.avg_open_price = avg;
  side.transaction_cost = cost;
}

void book_close(OptionSide& side, Number fee, Number realized) {
  Number cost = side.transaction_cost + fee;
  Number total = side.realized_pnl + realized;
  side.transaction_cost = cost;
  side.realized_pnl = total;
}

void settle(OptionBook& book, Number buy_daily_pnl, Number sell_daily_pnl) {
  Number buy_old = book.side[kBuySide].old_pnl + buy_daily_pnl;
  Number sell_old = book.side[kSellSide].old_pnl + sell_daily_pnl;
  // Freezing must come before the reset below, or the day's realized profit would be lost. The
  // phase flags are left as they are, so switching the queries to the frozen values is up to the
  // caller.
  for (OptionSide& s : book.side) s.realized_pnl_before_settle = s.realized_pnl;
  book.side[kBuySide].old_pnl = buy_old;
  book.side[kSellSide].old_pnl = sell_old;
  for (OptionSide& s : book.side) s.realized_pnl = Number::of_float(0.0);
}

}  // namespace orbisk
