// The workers: calls that stand aside leave the workers' number whole, so
// work queued after them runs at once; past the bound they keep their
// worker; a thread that stood aside takes the next one's place; joining
// waits for every thread, those aside too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "server/worker_pool.h"
#include "testing/Timing.h"

namespace quor::soap {
namespace {

using namespace std::chrono_literals;

// Work that stays until the gate opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

TEST(WorkerPoolTest, WorkAsideLeavesTheWorkersToOtherWork) {
  Gate gate;
  std::atomic<int> aside{0}, refused{0}, done{0}, quick{0};
  {
    WorkerPool pool(2, 3);
    EXPECT_FALSE(WorkerPool::StepAside());  // not on a pool's thread
    for (int i = 0; i < 5; ++i)
      pool.Post([&] {
        (WorkerPool::StepAside() ? aside : refused)++;
        gate.Wait();
        ++done;
      });
    // Three stood aside; the two refused hold both workers until the gate opens.
    quor::test::WaitUntil([&] { return aside + refused == 5; });
    EXPECT_EQ(aside.load(), 3);
    EXPECT_EQ(refused.load(), 2);
    EXPECT_EQ(pool.Aside(), 3u);
    gate.Open();
    // Threads that stood aside end with their work; the workers go on.
    for (int i = 0; i < 100; ++i) pool.Post([&] { ++quick; });
    quor::test::WaitUntil([&] { return pool.Aside() == 0 && quick == 100; });
    EXPECT_EQ(pool.Aside(), 0u);
  }
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(quick.load(), 100);
}

TEST(WorkerPoolTest, SmallWorkRunsWhileEveryWorkerStandsAside) {
  Gate gate;
  std::atomic<bool> ran{false};
  WorkerPool pool(1, 8);
  for (int i = 0; i < 4; ++i)
    pool.Post([&] {
      WorkerPool::StepAside();
      gate.Wait();
    });
  // Every one stood aside and waits at the gate.
  EXPECT_TRUE(quor::test::WaitUntil([&] { return pool.Aside() == 4; }));
  pool.Post([&] { ran = true; });
  // It runs while the gate is still shut: it waited for none of them.
  EXPECT_TRUE(quor::test::WaitUntil([&] { return ran.load(); }));
  gate.Open();
  pool.Join();
  EXPECT_EQ(pool.Aside(), 0u);
}

TEST(WorkerPoolTest, AThreadThatStoodAsideTakesTheNextOnesPlace) {
  constexpr int kRounds = 12;
  std::mutex mutex;
  std::set<std::thread::id> ran;
  std::atomic<int> done{0};
  WorkerPool pool(1, 4);
  // One at a time: each stands aside, and its place is taken by the thread
  // that stood aside before it, so the same two threads run them all.
  for (int i = 0; i < kRounds; ++i) {
    pool.Post([&] {
      EXPECT_TRUE(WorkerPool::StepAside());
      {
        std::lock_guard lock(mutex);
        ran.insert(std::this_thread::get_id());
      }
      ++done;
    });
    // Done, and its thread waits as a spare.
    ASSERT_TRUE(quor::test::WaitUntil([&] { return done == i + 1 && pool.Aside() == 0; }));
  }
  std::lock_guard lock(mutex);
  // Two, unless a spare's wait ran out between two rounds.
  EXPECT_LE(ran.size(), static_cast<size_t>(kRounds / 2)) << "a new thread for each call that stood aside";
}

}  // namespace
}  // namespace quor::soap
