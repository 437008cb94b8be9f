#include "server/answer_stream.h"

#include <algorithm>
#include <utility>

#include "server/worker_pool.h"

namespace quor::soap {

using detail::Allowance;
using detail::kRoomRetry;

Listener::Impl::AnswerStream::~AnswerStream() {
  if (memory_ && reserved_) memory_->Release(reserved_);
}

quor::Status Listener::Impl::AnswerStream::Start(std::string_view contentType, std::string piece) {
  // A large answer: its waits for the client are no small call's.
  aside_ = WorkerPool::StepAside();
  {
    MutexLock lock(mutex_);
    contentType_ = std::string(contentType);
  }
  return Put(std::move(piece), false);
}

quor::Status Listener::Impl::AnswerStream::Write(std::string piece) {
  if (piece.empty()) {
    MutexLock lock(mutex_);
    return failure_;
  }
  return Put(std::move(piece), false);
}

std::string Listener::Impl::AnswerStream::Spare() {
  MutexLock lock(mutex_);
  return std::exchange(spare_, std::string());
}

void Listener::Impl::AnswerStream::Abort() {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    aborted_ = true;
    wake = !std::exchange(taking_, true);
  }
  if (wake) wake_();
}

Listener::Impl::AnswerStream::Next Listener::Impl::AnswerStream::Take() {
  MutexLock lock(mutex_);
  Next next;
  if (aborted_ && queue_.empty()) {
    next.kind = Next::Kind::Aborted;
    return next;
  }
  if (queue_.empty()) {
    taking_ = false;
    return next;
  }
  next.kind = Next::Kind::Piece;
  next.piece = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= next.piece.size();
  next.last = ended_ && !aborted_ && queue_.empty();
  if (!begun_) {
    begun_ = true;
    next.contentType = contentType_;
  }
  room_.notify_all();
  return next;
}

void Listener::Impl::AnswerStream::Fail(std::string_view why) {
  MutexLock lock(mutex_);
  if (failure_.ok()) failure_ = quor::Status(E_ABORT, std::string(why));
  room_.notify_all();
}

void Listener::Impl::AnswerStream::Sent(size_t bytes) {
  MutexLock lock(mutex_);
  const size_t back = std::min(bytes, reserved_);
  reserved_ -= back;
  if (memory_ && back) memory_->Release(back);
}

void Listener::Impl::AnswerStream::GiveBack(std::string piece) {
  MutexLock lock(mutex_);
  if (!failure_.ok() || aborted_ || ended_ || spare_.capacity() != 0) return;
  piece.clear();
  spare_ = std::move(piece);
}

bool Listener::Impl::AnswerStream::Stop() {
  MutexLock lock(mutex_);
  if (ended_ || aborted_) return false;
  if (failure_.ok()) failure_ = quor::Status(E_ABORT, "The server stops.");
  room_.notify_all();
  return true;
}

quor::Status Listener::Impl::AnswerStream::Room(size_t bytes) {
  const com::MemoryBudget& budget = com::MemoryBudget::Process();
  const uint64_t after = memory_->Held() + bytes;
  if (aside_ && after > com::CallMemory::kLarge && after <= budget.PerCall()) {
    const auto deadline = std::chrono::steady_clock::now() + Allowance(readSeconds_, bytes);
    MutexLock lock(mutex_);
    while (failure_.ok() && !aborted_ && budget.InUse() + bytes > budget.AllCalls() &&
           std::chrono::steady_clock::now() < deadline)
      room_.wait_for(mutex_, kRoomRetry);
    if (!failure_.ok()) return failure_;
  }
  return memory_->Reserve(bytes, com::MemoryUse::Pieces);
}

quor::Status Listener::Impl::AnswerStream::Put(std::string piece, bool last) {
  bool wake = false;
  // Room for the piece in the budget before it is queued; its waits leave
  // the strand free.
  if (memory_) QUOR_RETURN_IF_ERROR(Room(piece.size()));
  {
    MutexLock lock(mutex_);
    reserved_ += memory_ ? piece.size() : 0;
    while (failure_.ok() && (queue_.size() >= kMaxPieces || queued_ >= kMaxBytes)) room_.wait(mutex_);
    if (!failure_.ok()) return failure_;
    if (ended_ || aborted_) return quor::Status(E_UNEXPECTED, "The answer has ended.");
    queued_ += piece.size();
    queue_.push_back(std::move(piece));
    ended_ = last;
    wake = !std::exchange(taking_, true);
  }
  if (wake) wake_();
  return quor::Status();
}
}  // namespace quor::soap
