/*
 * Covers how an option book picks its last price, books fills, settles a day and values its two
 * sides. The price choice runs as a table over the trading-phase flags. The other tests call free
 * functions that change an OptionSide or OptionBook in place, then read the figures back, so the
 * order of the calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "number_literals.h"
#include "native/option_book.h"

using orbisk::kBuySide;
using orbisk::kSellSide;
using orbisk::Number;
using orbisk::OptionBook;
using orbisk::PriceSource;

namespace {
using orbisk_test::F;
using orbisk_test::I;
const Number kNaN = F(std::nan(""));

struct PhaseCase {
  bool settled, pre, before, cached;
  PriceSource source;
  double cached_price;  // when the source is the cached price
  bool asks_previous_day;
};

class LastPriceByPhase : public ::testing::TestWithParam<PhaseCase> {};

// Cached last price 2.2 and settlement price 2.1 (or none); the first flag that
// holds decides, settled before pre-before-trading before before-trading.
TEST_P(LastPriceByPhase, FirstFlagThatHoldsDecides) {
  const PhaseCase& c = GetParam();
  OptionBook book;
  book.is_settled = c.settled;
  book.is_pre_before_trading = c.pre;
  book.is_before_trading = c.before;
  // Without a cache both prices keep the book's defaults, which the choice must take as absent and
  // answer with another source.
  if (c.cached) {
    book.last_price = F(2.2);
    book.settle_price = F(2.1);
  }
  orbisk::PriceChoice choice = orbisk::choose_last_price(book);
  EXPECT_EQ(choice.source, c.source);
  EXPECT_EQ(choice.asks_previous_day, c.asks_previous_day);
  // The other sources carry no price worth comparing, so their rows put 0 in cached_price.
  if (c.source == PriceSource::kCached) {
    EXPECT_DOUBLE_EQ(choice.cached.as_double(), c.cached_price);
  }
}

// With every flag set, settlement wins and yields 2.1. Pre-before-trading then beats
// before-trading and yields 2.2. Those two phases ask for the previous day even when a cached
// price is used.
INSTANTIATE_TEST_SUITE_P(
    Phases, LastPriceByPhase,
    ::testing::Values(PhaseCase{true, true, true, true, PriceSource::kCached, 2.1, false},
                      PhaseCase{true, false, false, false, PriceSource::kSettleToday, 0, false},
                      PhaseCase{false, true, true, true, PriceSource::kCached, 2.2, true},
                      PhaseCase{false, true, false, false, PriceSource::kSettlePreviousDay, 0, true},
                      PhaseCase{false, false, true, true, PriceSource::kCached, 2.1, true},
                      PhaseCase{false, false, true, false, PriceSource::kSettlePreviousDay, 0, true},
                      PhaseCase{false, false, false, true, PriceSource::kCached, 2.2, false},
                      PhaseCase{false, false, false, false, PriceSource::kBoardOpen, 0, false}));

TEST(OptionBook, OpeningFillsBlendWithWhatIsStillHeld) {
  orbisk::OptionSide side;
  orbisk::book_open(side, I(0), I(2), F(1.5), F(4.0));
  // The second argument is the quantity already held: (2 * 1.5 + 2 * 2.5) / 4 gives an average of
  // 2.0. Costs add up to 8, and the close adds 2 more.
  orbisk::book_open(side, I(2), I(2), F(2.5), F(4.0));
  EXPECT_DOUBLE_EQ(side.avg_open_price.as_double(), 2.0);
  EXPECT_DOUBLE_EQ(side.transaction_cost.as_double(), 8.0);
  orbisk::book_close(side, F(2.0), F(25.0));
  EXPECT_DOUBLE_EQ(side.transaction_cost.as_double(), 10.0);
  EXPECT_DOUBLE_EQ(side.realized_pnl.as_double(), 25.0);
}

TEST(OptionBook, SettlementFreezesTheDayAndCarriesItsProfit) {
  OptionBook book;
  book.side[kBuySide].realized_pnl = F(25.0);
  book.side[kBuySide].old_pnl = F(100.0);
  book.side[kSellSide].realized_pnl = F(-10.0);
  // The amounts passed are added to each side's old_pnl: 100 + 40 is 140 for the buy side, 0 -
  // 12.5 for the sell side.
  orbisk::settle(book, F(40.0), F(-12.5));
  EXPECT_DOUBLE_EQ(book.side[kBuySide].realized_pnl_before_settle.as_double(), 25.0);
  EXPECT_DOUBLE_EQ(book.side[kSellSide].realized_pnl_before_settle.as_double(), -10.0);
  EXPECT_DOUBLE_EQ(book.side[kBuySide].old_pnl.as_double(), 140.0);
  EXPECT_DOUBLE_EQ(book.side[kSellSide].old_pnl.as_double(), -12.5);
  // The reset leaves a float zero, not the integer 0.
  EXPECT_FALSE(book.side[kBuySide].realized_pnl.is_int());
  EXPECT_EQ(book.side[kBuySide].realized_pnl.as_double(), 0.0);
  // While settled the day's figures read from what was frozen and carried.
  book.is_settled = true;
  EXPECT_DOUBLE_EQ(orbisk::realized_pnl_of(book, kBuySide).as_double(), 25.0);
  // The 999 is ignored while settled; after the flag drops, 140 + 5 gives 145.
  EXPECT_DOUBLE_EQ(orbisk::side_pnl(book, kBuySide, F(999.0)).as_double(), 140.0);
  book.is_settled = false;
  EXPECT_DOUBLE_EQ(orbisk::side_pnl(book, kBuySide, F(5.0)).as_double(), 145.0);
}

TEST(OptionBook, ValuationOfBothSides) {
  // An empty side has the integer 0 as its average price.
  Number empty = orbisk::avg_holding_price(I(0), I(0), I(10));
  EXPECT_TRUE(empty.is_int() && empty.int_value() == 0);
  // Long 2 at 1.5, short 3 at 2.0, multiplier 10, last price 1.8.
  Number buy_avg = orbisk::avg_holding_price(F(30.0), I(2), I(10));
  // The average divides by quantity and multiplier: 60 / (3 * 10) is 2.0.
  Number sell_avg = orbisk::avg_holding_price(F(60.0), I(3), I(10));
  EXPECT_DOUBLE_EQ(orbisk::holding_pnl(kBuySide, F(1.8), buy_avg, I(2), I(10)).as_double(), 6.0);
  // A short side gains as the price falls: (2.0 - 1.8) * 3 * 10 is 6.
  EXPECT_DOUBLE_EQ(orbisk::holding_pnl(kSellSide, F(1.8), sell_avg, I(3), I(10)).as_double(), 6.0);
  OptionBook book;
  book.side[kBuySide].realized_pnl = F(1.0);
  // Both holding profits of 6 plus the realized 1 make 13.
  EXPECT_NEAR(orbisk::liverun_daily_pnl(book, F(1.8), buy_avg, I(2), sell_avg, I(3), I(10)).as_double(), 13.0,
              1e-9);
  // A missing last price spreads, also to a side that holds nothing.
  EXPECT_TRUE(orbisk::holding_pnl(kBuySide, kNaN, I(0), I(0), I(10)).is_nan());
}

}  // namespace
