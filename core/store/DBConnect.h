// The service core's database, through which every store runs its SQL, and
// its two provider classes with their catalog listers.
//
// One CDBConnect stands for one database and keeps a pool of connections to
// it, at most SetConnectionLimit of them open at once (idle ones included),
// so that several servers fit the database's own limit of connections. A
// connection whose link to the server is gone (SQLSTATE class 08, the
// driver's dead flag, or a failed statement whose ping fails) marks the
// database down: the pool is dropped and the next leases reopen it, one
// attempt at a time with a growing pause between attempts, the others
// answering at once without a connection. A connection on which a statement
// failed (other than a duplicate key outside a transaction) is rolled back
// and closed when its lease ends, never pooled.
//
// A thread that holds a Lease runs every statement, transaction and field
// read through the connection of its lease, so calls on other threads never
// see its transaction or its last read value. The lease takes its
// connection at its first statement, and may give it back in between
// (LetGo) for its next statement to take again. A thread without a lease
// uses the connection Open made (start-up, tools, single-threaded tests).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ado/ado.h"
#include "platform/base/thread_annotations.h"
#include "platform/com/bstr.h"
#include "platform/com/status.h"
#include "platform/com/variant.h"

namespace quor::core {

// A query's command and record set, owned by the caller between ExecuteQuery
// and ReleaseQuery.
using CommandHolder = std::unique_ptr<ado::Command>;
using RecordsetHolder = std::unique_ptr<ado::Recordset>;

// Result convention: success; a failing status of the data layer with the
// code the stores have always seen (the data layer's finer codes for a table
// not there, a value too long, a lost link or refused credentials merged
// into the call's own), the driver's text as its message and the driver's
// SQLSTATE as its diagnostic; E_FAIL with "Unknown Error" for anything else
// (a failure is never a success code).
class CDBConnect {
 public:
  CDBConnect();
  virtual ~CDBConnect();
  CDBConnect(const CDBConnect&) = delete;
  CDBConnect& operator=(const CDBConnect&) = delete;

  // Builds the OLE DB connection string from the parts (values quoted, never
  // pasted raw) and opens it; leases open further connections with the same
  // string. `extendedProperties` carries the driver string of a provider that
  // reaches its database through ODBC. SQLite connections run in WAL mode with
  // a busy time-out, so readers never wait for a writer.
  Status Open(std::string_view provider, const com::Bstr& dataSource, const com::Bstr& initialCatalog,
              const com::Bstr& userId, const com::Bstr& password, const com::Bstr& extendedProperties = {});

  // 1 when open; 0 when closed, also when no connection was ever made or the
  // open failed, so that nothing runs without a database. A database reached
  // once stays open here while its link is down: its statements then fail
  // with the driver's reason rather than as a database that is not there.
  long GetState() const;
  // The server's kind as the calling thread's connection's driver names it
  // ("PostgreSQL", "SQLite"), or as it named it while the link is down; empty
  // when the database was never reached.
  std::string DbmsName() const;

  // Runs `sql` with `params` bound in order to its '?' markers (an integer
  // variant binds as an integer of its size, anything else as text; NULL as
  // NULL) and
  // leaves the command and its rows in the holders.
  Status ExecuteQuery(CommandHolder& command, RecordsetHolder& rows, std::string_view sql,
                      std::span<const com::Variant> params = {});
  // Runs the caller's prepared command (its parameters appended) with `sql`
  // as its text and drops its rows.
  Status ExecuteUpdateWithParam(CommandHolder& command, std::string_view sql);
  Status ExecuteNonQuery(std::string_view sql, std::span<const com::Variant> params = {});
  // Like ExecuteNonQuery, also giving the number of rows the statement changed.
  Status ExecuteNonQuery(std::string_view sql, std::span<const com::Variant> params, int64_t& rowsAffected);
  void ReleaseQuery(CommandHolder& command, RecordsetHolder& rows);
  // Runs a query (input parameters only) and reads the first column of its
  // first row as UTF-8 text straight into `text`, at its exact size
  // (ado::Command::ReadText): `reserve` is told what the read holds before
  // it is taken, and its refusal is the failure. `found` false when there
  // is no row; NULL reads as empty. The statement and the driver's copy
  // are let go before this returns.
  Status ReadText(std::string_view sql, std::span<const com::Variant> params,
                  const std::function<Status(uint64_t bytes)>& reserve, std::string& text, bool& found);
  // What the calling thread's connection holds at most while it reads a
  // text of `utf8Bytes` that way (0 without a connection).
  uint64_t TextReadHolds(uint64_t utf8Bytes) const;

