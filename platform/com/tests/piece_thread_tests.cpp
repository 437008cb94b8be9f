// A streamed answer's pieces passed on by a thread of their own: in the
// order handed, and nothing passed after a failure. (The dispatcher's tests
// show the stream's answers through it, cut off ones included.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/piece_thread.h"

namespace quor::com {
namespace {

TEST(PieceThread, PassesInOrderAndStopsAtAFailure) {
  std::vector<std::string> passed;  // the thread's alone until Join
  {
    PieceThread thread([&](std::string_view piece) { passed.emplace_back(piece); return Status(); });
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(thread.Hand(std::to_string(i)).ok());
    EXPECT_TRUE(thread.Join(true).ok());
  }
  ASSERT_EQ(passed.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(passed[static_cast<size_t>(i)], std::to_string(i));

  // The third piece fails: none after it is passed, and Hand says why.
  passed.clear();
  PieceThread failing([&](std::string_view piece) {
    passed.emplace_back(piece);
    return passed.size() == 3 ? Status(E_ABORT, "The client went.") : Status();
  });
  Status handed;
  for (int i = 0; i < 100 && handed.ok(); ++i) handed = failing.Hand(std::to_string(i));
  const Status joined = failing.Join(true);
  EXPECT_EQ(joined.message(), "The client went.");
  EXPECT_EQ(passed, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(handed.ok() || handed.message() == "The client went.");
}

}  // namespace
}  // namespace quor::com
