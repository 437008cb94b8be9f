// The service core's settings: the registry values under the service key, the
// default accessor binding, and the config, transform and unifier folders
// below the home folder with what is built from them. This is the loader: it
// fills the parts of a QuerySnapshot as it reads them, and a copy of those
// parts is the immutable snapshot a Query reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/DataSourceDefinition.h"
#include "core/QuerySnapshot.h"
#include "core/UnifyTable.h"
#include "platform/com/bstr.h"
#include "platform/com/status.h"
#include "platform/xml/dom.h"

namespace quor::core {

inline constexpr std::string_view kServiceKey = "Software\\Velt\\QuorService";
inline constexpr std::string_view kUserGroupKey = "Software\\Velt\\QuorService\\UserGroup";

struct UserGroup {
  com::Bstr name;
  std::vector<com::Bstr> members;
};

// A file of the config or unifier folder that a load left out, and why.
struct SkippedConfigFile {
  std::string path;
  HRESULT status = S_OK;
  std::string_view folder = "config";  // which folder: "config" or "unifier"
};

class CServiceConfig : public QuerySnapshot {
 public:
  CServiceConfig();
  virtual ~CServiceConfig();
  CServiceConfig(const CServiceConfig&) = delete;
  CServiceConfig& operator=(const CServiceConfig&) = delete;

  // ---- Registry values (each read on first need and kept) ----
  const com::Bstr& ReadHomeDir();
  int ReadLogLevel();
  bool ReadAdminUsers();
  int ReadUserGroups();
  bool ReadCompressThreshold();
  // The memory answers held whole may take (AnswerMemoryMB, AllAnswersMemoryMB).
  static void ReadAnswerMemory();
  // The most connections the repository's calls hold open at once
  // (RepositoryConnections); 0 when not set.
  static size_t ReadRepositoryConnections();
  bool ReadAdminGroupName();
  // Names separated by ",": empty items dropped, leading blanks skipped.
  static std::vector<com::Bstr> SplitNameList(std::string_view text);

  // ---- The config folder ----
  // A bad file is left out (see SkippedConfigFiles) and the others are
  // loaded: 0 when at least one file loaded, else the first file's status.
  Status LoadConfigDirectory();
  Status BuildDataSourceDefinitions(const xml::DocumentPtr& document);
  Status ReloadConfig();

  // ---- The transform folder ----
  Status LoadTransformDirectory();
  Status ReloadTransform();

  // ---- The unifier folder ----
  // Reads the folder's rules into UnifyTable, one file at a time. A bad file
  // is left out (see SkippedUnifierFiles) and the others' rules are loaded:
  // one broken rule must not stop the queries that need none. A file's
  // parsed tree goes as soon as its rule is read, and what it held counts as
  // freed in the memory budget. A folder without rules gives no table; an
  // absent folder leaves UnifierRead false.
  Status LoadUnifierDirectory();
  Status ReloadUnifyTable();

  // Starts from `snapshot`'s parts, sharing what its folders gave, so that a
  // load or reload begins where it is without changing it.
  void StartFrom(const QuerySnapshot& snapshot) { QuerySnapshot::operator=(snapshot); }
  // The same, with `other`'s registry values besides.
  void ShareQueryParts(const CServiceConfig& other);
  // Whether this configuration holds a folder's contents that `other` lacks.
  bool HasMoreThan(const QuerySnapshot& other) const;
  // What a Query reads, loaded where missing: the home folder, the config,
  // unifier and transform folders, the unify table, LogLevel and
  // CompressThreshold. An absent unifier or transform folder stays missing,
  // so that it is looked for again; an empty one is read, with nothing in it.
  Status LoadForQuery();

  // The parts a Query reads are the loader's to fill (QuerySnapshot).
  using QuerySnapshot::CompressThreshold;
  using QuerySnapshot::ConfigDocument;
  using QuerySnapshot::ConfigText;
  using QuerySnapshot::DefaultAccessorMethod;
  using QuerySnapshot::DefaultAccessorProgID;
  using QuerySnapshot::HomeDir;
  using QuerySnapshot::HomeDirAnsi;
  using QuerySnapshot::LogLevel;
  using QuerySnapshot::QueryDataSources;
  using QuerySnapshot::RepositoryDefinitions;
  using QuerySnapshot::RepositoryDocument;
  using QuerySnapshot::TransformDocument;
  using QuerySnapshot::TransformRead;
  using QuerySnapshot::UnifierRead;
  using QuerySnapshot::UnifyTable;

  com::Bstr AdminGroupName;  // null: not read
  // The files the load that made ConfigDocument left out, in folder order.
  std::vector<SkippedConfigFile> SkippedConfigFiles;
  // The files this configuration's own load of the unifier folder left out;
  // not shared (ShareQueryParts), so that each is reported once.
  std::vector<SkippedConfigFile> SkippedUnifierFiles;
  std::vector<com::Bstr> AdminUsers;
  std::vector<UserGroup> UserGroups;

 private:
  void ClearDefinitions();
  // Drops ConfigDocument and its text together.
  void DropConfigDocument();
};

// Reads a text value of the service key (or of `key`) as the registry holds
// it, ending at its first NUL or at its real end. False when the key or the
// value is missing.
bool ReadServiceString(std::string_view key, std::string_view name, std::string& value);

}  // namespace quor::core