  // Reads a column of the current row as text into LastFieldValue. NULL has no
  // text form: DISP_E_TYPEMISMATCH, LastFieldValue unchanged.
  Status GetFieldString(const RecordsetHolder& rows, std::string_view column);
  // As GetFieldString; on success `value` points at LastFieldValue's text
  // until the next read.
  Status GetFieldValue(const RecordsetHolder& rows, std::string_view column, const com::Bstr*& value);

  // A command bound to this connection, for ExecuteUpdateWithParam.
  CommandHolder NewCommand();

  // One transaction at a time on the connection; statements run in between
  // commit or roll back together. See DBTransaction.
  Status BeginTrans();
  Status CommitTrans();
  Status RollbackTrans();

  // The catalogs (databases or owners), the tables of the current database,
  // and the columns of one table. The lists are emptied first.
  virtual Status GetCatalogList(std::vector<com::Bstr>& list) = 0;
  virtual Status GetTableList(std::vector<com::Bstr>& list) = 0;
  virtual Status GetColumnList(std::string_view table, std::vector<com::Bstr>& list) = 0;

  // The calling thread's connection's last value read.
  com::Bstr& LastFieldValue();
  // Moves the rows of ExecuteQuery on; a failure as the other calls give it.
  Status MoveNext(const RecordsetHolder& rows);

  // Told when the repository's link goes (up false, with the driver's text),
  // when a reopen fails (up false), and when it is back (up true). Set before
  // the leases begin; called outside the pool's locks.
  using LinkReporter = std::function<void(bool up, const std::string& text)>;
  void SetLinkReporter(LinkReporter reporter) { reporter_ = std::move(reporter); }
  // The longest pause between reopens (4 s unless set).
  void SetReopenPauseCap(std::chrono::milliseconds cap) QUOR_EXCLUDES(linkMutex_);

  // The most connections the leases hold open at once, idle ones included
  // (the first connection, for threads without a lease, comes on top). 0,
  // the default: kDefaultConnections for a database server, whose slots
  // several servers share; none of its own for SQLite, which has no slots
  // (its connections are bounded by the calls in flight).
  static constexpr size_t kDefaultConnections = 10;
  void SetConnectionLimit(size_t most) QUOR_EXCLUDES(poolMutex_);
  // Connections open for leases now, idle ones included.
  size_t OpenConnections() const QUOR_EXCLUDES(poolMutex_);
  // Leases waiting for a connection now.
  size_t Waiting() const QUOR_EXCLUDES(poolMutex_);
  // A lease's statement waits for a connection, when all are held, for
  // kConnectionWait (as a row waits for its lock); past it, or when its call
  // cannot leave the workers to wait, it fails with kBusy, "the server is
  // busy: try again later".
  static constexpr std::chrono::milliseconds kConnectionWait{2000};
  static constexpr HRESULT kBusy = static_cast<HRESULT>(0x8001010Au);

  // Gives the calling thread's lease's connection back to the pool, for its
  // next statement to take one again, so that a wait or a long piece of
  // work elsewhere holds none. Not while a transaction, a write, rows or a
  // pinned lock are open on it: false then, and it stays.
  bool LetGo();
  // A session lock (RowLock's) lives on the lease's connection: it is not
  // let go until unpinned.
  void Pin();
  void Unpin();

