// Stored time stamps as the console's panes show them.
#include <gtest/gtest.h>

#include "admin/snapin/SnapInItem.h"

namespace quor::admin::snapin {
namespace {

TEST(DisplayTime, MinutesAndSecondsGetTwoDigits) {
  EXPECT_EQ(DisplayTime("2026/12/14 10:0:34"), "2026/12/14 10:00:34");
  EXPECT_EQ(DisplayTime("2026/3/7 9:5:1"), "2026/3/7 9:05:01");
  EXPECT_EQ(DisplayTime("2026/3/7 14:15:59"), "2026/3/7 14:15:59");
  // The resource insert's own form and anything else stay as they are.
  EXPECT_EQ(DisplayTime("03/07/2004 09:05:01"), "03/07/2004 09:05:01");
  EXPECT_EQ(DisplayTime("2026/3/7 1:2"), "2026/3/7 1:2");
  EXPECT_EQ(DisplayTime("a:b:c"), "a:b:c");
  EXPECT_EQ(DisplayTime(""), "");
}

}  // namespace
}  // namespace quor::admin::snapin
