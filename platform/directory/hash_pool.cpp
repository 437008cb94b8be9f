#include "platform/directory/hash_pool.h"

#include <algorithm>
#include <exception>
#include <memory>

#include <openssl/crypto.h>

#include "platform/com/callcontext.h"
#include "platform/com/memory_budget.h"
#include "platform/text/text.h"

namespace quor::dir {

HashPool::HashPool(size_t threads) : boundRounds_(kWaitingPerThread * std::max<size_t>(1, threads) * kDefaultRounds) {
  threads = std::max<size_t>(1, threads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
}

HashPool::~HashPool() {
  {
    MutexLock lock(mutex_);
    ending_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : threads_) t.join();
}

HashPool& HashPool::Process() {
  // The process's pool lives as long as the process: its threads wait until
  // the exit, holding what OpenSSL keeps for each of them, rather than end
  // while the process's own clean-up (OpenSSL's among it) is under way.
  static HashPool* const pool =
      std::make_unique<HashPool>(std::max(1u, std::thread::hardware_concurrency() / 2)).release();
  return *pool;
}

size_t HashPool::Waiting() const {
  MutexLock lock(mutex_);
  return waiting_;
}

Status HashPool::Busy(std::string_view why) const {
  return Status(kBusy, text::Format("The server is busy: %s. Try again later.", why));
}

Status HashPool::Run(uint64_t rounds, const std::function<void()>& check) {
  {
    MutexLock lock(mutex_);
    if (waiting_ > 0 && waitingRounds_ + rounds > boundRounds_)
      return Busy(text::Format("%zu sign-ins wait already for the %zu threads that check passwords", waiting_,
                               threads_.size()));
    ++waiting_;
    waitingRounds_ += rounds;
  }
  // The wait leaves the workers to the calls, or does not happen.
  const std::shared_ptr<com::CallMemory>& memory = com::CurrentCallContext().memory;
  if (memory && !memory->MarkLarge()) {
    MutexLock lock(mutex_);
    --waiting_;
    waitingRounds_ -= rounds;
    return Busy("too many calls wait off the workers to wait for a password check");
  }
  Job job;
  job.check = &check;
  job.rounds = rounds;
  MutexLock lock(mutex_);
  queue_.push_back(&job);
  queued_.notify_one();
  while (!job.done) finished_.wait(mutex_);
  return job.outcome;
}

void HashPool::Serve() {
  // What OpenSSL keeps for this thread goes with it.
  struct ThreadEnd {
    ~ThreadEnd() { OPENSSL_thread_stop(); }
  } end;
  for (;;) {
    Job* job = nullptr;
    {
      MutexLock lock(mutex_);
      while (queue_.empty() && !ending_) queued_.wait(mutex_);
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
      --waiting_;
      waitingRounds_ -= job->rounds;
    }
    Status outcome;
    if (com::StopRequested()) {
      outcome = com::StopStatus();
    } else {
      try {
        (*job->check)();
      } catch (const std::exception& e) {
        outcome = Status(E_UNEXPECTED, text::Format("The password check failed: %s", e.what()));
      }
    }
    {
      MutexLock lock(mutex_);
      job->outcome = std::move(outcome);
      job->done = true;
    }
    // The job may be gone once the lock is let go: only the pool's own
    // condition variable is touched after it.
    finished_.notify_all();
  }
}

}  // namespace quor::dir
