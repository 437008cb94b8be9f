// The listener's connection slots, shared fairly: how many connections each
// client address holds, and which of them may be closed to make room for a
// new one: those that have not sent a whole request head (a new connection,
// one still sending its head) or sit idle between requests, oldest first.
// A connection is entered by the acceptor and leaves when it ends; the rest
// comes from its own strand. From any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/base/thread_annotations.h"

namespace quor::soap {

template <typename Connection>
class ConnectionSlots {
 public:
  using Clock = std::chrono::steady_clock;

  // What an address may hold at most, and all of them.
  ConnectionSlots(size_t perAddress, size_t all) : perAddress_(perAddress), all_(all) {}

  // Counts a connection under its address, closable from now: it has sent
  // nothing yet.
  void Enter(const Connection* c, const std::weak_ptr<Connection>& self, const std::string& address)
      QUOR_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    Entry& e = entries_[c];
    e.self = self;
    e.address = address;
    ++byAddress_[address].count;
    MarkIdleLocked(c, e, Clock::now());
  }
  void Leave(const Connection* c) QUOR_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto it = entries_.find(c);
    if (it == entries_.end()) return;
    UnmarkLocked(c, it->second);
    if (auto a = byAddress_.find(it->second.address); a != byAddress_.end() && --a->second.count == 0)
      byAddress_.erase(a);
    entries_.erase(it);
  }
  // The connection's client is known to be another (a balancer's header):
  // counted under its address from now, within its share, by closing
  // another of that address's (`victim`) if need be. False: the address
  // has no room, and the connection stays where it was counted.
  bool Move(const Connection* c, const std::string& address, std::weak_ptr<Connection>& victim)
      QUOR_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto it = entries_.find(c);
    if (it == entries_.end() || it->second.address == address) return true;
    if (const auto a = byAddress_.find(address); a != byAddress_.end() && a->second.count >= perAddress_) {
      if (a->second.idle.empty()) return false;
      const Connection* other = a->second.idle.begin()->second;
      Entry& o = entries_.at(other);
      victim = o.self;
      UnmarkLocked(other, o);
    }
    Entry& e = it->second;
    const auto since = e.since;
    UnmarkLocked(c, e);
    if (auto a = byAddress_.find(e.address); a != byAddress_.end() && --a->second.count == 0) byAddress_.erase(a);
    e.address = address;
    ++byAddress_[address].count;
    if (since) MarkIdleLocked(c, e, *since);
    return true;
  }
  // Waiting for a request (again) since `since` (when its last answer
  // began to leave: its client may have read it and opened another
  // connection before this is told), or not.
  void Idle(const Connection* c, Clock::time_point since) QUOR_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (const auto it = entries_.find(c); it != entries_.end() && !it->second.since)
      MarkIdleLocked(c, it->second, since);
  }
  void Busy(const Connection* c) QUOR_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (const auto it = entries_.find(c); it != entries_.end()) UnmarkLocked(c, it->second);
  }

  // Whether a new connection from `address` may come in, when `live` are
  // open: at once, or by closing the one `victim` names (taken out of the
  // closable ones: the caller closes it). False: none may make room.
  // `shared`: the address is a balancer's, whose clients are told apart
  // later (Move), so only the whole bound applies.
  bool Room(const std::string& address, size_t live, bool shared, std::weak_ptr<Connection>& victim)
      QUOR_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto a = byAddress_.find(address);
    const size_t mine = shared || a == byAddress_.end() ? 0 : a->second.count;
    if (mine < perAddress_ && live < all_) return true;
    // Past its share an address makes room among its own; past all, the
    // oldest of all goes.
    auto& from = mine >= perAddress_ ? a->second.idle : idle_;
    if (from.empty()) return false;
    const Connection* c = from.begin()->second;
    Entry& e = entries_.at(c);
    victim = e.self;
    UnmarkLocked(c, e);
    return true;
  }

  size_t Held(const std::string& address) const QUOR_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto a = byAddress_.find(address);
    return a == byAddress_.end() ? 0 : a->second.count;
  }

 private:
  using Order = std::set<std::pair<Clock::time_point, const Connection*>>;
  struct Entry {
    std::weak_ptr<Connection> self;
    std::string address;
    std::optional<Clock::time_point> since;  // closable since
  };
  struct Address {
    size_t count = 0;
    Order idle;
  };

  void MarkIdleLocked(const Connection* c, Entry& e, Clock::time_point since) QUOR_REQUIRES(mutex_) {
    e.since = since;
    idle_.emplace(since, c);
    byAddress_[e.address].idle.emplace(since, c);
  }
  void UnmarkLocked(const Connection* c, Entry& e) QUOR_REQUIRES(mutex_) {
    if (!e.since) return;
    idle_.erase({*e.since, c});
    if (const auto a = byAddress_.find(e.address); a != byAddress_.end()) a->second.idle.erase({*e.since, c});
    e.since.reset();
  }

  const size_t perAddress_, all_;
  mutable Mutex mutex_;
  std::unordered_map<const Connection*, Entry> entries_ QUOR_GUARDED_BY(mutex_);
  std::unordered_map<std::string, Address> byAddress_ QUOR_GUARDED_BY(mutex_);
  Order idle_ QUOR_GUARDED_BY(mutex_);
};

}  // namespace quor::soap
