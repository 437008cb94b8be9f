// The hand-off of a streamed answer between its call and its connection
// (Listener::Impl::AnswerStream), and the time a piece of an answer is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/thread_annotations.h"
#include "platform/com/memory_budget.h"
#include "platform/com/status.h"
#include "platform/soap/dispatcher.h"
#include "server/listener_impl.h"

namespace quor::soap {

namespace detail {

// What a piece of `bytes` (or a request's read) is given: `seconds`, and a
// second more per MiB.
inline std::chrono::milliseconds Allowance(int seconds, uint64_t bytes) {
  return std::chrono::milliseconds(int64_t{seconds} * 1000 + static_cast<int64_t>(bytes / ((1u << 20) / 1000)));
}

// How often a piece or a body waiting for room in the memory budget tries again.
inline constexpr std::chrono::milliseconds kRoomRetry{10};

}  // namespace detail

// The hand-off of a streamed answer between the call that writes it, on a
// worker (the AnswerWriter calls, one at a time: Write may come from the
// thread the call's stream escapes on), and its connection, on the
// connection's strand (Take, Sent, Fail, Stop). The queue is bounded: the worker waits
// while it is full, so that a slow client holds back the call rather than
// memory growing; the strand never waits. A call whose answer streams has
// stood aside from the workers (WorkerPool::StepAside), so its waits keep
// no small call waiting. The pieces queued or being sent are reserved in the
// call's account of memory until they went; a piece the process has no
// room for waits for it as long as a client is given to take a piece, since
// a refusal would cut off an answer that began. A failure (the connection
// closed, a piece not taken within its deadline, the server stopping) wakes
// the worker and fails each later call, so that the call ends.
class Listener::Impl::AnswerStream final : public AnswerWriter {
 public:
  // At most this many pieces, or about this many bytes, wait for the strand.
  static constexpr size_t kMaxPieces = 4;
  static constexpr size_t kMaxBytes = size_t{1} << 20;

  // `wake` has the strand take (posts to it); it is called by the worker
  // only while the strand is not already taking. `memory`: the call's
  // account (may be null). `readSeconds`: the connection's read time-out,
  // from which a piece's allowance grows.
  AnswerStream(std::function<void()> wake, std::shared_ptr<com::CallMemory> memory, int readSeconds)
      : wake_(std::move(wake)), memory_(std::move(memory)), readSeconds_(readSeconds) {}

  ~AnswerStream() override;

  // ---- The worker's side.

  quor::Status Start(std::string_view contentType, std::string piece) override;
  quor::Status Write(std::string piece) override;

  // Returns once the last piece is queued, not sent: the worker is free while
  // the strand sends the rest (should the client stall on it, the answer
  // is cut off by the piece's deadline, the call no longer knowing).
  quor::Status Finish(std::string piece) override { return Put(std::move(piece), true); }

  std::string Spare() override;

  // The answer is cut off: what was handed over still goes (at most the
  // queue's bound, each piece within its allowance), so that the client
  // gets the beginning it was given, then the connection closes without
  // the answer's end.
  void Abort() override;

  // ---- The strand's side.

  struct Next {
    enum class Kind { Nothing, Piece, Aborted };
    Kind kind = Kind::Nothing;
    std::string piece;
    bool last = false;         // the answer's end: no more after it
    std::string contentType;   // with the first piece only
  };

  // The next piece to send. Nothing: the strand stops taking until the
  // worker wakes it; after a piece it takes again once that piece went.
  Next Take();

  // The answer cannot go on: the worker's waits and later calls fail.
  void Fail(std::string_view why);

  // A piece taken went to the client: its room is given back.
  void Sent(size_t bytes);

  // A piece that went: its buffer is kept, emptied, for the worker's next
  // piece, one at a time.
  void GiveBack(std::string piece);

  // The server stops: an answer whose end is not yet written fails (true);
  // one that only waits to be sent goes on.
  bool Stop();

 private:
  // Room for a piece of `bytes` in the call's account. While the process
  // has none, this waits, trying again every kRoomRetry, for up to the
  // piece's own allowance, and only then asks the budget (whose bounded wait
  // covers room taken meanwhile): the account keeps a refusal as the call's
  // answer, so one waited out must never be recorded. A small call, one at
  // its own limit, or one that could not leave the workers asks at once.
  quor::Status Room(size_t bytes) QUOR_EXCLUDES(mutex_);

  quor::Status Put(std::string piece, bool last);

  const std::function<void()> wake_;
  const std::shared_ptr<com::CallMemory> memory_;
  const int readSeconds_;
  // Whether the call stood aside from the workers: set by Start, on the
  // call's own thread, and read by Put, there or on the thread its stream
  // escapes on, which starts after Start returned.
  bool aside_ = false;
  Mutex mutex_;
  // Signalled when the queue shrinks or the answer fails.
  std::condition_variable_any room_;
  std::deque<std::string> queue_ QUOR_GUARDED_BY(mutex_);
  size_t queued_ QUOR_GUARDED_BY(mutex_) = 0;  // bytes in queue_
  std::string contentType_ QUOR_GUARDED_BY(mutex_);
  bool begun_ QUOR_GUARDED_BY(mutex_) = false;    // the first piece was taken
  bool ended_ QUOR_GUARDED_BY(mutex_) = false;    // Finish queued the last piece
  bool aborted_ QUOR_GUARDED_BY(mutex_) = false;  // Abort: the connection closes once the queue went
  // The strand is taking (a take is posted, or a piece is being sent and it
  // takes again when it went): the worker need not wake it. Only while this
  // is false does the worker call wake_, so one take runs at a time.
  bool taking_ QUOR_GUARDED_BY(mutex_) = false;
  quor::Status failure_ QUOR_GUARDED_BY(mutex_);
  // A sent piece's buffer, emptied, that the worker may write into.
  std::string spare_ QUOR_GUARDED_BY(mutex_);
  // Bytes of pieces reserved in memory_ and not yet sent.
  size_t reserved_ QUOR_GUARDED_BY(mutex_) = 0;
};

}  // namespace quor::soap
