// How much of what clients cause is written to a log: so that one client
// cannot flood it, what one key (a client address, or a cause from one) has
// written is held to kBurst at once, then kPerSecond a second, and what is
// left out meanwhile is counted, to be told when writing resumes. The event
// log holds its clients' entries so (eventlog.cpp), the service core the
// operation-log rows of callers not signed in.
//
// The keys are kept in a table of fixed size, so a flood from many
// addresses grows nothing. A key that is new takes a free slot, or the
// longest unused of those whose allowance has filled up again (forgetting
// such a key grants it nothing it would not have had); while every slot is
// still drawing on its allowance, the new keys share one allowance of the
// same size. So however many addresses a flood comes from, what it writes
// stays within (keys + 1) allowances.
//
// A limiter made with a telling period gathers the counts: a key's (or the
// shared allowance's) count is told with the next one written only once
// that period has passed since it last told one, and meanwhile keeps
// growing. A client held to the rate fails again as soon as it may, so
// without it nearly every row written would follow a count of one. A key
// that gives its slot way tells what it still holds at once.
//
// The time is the process's one clock (platform/time/clock.h), which tests
// fix: a fixed clock refills nothing. A clock set back refills nothing for
// the time it went back.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/time/clock.h"

namespace quor::eventlog {

inline constexpr unsigned kBurst = 32;
inline constexpr unsigned kPerSecond = 4;

template <class Key>
class ClientLimiter {
 public:
  struct Verdict {
    bool write = true;
    // How many of the key's (with `shared`, of the shared allowance's) were
    // left out before this one and not told yet: to be told just before it.
    uint64_t leftOut = 0;
    // The key had no slot of its own: it drew on the shared allowance.
    bool shared = false;
    // A key that gave its slot way, with some left out that nobody was
    // told of yet: to be told now.
    std::optional<std::pair<Key, uint64_t>> forgotten;
  };

  // `keys`: how many keys are counted apart (at least one); `tellEvery`: the
  // least time between two counts told for one key (zero: each with the
  // next one written).
  explicit ClientLimiter(size_t keys, time::TimePoint::duration tellEvery = {})
      : count_(std::max<size_t>(keys, 1)), tellEvery_(tellEvery), slots_(count_) {}
  ClientLimiter(const ClientLimiter&) = delete;
  ClientLimiter& operator=(const ClientLimiter&) = delete;

  size_t Slots() const { return count_; }

  // Whether one more of `key`'s is written at `now`. The caller writes what
  // the verdict says outside the limiter: a slow log holds up no other
  // client's verdict.
  Verdict Admit(Key key, time::TimePoint now) QUOR_EXCLUDES(mutex_) {
    Verdict verdict;
    MutexLock lock(mutex_);
    Slot* slot = nullptr;
    Slot* free = nullptr;
    for (Slot& s : slots_) {
      if (s.live && s.key == key) {
        slot = &s;
        break;
      }
      if (!s.live) {
        if (!free || free->live) free = &s;
      } else if (Full(s, now) && (!free || (free->live && s.used < free->used))) {
        free = &s;
      }
    }
    if (!slot && free) {
      if (free->live && free->leftOut) verdict.forgotten.emplace(std::move(free->key), free->leftOut);
      *free = Slot{std::move(key), static_cast<double>(kBurst), now, 0, 0, {}, true};
      slot = free;
    } else if (!slot) {
      slot = &shared_;
      verdict.shared = true;
    }
    Refill(*slot, now);
    slot->used = ++uses_;
    if (slot->tokens < 1) {
      ++slot->leftOut;
      verdict.write = false;
      return verdict;
    }
    slot->tokens -= 1;
    if (slot->leftOut && TellDue(*slot, now)) {
      verdict.leftOut = std::exchange(slot->leftOut, 0);
      slot->told = now;
    }
    return verdict;
  }

 private:
  struct Slot {
    Key key{};
    double tokens = kBurst;
    time::TimePoint refilled{};
    uint64_t used = 0;     // uses_ at its last admission
    uint64_t leftOut = 0;  // left out and not yet told
    time::TimePoint told{};  // when a count was last told
    bool live = false;
  };

  static double Elapsed(const Slot& s, time::TimePoint now) {
    return now > s.refilled ? std::chrono::duration<double>(now - s.refilled).count() : 0.0;
  }
  static bool Full(const Slot& s, time::TimePoint now) { return s.tokens + Elapsed(s, now) * kPerSecond >= kBurst; }
  static void Refill(Slot& s, time::TimePoint now) {
    s.tokens = std::min<double>(kBurst, s.tokens + Elapsed(s, now) * kPerSecond);
    s.refilled = now;
  }

  // A clock set back tells at once rather than wait for the time it went back.
  bool TellDue(const Slot& s, time::TimePoint now) const {
    return tellEvery_ <= time::TimePoint::duration::zero() || now < s.told || now - s.told >= tellEvery_;
  }

  const size_t count_;
  const time::TimePoint::duration tellEvery_;
  // Guards the table, the shared allowance and the use counter; held only
  // for a verdict, never while anything is written.
  Mutex mutex_;
  std::vector<Slot> slots_ QUOR_GUARDED_BY(mutex_);
  Slot shared_ QUOR_GUARDED_BY(mutex_);
  uint64_t uses_ QUOR_GUARDED_BY(mutex_) = 0;
};

}  // namespace quor::eventlog
