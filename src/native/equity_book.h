// The book of one stock position: shares held, their average price with the
// fees folded in, the shares locked until settlement (T+1), the shares frozen by
// pending sell orders, the fees paid, the highest profit rate seen at a
// settlement and the stored last price.  Numbers combine as the interpreter's
// int and float do (see number.h).  Positions are kept by the thousand, so the
// seven numbers take eight bytes each and share one byte of kinds.
#pragma once

#include <cstdint>

#include "native/number.h"

namespace orbisk {

class EquityBook {
 public:
  enum Field : std::uint8_t {
    kQuantity,
    kAvgPrice,
    kNonClosable,  // bought since the last settlement (T+1 locked)
    kFrozen,       // reserved by pending sell orders
    kTransactionCost,
    kMaxProfitRate,
    kLastPrice,  // NaN while no price is known
    kFieldCount,
  };

  EquityBook();  // every count and amount the integer 0, the last price NaN

  Number get(Field f) const {
    return (kinds_ >> f) & 1u ? Number::of_int(values_[f].i) : Number::of_float(values_[f].f);
  }
  void set(Field f, Number n);

  Number quantity() const { return get(kQuantity); }
  Number avg_price() const { return get(kAvgPrice); }
  Number non_closable() const { return get(kNonClosable); }
  Number frozen() const { return get(kFrozen); }
  Number transaction_cost() const { return get(kTransactionCost); }
  Number max_profit_rate() const { return get(kMaxProfitRate); }
  Number last_price() const { return get(kLastPrice); }

 private:
  union Value {
    std::int64_t i;
    double f;
  };
  Value values_[kFieldCount];
  std::uint8_t kinds_;  // bit f set: field f holds an integer
};

// One fill: a buy folds its price and fee into the average price (and locks its
// shares when `locks`), a sell spreads its fee over the shares that remain and
// releases the shares its order froze.  Everything is computed before the
// first field changes.
struct EquityFill {
  bool buy;
  Number quantity;
  Number price;
  Number fee;
  bool locks;  // T+1 applies (not a convertible bond, the lock switched on)
};
void apply_fill(EquityBook& book, const EquityFill& fill);

// The day-end settlement: nothing stays locked; the highest profit rate is the
// field when it is greater than `profit_rate`, else `profit_rate_again` (the
// rate read a second time, as the position reads it).
void settle(EquityBook& book, Number profit_rate, Number profit_rate_again);
// A split of `ratio` new shares per old share: the quantity rounded half to
// even, frozen and locked counts scaled as they are, prices divided.
void split(EquityBook& book, Number ratio);
// A cash dividend per share lowers the average and the last price.
void dividend(EquityBook& book, Number per_share);
// A sell order's notice: `sign` +1 freezes `amount` shares, -1 releases them.
void adjust_frozen(EquityBook& book, Number amount, int sign);

// quantity - locked - frozen.
Number sellable(const EquityBook& book);
// The average price as reported: 0 when it is NaN or infinite.
Number reported_avg_price(const EquityBook& book);
// quantity * (last - average price), 0 when that is NaN or infinite.
Number pnl(const EquityBook& book, Number last_price);
// quantity * last price.
Number market_value(const EquityBook& book, Number last_price);
// avg_price * quantity + fees, with the average price as reported (`avg_price`).
Number cost(const EquityBook& book, Number avg_price);
// pnl / cost, 0 for no cost.
Number profit_rate(Number pnl, Number cost);
// |(profit_rate + 1) / (max_profit_rate + 1) - 1|.
Number draw_down(Number profit_rate, Number max_profit_rate);
// The previous close ex-rights: (close - dividend per share) / split ratio; a
// missing dividend subtracts nothing, a missing split divides by 1.
Number ex_rights_close(Number close, const Number* dividend_per_share, const Number* split_ratio);
// The change of the day: (last - previous) / previous; NaN without a previous close.
Number markup(Number last_price, Number previous_close);

}  // namespace orbisk