  // A connection of the pool held by the calling thread from construction to
  // destruction (both on that thread): one call, with all its transactions.
  // A lease taken while the thread holds one of the same database shares it.
  // A connection goes back to the pool rolled back and with its read values
  // dropped; one that is no longer open, or on which a statement failed, is
  // closed instead. While the database is down a lease may hold no
  // connection: its statements fail with the reason (GetState answers 0
  // only for a database never reached).
  class Lease {
   public:
    explicit Lease(CDBConnect* db);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    CDBConnect* db_ = nullptr;
    bool bound_ = false;
  };

  const std::string& Provider() const { return provider_; }
  const std::string& DataSource() const { return dataSource_; }
  const std::string& InitialCatalog() const { return initialCatalog_; }

 protected:
  // Providers that reach their database through ODBC list from the driver's
  // catalog calls: the dictionaries of SQL Server and Oracle are not there.
  bool UsesDriverCatalog() const;
  Status ListFromDriverCatalog(ado::SchemaKind kind, std::vector<std::u16string> restrictions,
                               std::string_view column, std::vector<com::Bstr>& list);
  // Runs a dictionary query and appends `column` of every row.
  Status ListFromQuery(std::string_view sql, std::span<const com::Variant> params, std::string_view column,
                       std::vector<com::Bstr>& list);

 private:
  struct Slot;
  friend class Lease;

  Status UnknownError();
  // A call on a slot without a connection; `lost` is the code of a call
  // whose link went (the code a statement that finds it gone answers).
  Status NotOpen(HRESULT lost);
  Status Run(CommandHolder& command, RecordsetHolder* rows, std::string_view sql, std::span<const com::Variant> params,
             int64_t* rowsAffected);
  // The calling thread's connection: its lease's, else the first one.
  Slot& Current() const;
  // The calling thread's slot: its lease's when it holds one (null when it
  // holds none yet), else the first one; no connection is taken.
  Slot* Held() const;
  // The slot GetState and DbmsName answer from (null: none held).
  const Slot* StateSlot() const;
  std::unique_ptr<Slot> OpenSlot();
  // A connection for a lease: an idle one, a new one within the limit, or
  // one that comes free within kConnectionWait; else a slot that answers
  // kBusy.
  std::unique_ptr<Slot> Acquire() QUOR_EXCLUDES(poolMutex_);
  void Release(std::unique_ptr<Slot> slot) QUOR_EXCLUDES(poolMutex_);
  // Counts a leased connection closed, and wakes a waiter for one.
  void Closed() QUOR_EXCLUDES(poolMutex_);
  // A new connection for a lease, through the reopen gate while the
  // database is down (`force`: without it, for one call's single retry).
  std::unique_ptr<Slot> Reopen(bool force = false);
  // A statement's failure on a connection taken idle from the pool, before
  // any of its statements succeeded: when its link is gone, the slot gets a
  // new connection (its transaction begun again) and the caller runs the
  // statement once more.
  bool RenewLost(Slot& slot, const Status& failure);
  // A failed statement or transaction call in the repository's form (see
  // the result convention; `finer` are the codes merged into `merged`). It
  // marks the slot so that it is not pooled, and the database down when the
  // data layer said the link is gone.
  Status Failed(Slot& slot, const Status& failure, HRESULT merged, std::span<const HRESULT> finer);
  // Whether `failure` on the slot's connection means its link is gone (a
  // ping outside a transaction tells when the failure does not).
  bool LinkLost(Slot& slot, const Status& failure);
  void MarkDown(const std::string& text);
  // Empties the pool, closing its connections.
  void DropIdle();
  // SQLite takes one writer at a time, and a transaction that read before
  // another connection wrote cannot write any more: every write statement,
  // and every transaction from its start to its end, holds writer_.
  void EnterWriter(Slot& slot);
  void LeaveWriter(Slot& slot);

