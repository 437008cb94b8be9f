// Pieces of a text passed on, in the order they came, by a thread of their
// own, so that the caller goes on making the next while the last is worked:
// a streamed answer's escaping, and the hashing of its response key.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/com/status.h"

namespace quor::com {

// Each piece handed is copied into one of at most kBuffers buffers (the
// caller waits while all are taken); the thread calls `pass` on them in
// order and gives the buffers back. Once `pass` fails, later pieces are
// dropped unseen and Hand returns that failure. `pass` runs on the thread
// alone until Join has returned. mutex_ guards the queue, the spare buffers,
// the failure and the ending.
class PieceThread {
 public:
  using Pass = std::function<Status(std::string_view piece)>;
  static constexpr size_t kBuffers = 4;

  // Throws std::system_error when no thread can be started.
  explicit PieceThread(Pass pass);
  // Joins, the pieces not yet passed dropped.
  ~PieceThread();
  PieceThread(const PieceThread&) = delete;
  PieceThread& operator=(const PieceThread&) = delete;

  // Queues a copy of `piece`: the failure of an earlier piece, if there was
  // one (the piece then dropped). Throws std::bad_alloc when no buffer can
  // be made for it.
  Status Hand(std::string_view piece) QUOR_EXCLUDES(mutex_);
  // Ends the thread once every piece handed is passed (`keep`), or the
  // current one with the rest dropped: the first failure. Later calls
  // return it again.
  Status Join(bool keep) QUOR_EXCLUDES(mutex_);

 private:
  void Run() QUOR_EXCLUDES(mutex_);
  static std::vector<std::string> SpareList();

  const Pass pass_;
  Mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::string> queue_ QUOR_GUARDED_BY(mutex_);  // to pass, in order
  std::vector<std::string> spare_ QUOR_GUARDED_BY(mutex_) = SpareList();  // passed, emptied
  size_t made_ QUOR_GUARDED_BY(mutex_) = 0;
  bool ending_ QUOR_GUARDED_BY(mutex_) = false;
  bool dropping_ QUOR_GUARDED_BY(mutex_) = false;
  Status failure_ QUOR_GUARDED_BY(mutex_);
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace quor::com
