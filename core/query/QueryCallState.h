// What the parts of the engine share for one call: the settings snapshot it
// took (and its default accessor), the call itself, the memory its trees and compact tables hold, and
// the heads its compact readers intern.
#pragma once

#include <cstdint>
#include <memory>

#include "core/QuerySnapshot.h"
#include "core/query/CompactResult.h"
#include "platform/com/bstr.h"
#include "platform/base/thread_annotations.h"
#include "platform/com/memory_budget.h"
#include "platform/com/status.h"

namespace quor::core {

// What one Query call brings down its road, beside its settings: where its
// answer may stream and the account of the memory it holds. The engine
// passes it on explicitly; only the accessor, a component reached by late
// binding, finds its part (the answer's sink, the account) in the thread's
// call context, which the engine sets around that call.
struct QueryCall {
  com::ResultSink* stream = nullptr;        // null: the answer is returned whole
  std::shared_ptr<com::CallMemory> memory;  // null: nothing is counted
};

class QueryCallState {
 public:
  QueryCallState(const QuerySnapshot& snapshot, QueryCall queryCall)
      : settings(snapshot),
        call(std::move(queryCall)),
        defaultProgID(snapshot.GetDefaultAccessorProgID()),
        defaultMethod(snapshot.GetDefaultAccessorMethod()) {}
  QueryCallState(const QueryCallState&) = delete;
  QueryCallState& operator=(const QueryCallState&) = delete;

  // Reserves `more` for the trees the call makes (parsed answers, unify and
  // merge steps) in its memory account. They add up and none is given back
  // before the call ends: it may hold every one of them at once.
  // From any thread that reads one of the statement's answers.
  Status HoldTrees(uint64_t more) QUOR_EXCLUDES(holdMutex_);
  // Replaces an estimate reserved before a tree was made by what it holds.
  Status HoldTreesInstead(uint64_t estimate, uint64_t exact) QUOR_EXCLUDES(holdMutex_);
  // Reserves for compact tables; a refusal is kept to stand for the step
  // it broke.
  compact::Hold CompactHold();
  // A compact step that failed: the refusal of memory behind it (seen by
  // any reader of the statement's answers), or the failure of a unify step.
  Status CompactFailure(const Status& failed) const QUOR_EXCLUDES(holdMutex_);

  const QuerySnapshot& settings;
  const QueryCall call;
  // The accessor and method that serve a source without its own.
  const com::Bstr defaultProgID;
  const com::Bstr defaultMethod;
  // Interned by each reader under its own lock (compact::Heads).
  const std::shared_ptr<compact::Heads> heads = std::make_shared<compact::Heads>();

 private:
  Status HoldTreesLocked(uint64_t more) QUOR_REQUIRES(holdMutex_);

  // The trees' and compact tables' hold, what it holds and the first refusal
  // it met: reserved from both threads while a statement's sides are read
  // at once, so under holdMutex_ (a reservation that waits for room keeps
  // the other reader's waiting behind it).
  mutable Mutex holdMutex_;
  com::MemoryHold trees_ QUOR_GUARDED_BY(holdMutex_);
  uint64_t treeBytes_ QUOR_GUARDED_BY(holdMutex_) = 0;
  Status refused_ QUOR_GUARDED_BY(holdMutex_);
};

}  // namespace quor::core
