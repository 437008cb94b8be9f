#include "auth/server/session_table.h"

#include <algorithm>
#include <vector>

namespace quor::auth {

SessionTable& SessionTable::Instance() {
  static SessionTable table;
  return table;
}

SessionTable::Unlinked SessionTable::Unlink(Entries::iterator entry) {
  const Use use{entry->second.lastUsed, &entry->first};
  idle_.erase(use);
  entry->second.account->second.erase(use);
  Unlinked gone{std::move(entry->second.session), entry->second.account};
  sessions_.erase(entry);
  return gone;
}

void SessionTable::ForgetIfEmpty(Accounts::iterator account) {
  if (account->second.empty()) accounts_.erase(account);
}

void SessionTable::Touch(Entries::iterator entry, time::TimePoint now) {
  if (now <= entry->second.lastUsed) return;
  // The nodes move to their new places; nothing is allocated.
  const Use old{entry->second.lastUsed, &entry->first};
  auto all = idle_.extract(old);
  auto own = entry->second.account->second.extract(old);
  all.value().first = now;
  own.value().first = now;
  idle_.insert(std::move(all));
  entry->second.account->second.insert(std::move(own));
  entry->second.lastUsed = now;
}

void SessionTable::Drop(Use use, Accounts::iterator owner, std::vector<std::shared_ptr<SessionImpl>>& dropped) {
  Unlinked gone = Unlink(sessions_.find(*use.second));
  dropped.push_back(std::move(gone.session));
  if (gone.account != owner) ForgetIfEmpty(gone.account);
}

void SessionTable::MakeRoom(Accounts::iterator owner, const Bounds& bounds, time::TimePoint now,
                            std::vector<std::shared_ptr<SessionImpl>>& dropped) {
  if (sessions_.size() < bounds.sessions) return;
  while (!idle_.empty() && now - idle_.begin()->first > bounds.idle) Drop(*idle_.begin(), owner, dropped);
  // An account makes room from its own sessions before anyone else's.
  while (!sessions_.empty() && sessions_.size() >= bounds.sessions)
    Drop(owner->second.empty() ? *idle_.begin() : *owner->second.begin(), owner, dropped);
}

Result<SessionTable::Admission> SessionTable::Register(const std::shared_ptr<SessionImpl>& session,
                                                       std::string_view account, const Bounds& bounds,
                                                       time::TimePoint now) {
  // The sessions dropped to make room go when their last user lets them go,
  // outside the lock.
  std::vector<std::shared_ptr<SessionImpl>> dropped;
  Admission admission = Admission::kEntered;
  QUOR_RETURN_IF_ERROR(EnterUnique(*session, [&](const std::u16string& identifier) {
    util::CriticalSectionLock guard(lock_);
    if (sessions_.contains(identifier)) return false;
    auto owner = accounts_.find(account);
    if (owner == accounts_.end()) owner = accounts_.emplace(std::string(account), UseOrder()).first;
    // The account's expired sessions hold no share.
    UseOrder& own = owner->second;
    while (!own.empty() && now - own.begin()->first > bounds.idle) Drop(*own.begin(), owner, dropped);
    if (own.size() >= bounds.perAccount) {
      admission = Admission::kAccountFull;
      ForgetIfEmpty(owner);
      return true;
    }
    MakeRoom(owner, bounds, now, dropped);
    const auto entry = sessions_.emplace(identifier, Entry{session, now, owner}).first;
    idle_.emplace(now, &entry->first);
    own.emplace(now, &entry->first);
    return true;
  }));
  return admission;
}

std::shared_ptr<SessionImpl> SessionTable::Find(const std::u16string& identifier, std::chrono::seconds idle,
                                                time::TimePoint now) {
  std::shared_ptr<SessionImpl> expired;  // let go outside the lock
  util::CriticalSectionLock guard(lock_);
  auto it = sessions_.find(identifier);
  if (it == sessions_.end()) return nullptr;
  if (now - it->second.lastUsed > idle) {
    Unlinked gone = Unlink(it);
    ForgetIfEmpty(gone.account);
    expired = std::move(gone.session);
    return nullptr;
  }
  Touch(it, now);
  return it->second.session;
}

bool SessionTable::Remove(const SessionImpl& session) {
  std::shared_ptr<SessionImpl> removed;
  {
    util::CriticalSectionLock guard(lock_);
    auto it = sessions_.find(session.Identifier());
    if (it == sessions_.end() || it->second.session.get() != &session) return false;
    Unlinked gone = Unlink(it);
    ForgetIfEmpty(gone.account);
    removed = std::move(gone.session);
  }
  // The session itself goes when its last user lets it go, outside the lock.
  return true;
}

size_t SessionTable::Size() {
  util::CriticalSectionLock guard(lock_);
  return sessions_.size();
}

}  // namespace quor::auth
