// The threads that check sign-ins' passwords against the local account
// store, apart from the threads that carry calls. A check derives a PBKDF2
// key at the store's cost (about a third of a second of one core at the
// default 600,000 rounds): on the server's call workers, a burst of sign-ins
// would take every worker and every core, and signed-in calls would queue
// behind them for seconds. Here at most Threads() keys are derived at once,
// and what waits for a thread is bounded by its rounds: at most Bound()
// checks at the store's default cost, and as many more of a cheaper one as
// take the same time, so that the last one admitted starts within about
// the time of kWaitingPerThread default-cost checks. Past that a sign-in is
// refused at once as the server refuses other work it has no room for
// (kBusy), and its client may try again.
//
// A check waits without a worker: a call carried by a server leaves its
// workers before it waits (com::CallMemory::MarkLarge, the way a long
// database wait does), so signed-in calls find as many workers as ever
// however many sign-ins wait. A call that cannot leave them (too many
// stand aside already) is refused at once too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/com/status.h"
#include "platform/directory/accounts.h"
#include "platform/directory/directory.h"

namespace quor::dir {

class HashPool {
 public:
  // "The server is busy", as the server answers other work it has no room
  // for now.
  static constexpr HRESULT kBusy = dir::kBusy;
  // Checks at the default cost that may wait for a thread, for each thread
  // of the pool: the last one admitted starts after about this many
  // checks' time.
  static constexpr size_t kWaitingPerThread = 8;
  static constexpr uint64_t kDefaultRounds = AccountStore::kDefaultIterations;

  // `threads` threads (at least one), started now.
  explicit HashPool(size_t threads);
  // The checks queued still run; then the threads end.
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // The process's: half of the hardware threads, at least one. The other
  // half stays for the calls.
  static HashPool& Process();

  // Runs `check`, which derives a key of `rounds` rounds, on one of the
  // pool's threads and returns once it ran. Refused at once with kBusy (and
  // the reason in words), `check` not run, when the checks waiting with it
  // would pass the bound (one alone is always let wait) or the calling call
  // cannot leave its workers to wait; a check that comes while the process
  // stops is not run and gets com::StopStatus().
  Status Run(uint64_t rounds, const std::function<void()>& check) QUOR_EXCLUDES(mutex_);

  size_t Threads() const { return threads_.size(); }
  // Checks at the default cost that may wait at once.
  size_t Bound() const { return kWaitingPerThread * threads_.size(); }
  // Checks admitted that no thread has taken yet.
  size_t Waiting() const QUOR_EXCLUDES(mutex_);

 private:
  struct Job {
    const std::function<void()>* check = nullptr;
    uint64_t rounds = 0;
    Status outcome;
    bool done = false;  // guarded by mutex_ (a field the analysis cannot name)
  };

  void Serve() QUOR_EXCLUDES(mutex_);
  Status Busy(std::string_view why) const;

  const uint64_t boundRounds_;  // what may wait at once
  mutable Mutex mutex_;
  std::condition_variable_any queued_;    // a check queued, or the pool ends
  std::condition_variable_any finished_;  // a check ran: its caller finds it done
  std::deque<Job*> queue_ QUOR_GUARDED_BY(mutex_);
  // Admitted and not yet taken by a thread: queued, or about to be once
  // the call stood aside.
  size_t waiting_ QUOR_GUARDED_BY(mutex_) = 0;
  uint64_t waitingRounds_ QUOR_GUARDED_BY(mutex_) = 0;  // theirs together
  bool ending_ QUOR_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;  // made in the constructor, joined in the destructor
};

}  // namespace quor::dir
