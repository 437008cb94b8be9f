#include "server/request_shares.h"

#include <algorithm>

#include "platform/com/memory_budget.h"
#include "platform/text/text.h"

namespace quor::soap {

uint64_t RequestShares::Share() { return com::MemoryBudget::Process().AllCalls() / 4; }

std::string RequestShares::Refusal(bool stranger) {
  if (stranger)
    return text::Format("The requests being read on connections that carried no signed-in call yet may hold at "
                        "most a quarter of AllAnswersMemoryMB (%u MB) together.",
                        Share() >> 20);
  return text::Format("The requests of one client address being read may hold at most a quarter of "
                      "AllAnswersMemoryMB (%u MB).",
                      Share() >> 20);
}

RequestShares::Taken RequestShares::Take(const std::string& address, bool stranger, uint64_t serial, uint64_t bytes, bool growing,
                         uint64_t total) {
  MutexLock lock(mutex_);
  const bool small = total <= 2 * com::CallMemory::kLarge;
  const auto past = [&](const Held& held) {
    const bool oldest = held.claims.empty() || *held.claims.begin() == serial;
    return !oldest && !small && held.bytes + bytes > Share();
  };
  Held& held = byAddress_[address];
  const bool addressFull = past(held);
  if (addressFull || (stranger && past(strangers_))) {
    if (held.claims.empty()) byAddress_.erase(address);
    return addressFull ? Taken::AddressFull : Taken::StrangersFull;
  }
  held.bytes += bytes;
  if (!growing) held.claims.insert(serial);
  if (stranger) {
    strangers_.bytes += bytes;
    if (!growing) strangers_.claims.insert(serial);
  }
  return Taken::Yes;
}

void RequestShares::Give(const std::string& address, bool stranger, uint64_t serial, uint64_t bytes) {
  MutexLock lock(mutex_);
  if (stranger) {
    strangers_.bytes -= std::min(bytes, strangers_.bytes);
    strangers_.claims.erase(serial);
  }
  const auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return;
  it->second.bytes -= std::min(bytes, it->second.bytes);
  it->second.claims.erase(serial);
  if (it->second.claims.empty()) byAddress_.erase(it);
}

}  // namespace quor::soap
