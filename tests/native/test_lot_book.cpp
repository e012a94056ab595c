#include <gtest/gtest.h>

#include <vector>

#include "number_literals.h"
#include "native/lot_book.h"

using orbisk::ClosePlan;
using orbisk::CloseRule;
using orbisk::Lot;
using orbisk::Lots;
using orbisk::Number;

namespace {
using orbisk_test::F;
using orbisk_test::I;

// The worked close of a long side: yesterday's lot (2.0, 1), today's lots
// [(2.5, 2), (1.5, 2)] (the 1.5 lot opened first), a sell of 2 at 3.0, multiplier 10.
TEST(LotBook, OldLotFirstThenTodaysOldest) {
  Lots old_lots = {{F(2.0), I(1)}};
  Lots today = {{F(2.5), I(2)}, {F(1.5), I(2)}};
  ClosePlan plan = orbisk::plan_close(CloseRule::kOldFirst, old_lots, today, I(2), F(3.0), false, I(10));
  EXPECT_DOUBLE_EQ(plan.realized.as_double(), 25.0);        // 10 + 15
  EXPECT_DOUBLE_EQ(plan.released_cost.as_double(), 35.0);   // 2.0 * 1 * 10 + 1.5 * 1 * 10
  EXPECT_EQ(plan.released_quantity.int_value(), 2);
  EXPECT_TRUE(plan.take_old && !plan.old_kept);
  EXPECT_EQ(plan.today_taken, 1u);
  EXPECT_TRUE(plan.today_kept);
  EXPECT_EQ(plan.left.int_value(), 0);
  orbisk::apply_close(old_lots, today, plan);
  ASSERT_TRUE(old_lots.empty());
  ASSERT_EQ(today.size(), 2u);
  EXPECT_EQ(today[1].quantity.int_value(), 1);  // the rest keeps its place, the oldest
  EXPECT_DOUBLE_EQ(today[1].price.as_double(), 1.5);
}

TEST(LotBook, OnlyTheLotsTheFillReachesAreAskedFor) {
  // Today's lots from the back: 2, then 5, then two that a fill of 3 never reaches.
  std::vector<Lot> from_back = {{I(10), I(2)}, {I(11), I(5)}, {I(12), I(7)}, {I(13), I(9)}};
  std::vector<std::size_t> asked;
  ClosePlan plan = orbisk::plan_close(
      CloseRule::kOldFirst, nullptr, from_back.size(),
      [&](std::size_t k) {
        asked.push_back(k);
        return from_back[k];
      },
      I(3), I(9), true, I(1));
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(plan.today_taken, 2u);
  EXPECT_TRUE(plan.today_kept);
  EXPECT_EQ(plan.today_rest.int_value(), 4);
  EXPECT_EQ(plan.realized.int_value(), (10 - 9) * 2 + (11 - 9) * 1);  // a buy closing short lots
  EXPECT_EQ(plan.released_cost.int_value(), 10 * 2 + 11 * 1);
}

TEST(LotBook, SumsKeepTheInterpretersKinds) {
  Lots lots = {{I(4000), I(2)}, {F(4060.5), I(1)}};
  EXPECT_TRUE(orbisk::total_quantity(lots).is_int());
  EXPECT_EQ(orbisk::total_quantity(lots).int_value(), 3);
  EXPECT_TRUE(orbisk::lots_cost({lots.data(), 1}, I(10)).is_int());
  EXPECT_DOUBLE_EQ(orbisk::lots_cost(lots, I(10)).as_double(), 80000 + 40605.0);
  EXPECT_TRUE(orbisk::total_quantity({}).is_int());
  // A surplus beyond every lot is left over, and nothing is released for it.
  Lots none;
  ClosePlan plan = orbisk::plan_close(CloseRule::kTodayFirst, none, none, I(4), F(1.0), true, I(1));
  EXPECT_EQ(plan.left.int_value(), 4);
  EXPECT_EQ(plan.released_cost.int_value(), 0);
}

}  // namespace
