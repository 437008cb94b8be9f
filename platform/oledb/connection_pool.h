// Idle connections of the data sources, kept for the next data source that
// connects with the same ODBC string: connecting (the driver's load and
// login, one connect of the process at a time) costs far more than a small
// Query itself.
//
// A connection goes back when its last owner lets it go, and is made new
// there and then (odbc::Connection::MakeNew: its transaction ended, its
// session reset), or closed; it is handed out again only when it still
// answers as it did when new (odbc::Connection::AsMade), and for SQLite
// when its path still names the file it opened, unchanged since. Otherwise
// it is closed and the caller connects as before, so a data source gives
// the answers and failures it gave without the pool. Connections idle for
// kIdleFor are closed by the next call that passes, and all of them when a
// connect is refused for want of the server's slots. An SQLite database in
// a WAL, or without a file of its own, is never kept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/odbc/odbc.h"

namespace quor::oledb {

class ConnectionPool {
 public:
  // A server's share of its databases' connection slots (docs/service.md).
  static constexpr size_t kMostIdlePerString = 8;
  static constexpr size_t kMostIdle = 8;
  static constexpr std::chrono::seconds kIdleFor{60};

  // The process's pool: never destroyed, as the ODBC environment under it.
  static ConnectionPool& Get();

  // An idle connection made with `odbcString`, held by the calling thread,
  // or none. `file`: for the SQLite driver the database the string names
  // (empty when none), otherwise none.
  std::shared_ptr<odbc::Connection> Take(const std::string& odbcString, const std::optional<std::string>& file);
  // `connection`, just made with `odbcString`, handed out so that its last
  // owner gives it back here instead of closing it (when its state can be
  // told; otherwise as it is).
  std::shared_ptr<odbc::Connection> Share(std::unique_ptr<odbc::Connection> connection, std::string odbcString,
                                          const std::optional<std::string>& file);

  size_t IdleCount() const;
  // Closes every idle connection.
  void Clear();
  // Whether a connect failed for want of the server's connection slots
  // (PostgreSQL's 53300: its own limit, a database's or a role's).
  static bool OutOfSlots(const Status& refused);

 private:
  // A file as stat tells it: another file, or this one written by someone
  // else since (copied over in place, say, even with its modification time
  // put back: its change time cannot be), is another identity.
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    long long changedNs = 0;
    bool operator==(const FileId&) const = default;
  };
  struct Entry {
    std::unique_ptr<odbc::Connection> connection;
    std::optional<std::string> path;  // the SQLite file it opened
    std::optional<FileId> file;       // and that file as it was last left
    std::chrono::steady_clock::time_point since;  // idle since
  };
  using Closing = std::vector<std::unique_ptr<odbc::Connection>>;

  ConnectionPool() = default;
  static std::optional<FileId> Identify(const std::optional<std::string>& file);
  std::shared_ptr<odbc::Connection> HandOut(Entry entry, std::string odbcString);
  void GiveBack(std::string odbcString, Entry entry);
  void SweepLocked(Closing& closing) QUOR_REQUIRES(mutex_);

  mutable Mutex mutex_;
  // Newest last under each string.
  std::map<std::string, std::vector<Entry>> idle_ QUOR_GUARDED_BY(mutex_);
  size_t count_ QUOR_GUARDED_BY(mutex_) = 0;
};

}  // namespace quor::oledb
