#include "platform/com/memory_budget.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

#include "platform/com/callcontext.h"
#include "platform/com/hresult.h"
#include "platform/text/text.h"

namespace quor::com {
namespace {

uint64_t MachineMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return uint64_t{4} << 30;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

unsigned long long Megabytes(uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

std::string_view Holder(MemoryUse use) {
  switch (use) {
    case MemoryUse::Answer: return "its answer";
    case MemoryUse::Request: return "its request";
    case MemoryUse::Content: return "the content it reads";
    case MemoryUse::DriverRows: return "the rows the database driver reads whole";
    case MemoryUse::UnifiedSide: return "the answers it unifies";
    case MemoryUse::Pieces: return "the pieces of its answer waiting to be sent";
    case MemoryUse::Parameters: return "the copies the database driver makes of the text it writes";
    case MemoryUse::Arguments: return "the arguments it sent compressed, unpacked";
    case MemoryUse::Query: return "its query and the SQL text made from it";
  }
  return "its data";
}

}  // namespace

// ---- The process's budget -----------------------------------------------------------

MemoryBudget& MemoryBudget::Process() {
  static MemoryBudget budget;  // module-wide: every call of the process shares it
  return budget;
}

MemoryBudget::MemoryBudget() : perCall_(DefaultPerCall()), allCalls_(DefaultAllCalls()) {}

uint64_t MemoryBudget::DefaultPerCall() { return MachineMemory() / 8; }
uint64_t MemoryBudget::DefaultAllCalls() { return MachineMemory() / 4; }

void MemoryBudget::Configure(uint64_t perCall, uint64_t allCalls) {
  perCall_.store(perCall ? perCall : DefaultPerCall(), std::memory_order_relaxed);
  allCalls_.store(allCalls ? allCalls : DefaultAllCalls(), std::memory_order_relaxed);
  // A larger limit may make room for those waiting.
  MutexLock lock(mutex_);
  for (Waiter* w : waiting_) w->wake.notify_one();
}

uint64_t MemoryBudget::InUse() const {
  MutexLock lock(mutex_);
  return inUse_;
}

bool MemoryBudget::Take(Waiter& me, bool wait, uint64_t& seen) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  MutexLock lock(mutex_);
  if (inUse_ + me.bytes <= AllCalls() || me.held + me.bytes <= CallMemory::kLarge) {
    inUse_ += me.bytes;
    highest_ = std::max(highest_, inUse_);
    return true;
  }
  bool taken = false;
  if (wait) {
    waiting_.insert(std::upper_bound(waiting_.begin(), waiting_.end(), me.age,
                                     [](uint64_t age, const Waiter* w) { return age < w->age; }),
                    &me);
    // The youngest may have to give way to one that came before it.
    waiting_.back()->wake.notify_one();
    for (;;) {
      if (inUse_ + me.bytes <= AllCalls()) {
        inUse_ += me.bytes;
        highest_ = std::max(highest_, inUse_);
        taken = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline || MustYield(me)) break;
      me.wake.wait_until(mutex_, deadline);
    }
    std::erase(waiting_, &me);
    // Another may fit in room this one was woken for, or now be the youngest.
    WakeWaiters();
    if (!waiting_.empty()) waiting_.back()->wake.notify_one();
  }
  seen = inUse_;
  return taken;
}

bool MemoryBudget::MustYield(const Waiter& me) const {
  uint64_t held = 0;
  for (const Waiter* w : waiting_) held += w->held;
  return waiting_.back() == &me && held + waiting_.front()->bytes > AllCalls();
}

void MemoryBudget::WakeWaiters() {
  uint64_t room = AllCalls() - std::min(AllCalls(), inUse_);
  for (Waiter* w : waiting_)
    if (w->bytes <= room) {
      room -= w->bytes;
      w->wake.notify_one();
    }
}

void MemoryBudget::Give(uint64_t bytes) {
  bool trim = false;
  {
    MutexLock lock(mutex_);
    inUse_ -= std::min(bytes, inUse_);
    WakeWaiters();
    trim = TrimDue();
  }
  if (trim) malloc_trim(0);
}

void MemoryBudget::Freed(uint64_t bytes) {
  bool trim = false;
  {
    MutexLock lock(mutex_);
    highest_ = std::max(highest_, inUse_ + bytes);
    trim = TrimDue();
  }
  if (trim) malloc_trim(0);
}

bool MemoryBudget::TrimDue() {
  // Large holders have let go: the pages they freed stay in malloc's free
  // lists, not the system's, until someone asks for them back.
  if (highest_ < kTrimAfter || inUse_ > kTrimAfter / 8) return false;
  highest_ = inUse_;
  return true;
}

// ---- One call's account -------------------------------------------------------------

CallMemory::CallMemory(MemoryBudget& budget) : budget_(budget), age_(budget.calls_.fetch_add(1)) {}

CallMemory::~CallMemory() {
  if (const uint64_t held = held_.load(); held) budget_.Give(held);
}

Status CallMemory::Reserve(uint64_t bytes, MemoryUse use) { return Take(bytes, use, true); }
Status CallMemory::TryReserve(uint64_t bytes, MemoryUse use) { return Take(bytes, use, false); }

Status CallMemory::Take(uint64_t bytes, MemoryUse use, bool wait) {
  if (bytes == 0) return Status();
  // The call's own limit first: no wait can make room under it.
  const uint64_t before = held_.fetch_add(bytes);
  if (before + bytes > budget_.PerCall()) {
    held_.fetch_sub(bytes);
    const std::string why = text::Format(
        "The call would hold more than %llu MB in memory for %s, the most one call may hold (AnswerMemoryMB).",
        Megabytes(budget_.PerCall()), std::string(Holder(use)));
    MutexLock lock(mutex_);
    if (refusal_.empty()) refusal_ = why;
    return Status(E_OUTOFMEMORY, why);
  }
  // Off the workers before any wait for room, so that the wait keeps no
  // small call behind it.
  if (wait && before + bytes > kLarge) wait = MarkLarge();
  uint64_t seen = 0;
  MemoryBudget::Waiter waiter{age_, before, bytes, {}};
  if (!budget_.Take(waiter, wait, seen)) {
    held_.fetch_sub(bytes);
    const std::string why = text::Format(
        "The calls in progress already hold %llu MB; %s would pass the %llu MB they may hold together "
        "(AllAnswersMemoryMB).",
        Megabytes(seen), std::string(Holder(use)), Megabytes(budget_.AllCalls()));
    MutexLock lock(mutex_);
    if (refusal_.empty()) refusal_ = why;
    return Status(E_OUTOFMEMORY, why);
  }
  return Status();
}

bool CallMemory::MarkLarge() {
  if (!large_ || wentLarge_.load()) return true;
  if (!large_()) return false;
  wentLarge_.store(true);
  return true;
}

void CallMemory::Release(uint64_t bytes) {
  if (bytes == 0) return;
  held_.fetch_sub(bytes);
  budget_.Give(bytes);
}

Status CallMemory::HoldAnswer(uint64_t bytes) {
  // Only the call's own thread grows its answer.
  const uint64_t held = answer_.load(std::memory_order_relaxed);
  if (bytes <= held) return Status();
  QUOR_RETURN_IF_ERROR(Reserve(bytes - held, MemoryUse::Answer));
  answer_.store(bytes, std::memory_order_relaxed);
  return Status();
}

std::string CallMemory::Refusal() const {
  MutexLock lock(mutex_);
  return refusal_;
}

// ---- A holder's part ----------------------------------------------------------------

MemoryHold& MemoryHold::operator=(MemoryHold&& other) noexcept {
  if (this != &other) {
    ShrinkTo(0);
    account_ = std::move(other.account_);
    use_ = other.use_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

Status MemoryHold::GrowTo(uint64_t bytes) {
  if (!account_ || bytes <= held_) {
    ShrinkTo(bytes);
    return Status();
  }
  QUOR_RETURN_IF_ERROR(account_->Reserve(bytes - held_, use_));
  held_ = bytes;
  return Status();
}

Status MemoryHold::TryGrowTo(uint64_t bytes) {
  if (!account_ || bytes <= held_) {
    ShrinkTo(bytes);
    return Status();
  }
  QUOR_RETURN_IF_ERROR(account_->TryReserve(bytes - held_, use_));
  held_ = bytes;
  return Status();
}

void MemoryHold::ShrinkTo(uint64_t bytes) {
  if (!account_ || bytes >= held_) return;
  account_->Release(held_ - bytes);
  held_ = bytes;
}

// ---- The calling thread's call ------------------------------------------------------

const std::shared_ptr<CallMemory>& CurrentCallMemory() { return CurrentCallContext().memory; }

MemoryHold HoldForCall(MemoryUse use) { return MemoryHold(CurrentCallMemory(), use); }

Status HoldAnswer(uint64_t bytes) {
  const std::shared_ptr<CallMemory>& account = CurrentCallMemory();
  return account ? account->HoldAnswer(bytes) : Status();
}

}  // namespace quor::com
