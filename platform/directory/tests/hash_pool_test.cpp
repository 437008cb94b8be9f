// The password threads' bound: what waits past it is refused at once and
// never run; what a call's carrier cannot move off its workers is refused
// too; a check runs on the pool's threads, not its caller's.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/com/callcontext.h"
#include "platform/com/memory_budget.h"
#include "platform/directory/hash_pool.h"
#include "testing/Timing.h"

using namespace quor;
using namespace quor::dir;

namespace {

TEST(HashPool, PastItsBoundACheckIsRefusedAtOnceAndNeverRun) {
  HashPool pool(1);
  ASSERT_EQ(pool.Bound(), HashPool::kWaitingPerThread);
  // The one thread is held by a check until it is let go.
  std::atomic<bool> entered{false}, release{false};
  std::thread holder([&] {
    EXPECT_TRUE(pool.Run([&] {
                      entered = true;
                      while (!release) std::this_thread::yield();
                    }).ok());
  });
  ASSERT_TRUE(test::WaitUntil([&] { return entered.load(); }));

  std::atomic<size_t> ran{0};
  std::vector<Status> outcomes(pool.Bound());
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < pool.Bound(); ++i)
    waiters.emplace_back([&, i] { outcomes[i] = pool.Run([&] { ++ran; }); });
  ASSERT_TRUE(test::WaitUntil([&] { return pool.Waiting() == pool.Bound(); }));

  bool refusedRan = false;
  const Status refused = pool.Run([&] { refusedRan = true; });
  EXPECT_EQ(refused.code(), HashPool::kBusy);
  EXPECT_NE(refused.message().find("The server is busy"), std::string::npos) << refused.message();
  EXPECT_FALSE(refusedRan);
  EXPECT_EQ(pool.Waiting(), pool.Bound());

  release = true;
  holder.join();
  for (std::thread& t : waiters) t.join();
  for (const Status& outcome : outcomes) EXPECT_TRUE(outcome.ok()) << outcome.message();
  EXPECT_EQ(ran.load(), pool.Bound());
  EXPECT_EQ(pool.Waiting(), 0u);
  // Room again once they ran.
  EXPECT_TRUE(pool.Run([] {}).ok());
}

TEST(HashPool, AWaitLeavesTheCallsWorkersOrIsRefused) {
  HashPool pool(2);
  const auto runIn = [&](bool moved, int& asked, std::thread::id& on) {
    auto memory = std::make_shared<com::CallMemory>();
    memory->OnLarge([&asked, moved] {
      ++asked;
      return moved;
    });
    const com::CallContextScope call(com::CallContext{"192.0.2.7", nullptr, memory});
    return pool.Run([&] { on = std::this_thread::get_id(); });
  };
  int asked = 0;
  std::thread::id on;
  EXPECT_TRUE(runIn(true, asked, on).ok());
  EXPECT_EQ(asked, 1);
  EXPECT_NE(on, std::thread::id());
  EXPECT_NE(on, std::this_thread::get_id());

  // Its carrier cannot move it: no wait that would keep a worker.
  asked = 0;
  on = {};
  const Status kept = runIn(false, asked, on);
  EXPECT_EQ(kept.code(), HashPool::kBusy);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(on, std::thread::id());
  EXPECT_EQ(pool.Waiting(), 0u);
}

}  // namespace
