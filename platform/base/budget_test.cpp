/*
 * Checks that a lease is held to its own limit and to the shared budget, and that a refused take
 * changes neither count.
 */
#include "platform/base/budget.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace web {
namespace {

TEST(ByteLease, RefusesPastItsOwnLimitOrTheBudgetsAndGivesAllBackAtItsEnd) {
  ByteBudget budget(100, "all of it");
  {
    ByteLease a(budget, 60, "one");
    EXPECT_FALSE(a.Take(60));  // exactly the limit fits
    EXPECT_EQ(a.Take(1).Text(), "one take more than 60 bytes");
    EXPECT_EQ(a.Held(), 60u);

    std::optional<ByteLease> b(std::in_place, budget, 60, "two");
    EXPECT_FALSE(b->Take(40));
    EXPECT_EQ(b->Take(1).Text(), "all of it would take more than 100 bytes");  // refused whole
    EXPECT_EQ(b->Held(), 40u);
    EXPECT_EQ(budget.InUse(), 100u);
    b.reset();
    EXPECT_EQ(budget.InUse(), 60u);

    ByteLease c(budget, 1000, "three");
    EXPECT_FALSE(c.Take(40));
    // With 40 held, adding the largest std::size_t would wrap to 39, below the limit of 1000.
    EXPECT_TRUE(c.Take(static_cast<std::size_t>(-1)));  // no wrap-around
  }
  EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
}  // namespace web
