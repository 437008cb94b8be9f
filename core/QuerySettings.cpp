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

void CQuerySettings::Keep(const std::shared_ptr<const CServiceConfig>& from, const CServiceConfig& loaded) {
  // A call that had to read a folder itself says what it left out.
  if (reportSkipped_)
    if (const auto skipped = NewlySkipped(*from, loaded); !skipped.empty()) reportSkipped_(skipped);
  if (!loaded.HasMoreThan(*from)) return;
  auto next = std::make_shared<CServiceConfig>();
  next->ShareQueryParts(loaded);
  MutexLock lock(mutex_);
  // A reload since the call began wins over what the call loaded.
  if (current_ == from) current_ = std::move(next);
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
