#include "platform/oledb/connection_pool.h"

#include <sys/stat.h>

#include <string_view>

#include "platform/text/text.h"

namespace quor::oledb {

ConnectionPool& ConnectionPool::Get() {
  static ConnectionPool& pool = *new ConnectionPool;
  return pool;
}

std::optional<ConnectionPool::FileId> ConnectionPool::Identify(const std::optional<std::string>& file) {
  if (!file) return std::nullopt;
  struct stat info {};
  if (file->empty() || ::stat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return FileId{};
  return FileId{info.st_dev, info.st_ino, info.st_size,
                static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec,
                static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec};
}

std::shared_ptr<odbc::Connection> ConnectionPool::Share(std::unique_ptr<odbc::Connection> connection,
                                                        std::string odbcString,
                                                        const std::optional<std::string>& file) {
  const bool known = connection->NoteAsNew();
  const std::optional<FileId> opened = Identify(file);
  // An SQLite database without a file of its own (in memory, or a temporary
  // one) is the connection's alone: the next data source must not see it.
  if (!known || (opened && *opened == FileId{})) return std::shared_ptr<odbc::Connection>(std::move(connection));
  return HandOut(Entry{std::move(connection), file, opened, {}}, std::move(odbcString));
}

std::shared_ptr<odbc::Connection> ConnectionPool::HandOut(Entry entry, std::string odbcString) {
  odbc::Connection* connection = entry.connection.release();
  return std::shared_ptr<odbc::Connection>(
      connection,
      [this, odbcString = std::move(odbcString), path = std::move(entry.path)](odbc::Connection* released) mutable {
        GiveBack(std::move(odbcString), Entry{std::unique_ptr<odbc::Connection>(released), std::move(path), {}, {}});
      });
}

std::shared_ptr<odbc::Connection> ConnectionPool::Take(const std::string& odbcString,
                                                       const std::optional<std::string>& file) {
  const std::optional<FileId> now = Identify(file);
  for (;;) {
    Closing closing;
    Entry entry;
    {
      MutexLock lock(mutex_);
      SweepLocked(closing);
      const auto found = idle_.find(odbcString);
      if (found == idle_.end()) return nullptr;
      entry = std::move(found->second.back());
      found->second.pop_back();
      if (found->second.empty()) idle_.erase(found);
      --count_;
    }
    odbc::Connection& connection = *entry.connection;
    connection.Owner().Take("ConnectionPool::Take");
    // A file put in the place of the one opened is another database.
    if (entry.file == now && connection.AsMade()) return HandOut(std::move(entry), odbcString);
    connection.Close();
  }
}

void ConnectionPool::GiveBack(std::string odbcString, Entry entry) {
  odbc::Connection& connection = *entry.connection;
  // The last owner may be another thread than the one that used it last.
  connection.Owner().Give();
  connection.Owner().Take("ConnectionPool::GiveBack");
  // Made new before anyone else can take it, so that nothing of its last
  // user's stays on it meanwhile (a lock, a transaction) either.
  bool keep = !connection.MovedLargeValue() && connection.MakeNew(odbc::Connection::Statements::Callers).ok();
  if (keep) connection.ShrinkMemory();
  connection.Owner().Give();
  // Its own writes are what it leaves; another's after this show at the take.
  entry.file = Identify(entry.path);
  if (entry.file && *entry.file == FileId{}) keep = false;
  // An SQLite database in a WAL is not kept: closing a connection in a WAL
  // deletes the WAL and index files by their paths, which by then could be
  // another database's, if that file was put in its place.
  if (entry.path && Identify(*entry.path + "-wal") != FileId{}) keep = false;
  Closing closing;
  {
    MutexLock lock(mutex_);
    SweepLocked(closing);
    auto& idle = idle_[odbcString];
    if (keep && count_ < kMostIdle && idle.size() < kMostIdlePerString) {
      entry.since = std::chrono::steady_clock::now();
      idle.push_back(std::move(entry));
      ++count_;
    } else {
      if (idle.empty()) idle_.erase(odbcString);
      closing.push_back(std::move(entry.connection));
    }
  }
  // Closed here, outside the lock: a close waits for the process's connects.
}

void ConnectionPool::SweepLocked(Closing& closing) {
  const auto oldest = std::chrono::steady_clock::now() - kIdleFor;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& idle = it->second;
    size_t expired = 0;
    while (expired < idle.size() && idle[expired].since < oldest) ++expired;
    for (size_t i = 0; i < expired; ++i) closing.push_back(std::move(idle[i].connection));
    idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(expired));
    count_ -= expired;
    it = idle.empty() ? idle_.erase(it) : std::next(it);
  }
}

bool ConnectionPool::OutOfSlots(const Status& refused) {
  if (refused.SqlState() == "53300") return true;
  // psqlODBC reports a refused connect under its own SQLSTATE, with the
  // server's words.
  const std::string words = text::ToLowerAscii(refused.message());
  for (std::string_view said : {"too many clients", "too many connections", "remaining connection slots"})
    if (words.find(said) != std::string::npos) return true;
  return false;
}

size_t ConnectionPool::IdleCount() const {
  MutexLock lock(mutex_);
  return count_;
}

void ConnectionPool::Clear() {
  Closing closing;
  MutexLock lock(mutex_);
  for (auto& [odbcString, idle] : idle_)
    for (Entry& entry : idle) closing.push_back(std::move(entry.connection));
  idle_.clear();
  count_ = 0;
}

}  // namespace quor::oledb
