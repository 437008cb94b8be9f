#include "server/worker_pool.h"

#include <algorithm>
#include <utility>

namespace quor::soap {
namespace {

// Which pool the calling thread works for, and whether it stood aside.
struct Membership {
  WorkerPool* pool = nullptr;
  bool aside = false;
};
thread_local Membership t_member;

}  // namespace

namespace {
template <typename T>
std::vector<std::unique_ptr<T>> MakeEach(size_t n) {
  std::vector<std::unique_ptr<T>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<T>());
  return out;
}
}  // namespace

WorkerPool::WorkerPool(size_t workers, size_t maxAside)
    : workers_(std::max<size_t>(1, workers)), maxAside_(maxAside), slots_(MakeEach<SpareSlot>(workers_)) {
  MutexLock lock(mutex_);
  for (const auto& slot : slots_) freeSlots_.push_back(slot.get());
  for (size_t i = 0; i < workers_; ++i) Start();
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Start() {
  ++live_;
  threads_.emplace_back([this] { Run(); });
}

void WorkerPool::Wait(std::condition_variable& cv) {
  std::unique_lock<std::mutex> native(mutex_.native(), std::adopt_lock);
  cv.wait(native);
  native.release();
}

bool WorkerPool::WaitUntil(std::condition_variable& cv, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> native(mutex_.native(), std::adopt_lock);
  const bool woken = cv.wait_until(native, until) == std::cv_status::no_timeout;
  native.release();
  return woken;
}

void WorkerPool::Post(std::function<void()> work) {
  std::vector<std::thread> ended;
  bool wake = false;
  {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(work));
    // A busy pool's next free thread takes it without a wake; a woken one
    // does not find the lock still held by the poster.
    wake = idle_ > 0;
    Reap(ended);
  }
  if (wake) work_.notify_one();
  for (std::thread& t : ended) t.join();
}

void WorkerPool::Run() {
  t_member = {this, false};
  for (;;) {
    std::function<void()> work;
    {
      MutexLock lock(mutex_);
      while (queue_.empty() && !joining_) {
        ++idle_;
        Wait(work_);
        --idle_;
      }
      if (queue_.empty()) break;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    // What the work captured goes before the thread takes more, or ends.
    work = nullptr;
    // Another thread has this one's place: this one waits to take the place
    // of the next that stands aside, or ends.
    if (t_member.aside) {
      if (!WaitAsSpare()) break;
      t_member.aside = false;
    }
  }
  MutexLock lock(mutex_);
  --live_;
  ended_.push_back(std::this_thread::get_id());
  gone_.notify_all();
}

bool WorkerPool::StepAside() {
  Membership& member = t_member;
  if (!member.pool) return false;
  if (member.aside) return true;
  if (!member.pool->LeaveWorkers()) return false;
  member.aside = true;
  return true;
}

bool WorkerPool::LeaveWorkers() {
  std::vector<std::thread> ended;
  SpareSlot* call = nullptr;
  {
    MutexLock lock(mutex_);
    if (joining_ || aside_ >= maxAside_) return false;
    ++aside_;
    // A waiting spare takes the place; else a new thread.
    if (!spares_.empty()) {
      call = spares_.back();
      spares_.pop_back();
      call->taken = true;
    } else {
      Start();
    }
    Reap(ended);
  }
  if (call) call->called.notify_one();
  for (std::thread& t : ended) t.join();
  return true;
}

bool WorkerPool::WaitAsSpare() {
  MutexLock lock(mutex_);
  --aside_;
  if (joining_ || freeSlots_.empty()) return false;
  SpareSlot* slot = freeSlots_.back();
  freeSlots_.pop_back();
  slot->taken = false;
  spares_.push_back(slot);
  const auto until = std::chrono::steady_clock::now() + kSpareFor;
  // A call that came with the time-out is still taken.
  while (!slot->taken && !joining_ && WaitUntil(slot->called, until)) {
  }
  const bool called = slot->taken;
  if (!called) std::erase(spares_, slot);
  freeSlots_.push_back(slot);
  return called;
}

size_t WorkerPool::Aside() const {
  MutexLock lock(mutex_);
  return aside_;
}

void WorkerPool::Reap(std::vector<std::thread>& ended) {
  if (ended_.empty()) return;
  for (std::thread& t : threads_)
    if (std::find(ended_.begin(), ended_.end(), t.get_id()) != ended_.end()) ended.push_back(std::move(t));
  std::erase_if(threads_, [](const std::thread& t) { return !t.joinable(); });
  ended_.clear();
}

void WorkerPool::Join() {
  std::vector<std::thread> all;
  {
    MutexLock lock(mutex_);
    joining_ = true;
    work_.notify_all();
    for (const auto& slot : slots_) slot->called.notify_all();
    while (live_ > 0) Wait(gone_);
    all = std::move(threads_);
    threads_.clear();
    ended_.clear();
  }
  for (std::thread& t : all)
    if (t.joinable()) t.join();
}

}  // namespace quor::soap
