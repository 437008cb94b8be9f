// The other servers' part of a store's gate. Several quor-server processes
// may share one PostgreSQL repository. A RowLock, taken for the length of a
// writing operation, makes the writers of one row (a table and its key) on
// every server, and on every connection of this one, pass one at a time, so
// a check and the write that follows it see the same row: a PostgreSQL
// advisory lock of the session, taken on the calling thread's connection and
// released when the RowLock ends (or by the server when the connection goes).
// The operation's statements run as before, each committing on its own, and
// it answers as before. Other databases take nothing: an SQLite repository
// belongs to one server, whose store gate orders its writers.
//
// A holder may be a server that stopped while it held the row (a debugger, a
// paused machine), and its connection stays open meanwhile: a writer waits
// for the row at most kWait, polling rather than queueing in the server, and
// then does not go on (Refused). The kWait counts from when the call's
// request was received (CallMemory::ReceivedAt), so that time queued for a
// worker or a connection before the first try is part of it: however many
// writers wait, each is answered within kWait and one try. A waiting call
// leaves the workers first (CallMemory::MarkLarge), so that its wait holds
// up no other call; one that cannot (as many stand aside as the workers can
// spare) is refused at once, as it would be at the end of its wait. Between
// tries it gives its repository connection back (CDBConnect::LetGo), so
// that waiters never use up the server's connections; a try that finds
// none free within the bound is refused alike.
//
// When the lock cannot be taken for another reason (the link is gone, say)
// the operation runs without it, and its own statements answer for the
// database. Taking and releasing leave the thread's error information and
// the connection's last texts as they were.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/store/DBConnect.h"
#include "platform/com/bstr.h"
#include "platform/com/status.h"
#include "platform/com/variant.h"

namespace quor::core::store {

class RowLock {
 public:
  // The longest a writer waits for a row another session holds.
  static constexpr std::chrono::milliseconds kWait{2000};

  // `db` may be null or closed: nothing is taken.
  RowLock(CDBConnect* db, std::string_view table, const com::Bstr& key);
  ~RowLock();
  RowLock(const RowLock&) = delete;
  RowLock& operator=(const RowLock&) = delete;

  bool Held() const { return held_; }
  // Another session kept the row for all of kWait, or kept it and the call
  // could not leave the workers to wait: the operation must not go on.
  bool Refused() const { return refused_; }
  // The call was ended by the server's stop while it waited.
  bool Stopped() const { return stopped_; }

  // Whether writers of `db` take row locks (a PostgreSQL repository, which
  // servers may share).
  static bool Applies(const CDBConnect& db);

  // The advisory lock's number for a row: the same on every server (FNV-1a
  // over the table's name and the key's UTF-8 text). Two rows that share a
  // number only wait for each other.
  static int64_t KeyOf(std::string_view table, const com::Bstr& key);

 private:
  CDBConnect* db_ = nullptr;
  int64_t key_ = 0;
  bool held_ = false;
  bool refused_ = false;
  bool stopped_ = false;
};

}  // namespace quor::core::store
