// The query configuration in force: what the config, unifier and transform
// folders gave, held as one immutable snapshot that a reload swaps whole.
//
// A Query takes the snapshot in force whole (ForQuery) and reads only it.
// What the first Query needs that start-up did not load (the unifier and
// transform folders, the unify table) is loaded into a new snapshot before
// any engine sees it, and that one is put in force for the calls after.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/ServiceConfig.h"
#include "platform/base/thread_annotations.h"
#include "platform/com/status.h"

namespace quor::core {

class CQuerySettings {
 public:
  // `startup`: the settings read at start-up, the first snapshot's source
  // (null until they are made). `reportSkipped`: tells the event log of the
  // files a load of the config or unifier folder left out.
  using Startup = std::function<const CServiceConfig*()>;
  using SkippedReporter = std::function<void(const std::vector<SkippedConfigFile>& skipped)>;
  CQuerySettings(Startup startup, SkippedReporter reportSkipped)
      : startup_(std::move(startup)), reportSkipped_(std::move(reportSkipped)) {}
  CQuerySettings(const CQuerySettings&) = delete;
  CQuerySettings& operator=(const CQuerySettings&) = delete;

  // The snapshot in force, made from the start-up settings on first need.
  std::shared_ptr<const CServiceConfig> Current() QUOR_EXCLUDES(mutex_);
  // The snapshot a Query runs on, holding everything a Query reads: the one
  // in force, or, when that lacks a part, a new one with it loaded (the
  // files left out reported), put in force. Loads and reloads run one at a
  // time; a part whose folder is absent or empty stays missing, so that each
  // Query looks for it again. A load that fails fails the Query.
  Result<std::shared_ptr<const CServiceConfig>> ForQuery() QUOR_EXCLUDES(reloadMutex_, mutex_);
  // Runs `reload` on a new configuration that starts from the snapshot in
  // force, and puts it in force; the reloads run one at a time. When the
  // reload read the config or unifier folder, the files it left out are
  // reported and handed back in `skipped`.
  using ReloadStep = Status (CServiceConfig::*)();
  Status Reload(ReloadStep reload, std::vector<SkippedConfigFile>* skipped = nullptr)
      QUOR_EXCLUDES(reloadMutex_, mutex_);
  // Drops the snapshot (shut-down); the next Current makes it again.
  void Reset() QUOR_EXCLUDES(mutex_);

 private:
  const Startup startup_;
  const SkippedReporter reportSkipped_;
  // The files `loaded`'s own loads left out beyond `from`.
  static std::vector<SkippedConfigFile> NewlySkipped(const CServiceConfig& from, const CServiceConfig& loaded);

  Mutex reloadMutex_ QUOR_ACQUIRED_BEFORE(mutex_);  // one load or reload at a time
  Mutex mutex_;
  std::shared_ptr<const CServiceConfig> current_ QUOR_GUARDED_BY(mutex_);  // the pointer only
};

}  // namespace quor::core
