// What the requests of each client address hold in the memory budget while
// they are read (see RequestShares). From any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/base/thread_annotations.h"

namespace quor::soap {

// What the requests of each client address hold in the memory budget before
// their call has read them (a body as it comes, and what reading it holds:
// its values, and the UTF-8 copy of a body in another encoding,
// ReadingRoom): one address may hold at most a quarter of all calls' budget
// that way (more only for the address's oldest request, which the budget
// alone bounds, as it would a lone one: a request that comes later never
// makes an upload already under way fail). Requests on a connection that
// has not yet carried a signed-in call (a stranger's, as far as the server
// knows) hold, all addresses together, at most another quarter (more only
// for the oldest of them), so that strangers from any number of addresses
// never take from signed-in users what the rest of the budget keeps for
// them. A small request (its claim within twice CallMemory::kLarge) is
// counted but never held back, as small calls are not by the budget: one
// large upload keeps no other call of its address waiting. From any thread.
class RequestShares {
 public:
  // One request's part; given back when it goes or is released.
  class Claim {
   public:
    Claim() = default;
    Claim(RequestShares& shares, std::string address, bool stranger)
        : shares_(&shares), address_(std::move(address)), stranger_(stranger) {}
    ~Claim() { Release(); }
    Claim(Claim&& other) noexcept
        : shares_(std::exchange(other.shares_, nullptr)),
          address_(std::move(other.address_)),
          stranger_(other.stranger_),
          strangersFull_(other.strangersFull_),
          held_(std::exchange(other.held_, 0)),
          serial_(other.serial_) {}
    Claim& operator=(Claim&& other) noexcept {
      if (this != &other) {
        Release();
        shares_ = std::exchange(other.shares_, nullptr);
        address_ = std::move(other.address_);
        stranger_ = other.stranger_;
        strangersFull_ = other.strangersFull_;
        held_ = std::exchange(other.held_, 0);
        serial_ = other.serial_;
      }
      return *this;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Holds `bytes` in all when the address's share has room; false (and
    // nothing changed) when not.
    bool GrowTo(uint64_t bytes) {
      if (!shares_ || bytes <= held_) return true;
      if (held_ == 0) serial_ = shares_->next_.fetch_add(1, std::memory_order_relaxed);
      const Taken taken = shares_->Take(address_, stranger_, serial_, bytes - held_, held_ > 0, bytes);
      if (taken != Taken::Yes) {
        strangersFull_ = taken == Taken::StrangersFull;
        return false;
      }
      held_ = bytes;
      return true;
    }
    // Why the last GrowTo that failed did.
    std::string Refusal() const { return RequestShares::Refusal(strangersFull_); }
    void Release() {
      if (shares_ && held_) shares_->Give(address_, stranger_, serial_, held_);
      held_ = 0;
    }

   private:
    RequestShares* shares_ = nullptr;
    std::string address_;
    bool stranger_ = false;
    bool strangersFull_ = false;
    uint64_t held_ = 0;
    // Its place in its address's order of arrival, while it holds some.
    uint64_t serial_ = 0;
  };

  // What one address may hold, and strangers together: a quarter of all
  // calls' budget each.
  static uint64_t Share();
  // Why a request past its address's share, or past the strangers', is
  // refused (the last refusal of the calling thread's claim).
  static std::string Refusal(bool stranger = false);

 private:
  // `growing`: the claim already holds some of the address's share;
  // `total`: what it holds with `bytes`.
  enum class Taken { Yes, AddressFull, StrangersFull };
  Taken Take(const std::string& address, bool stranger, uint64_t serial, uint64_t bytes, bool growing,
            uint64_t total) QUOR_EXCLUDES(mutex_);
  void Give(const std::string& address, bool stranger, uint64_t serial, uint64_t bytes) QUOR_EXCLUDES(mutex_);

  struct Held {
    uint64_t bytes = 0;
    // The serials of the claims holding some, oldest first.
    std::set<uint64_t> claims;
  };
  std::atomic<uint64_t> next_{1};
  Mutex mutex_;
  std::unordered_map<std::string, Held> byAddress_ QUOR_GUARDED_BY(mutex_);
  Held strangers_ QUOR_GUARDED_BY(mutex_);
};

}  // namespace quor::soap
