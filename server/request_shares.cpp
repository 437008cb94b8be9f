#include "server/request_shares.h"

#include <algorithm>

#include "platform/com/memory_budget.h"
#include "platform/text/text.h"

namespace quor::soap {

uint64_t RequestShares::Share() { return com::MemoryBudget::Process().AllCalls() / 4; }

std::string RequestShares::Refusal() {
  return text::Format("The requests of one client address being read may hold at most a quarter of "
                      "AllAnswersMemoryMB (%u MB).",
                      Share() >> 20);
}

bool RequestShares::Take(const std::string& address, uint64_t serial, uint64_t bytes, bool growing,
                         uint64_t total) {
  MutexLock lock(mutex_);
  Held& held = byAddress_[address];
  const bool oldest = held.claims.empty() || *held.claims.begin() == serial;
  const bool small = total <= 2 * com::CallMemory::kLarge;
  if (!oldest && !small && held.bytes + bytes > Share()) {
    if (held.claims.empty()) byAddress_.erase(address);
    return false;
  }
  held.bytes += bytes;
  if (!growing) held.claims.insert(serial);
  return true;
}

void RequestShares::Give(const std::string& address, uint64_t serial, uint64_t bytes) {
  MutexLock lock(mutex_);
  const auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return;
  it->second.bytes -= std::min(bytes, it->second.bytes);
  it->second.claims.erase(serial);
  if (it->second.claims.empty()) byAddress_.erase(it);
}

}  // namespace quor::soap
