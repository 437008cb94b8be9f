// Reads the sides of a unified statement (its sources' answers) two at a
// time, handing them back strictly in the statement's order, so that
// whatever the caller makes of them is as if it had read them one after
// the other.
//
// Side i runs on the calling thread while side i + 1 runs at once on a
// worker thread of the reader's own (i = 0, 2, 4, ...). Two at most: the
// sides are held together until they are joined anyway, so a second one
// read early adds to the call's memory only what its driver holds while it
// reads (the rows of a driver that reads them whole), where a third would
// add a whole side and one more connection to the call's sources; and each
// worker is a thread the server's pool does not count.
//
// The worker runs its side under a copy of the caller's call context (the
// call's memory account, its client, the server's stop), which names no
// sink: the side sets its own. It starts with the caller's error
// information as it was then, and what it leaves there replaces the
// caller's when its side is taken, as the side would have left it on the
// caller's thread. A side nobody takes (an earlier one failed or ended the
// statement) is dropped with its error information; it is told so
// (Dropped()) to stop early. No worker outlives the reader: its destructor
// waits for the one running.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "platform/com/errorinfo.h"

namespace quor::core {

class SideReader {
 public:
  // `read(i, dropped)` reads side i of `count` and keeps it where the
  // caller takes it after Read(i); on the worker's thread for some i.
  using ReadSide = std::function<void(size_t i, const std::atomic<bool>& dropped)>;

  SideReader(size_t count, ReadSide read) : count_(count), read_(std::move(read)) {}
  // Tells the side running on the worker that it is dropped and waits for it.
  ~SideReader();
  SideReader(const SideReader&) = delete;
  SideReader& operator=(const SideReader&) = delete;

  // Side i has been read when this returns, for i = 0, 1, 2, ... in turn:
  // on this thread, with side i + 1 started on the worker first, or else by
  // the worker, waited for. An exception the worker's read threw is thrown
  // here.
  void Read(size_t i);

 private:
  void Start(size_t i);

  const size_t count_;
  const ReadSide read_;
  std::atomic<bool> dropped_{false};
  // Set by the caller before it starts the worker and after it joined it;
  // `info_` and `failure_` by the worker, read once it is joined.
  std::thread worker_;
  std::optional<size_t> ahead_;  // the side the worker reads
  std::optional<com::ErrorInfo> info_;
  std::exception_ptr failure_;
};

}  // namespace quor::core
