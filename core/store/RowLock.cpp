#include "core/store/RowLock.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "platform/com/callcontext.h"
#include "platform/com/errorinfo.h"
#include "platform/com/memory_budget.h"
#include "platform/text/text.h"

namespace quor::core::store {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs one advisory-lock function on `key`, whose answer is a number in the
// column "taken" when `taken` is given; whatever it leaves behind on the
// thread and the connection is put back as it was. Its failure, if any.
Status RunLockCall(CDBConnect& db, std::string_view sql, int64_t key, bool* taken = nullptr) {
  std::optional<com::ErrorInfo> info = com::GetErrorInfo();
  const com::Bstr fieldValue = db.LastFieldValue();
  const com::Variant params[] = {com::Variant(key)};
  CommandHolder command;
  RecordsetHolder rows;
  Status ran = db.ExecuteQuery(command, rows, sql, params);
  if (ran.ok() && taken) {
    if (!rows || rows->Eof()) ran = Status(E_FAIL, "The lock call answered no row.");
    else ran = db.GetFieldString(rows, "taken");
    *taken = ran.ok() && db.LastFieldValue() == u"1";
  }
  db.ReleaseQuery(command, rows);
  db.LastFieldValue() = fieldValue;
  if (info)
    com::SetErrorInfo(std::move(*info));
  else
    com::ClearErrorInfo();
  return ran;
}

}  // namespace

bool RowLock::Applies(const CDBConnect& db) {
  return db.GetState() != 0 && text::EqualsNoCase(db.DbmsName(), "PostgreSQL");
}

int64_t RowLock::KeyOf(std::string_view table, const com::Bstr& key) {
  uint64_t hash = 14695981039346656037ull;
  const auto mix = [&](std::string_view bytes) {
    for (const char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
  };
  mix(table);
  mix(std::string_view("\0", 1));
  mix(key.Utf8());
  return static_cast<int64_t>(hash);
}

RowLock::RowLock(CDBConnect* db, std::string_view table, const com::Bstr& key) {
  if (!db || !Applies(*db)) return;
  db_ = db;
  key_ = KeyOf(table, key);
  // A try is one round trip, as the blocking call was; a row that is free
  // (the usual case) costs nothing more. The first try is made whenever the
  // call came, so that a row free by then is taken.
  const std::shared_ptr<com::CallMemory>& memory = com::CurrentCallContext().memory;
  const auto deadline = (memory ? memory->ReceivedAt() : steady_clock::now()) + kWait;
  milliseconds pause{2};
  bool aside = false;
  for (;;) {
    bool taken = false;
    const Status tried =
        RunLockCall(*db_, "SELECT CASE WHEN pg_try_advisory_lock(?) THEN 1 ELSE 0 END AS taken", key_, &taken);
    // No connection came free in time: as a row kept too long.
    if (tried.code() == CDBConnect::kBusy) {
      refused_ = true;
      return;
    }
    if (!tried.ok()) return;
    if (taken) {
      // The lock lives on this connection: the lease keeps it.
      db_->Pin();
      held_ = true;
      return;
    }
    if (com::CallStopped()) {
      stopped_ = true;
      return;
    }
    const auto now = steady_clock::now();
    if (now >= deadline) {
      refused_ = true;
      return;
    }
    // A wait on a worker would keep every call queued behind it waiting too.
    if (!aside) {
      aside = true;
      if (memory && !memory->MarkLarge()) {
        refused_ = true;
        return;
      }
    }
    // The wait holds no connection: the next try takes one again.
    db_->LetGo();
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds(25));
  }
}

RowLock::~RowLock() {
  // A release that fails leaves the connection marked failed: it is closed
  // rather than pooled, and the lock goes with it.
  if (!held_) return;
  RunLockCall(*db_, "SELECT pg_advisory_unlock(?)", key_).Ignore();
  db_->Unpin();
}

}  // namespace quor::core::store
