#include "core/QuerySettings.h"

#include "core/StatusCodes.h"
#include "platform/fs/fs.h"

namespace quor::core {

std::shared_ptr<const QuerySnapshot> CQuerySettings::Load() const {
  MutexLock lock(currentMutex_);
  return current_;
}

void CQuerySettings::Store(std::shared_ptr<const QuerySnapshot> snapshot) {
  // The old one goes after the lock, with its last reader.
  MutexLock lock(currentMutex_);
  current_.swap(snapshot);
}

std::shared_ptr<const QuerySnapshot> CQuerySettings::Current() {
  if (std::shared_ptr<const QuerySnapshot> current = Load()) return current;
  MutexLock one(reloadMutex_);
  return CurrentLocked();
}

std::shared_ptr<const QuerySnapshot> CQuerySettings::CurrentLocked() {
  if (std::shared_ptr<const QuerySnapshot> current = Load()) return current;
  std::shared_ptr<const QuerySnapshot> first;
  if (const CServiceConfig* startup = startup_ ? startup_() : nullptr) {
    first = std::make_shared<const QuerySnapshot>(*startup);
  } else {
    first = std::make_shared<const QuerySnapshot>(CServiceConfig());
  }
  Store(first);
  return first;
}

std::vector<SkippedConfigFile> CQuerySettings::NewlySkipped(const QuerySnapshot& from, const CServiceConfig& loaded) {
  std::vector<SkippedConfigFile> skipped;
  if (loaded.ConfigDocument && loaded.ConfigDocument != from.GetConfigDocument()) skipped = loaded.SkippedConfigFiles;
  skipped.insert(skipped.end(), loaded.SkippedUnifierFiles.begin(), loaded.SkippedUnifierFiles.end());
  return skipped;
}

Result<std::shared_ptr<const QuerySnapshot>> CQuerySettings::ForQuery() {
  {
    std::shared_ptr<const QuerySnapshot> current = Current();
    if (current->ReadyForQuery()) return current;
    // Only absent folders missing, and still absent: nothing to load.
    if (current->CompleteButForAbsentFolders() && !current->MissingFolderAppeared()) return current;
    // No config folder: the Query's answer, without the lock.
    if (!current->GetConfigDocument() && !current->GetHomeDir().IsNull() &&
        !fs::IsFolder(current->FolderPath("config")))
      return Status(QS_E_CONFIG_NOT_EXIST);
  }
  MutexLock one(reloadMutex_);
  // Another Query may have loaded it meanwhile.
  const std::shared_ptr<const QuerySnapshot> current = CurrentLocked();
  if (current->ReadyForQuery()) return current;
  queryLoads_.fetch_add(1, std::memory_order_relaxed);
  CServiceConfig next;
  next.StartFrom(*current);
  const Status loaded = next.LoadForQuery();
  // The Query that read a folder says what it left out.
  if (reportSkipped_)
    if (const auto skipped = NewlySkipped(*current, next); !skipped.empty()) reportSkipped_(skipped);
  QUOR_RETURN_IF_ERROR(loaded);
  if (!next.HasMoreThan(*current)) return current;
  // Built whole before any Query can see it.
  auto snapshot = std::make_shared<const QuerySnapshot>(next);
  Store(snapshot);
  return std::shared_ptr<const QuerySnapshot>(std::move(snapshot));
}

Status CQuerySettings::Reload(ReloadStep reload, std::vector<SkippedConfigFile>* skipped) {
  MutexLock one(reloadMutex_);
  const std::shared_ptr<const QuerySnapshot> current = CurrentLocked();
  CServiceConfig next;
  next.StartFrom(*current);
  Status status = (next.*reload)();
  if (const auto left = NewlySkipped(*current, next); !left.empty()) {
    if (reportSkipped_) reportSkipped_(left);
    if (skipped) *skipped = left;
  }
  Store(std::make_shared<const QuerySnapshot>(next));
  return status;
}

void CQuerySettings::Reset() {
  MutexLock one(reloadMutex_);
  Store(nullptr);
}

}  // namespace quor::core
