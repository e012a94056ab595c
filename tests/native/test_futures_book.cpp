/*
 * Checks how a futures side's lots are closed, settled and valued, with numbers small enough to
 * work out by hand. Tests build sides from old and today lots, pass them to functions that change
 * them in place, such as close_lots and collapse, and compare the lots left over. Today's lots are
 * stored newest first, so closing takes them from the back. Whether a result is an integer or a
 * float is checked too, as the book keeps the two apart.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "number_literals.h"
#include "native/futures_book.h"

using orbisk::CloseRule;
using orbisk::FuturesBook;
using orbisk::FuturesSide;
using orbisk::Lot;
using orbisk::Lots;
using orbisk::Number;

namespace {
using orbisk_test::F;
using orbisk_test::I;

FuturesSide side_of(Lots old_lots, Lots today_lots) {
  FuturesSide s;
  s.old_lots = std::move(old_lots);
  s.today_lots = std::move(today_lots);
  return s;
}

void expect_lots(const Lots& got, const Lots& want) {
  // ASSERT leaves only this helper, which keeps the loop from indexing past the shorter list; the
  // calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].price == want[i].price) << i;
    EXPECT_TRUE(got[i].quantity == want[i].quantity) << i;
    EXPECT_EQ(got[i].quantity.is_int(), want[i].quantity.is_int()) << i;
  }
}

// left is the part of the quantity that found no lot to close, and the two lists are what must
// remain of the side.
struct CloseCase {
  CloseRule rule;
  std::int64_t quantity;
  std::int64_t realized;
  std::int64_t left;
  Lots today_after;
  Lots old_after;
};

class ShortSideCloses : public ::testing::TestWithParam<CloseCase> {};

// Short side: today [(410, 2), (405, 3)] (405 opened first), old [(400, 5)];
// a buy at 402, contract multiplier 10.
TEST_P(ShortSideCloses, WorkedNumbers) {
  const CloseCase& c = GetParam();
  FuturesSide s = side_of({{I(400), I(5)}}, {{I(410), I(2)}, {I(405), I(3)}});
  // Closing 4 today-first takes 3 at 405 and 1 at 410: (3 * 3 + 8) * 10 = 170. Closing 8 takes all
  // of today's for 250, then 3 old ones at 400 for -60, giving 190; today-only stops at 250 and
  // leaves 3. The true marks a buy, which gains when the lot's price is higher.
  orbisk::CloseResult r = orbisk::close_lots(s, c.rule, I(c.quantity), I(402), true, I(10));
  EXPECT_TRUE(r.realized.is_int());
  EXPECT_EQ(r.realized.int_value(), c.realized);
  EXPECT_EQ(r.left.int_value(), c.left);
  expect_lots(s.today_lots, c.today_after);
  expect_lots(s.old_lots, c.old_after);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ShortSideCloses,
    ::testing::Values(
        CloseCase{CloseRule::kTodayFirst, 4, 170, 0, {{I(410), I(1)}}, {{I(400), I(5)}}},
        CloseCase{CloseRule::kTodayOnly, 4, 170, 0, {{I(410), I(1)}}, {{I(400), I(5)}}},
        CloseCase{CloseRule::kTodayFirst, 8, 190, 0, {}, {{I(400), I(2)}}},
        CloseCase{CloseRule::kTodayOnly, 8, 250, 3, {}, {{I(400), I(5)}}},
        CloseCase{CloseRule::kOldFirst, 6, -70, 0, {{I(410), I(2)}, {I(405), I(2)}}, {}},
        CloseCase{CloseRule::kTodayFirst, 0, 0, 0, {{I(410), I(2)}, {I(405), I(3)}}, {{I(400), I(5)}}},
        CloseCase{CloseRule::kTodayFirst, 11, 150, 1, {}, {}}));

TEST(FuturesBook, OldFirstTakesTheOldLotThenTodaysOldest) {
  // Short: old [(100.0, 3)], today [(103.0, 2), (102.0, 4)]; a buy of 5 at 99.0.
  FuturesSide s = side_of({{F(100.0), I(3)}}, {{F(103.0), I(2)}, {F(102.0), I(4)}});
  orbisk::CloseResult r = orbisk::close_lots(s, CloseRule::kOldFirst, I(5), F(99.0), true, I(10));
  // 3 old contracts gain 1 each and 2 of the 102.0 lot gain 3 each: (3 + 6) * 10 = 90.
  EXPECT_DOUBLE_EQ(r.realized.as_double(), 90.0);
  expect_lots(s.old_lots, {});
  expect_lots(s.today_lots, {{F(103.0), I(2)}, {F(102.0), I(2)}});
  // Long: a sell of 2 at 104.0 against the old lot (100.0, 3) leaves (100.0, 1).
  FuturesSide l = side_of({{F(100.0), I(3)}}, {});
  r = orbisk::close_lots(l, CloseRule::kOldFirst, I(2), F(104.0), false, I(10));
  EXPECT_DOUBLE_EQ(r.realized.as_double(), 80.0);
  expect_lots(l.old_lots, {{F(100.0), I(1)}});
}

TEST(FuturesBook, EmptyOldLotLeavesAndSurplusIsReported) {
  FuturesSide l = side_of({{F(100.0), I(0)}}, {{F(101.0), I(2)}});
  orbisk::CloseResult r = orbisk::close_lots(l, CloseRule::kOldFirst, I(1), F(102.0), false, I(10));
  // The empty old lot closes nothing and is dropped, so the one contract comes from today's lot:
  // (102 - 101) * 10.
  EXPECT_DOUBLE_EQ(r.realized.as_double(), 10.0);
  expect_lots(l.old_lots, {});
  expect_lots(l.today_lots, {{F(101.0), I(1)}});
  FuturesSide m = side_of({{F(100.0), I(1)}}, {{F(101.0), I(2)}});
  r = orbisk::close_lots(m, CloseRule::kOldFirst, I(5), F(102.0), false, I(10));
  // 5 are asked for and 3 are held: 1 * 2 * 10 + 2 * 1 * 10 = 40, with 2 reported as left.
  EXPECT_DOUBLE_EQ(r.realized.as_double(), 40.0);
  EXPECT_EQ(r.left.int_value(), 2);
  // An old lot of 0 left over at the end of a today-first close leaves too.
  FuturesSide z = side_of({{F(400.0), I(0)}}, {{F(410.0), I(2)}});
  orbisk::close_lots(z, CloseRule::kTodayFirst, I(2), F(402.0), true, I(10));
  expect_lots(z.old_lots, {});
}

TEST(FuturesBook, ExtraOldLotsAreKept) {
  FuturesSide s = side_of({{I(90), I(4)}, {I(100), I(3)}}, {});
  orbisk::close_lots(s, CloseRule::kOldFirst, I(2), I(95), false, I(1));
  // With several old lots the last one is closed against; the first stays untouched.
  expect_lots(s.old_lots, {{I(90), I(4)}, {I(100), I(1)}});
}

TEST(FuturesBook, CollapseOntoTheSettlementPrice) {
  FuturesBook b;
  b.buy = side_of({{F(100.0), I(2)}}, {{F(105.0), I(1)}, {F(102.0), I(3)}});
  b.buy.transaction_cost = F(3.5);
  b.sell.realized_pnl = F(-7.0);
  b.buy.avg_open_price = F(101.0);
  b.settle_price = F(104.0);
  orbisk::collapse(b);
  // 2 + 1 + 3 contracts become a single old lot at the settlement price.
  expect_lots(b.buy.old_lots, {{F(104.0), I(6)}});
  // A side without contracts still gets one old lot, with quantity 0, which is why close_lots has
  // to cope with empty ones.
  expect_lots(b.sell.old_lots, {{F(104.0), I(0)}});
  EXPECT_TRUE(b.buy.today_lots.empty() && b.sell.today_lots.empty());
  // Fees and realized profit restart at a float 0, while the average open price carries over.
  EXPECT_FALSE(b.buy.transaction_cost.is_int());
  EXPECT_EQ(b.buy.transaction_cost.as_double(), 0.0);
  EXPECT_EQ(b.sell.realized_pnl.as_double(), 0.0);
  EXPECT_EQ(b.buy.avg_open_price.as_double(), 101.0);
}

TEST(FuturesBook, MarginAtLotPricesOrAtTheSettlementPrice) {
  // Old 2 at 4000 and today 1 at 4060, multiplier 10, rate 0.12.
  FuturesBook b;
  b.buy = side_of({{I(4000), I(2)}}, {{I(4060), I(1)}});
  // (2 * 4000 + 1 * 4060) * 10 = 120600, and a rate of 0.12 makes 14472. Once the book is settled,
  // the 3 contracts count at 4080 instead: 122400 * 0.12 = 14688.
  EXPECT_EQ(orbisk::holding_cost(b.buy, I(10)).int_value(), 120600);
  EXPECT_NEAR(orbisk::side_margin(b, b.buy, I(10), F(0.12)).as_double(), 14472.0, 1e-9);
  b.is_settled = true;
  b.settle_price = I(4080);
  EXPECT_NEAR(orbisk::side_margin(b, b.buy, I(10), F(0.12)).as_double(), 14688.0, 1e-9);
  EXPECT_TRUE(orbisk::total_quantity({}).is_int());
  EXPECT_EQ(orbisk::side_quantity(b.buy).int_value(), 3);
}

TEST(FuturesBook, AverageHoldingPriceIsCostPerContractAndSize) {
  FuturesSide s = side_of({{I(4000), I(2)}}, {{I(4060), I(1)}});
  // The cost of 120600 over 3 contracts of size 10 gives 4020, a float even from integer lots.
  Number avg = orbisk::avg_holding_price(s, I(10));
  EXPECT_FALSE(avg.is_int());
  EXPECT_DOUBLE_EQ(avg.as_double(), 4020.0);
  // No contracts: the integer 0, whatever the lots' prices.
  Number none = orbisk::avg_holding_price(side_of({{F(4000.5), I(0)}}, {}), I(10));
  EXPECT_TRUE(none.is_int());
  EXPECT_EQ(none.int_value(), 0);
}

struct AvgOpenCase {
  Number long_basis, short_basis;
  bool is_int;
  double expected;
};

class AverageOpenPrice : public ::testing::TestWithParam<AvgOpenCase> {};

// The mean of the sides' average open prices that are not 0, short side first.
TEST_P(AverageOpenPrice, OfTheSidesThatHaveOne) {
  const AvgOpenCase& c = GetParam();
  FuturesBook b;
  b.buy.avg_open_price = c.long_basis;
  b.sell.avg_open_price = c.short_basis;
  // The mean is not weighted by contracts: 3990 and 4006.125 give 3998.0625. A basis of 0 is left
  // out, so one side alone gives its own price, as a float; with neither side the result is the
  // integer 0.
  Number got = orbisk::avg_open_price(b);
  EXPECT_EQ(got.is_int(), c.is_int);
  EXPECT_DOUBLE_EQ(got.as_double(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, AverageOpenPrice,
                         ::testing::Values(AvgOpenCase{F(0.0), F(0.0), true, 0.0},
                                           AvgOpenCase{I(3990), I(0), false, 3990.0},
                                           AvgOpenCase{F(0.0), F(4006.125), false, 4006.125},
                                           AvgOpenCase{F(3990.0), F(4006.125), false, 3998.0625}));

TEST(FuturesBook, CostIsAverageOpenPriceTimesContractsPlusFees) {
  // Two contracts bought at 4000 with a fee of 8: 8008.
  FuturesBook b;
  b.buy = side_of({}, {{I(4000), I(2)}});
  b.buy.avg_open_price = I(4000);
  b.buy.transaction_cost = I(8);
  EXPECT_DOUBLE_EQ(orbisk::cost(b).as_double(), 8008.0);
  // Both sides count, each side's fees too.
  b.sell = side_of({{I(4010), I(1)}}, {});
  b.sell.avg_open_price = I(4010);
  b.sell.transaction_cost = F(2.5);
  // The average of the two sides, (4000 + 4010) / 2 = 4005, is multiplied by the 3 contracts
  // together, so this is not the sum of what each side cost. Fees are 8 + 2.5.
  EXPECT_DOUBLE_EQ(orbisk::cost(b).as_double(), 4005.0 * 3 + 10.5);
  EXPECT_TRUE(orbisk::cost(FuturesBook()).as_double() == 0.0);
}

TEST(FuturesBook, SideProfitsFromHoldingAndOpenPrices) {
  // Long 2 held at 4000 (opened at 3950), short 1 held at 4010 (opened at 4030);
  // last price 4100, multiplier 10.
  FuturesSide long_side = side_of({{I(4000), I(2)}}, {});
  long_side.avg_open_price = I(3950);
  FuturesSide short_side = side_of({}, {{I(4010), I(1)}});
  short_side.avg_open_price = I(4030);
  // Holding profit is measured from the lots' prices: (4100 - 4000) * 2 * 10 = 2000 for the long
  // side, (4010 - 4100) * 10 = -900 for the short.
  EXPECT_DOUBLE_EQ(orbisk::holding_pnl(long_side, true, I(4100), I(10)).as_double(), 2000.0);
  EXPECT_DOUBLE_EQ(orbisk::holding_pnl(short_side, false, I(4100), I(10)).as_double(), -900.0);
  // Open profit uses the average open price instead: (4100 - 3950) * 2 * 10 = 3000. Integer inputs
  // keep it an integer.
  Number open_long = orbisk::open_pnl(long_side, true, I(4100), I(10));
  EXPECT_TRUE(open_long.is_int());
  EXPECT_EQ(open_long.int_value(), 3000);
  EXPECT_EQ(orbisk::open_pnl(short_side, false, I(4100), I(10)).int_value(), -700);
  // An unknown last price has to show as NaN and not turn into a profit of 0.
  EXPECT_TRUE(orbisk::open_pnl(short_side, false, F(std::nan("")), I(10)).is_nan());
}

}  // namespace
