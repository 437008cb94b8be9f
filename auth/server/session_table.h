// The process-wide session table: open sessions by identifier. Every Auth
// object of the process sees the same sessions. A session stays until
// CloseSession removes it, it goes unused for longer than the idle lifetime
// (it is then dropped when next looked up, or when room is made), or the
// table is full and it is the one that makes room (below).
//
// Each session belongs to an account (its principal as the sign-in throttle
// counts it). No account holds more than its share of live sessions, and a
// full table makes room for an account from that account's own sessions
// while it has any: one account can neither fill the table nor push other
// users out of it. Beside the map, the sessions are kept in the order of
// their last use, all together and by account, so that an account's count,
// its longest idle session and the longest idle of all are found without a
// walk through the table.
//
// One lock guards the map, both orders and each entry's time of last use;
// it is held only for one insertion, look-up, removal or sweep, never while
// a verifier is checked or a session works.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/session.h"
#include "auth/util/lock.h"
#include "platform/time/clock.h"

namespace quor::auth {

class SessionTable {
 public:
  static SessionTable& Instance();

  struct Bounds {
    size_t sessions = 0;         // the most the table holds
    size_t perAccount = 0;       // the most live sessions of one account
    std::chrono::seconds idle{};  // how long a session lives unused
  };
  enum class Admission { kEntered, kAccountFull };

  // Enters the session of `account` under its identifier, drawing a new
  // identifier while the one it has is taken (EnterUnique); its idle time
  // starts at `now`. An account that already holds `perAccount` live
  // sessions gets kAccountFull and nothing is entered (its expired sessions
  // go, being gone for every purpose already). When the table holds
  // `sessions`, the ones idle for longer than `idle` go first; if that frees
  // no room, the account's own longest idle session, and only when it holds
  // none, the longest idle one of all.
  Result<Admission> Register(const std::shared_ptr<SessionImpl>& session, std::string_view account,
                             const Bounds& bounds, time::TimePoint now) QUOR_EXCLUDES(lock_);
  // The session with the identifier, its idle time restarted at `now`; null
  // when there is none or it has been idle for longer than `idle` (it is
  // removed then).
  std::shared_ptr<SessionImpl> Find(const std::u16string& identifier, std::chrono::seconds idle, time::TimePoint now)
      QUOR_EXCLUDES(lock_);
  // Removes the entry only when it still holds `session`, so two closes of
  // one session remove it once. True when this call removed it.
  bool Remove(const SessionImpl& session) QUOR_EXCLUDES(lock_);
  size_t Size() QUOR_EXCLUDES(lock_);

 private:
  // A session's place in an order of last use: the time, then the
  // identifier (the map's own key), oldest first.
  using Use = std::pair<time::TimePoint, const std::u16string*>;
  struct Older {
    bool operator()(const Use& a, const Use& b) const {
      return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    }
  };
  using UseOrder = std::set<Use, Older>;
  // Each account's sessions; an account holding none is forgotten.
  using Accounts = std::map<std::string, UseOrder, std::less<>>;
  struct Entry {
    std::shared_ptr<SessionImpl> session;
    time::TimePoint lastUsed;
    Accounts::iterator account;
  };
  using Entries = std::map<std::u16string, Entry>;
  struct Unlinked {
    std::shared_ptr<SessionImpl> session;  // to be let go outside the lock
    Accounts::iterator account;            // kept even when left empty
  };

  // Takes the entry out of the map and both orders.
  Unlinked Unlink(Entries::iterator entry) QUOR_REQUIRES(lock_);
  void ForgetIfEmpty(Accounts::iterator account) QUOR_REQUIRES(lock_);
  // Unlinks the entry at `use` into `dropped`, forgetting its account when
  // left empty unless it is `owner`.
  void Drop(Use use, Accounts::iterator owner, std::vector<std::shared_ptr<SessionImpl>>& dropped)
      QUOR_REQUIRES(lock_);
  // Moves the entry's time of last use on to `now` (never back).
  void Touch(Entries::iterator entry, time::TimePoint now) QUOR_REQUIRES(lock_);
  // Makes room for one more session of `owner`, handing the sessions it
  // removes to `dropped`; `owner` stays, even when left empty.
  void MakeRoom(Accounts::iterator owner, const Bounds& bounds, time::TimePoint now,
                std::vector<std::shared_ptr<SessionImpl>>& dropped) QUOR_REQUIRES(lock_);

  util::CriticalSection lock_;
  Entries sessions_ QUOR_GUARDED_BY(lock_);  // the entries and their lastUsed
  UseOrder idle_ QUOR_GUARDED_BY(lock_);     // every entry, in the order of last use
  Accounts accounts_ QUOR_GUARDED_BY(lock_);  // the entries of each account, alike
};

}  // namespace quor::auth
