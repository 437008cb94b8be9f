#include "platform/eventlog/client_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using quor::eventlog::ClientLimiter;
using quor::eventlog::kBurst;
using quor::eventlog::kPerSecond;
using namespace std::chrono_literals;

namespace {

const quor::time::TimePoint kStart = quor::time::ParseUtc("2026-01-02T03:04:05Z").value();

// Admits `key` `times` times at `now`: how many were written.
unsigned Written(ClientLimiter<std::string>& limiter, const std::string& key, unsigned times,
                 quor::time::TimePoint now) {
  unsigned written = 0;
  for (unsigned i = 0; i < times; ++i) written += limiter.Admit(key, now).write;
  return written;
}

}  // namespace

TEST(EventLogLimiter, ABurstThenItsRateAndTheCountLeftOutWithTheNextWritten) {
  ClientLimiter<std::string> limiter(16);
  EXPECT_EQ(Written(limiter, "a", kBurst + 10, kStart), kBurst);
  EXPECT_EQ(Written(limiter, "b", 3, kStart), 3u) << "another key has its own allowance";

  const auto first = limiter.Admit("a", kStart + 1s);
  EXPECT_TRUE(first.write);
  EXPECT_EQ(first.leftOut, 10u);
  EXPECT_FALSE(first.shared);
  EXPECT_EQ(Written(limiter, "a", 10, kStart + 1s), kPerSecond - 1);
  const auto next = limiter.Admit("a", kStart + 2s);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.leftOut, 10u - (kPerSecond - 1)) << "counted again from the last one written";
  EXPECT_EQ(Written(limiter, "a", 10, kStart + 2s), kPerSecond - 1);

  // A clock set back refills nothing for the time it went back.
  EXPECT_EQ(Written(limiter, "a", 10, kStart - 1h), 0u);
  EXPECT_EQ(Written(limiter, "a", 10, kStart - 1h + 1s), kPerSecond);
}

// However many keys come, the table keeps its size and no key gains by
// being forgotten: keys past a busy table share one allowance, and only a
// key whose allowance has filled again gives its slot way, telling what it
// had left out.
TEST(EventLogLimiter, NewKeysPastABusyTableShareOneAllowance) {
  ClientLimiter<std::string> limiter(2);
  EXPECT_EQ(Written(limiter, "a", kBurst + 3, kStart), kBurst);
  EXPECT_EQ(Written(limiter, "b", kBurst, kStart), kBurst);

  unsigned written = 0, shared = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto verdict = limiter.Admit("new" + std::to_string(i), kStart + 1s);
    written += verdict.write;
    shared += verdict.shared;
    EXPECT_FALSE(verdict.forgotten) << "a slot still drawing on its allowance gave way";
  }
  EXPECT_EQ(shared, 1000u);
  EXPECT_EQ(written, kBurst);
  EXPECT_EQ(limiter.Slots(), 2u);

  // Once their allowance has filled again, the longest unused gives way.
  const auto later = kStart + std::chrono::seconds(kBurst / kPerSecond + 1);
  const auto taken = limiter.Admit("c", later);
  EXPECT_TRUE(taken.write);
  EXPECT_FALSE(taken.shared);
  ASSERT_TRUE(taken.forgotten);
  EXPECT_EQ(taken.forgotten->first, "a");
  EXPECT_EQ(taken.forgotten->second, 3u);
  // The shared allowance tells its own count with its next one written.
  const auto sharedNext = limiter.Admit("d", later);
  EXPECT_FALSE(sharedNext.forgotten) << "b has nothing left out to tell";
  EXPECT_FALSE(sharedNext.shared) << "b gave way";
  const auto overflow = limiter.Admit("e", later);
  EXPECT_TRUE(overflow.shared);
  EXPECT_TRUE(overflow.write);
  EXPECT_EQ(overflow.leftOut, 1000u - kBurst);
}

// With a telling period, a key held to its rate (left out once a second,
// as a client whose failures are answered a second late) tells its count
// once in the period, not with every one written; so does the shared
// allowance, and the counts told add up to what was left out.
TEST(EventLogLimiter, ATellingPeriodGathersTheCounts) {
  constexpr auto kEvery = 8s;
  ClientLimiter<std::string> limiter(1, kEvery);
  std::map<bool, std::vector<quor::time::TimePoint>> tellings;  // by shared
  uint64_t calls = 0, written = 0, told = 0;
  const auto admit = [&](const std::string& key, quor::time::TimePoint now) {
    const auto verdict = limiter.Admit(key, now);
    ++calls;
    written += verdict.write;
    if (verdict.leftOut) {
      told += verdict.leftOut;
      tellings[verdict.shared].push_back(now);
    }
    return verdict.write;
  };
  for (int second = 0; second <= 30; ++second)
    for (const char* key : {"own", "shares"})
      while (admit(key, kStart + std::chrono::seconds(second))) {
      }
  for (const char* key : {"own", "shares"}) EXPECT_TRUE(admit(key, kStart + 30s + kEvery));

  EXPECT_EQ(written + told, calls);
  for (const auto& [shared, times] : tellings) {
    EXPECT_EQ(times.size(), 30 / 8 + 2) << "shared " << shared;
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], kEvery) << "shared " << shared;
  }
}

// Threads at once draw on the allowances: exactly they are written,
// whatever the interleaving (run under ThreadSanitizer too).
TEST(EventLogLimiter, ThreadsAtOnceWriteExactlyTheAllowances) {
  ClientLimiter<std::string> limiter(4);
  std::atomic<unsigned> written{0}, shared{0};
  written += limiter.Admit("odd", kStart).write;
  written += limiter.Admit("even", kStart).write;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The two keys, and 1000 keys of one call each: two take the
        // table's last slots, the rest share.
        const auto verdict = limiter.Admit(i % 4 ? (t % 2 ? "odd" : "even") : "k" + std::to_string(t * 500 + i), kStart);
        written += verdict.write;
        shared += verdict.shared;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(written.load(), 3 * kBurst + 2);
  EXPECT_EQ(shared.load(), 998u);
}
