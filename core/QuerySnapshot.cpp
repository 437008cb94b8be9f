#include "core/QuerySnapshot.h"

#include "core/KeywordTable.h"
#include "platform/fs/fs.h"

namespace quor::core {

QuerySnapshot::QuerySnapshot()
    : DefaultAccessorMethod(CKeywordTable::Instance()[KW_QUERY]),
      DefaultAccessorProgID(CKeywordTable::Instance()[KW_QUORACCESSOR_LEGACYDBACCESSOR]) {}

std::string QuerySnapshot::FolderPath(std::string_view name) const { return fs::JoinPath(HomeDirAnsi, name); }

bool QuerySnapshot::CompleteButForAbsentFolders() const {
  return !HomeDir.IsNull() && ConfigDocument && LogLevel != LOGLEVEL_NOT_READ && CompressThreshold != -1;
}

bool QuerySnapshot::ReadyForQuery() const { return CompleteButForAbsentFolders() && UnifierRead && TransformRead; }

bool QuerySnapshot::MissingFolderAppeared() const {
  return (!UnifierRead && fs::IsFolder(FolderPath("unifier"))) ||
         (!TransformRead && fs::IsFolder(FolderPath("transform")));
}

}  // namespace quor::core
