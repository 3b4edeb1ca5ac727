/*
 * Drives a Console through its absent, shown and hidden states, and checks that hiding or showing
 * one before a successful allocate() brings no window into being.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(ConsoleTest, StartsAbsentThenShowsAndHidesButNeverGoesAway) {
  Console console;
  EXPECT_EQ(console.state(), ConsoleState::kAbsent);
  console.hide_window();  // nothing to hide
  EXPECT_FALSE(console.has_window());
  ASSERT_TRUE(console.allocate());
  EXPECT_EQ(console.state(), ConsoleState::kShown);
  console.hide_window();
  EXPECT_EQ(console.state(), ConsoleState::kHidden);
  EXPECT_TRUE(console.has_window());  // hidden still counts as present
  console.show_window();
  EXPECT_EQ(console.state(), ConsoleState::kShown);
}

TEST(ConsoleTest, FailedAllocationLeavesNoConsole) {
  int attempts = 0;
  // The callable decides whether allocation succeeds: the first call gives 1 > 1, false, and the
  // second 2 > 1, true, so the retry works.
  Console console([&] { return ++attempts > 1; });
  EXPECT_FALSE(console.allocate());
  EXPECT_EQ(console.state(), ConsoleState::kAbsent);
  console.show_window();
  EXPECT_FALSE(console.has_window());
  EXPECT_TRUE(console.allocate());
  EXPECT_EQ(console.state(), ConsoleState::kShown);
}

}  // namespace
}  // namespace quorvel::platform
