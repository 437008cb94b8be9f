// The query configuration in force: one immutable QuerySnapshot of what the
// config, unifier and transform folders and the registry gave, which a
// reload replaces whole.
//
// A Query takes the snapshot in force by copying one pointer (ForQuery) and
// reads only it. What the first Query needs that start-up did not load (the
// unifier and transform folders, the unify table, LogLevel,
// CompressThreshold) is loaded by the loader (CServiceConfig) and copied into
// a new snapshot before any engine sees it; that one is put in force for the
// calls after. From then on a Query waits for no load, unless a folder that
// was absent has appeared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/QuerySnapshot.h"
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
  std::shared_ptr<const QuerySnapshot> Current() QUOR_EXCLUDES(reloadMutex_);
  // The snapshot a Query runs on, holding everything a Query reads: the one
  // in force, or, when that lacks a part, a new one with it loaded (the
  // files left out reported), put in force. An absent unifier or transform
  // folder stays missing and is looked for again, by a stat outside any
  // lock; an empty one is read once. A load that fails fails the Query.
  Result<std::shared_ptr<const QuerySnapshot>> ForQuery() QUOR_EXCLUDES(reloadMutex_);
  // Runs `reload` on a loader that starts from the snapshot in force, and
  // puts a snapshot of it in force. When the reload read the config or
  // unifier folder, the files it left out are reported and handed back in
  // `skipped`.
  using ReloadStep = Status (CServiceConfig::*)();
  Status Reload(ReloadStep reload, std::vector<SkippedConfigFile>* skipped = nullptr)
      QUOR_EXCLUDES(reloadMutex_);
  // Drops the snapshot (shut-down); the next Current makes it again.
  void Reset() QUOR_EXCLUDES(reloadMutex_);

  // How many times a Query went to the loader for a missing part. Once the
  // snapshot is ready, Queries add none.
  uint64_t QueryLoads() const { return queryLoads_.load(std::memory_order_relaxed); }

 private:
  const Startup startup_;
  const SkippedReporter reportSkipped_;
  // The snapshot in force, made from the start-up settings when there is none.
  std::shared_ptr<const QuerySnapshot> CurrentLocked() QUOR_REQUIRES(reloadMutex_);
  // The files `loaded`'s own loads left out beyond `from`.
  static std::vector<SkippedConfigFile> NewlySkipped(const QuerySnapshot& from, const CServiceConfig& loaded);

  // One making of a snapshot at a time: the first, a Query's load, a reload,
  // a reset. Whoever holds it decides what current_ is set to.
  Mutex reloadMutex_ QUOR_ACQUIRED_BEFORE(currentMutex_);
  // Held only to copy or replace the pointer, never while a snapshot is
  // made. (Not std::atomic<shared_ptr>: libstdc++ 12's load lets go of its
  // lock with relaxed order, so a store after it races with its read.)
  mutable Mutex currentMutex_;
  std::shared_ptr<const QuerySnapshot> current_ QUOR_GUARDED_BY(currentMutex_);
  std::shared_ptr<const QuerySnapshot> Load() const QUOR_EXCLUDES(currentMutex_);
  void Store(std::shared_ptr<const QuerySnapshot> snapshot) QUOR_EXCLUDES(currentMutex_);
  std::atomic<uint64_t> queryLoads_{0};
};

}  // namespace quor::core
