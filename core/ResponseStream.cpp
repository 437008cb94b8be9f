#include "core/ResponseStream.h"

#include <condition_variable>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/QuorServiceUtils.h"
#include "platform/base/thread_annotations.h"
#include "platform/text/text.h"

namespace quor::core {

// The response key's hashing (SHA-1 over the answer as UTF-16) costs as much
// as a good part of making a long answer; here it runs beside the call. The
// pieces are copied into at most kBuffers buffers of their size (a piece is
// about kPiece), which the thread hashes in the order they came and gives
// back; the call waits only while all are taken. mutex_ guards the queue,
// the spare buffers and the outcome; the session is reached by the thread
// alone until Finish has joined it.
class ResponseStream::KeyThread {
 public:
  explicit KeyThread(auth::ISession& session) : session_(session), thread_([this] { Run(); }) {}
  ~KeyThread() { Finish(); }
  KeyThread(const KeyThread&) = delete;
  KeyThread& operator=(const KeyThread&) = delete;

  // Throws std::bad_alloc when no buffer can be made for the piece.
  void Hash(std::string_view piece) QUOR_EXCLUDES(mutex_) {
    std::string buffer;
    {
      MutexLock lock(mutex_);
      while (spare_.empty() && made_ == kBuffers) wake_.wait(mutex_);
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
      queue_.push_back(std::move(buffer));
    }
    wake_.notify_all();
  }

  // Waits until every piece handed in is hashed: whether each was.
  bool Finish() QUOR_EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    MutexLock lock(mutex_);
    return hashed_;
  }

 private:
  static constexpr size_t kBuffers = 4;

  void Run() QUOR_EXCLUDES(mutex_) {
    for (;;) {
      std::string piece;
      bool hashing;
      {
        MutexLock lock(mutex_);
        while (queue_.empty() && !ending_) wake_.wait(mutex_);
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
        hashing = hashed_;
      }
      const bool ok = hashing && SUCCEEDED(session_.HashTokenStream(piece));
      piece.clear();
      {
        MutexLock lock(mutex_);
        hashed_ = hashed_ && ok;
        spare_.push_back(std::move(piece));
      }
      wake_.notify_all();
    }
  }

  auth::ISession& session_;
  Mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::string> queue_ QUOR_GUARDED_BY(mutex_);  // pieces to hash, in order
  std::vector<std::string> spare_ QUOR_GUARDED_BY(mutex_);  // hashed, emptied, room kept
  size_t made_ QUOR_GUARDED_BY(mutex_) = 0;
  bool ending_ QUOR_GUARDED_BY(mutex_) = false;
  bool hashed_ QUOR_GUARDED_BY(mutex_) = true;
  std::thread thread_;  // last: starts once the rest is made
};

ResponseStream::ResponseStream(com::ResultSink& carrier, const CQuorServiceUtils& utils, const com::Bstr& user,
                               std::u16string_view operation)
    : carrier_(carrier), utils_(utils), user_(user), operation_(operation) {}

ResponseStream::~ResponseStream() = default;

void ResponseStream::BeginToken() {
  signing_ = utils_.BeginStreamedResult(user_, operation_, session_).ok();
}

Status ResponseStream::Write(std::string_view piece) {
  if (!started_) {
    started_ = true;
    BeginToken();
  }
  if (signing_ && session_) HashPiece(piece);
  written_ += piece.size();
  return carrier_.Write(piece);
}

void ResponseStream::HashPiece(std::string_view piece) {
  if (!keys_ && written_ >= kKeyThreadAfter) {
    try {
      keys_ = std::make_unique<KeyThread>(*session_);
    } catch (...) {
      // No thread to be had: the call hashes on.
    }
  }
  if (keys_) {
    try {
      keys_->Hash(piece);
      return;
    } catch (const std::bad_alloc&) {
      // No room for a copy: the pieces so far hashed, the call goes on alone.
      signing_ = keys_->Finish();
      keys_.reset();
      if (!signing_) return;
    }
  }
  signing_ = SUCCEEDED(session_->HashTokenStream(piece));
}

Status ResponseStream::WriteWhole(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text::Utf8Cut(text, kPiece);
    QUOR_RETURN_IF_ERROR(Write(text.substr(0, end)));
    text.remove_prefix(end);
  }
  return Status();
}

com::Bstr ResponseStream::End() {
  com::Bstr reskey(u"");
  if (keys_) {
    signing_ = keys_->Finish() && signing_;
    keys_.reset();
  }
  if (signing_ && session_ && FAILED(session_->EndTokenStream(&reskey))) reskey = com::Bstr(u"");
  session_ = nullptr;
  signing_ = false;
  return reskey;
}

}  // namespace quor::core
