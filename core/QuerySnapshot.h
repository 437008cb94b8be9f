// What a Query reads, held whole and never changed once built: the data
// sources and repository definitions of the config folder, the unify table,
// the transformer definitions, the config text handed to the accessors,
// LogLevel, CompressThreshold and the default accessor binding.
//
// The loader (CServiceConfig) fills these parts as it reads the registry and
// the folders; a copy of them (a QuerySnapshot of its own) is what calls
// share. The engine and every reader on the Query path read a snapshot
// through its accessors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/DataSourceDefinition.h"
#include "core/UnifyTable.h"
#include "platform/com/bstr.h"
#include "platform/xml/dom.h"

namespace quor::core {

// Log levels of the LogLevel value.
enum LogLevel : int32_t {
  LOGLEVEL_DEBUG = 0x01,
  LOGLEVEL_NONE = 0x20,
  LOGLEVEL_NORMAL = 0x40,
  LOGLEVEL_DETAIL = 0x80,
  LOGLEVEL_NOT_READ = 16,
};

class QuerySnapshot {
 public:
  using Definitions = std::vector<std::shared_ptr<const DataSourceDefinition>>;

  // A snapshot of the same parts: what the loader hands out.
  QuerySnapshot(const QuerySnapshot&) = default;
  virtual ~QuerySnapshot() = default;

  const com::Bstr& GetHomeDir() const { return HomeDir; }
  int32_t GetLogLevel() const { return LogLevel; }
  int32_t GetCompressThreshold() const { return CompressThreshold; }
  const com::Bstr& GetDefaultAccessorMethod() const { return DefaultAccessorMethod; }
  const com::Bstr& GetDefaultAccessorProgID() const { return DefaultAccessorProgID; }
  // Null when the unifier folder gave no rule.
  const std::shared_ptr<const UnifyTableEntry>& GetUnifyTable() const { return UnifyTable; }
  const Definitions& GetQueryDataSources() const { return QueryDataSources; }
  const Definitions& GetRepositoryDefinitions() const { return RepositoryDefinitions; }
  // Null when the transform folder held no file.
  const xml::DocumentPtr& GetTransformDocument() const { return TransformDocument; }
  const xml::DocumentPtr& GetConfigDocument() const { return ConfigDocument; }
  const xml::DocumentPtr& GetRepositoryDocument() const { return RepositoryDocument; }
  // The config element as text, made with it: what a change or a
  // transaction hands the accessor. Null exactly when that element is.
  const std::shared_ptr<const com::Bstr>& GetConfigText() const { return ConfigText; }
  bool UnifierFolderRead() const { return UnifierRead; }
  bool TransformFolderRead() const { return TransformRead; }

  // The folder `name` below the home folder.
  std::string FolderPath(std::string_view name) const;
  // Whether it holds every part a Query reads but what a folder absent when
  // it was read would give (the unifier and transform folders).
  bool CompleteButForAbsentFolders() const;
  // Whether a Query finds every part in it: nothing is left to look for.
  bool ReadyForQuery() const;
  // Whether an absent folder whose part is missing here is there now: a
  // stat of each, no listing.
  bool MissingFolderAppeared() const;

 protected:
  QuerySnapshot();
  // Only the loader changes its own parts, by assignment or field by field.
  QuerySnapshot& operator=(const QuerySnapshot&) = default;

  com::Bstr HomeDir;  // null: not read
  std::string HomeDirAnsi;
  int32_t CompressThreshold = -1;
  int32_t LogLevel = LOGLEVEL_NOT_READ;
  com::Bstr DefaultAccessorMethod;
  com::Bstr DefaultAccessorProgID;
  // What the folders give is shared between snapshots and never changed once
  // loaded: a load or reload puts new objects in place of the old ones.
  std::shared_ptr<const UnifyTableEntry> UnifyTable;  // ShareUnifyTable's
  // The unifier folder was there when it was read for UnifyTable (which is
  // null when it gave no rule, an empty folder too). An absent folder leaves
  // it false, so that it is looked for again.
  bool UnifierRead = false;
  // The transform folder was there and read for TransformDocument (null when
  // it held no file); false when it was absent or its load went wrong.
  bool TransformRead = false;
  Definitions QueryDataSources;
  Definitions RepositoryDefinitions;
  xml::DocumentPtr TransformDocument;
  xml::DocumentPtr ConfigDocument;
  std::shared_ptr<const com::Bstr> ConfigText;
  xml::DocumentPtr RepositoryDocument;
};

}  // namespace quor::core
