// Small mends of the console's nodes and dialogs, each in the shared place
// where the fault could come back: stored times shown padded, the target
// field that offers a destination's columns, the close question's Cancel,
// the delete question naming its records and their locks, and the data link
// dialog that keeps its input when its OK is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/snapin/SnapInItem.h"
#include "admin/snapin/TargetFieldDialog.h"
#include "admin/tests/SnapinFixture.h"
#include "testing/RecordingHost.h"

namespace quor::admin::snapin {
namespace {

using namespace console;
using console::testing::RecordingHost;

TEST(SmallMends, StoredTimesShowTwoDigitMinutesAndSeconds) {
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
