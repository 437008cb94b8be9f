// The password threads' bound: what waits past it is refused at once and
// never run, counted in rounds; what a call's carrier cannot move off its
// workers is refused too; a check runs on the pool's threads, not its
// caller's.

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

// The pool's one thread held by a check until `release`.
class HeldPool {
 public:
  HeldPool() : holder_([this] {
    EXPECT_TRUE(pool.Run(HashPool::kDefaultRounds, [this] {
                      entered_ = true;
                      while (!release_) std::this_thread::yield();
                    }).ok());
  }) {}
  ~HeldPool() { Release(); }
  bool Entered() const { return entered_; }
  void Release() {
    release_ = true;
    if (holder_.joinable()) holder_.join();
  }

  HashPool pool{1};

 private:
  std::atomic<bool> entered_{false}, release_{false};
  std::thread holder_;
};

// `count` checks of `rounds` each, every one on a thread of its own.
struct Waiters {
  Waiters(HashPool& pool, size_t count, uint64_t rounds) : outcomes(count) {
    for (size_t i = 0; i < count; ++i) threads.emplace_back([&, i, rounds] { outcomes[i] = pool.Run(rounds, [&] { ++ran; }); });
  }
  void Join() {
    for (std::thread& t : threads) t.join();
  }
  std::atomic<size_t> ran{0};
  std::vector<Status> outcomes;
  std::vector<std::thread> threads;
};

TEST(HashPool, PastItsBoundACheckIsRefusedAtOnceAndNeverRun) {
  HeldPool held;
  HashPool& pool = held.pool;
  ASSERT_EQ(pool.Bound(), HashPool::kWaitingPerThread);
  ASSERT_TRUE(test::WaitUntil([&] { return held.Entered(); }));
  Waiters waiters(pool, pool.Bound(), HashPool::kDefaultRounds);
  ASSERT_TRUE(test::WaitUntil([&] { return pool.Waiting() == pool.Bound(); }));

  bool refusedRan = false;
  const Status refused = pool.Run(HashPool::kDefaultRounds, [&] { refusedRan = true; });
  EXPECT_EQ(refused.code(), HashPool::kBusy);
  EXPECT_NE(refused.message().find("The server is busy"), std::string::npos) << refused.message();
  EXPECT_FALSE(refusedRan);
  EXPECT_EQ(pool.Waiting(), pool.Bound());

  held.Release();
  waiters.Join();
  for (const Status& outcome : waiters.outcomes) EXPECT_TRUE(outcome.ok()) << outcome.message();
  EXPECT_EQ(waiters.ran.load(), pool.Bound());
  EXPECT_EQ(pool.Waiting(), 0u);
  // Room again once they ran; and one alone waits whatever it costs.
  EXPECT_TRUE(pool.Run(100 * HashPool::kDefaultRounds, [] {}).ok());
}

// Cheaper checks wait in the numbers that take as long.
TEST(HashPool, TheBoundIsCountedInRounds) {
  HeldPool held;
  HashPool& pool = held.pool;
  ASSERT_TRUE(test::WaitUntil([&] { return held.Entered(); }));
  Waiters waiters(pool, 10 * pool.Bound(), HashPool::kDefaultRounds / 10);
  ASSERT_TRUE(test::WaitUntil([&] { return pool.Waiting() == 10 * pool.Bound(); }));
  EXPECT_EQ(pool.Run(HashPool::kDefaultRounds / 10, [] {}).code(), HashPool::kBusy);
  held.Release();
  waiters.Join();
  EXPECT_EQ(waiters.ran.load(), 10 * pool.Bound());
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
    return pool.Run(HashPool::kDefaultRounds, [&] { on = std::this_thread::get_id(); });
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
