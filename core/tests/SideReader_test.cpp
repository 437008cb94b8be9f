// The reader of a unified statement's sides: two at a time, handed back in
// order, with the error information, the call context and the exceptions
// of the side the worker read as if the caller had read it.
#include "core/query/SideReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/com/callcontext.h"
#include "platform/com/errorinfo.h"
#include "platform/com/memory_budget.h"
#include "testing/Timing.h"

namespace quor::core {
namespace {

com::ErrorInfo Info(HRESULT code, std::u16string_view description) {
  return {com::GUID_NULL, com::Bstr(u"side"), com::Bstr(description), code, {}, 0};
}

struct Sink final : com::ResultSink {
  Status Write(std::string_view) override { return Status(); }
};

TEST(SideReader, TwoAtATimeEachPairOnTheCallersThreadAndOneWorker) {
  const std::thread::id caller = std::this_thread::get_id();
  constexpr size_t kSides = 5;
  std::vector<std::thread::id> ranOn(kSides);
  std::atomic<int> running{0}, most{0};
  std::atomic<bool> bothRan{false};
  SideReader sides(kSides, [&](size_t i, const std::atomic<bool>&) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // The first pair waits for each other: they run at once.
    if (i < 2 && now == 2) bothRan = true;
    if (i < 2) {
      EXPECT_TRUE(test::WaitUntil([&] { return bothRan.load(); }));
    }
    ranOn[i] = std::this_thread::get_id();
    --running;
  });
  for (size_t i = 0; i < kSides; ++i) {
    sides.Read(i);
    EXPECT_NE(ranOn[i], std::thread::id()) << i;  // read when handed back
  }
  EXPECT_EQ(most.load(), 2);
  for (size_t i = 0; i < kSides; i += 2) EXPECT_EQ(ranOn[i], caller) << i;
  for (size_t i = 1; i < kSides; i += 2) EXPECT_NE(ranOn[i], caller) << i;
}

TEST(SideReader, TheWorkerRunsUnderTheCallersContextAndItsErrorInfoComesBack) {
  com::CallContext context;
  context.clientAddress = "192.0.2.7";
  context.memory = std::make_shared<com::CallMemory>();
  Sink theirs;
  context.resultSink = &theirs;
  const com::CallContextScope scope(context);
  com::SetErrorInfo(Info(E_FAIL, u"before"));

  com::CallContext seen;
  std::optional<com::ErrorInfo> startedWith;
  SideReader sides(4, [&](size_t i, const std::atomic<bool>&) {
    if (i == 1) {
      seen = com::CurrentCallContext();
      startedWith = com::GetErrorInfo();
      com::SetErrorInfo(Info(E_INVALIDARG, u"the second side"));
    }
    if (i == 3) com::ClearErrorInfo();
  });
  sides.Read(0);
  sides.Read(1);
  EXPECT_EQ(seen.clientAddress, "192.0.2.7");
  EXPECT_EQ(seen.memory, context.memory);
  EXPECT_EQ(seen.resultSink, nullptr);  // the call's answer is not the worker's to write
  ASSERT_TRUE(startedWith);
  EXPECT_EQ(startedWith->description.ToUtf8(), "before");
  // What the worker's side left is the caller's now.
  std::optional<com::ErrorInfo> after = com::GetErrorInfo();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->code, E_INVALIDARG);
  EXPECT_EQ(after->description.ToUtf8(), "the second side");
  // A side that cleared it leaves none.
  com::SetErrorInfo(Info(E_FAIL, u"again"));
  sides.Read(2);
  sides.Read(3);
  EXPECT_FALSE(com::HasErrorInfo());
}

TEST(SideReader, AnExceptionOfTheWorkersSideIsThrownInItsTurn) {
  bool firstRead = false;
  SideReader sides(2, [&](size_t i, const std::atomic<bool>&) {
    if (i == 1) throw std::runtime_error("the second side broke");
    firstRead = true;
  });
  sides.Read(0);
  EXPECT_TRUE(firstRead);
  EXPECT_THROW(sides.Read(1), std::runtime_error);
}

TEST(SideReader, ASideNobodyTakesIsToldAndWaitedForAndItsErrorInfoDropped) {
  com::ClearErrorInfo();
  std::atomic<bool> secondStarted{false}, secondToldDropped{false}, secondEnded{false};
  {
    SideReader sides(2, [&](size_t i, const std::atomic<bool>& dropped) {
      if (i == 0) {
        // The first side fails once the second is under way.
        EXPECT_TRUE(test::WaitUntil([&] { return secondStarted.load(); }));
        return;
      }
      secondStarted = true;
      com::SetErrorInfo(Info(E_FAIL, u"dropped"));
      secondToldDropped = test::WaitUntil([&] { return dropped.load(); });
      secondEnded = true;
    });
    sides.Read(0);
  }
  EXPECT_TRUE(secondToldDropped.load());
  EXPECT_TRUE(secondEnded.load());  // no worker outlives the reader
  EXPECT_FALSE(com::HasErrorInfo());
}

}  // namespace
}  // namespace quor::core
