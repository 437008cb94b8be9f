#include "core/QuerySettings.h"

namespace quor::core {

std::shared_ptr<const CServiceConfig> CQuerySettings::Current() {
  MutexLock lock(mutex_);
  if (!current_) {
    auto first = std::make_shared<CServiceConfig>();
    if (const CServiceConfig* startup = startup_ ? startup_() : nullptr) first->ShareQueryParts(*startup);
    current_ = std::move(first);
  }
  return current_;
}

std::vector<SkippedConfigFile> CQuerySettings::NewlySkipped(const CServiceConfig& from, const CServiceConfig& loaded) {
  std::vector<SkippedConfigFile> skipped;
  if (loaded.ConfigDocument && loaded.ConfigDocument != from.ConfigDocument) skipped = loaded.SkippedConfigFiles;
  skipped.insert(skipped.end(), loaded.SkippedUnifierFiles.begin(), loaded.SkippedUnifierFiles.end());
  return skipped;
}

Result<std::shared_ptr<const CServiceConfig>> CQuerySettings::ForQuery() {
  if (std::shared_ptr<const CServiceConfig> current = Current(); current->ReadyForQuery()) return current;
  MutexLock one(reloadMutex_);
  // Another Query may have loaded it meanwhile.
  const std::shared_ptr<const CServiceConfig> current = Current();
  if (current->ReadyForQuery()) return current;
  auto next = std::make_shared<CServiceConfig>();
  next->ShareQueryParts(*current);
  const Status loaded = next->LoadForQuery();
  // The Query that read a folder says what it left out.
  if (reportSkipped_)
    if (const auto skipped = NewlySkipped(*current, *next); !skipped.empty()) reportSkipped_(skipped);
  QUOR_RETURN_IF_ERROR(loaded);
  if (!next->HasMoreThan(*current)) return current;
  MutexLock swap(mutex_);
  current_ = next;
  return std::shared_ptr<const CServiceConfig>(std::move(next));
}

Status CQuerySettings::Reload(ReloadStep reload, std::vector<SkippedConfigFile>* skipped) {
  MutexLock one(reloadMutex_);
  auto next = std::make_shared<CServiceConfig>();
  const std::shared_ptr<const CServiceConfig> current = Current();
  next->ShareQueryParts(*current);
  Status status = ((*next).*reload)();
  if (const auto left = NewlySkipped(*current, *next); !left.empty()) {
    if (reportSkipped_) reportSkipped_(left);
    if (skipped) *skipped = left;
  }
  MutexLock swap(mutex_);
  current_ = std::move(next);
  return status;
}

void CQuerySettings::Reset() {
  MutexLock lock(mutex_);
  current_.reset();
}

}  // namespace quor::core