  // Who holds what: a slot, and the connection in it, belongs to the thread
  // whose lease holds it (the connection's HandleOwner checks it); idle slots
  // to nobody, under poolMutex_; the first connection to whichever thread runs
  // without a lease. Set by Open before leases begin and not changed while
  // they run: primary_'s pointer, connectionText_, provider_ and the names.
  std::unique_ptr<Slot> primary_;
  // Empty until an Open got as far as the server (it may have been down).
  std::u16string connectionText_;
  std::atomic<bool> sqlite_{false};
  // An open reached the database: a lease that cannot reopen it has lost
  // the link. dbmsName_ is written only while reached_ is false (by Open, or
  // under linkMutex_ by the reopen that first reaches it) and read only once
  // it is true.
  std::atomic<bool> reached_{false};
  std::string dbmsName_;
  mutable Mutex poolMutex_;
  // Open connections no lease holds.
  std::vector<std::unique_ptr<Slot>> idle_ QUOR_GUARDED_BY(poolMutex_);
  // Connections open for leases (held or idle), and their bound.
  size_t open_ QUOR_GUARDED_BY(poolMutex_) = 0;
  size_t limit_ QUOR_GUARDED_BY(poolMutex_) = 0;
  // The bound in force (see SetConnectionLimit).
  size_t LimitLocked() const QUOR_REQUIRES(poolMutex_);
  // The leases waiting for a connection, in their order of arrival: a
  // connection that frees goes to the first of them, never to a newcomer
  // that did not wait, so a waiter is not passed over until its wait ends.
  std::deque<uint64_t> waiting_ QUOR_GUARDED_BY(poolMutex_);
  uint64_t nextTicket_ QUOR_GUARDED_BY(poolMutex_) = 0;
  // The first in line took its connection: the next may look.
  void Served() QUOR_REQUIRES(poolMutex_);
  // Woken (all of them: the first in line must see it) when a connection
  // goes back or closes.
  std::condition_variable_any freed_;
  // Bumped when the link is found gone: connections opened before are not
  // pooled again.
  std::atomic<uint64_t> epoch_{0};

  // The reopen gate.
  Mutex linkMutex_;
  bool down_ QUOR_GUARDED_BY(linkMutex_) = false;
  bool attempting_ QUOR_GUARDED_BY(linkMutex_) = false;  // one lease is reopening
  std::chrono::steady_clock::time_point nextAttempt_ QUOR_GUARDED_BY(linkMutex_){};
  std::chrono::milliseconds pause_ QUOR_GUARDED_BY(linkMutex_){0};
  std::chrono::milliseconds pauseCap_ QUOR_GUARDED_BY(linkMutex_);
  std::string downText_ QUOR_GUARDED_BY(linkMutex_);
  LinkReporter reporter_;
  // Held by a slot (its unique_lock) from a write's start to its end, across
  // calls, which the analysis cannot follow: see EnterWriter.
  std::mutex writer_;
  std::string provider_;
  std::string dataSource_;
  std::string initialCatalog_;
};

// A transaction that rolls back unless it was committed.
class DBTransaction {
 public:
  explicit DBTransaction(CDBConnect& db) : db_(db) {}
  ~DBTransaction() {
    // A roll-back that fails leaves the connection marked failed, so it is
    // closed rather than pooled.
    if (open_) db_.RollbackTrans().Ignore();
  }
  DBTransaction(const DBTransaction&) = delete;
  DBTransaction& operator=(const DBTransaction&) = delete;

  Status Begin() {
    Status status = db_.BeginTrans();
    open_ = status.ok();
    return status;
  }
  Status Commit() {
    open_ = false;
    return db_.CommitTrans();
  }

 private:
  CDBConnect& db_;
  bool open_ = false;
};

class CSqlServerDBConnect : public CDBConnect {
 public:
  Status GetCatalogList(std::vector<com::Bstr>& list) override;
  Status GetTableList(std::vector<com::Bstr>& list) override;
  Status GetColumnList(std::string_view table, std::vector<com::Bstr>& list) override;
};

class COracleDBConnect : public CDBConnect {
 public:
  Status GetCatalogList(std::vector<com::Bstr>& list) override;
  Status GetTableList(std::vector<com::Bstr>& list) override;
  Status GetColumnList(std::string_view table, std::vector<com::Bstr>& list) override;
};

}  // namespace quor::core
