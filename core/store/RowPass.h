// How a store's operations pass its gate. Over a repository whose writers
// take row locks (PostgreSQL, which servers may share) the row's lock is the
// only gate: writers of different rows never queue behind one another, on
// this server or another, readers take nothing, and nothing of the process
// is held while a row is waited for (its holder may be a stalled server).
// Elsewhere (SQLite: one server, one writer at a time in the file) the
// store's gate orders the operations as it always did.
#pragma once

#include <optional>

#include "core/store/OperationGate.h"
#include "core/store/RowLock.h"
#include "core/store/StoreRows.h"
#include "platform/com/bstr.h"
#include "platform/com/callcontext.h"
#include "platform/com/hresult.h"
#include "platform/com/status.h"

namespace quor::core::store {

// A writing operation on the row `key` of `rows`, from construction to
// destruction. `conflict` is the operation's answer when another writer
// keeps the row past RowLock::kWait.
class RowPass {
 public:
  RowPass(OperationGate& gate, const StoreRows& rows, const com::Bstr& key, HRESULT conflict) {
    if (!rows.Db() || !RowLock::Applies(*rows.Db())) {
      gate_.emplace(gate);
      return;
    }
    const RowLock& lock = lock_.emplace(rows.Db(), rows.Table(), key);
    if (lock.Stopped())
      status_ = com::StopStatus();
    else if (lock.Refused())
      status_ = Status(conflict);
  }
  RowPass(const RowPass&) = delete;
  RowPass& operator=(const RowPass&) = delete;

  // Success, or why the operation must not go on.
  const Status& status() const { return status_; }

 private:
  std::optional<OperationGate::Writing> gate_;
  std::optional<RowLock> lock_;
  Status status_;
};

// A reading operation, from construction to destruction.
class ReadPass {
 public:
  ReadPass(OperationGate& gate, const StoreRows& rows) {
    if (!rows.Db() || !RowLock::Applies(*rows.Db())) gate_.emplace(gate);
  }
  ReadPass(const ReadPass&) = delete;
  ReadPass& operator=(const ReadPass&) = delete;

 private:
  std::optional<OperationGate::Reading> gate_;
};

}  // namespace quor::core::store
