/*
 * Drives an EquityBook through fills, settlement, splits and dividends and reads the results back
 * through its accessors and the valuation functions. Besides the values, the tests check whether a
 * number stays an integer or a float, since the book keeps that distinction per field.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "number_literals.h"
#include "native/equity_book.h"

using orbisk::EquityBook;
using orbisk::EquityFill;
using orbisk::Number;

namespace {
using orbisk_test::F;
using orbisk_test::I;

TEST(EquityBook, NewBookAndTheKindsOfItsNumbers) {
  EquityBook b;
  for (EquityBook::Field f : {EquityBook::kQuantity, EquityBook::kAvgPrice, EquityBook::kNonClosable,
                              EquityBook::kFrozen, EquityBook::kTransactionCost, EquityBook::kMaxProfitRate}) {
    EXPECT_TRUE(b.get(f).is_int() && b.get(f).int_value() == 0) << f;
  }
  // No price has been seen yet, so this field starts as NaN and not as the integer 0 of the
  // others.
  EXPECT_TRUE(b.last_price().is_nan());
  b.set(EquityBook::kFrozen, F(12.5));
  b.set(EquityBook::kQuantity, I(-7));
  EXPECT_FALSE(b.frozen().is_int());
  EXPECT_EQ(b.frozen().as_double(), 12.5);
  EXPECT_EQ(b.quantity().int_value(), -7);
  b.set(EquityBook::kFrozen, I(3));
  EXPECT_TRUE(b.frozen().is_int());
  EXPECT_LE(sizeof(EquityBook), 64u);
}

// The worked day of a stock position: fees folded into the average price.
TEST(EquityBook, WorkedDay) {
  EquityBook b;
  // The fee goes into the average: (100 * 8.00 + 4) / 100 = 8.04. The last flag holds the bought
  // shares back from sale until settle.
  orbisk::apply_fill(b, EquityFill{true, I(100), F(8.00), I(4), true});
  EXPECT_DOUBLE_EQ(b.avg_price().as_double(), 8.04);
  EXPECT_EQ(orbisk::sellable(b).int_value(), 0);
  orbisk::settle(b, F(-0.01), F(-0.01));
  EXPECT_EQ(orbisk::sellable(b).int_value(), 100);
  EXPECT_EQ(b.max_profit_rate().int_value(), 0);  // a position that has only lost keeps 0
  orbisk::apply_fill(b, EquityFill{true, I(50), F(9.00), I(3), true});
  // (804 + 450 + 3) / 150 = 8.38.
  EXPECT_NEAR(b.avg_price().as_double(), 8.38, 1e-12);
  orbisk::adjust_frozen(b, I(60), +1);
  // 150 held, less 50 bought since settlement and 60 frozen.
  EXPECT_EQ(orbisk::sellable(b).int_value(), 40);
  // A sale spreads its fee over the 90 shares left and releases the 60 frozen ones; its price does
  // not enter the average.
  orbisk::apply_fill(b, EquityFill{false, I(60), F(10.00), I(6), false});
  EXPECT_EQ(b.quantity().int_value(), 90);
  EXPECT_NEAR(b.avg_price().as_double(), 8.38 + 6.0 / 90, 1e-12);
  EXPECT_EQ(b.frozen().int_value(), 0);
  EXPECT_EQ(b.non_closable().int_value(), 50);
  EXPECT_EQ(b.transaction_cost().int_value(), 13);
  // Emptied: the average price is 0, the fees stay.
  orbisk::apply_fill(b, EquityFill{false, I(90), F(10.00), I(1), false});
  EXPECT_EQ(b.avg_price().int_value(), 0);
  EXPECT_EQ(b.transaction_cost().int_value(), 14);
}

TEST(EquityBook, SplitAndDividend) {
  // 10 * 1.25 = 12.5 becomes 12 and 30 * 1.25 = 37.5 becomes 38: halves go to the even number.
  // Only the quantity is rounded; frozen stays at 12.5.
  for (auto [held, expected] : {std::pair{10, 12}, std::pair{30, 38}}) {
    EquityBook b;
    b.set(EquityBook::kQuantity, I(held));
    b.set(EquityBook::kFrozen, I(10));
    b.set(EquityBook::kNonClosable, I(4));
    b.set(EquityBook::kAvgPrice, F(10.0));
    b.set(EquityBook::kLastPrice, F(12.5));
    orbisk::split(b, F(1.25));
    EXPECT_TRUE(b.quantity().is_int());
    EXPECT_EQ(b.quantity().int_value(), expected);
    EXPECT_EQ(b.frozen().as_double(), 12.5);
    EXPECT_EQ(b.non_closable().as_double(), 5.0);
    EXPECT_EQ(b.avg_price().as_double(), 8.0);
    EXPECT_EQ(b.last_price().as_double(), 10.0);
    orbisk::dividend(b, F(0.5));
    EXPECT_EQ(b.avg_price().as_double(), 7.5);
    EXPECT_EQ(b.last_price().as_double(), 9.5);
  }
}

TEST(EquityBook, Valuation) {
  EquityBook b;
  b.set(EquityBook::kQuantity, I(100));
  b.set(EquityBook::kAvgPrice, F(std::nan("")));
  EXPECT_EQ(orbisk::reported_avg_price(b).int_value(), 0);
  EXPECT_EQ(orbisk::pnl(b, F(10.0)).int_value(), 0);  // NaN reads as 0
  b.set(EquityBook::kAvgPrice, F(8.0));
  EXPECT_EQ(orbisk::pnl(b, F(10.0)).as_double(), 200.0);
  EXPECT_EQ(orbisk::market_value(b, F(10.0)).as_double(), 1000.0);
  // A zero base gives the integer 0 here, whereas markup below gives NaN.
  EXPECT_EQ(orbisk::profit_rate(F(1.0), I(0)).int_value(), 0);
  EXPECT_NEAR(orbisk::draw_down(F(0.1), F(0.21)).as_double(), 1 - 1.1 / 1.21, 1e-12);
  Number dividend = F(0.5), ratio = I(2);
  // The dividend comes off before the ratio divides: (10 - 0.5) / 2 = 4.75. The other order would
  // give 4.5.
  EXPECT_EQ(orbisk::ex_rights_close(F(10.0), &dividend, &ratio).as_double(), 4.75);
  EXPECT_EQ(orbisk::ex_rights_close(F(10.0), nullptr, nullptr).as_double(), 10.0);
  EXPECT_TRUE(orbisk::markup(F(10.0), I(0)).is_nan());
  EXPECT_NEAR(orbisk::markup(F(10.5), F(10.0)).as_double(), 0.05, 1e-12);
}

}  // namespace
