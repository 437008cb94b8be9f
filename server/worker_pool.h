// The workers the listener's blocking work runs on (component calls, files,
// the site configuration). A fixed number of threads take work from one
// queue. A call that turns out large (its answer begins to stream, or it
// holds more memory than a small call would) steps aside: its thread leaves
// the workers and another thread takes its place, so that however many
// large calls run, and however slowly their clients read, small calls find
// as many workers as ever. A thread that stood aside waits, once its work is
// done, to take the place of the next one that stands aside (a spare, for
// kSpareFor, at most as many as the workers), and ends if none comes: under
// a stream of large calls no thread is made and ended for each.
//
// Which threads may block on what: the I/O threads never block on a
// worker. A worker may block on the databases and the directory; on the
// memory budget's bounded wait, a row another server holds (RowLock) and a
// full answer queue (a slow client) only once it stood aside. At most
// `maxAside` stand aside at once: that is what the pool can spare. Past it
// a call keeps its worker and waits for nobody: the memory budget refuses it
// room at once, and a row lock refuses the row at once, each with the
// answer its wait would have ended in (see CallMemory::OnLarge, MarkLarge).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/thread_annotations.h"

namespace quor::soap {

class WorkerPool {
 public:
  WorkerPool(size_t workers, size_t maxAside);
  // Waits for the work queued and running to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> work) QUOR_EXCLUDES(mutex_);
  // Ends the threads once the queue is empty and their work done.
  void Join() QUOR_EXCLUDES(mutex_);

  // From work running on a pool's thread: a new thread takes this one's
  // place among the workers. True when the thread stands aside (now or
  // already); false off the pool, or when too many stand aside.
  static bool StepAside();

  size_t Workers() const { return workers_; }
  // Threads standing aside now.
  size_t Aside() const QUOR_EXCLUDES(mutex_);

 private:
  // One thread's loop: takes work while it is a worker.
  void Run() QUOR_EXCLUDES(mutex_);
  bool LeaveWorkers() QUOR_EXCLUDES(mutex_);
  void Start() QUOR_REQUIRES(mutex_);
  // Joins the threads that ended (never the caller's own).
  void Reap(std::vector<std::thread>& ended) QUOR_REQUIRES(mutex_);

  // Waits on `cv` for mutex_, which the caller holds; WaitUntil is false
  // when `until` passed.
  void Wait(std::condition_variable& cv) QUOR_REQUIRES(mutex_);
  bool WaitUntil(std::condition_variable& cv, std::chrono::steady_clock::time_point until) QUOR_REQUIRES(mutex_);
  // After its work, a thread that stood aside: true when it was called to
  // take a place among the workers, false when it is to end.
  bool WaitAsSpare() QUOR_EXCLUDES(mutex_);

  static constexpr std::chrono::seconds kSpareFor{2};

  // Where one spare waits: a condition variable of its own, so that calling
  // a spare never waits on other spares coming and going (one shared by all
  // made every Query's step aside queue behind the spares' time-outs).
  // Made with the pool and kept as long as it, so a call that comes after
  // its spare timed out only wakes the slot's next holder, who waits on.
  struct SpareSlot {
    std::condition_variable called;
    bool taken = false;  // guarded by mutex_ (a field the analysis cannot name)
  };

  const size_t workers_;
  const size_t maxAside_;
  mutable Mutex mutex_;
  // Plain condition variables on mutex_'s own std::mutex: every call passes
  // here twice, and condition_variable_any takes a lock of its own besides.
  std::condition_variable work_;  // work queued, or joining
  std::condition_variable gone_;  // a thread ended
  const std::vector<std::unique_ptr<SpareSlot>> slots_;  // one per worker: at most as many spares
  std::deque<std::function<void()>> queue_ QUOR_GUARDED_BY(mutex_);
  std::vector<std::thread> threads_ QUOR_GUARDED_BY(mutex_);
  std::vector<std::thread::id> ended_ QUOR_GUARDED_BY(mutex_);  // not yet joined
  size_t aside_ QUOR_GUARDED_BY(mutex_) = 0;
  size_t live_ QUOR_GUARDED_BY(mutex_) = 0;  // threads that have not ended
  size_t idle_ QUOR_GUARDED_BY(mutex_) = 0;  // threads waiting for work: Post wakes one only then
  std::vector<SpareSlot*> spares_ QUOR_GUARDED_BY(mutex_);  // waiting to be called; the last come is called first
  std::vector<SpareSlot*> freeSlots_ QUOR_GUARDED_BY(mutex_);
  bool joining_ QUOR_GUARDED_BY(mutex_) = false;
};

}  // namespace quor::soap
