#include "platform/com/piece_thread.h"

#include <exception>
#include <new>
#include <utility>

namespace quor::com {

// The spare buffers' list at its full size before the thread starts, so
// that giving a buffer back never allocates.
std::vector<std::string> PieceThread::SpareList() {
  std::vector<std::string> list;
  list.reserve(PieceThread::kBuffers);
  return list;
}

PieceThread::PieceThread(Pass pass) : pass_(std::move(pass)), thread_([this] { Run(); }) {}

PieceThread::~PieceThread() { static_cast<void>(Join(false)); }

Status PieceThread::Hand(std::string_view piece) {
  std::string buffer;
  {
    MutexLock lock(mutex_);
    while (failure_.ok() && spare_.empty() && made_ == kBuffers) wake_.wait(mutex_);
    if (!failure_.ok()) return failure_;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    } else {
      ++made_;
    }
  }
  try {
    buffer.assign(piece);
  } catch (...) {
    MutexLock lock(mutex_);
    --made_;
    throw;
  }
  {
    MutexLock lock(mutex_);
    try {
      queue_.push_back(std::move(buffer));
    } catch (...) {
      --made_;
      throw;
    }
  }
  wake_.notify_all();
  return Status();
}

Status PieceThread::Join(bool keep) {
  {
    MutexLock lock(mutex_);
    ending_ = true;
    dropping_ = dropping_ || !keep;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  MutexLock lock(mutex_);
  return failure_;
}

void PieceThread::Run() {
  for (;;) {
    std::string piece;
    {
      MutexLock lock(mutex_);
      while (queue_.empty() && !ending_) wake_.wait(mutex_);
      if (queue_.empty() || dropping_) return;
      piece = std::move(queue_.front());
      queue_.pop_front();
      if (!failure_.ok()) piece.clear();  // dropped unseen
    }
    Status passed;
    if (!piece.empty()) {
      try {
        passed = pass_(piece);
      } catch (const std::bad_alloc&) {
        passed = Status(E_OUTOFMEMORY, "The streamed result does not fit in memory.");
      } catch (const std::exception& e) {
        passed = Status(E_UNEXPECTED, std::string("The streamed result failed unexpectedly: ") + e.what());
      }
    }
    piece.clear();
    {
      MutexLock lock(mutex_);
      if (failure_.ok() && !passed.ok()) failure_ = std::move(passed);
      spare_.push_back(std::move(piece));
    }
    wake_.notify_all();
  }
}

}  // namespace quor::com
