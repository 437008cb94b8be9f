// What the ODBC layer's pieces share, for those pieces only (environment.cpp,
// sqlite_hooks.cpp, connection.cpp, statement.cpp, reads.cpp, catalog.cpp);
// its users have odbc.h.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/com/memory_budget.h"
#include "platform/com/status.h"
#include "platform/odbc/odbc.h"
#include "platform/text/text.h"

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC must use 2-byte SQLWCHAR");

namespace quor::odbc {

// The process's one ODBC environment, and the order of connecting,
// disconnecting and freeing connections in it.
//
// Connects, disconnects and frees never overlap, for every driver:
// - the SQLite driver keeps every connection of the environment in one list
//   that it walks and changes without a lock when a connection is allocated
//   (inside the connect) and freed (in the disconnect); two of those at once
//   leave a freed connection linked, and the next walk crashes or never ends;
// - psqlODBC locks its list when it adds a connection, but looks through it
//   without the lock when it removes one, while an add may move the list to
//   grow it; it also sets the process's locale while it connects;
// - the driver manager loads drivers through a loader whose own list has no
//   lock.
// A close never waits, though: a connect to an unreachable server holds the
// lock for its whole login time-out, so a connection closed meanwhile is left
// to the thread that holds the lock, which frees it before it lets go.
//
// Never destroyed: the drivers' environments live as long as their last
// connection, which may close while the process exits, and a free left to
// the lock's holder must find the environment still there.
class Environment {
 public:
  static Environment& Get();
  SQLHENV handle() const { return henv_; }

  // Runs `step` (a connect, or the free after a refused one) alone. (The
  // lock is let go by a guard, which the analysis does not follow.)
  template <typename Step>
  auto Alone(Step&& step) QUOR_NO_THREAD_SAFETY_ANALYSIS {
    struct Unlock {
      Environment* env;
      ~Unlock() { env->Unlock(); }
    };
    lifecycle_.lock();
    Unlock unlock{this};
    return step();
  }

  // A driver's file as an earlier look-up found it (keyed by the DRIVER and
  // DSN values a connection string gives).
  std::optional<std::string> KnownDriverFile(const std::string& key) const;
  void RememberDriverFile(const std::string& key, const std::string& file);

  // Disconnects (when `connected`) and frees `dbc`, now or, while another
  // thread holds the lock, by that thread before it lets go.
  void Free(SQLHDBC dbc, bool connected);

 private:
  struct Pending {
    SQLHDBC dbc;
    bool connected;
  };

  Environment();

  void TryFreeing() QUOR_NO_THREAD_SAFETY_ANALYSIS;

  // Frees what was left to the holder, then lets go. A free left after the
  // holder's last look but before it let go finds the lock taken and is
  // taken up again here.
  void Unlock() QUOR_NO_THREAD_SAFETY_ANALYSIS;

  std::vector<Pending> TakePending();

  SQLHENV henv_ = nullptr;
  Mutex lifecycle_;
  Mutex pendingLock_;
  std::vector<Pending> pending_ QUOR_GUARDED_BY(pendingLock_);
  mutable Mutex driverFilesLock_;
  std::map<std::string, std::string> driverFiles_ QUOR_GUARDED_BY(driverFilesLock_);
};

namespace detail {

// Texts to and from the UTF-16 of the wide entry points.
inline std::u16string W(std::string_view s) { return text::Widen(s); }
inline SQLWCHAR* WPtr(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

inline std::string FromW(const SQLWCHAR* p, size_t len) {
  return text::Narrow(std::u16string_view(reinterpret_cast<const char16_t*>(p), len));
}

// A failure this layer finds itself, with the SQLSTATE a driver would give.
Status Failure(const char* function, const char* sqlState, std::string message);

// The failure of a call on `handle`, from the records the driver left.
Status Collect(SQLSMALLINT type, SQLHANDLE handle, const char* function, bool connecting = false);

// A statement's failure, noted on its connection when it says the link is gone.
Status CollectOn(Connection& connection, SQLHANDLE stmt, const char* function);

// Runs `sql` on a statement handle of its own; with `value`, reads its
// first row's first value whole as text (no row is a failure; NULL reads
// as empty, and sets `null` when given).
Status Run(SQLHDBC dbc, std::string_view sql, std::string* value = nullptr, bool* null = nullptr);

// The first value of the first row of `sql`, as Run reads it; none when it
// fails, has no row or is NULL.
std::optional<std::string> FirstText(SQLHDBC dbc, std::string_view sql);

// SQLite's allocations of the calling thread, net of what it freed: what a
// statement's run took is what its thread's count grew by meanwhile.
// (constinit: read from other files without a check for its initialization.)
extern constinit thread_local int64_t sqliteHeld;

// A statement whose driver reads its result whole, counted as it reads:
// what its thread's count grew by since `base` is kept reserved in `hold`
// (a step ahead), through SQLite's progress handler, which every SQLite
// connection of the process gets when it opens. A refusal interrupts the
// statement, which then fails with it; the driver frees the rows it took.
struct DriverGate {
  int64_t base = 0;
  com::MemoryHold hold;
  Status refusal;
};
// The gate of the statement the calling thread runs, if any.
extern constinit thread_local DriverGate* t_gate;

}  // namespace detail

}  // namespace quor::odbc
