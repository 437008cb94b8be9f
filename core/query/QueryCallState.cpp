// The call's memory for trees and compact tables, reserved from the call's
// thread and the worker that reads a side beside it.
#include "core/query/QueryCallState.h"

#include <algorithm>

#include "core/StatusCodes.h"

namespace quor::core {

Status QueryCallState::HoldTrees(uint64_t more) {
  MutexLock lock(holdMutex_);
  return HoldTreesLocked(more);
}

Status QueryCallState::HoldTreesLocked(uint64_t more) {
  if (!trees_.Account()) trees_ = com::MemoryHold(call.memory, com::MemoryUse::UnifiedSide);
  treeBytes_ += more;
  return trees_.GrowTo(treeBytes_);
}

Status QueryCallState::HoldTreesInstead(uint64_t estimate, uint64_t exact) {
  MutexLock lock(holdMutex_);
  treeBytes_ -= std::min(estimate, treeBytes_);
  return HoldTreesLocked(exact);
}

compact::Hold QueryCallState::CompactHold() {
  return [this](uint64_t more) {
    MutexLock lock(holdMutex_);
    Status held = HoldTreesLocked(more);
    if (!held.ok() && refused_.ok()) refused_ = held;
    return held;
  };
}

Status QueryCallState::CompactFailure(const Status& failed) const {
  {
    MutexLock lock(holdMutex_);
    if (!refused_.ok()) return refused_;
  }
  return failed.code() == E_OUTOFMEMORY ? failed : Status(QS_E_UNIFICATION_EXCEPTION);
}

}  // namespace quor::core
