#include "core/query/ResultRewriter.h"

namespace quor::core {

std::string CResultRewriter::StripTableQualifier(std::string_view tableName) {
  const size_t dot = tableName.find('.');
  return std::string(dot == std::string_view::npos ? tableName : tableName.substr(dot + 1));
}

std::u16string CResultRewriter::StripTableQualifier(std::u16string_view tableName) {
  const size_t dot = tableName.find(u'.');
  return std::u16string(dot == std::u16string_view::npos ? tableName : tableName.substr(dot + 1));
}

const UnifyPattern* CResultRewriter::FindPattern(const UnifyTableEntry& entry, const com::Bstr& tableName,
                                                 const com::Bstr& column) {
  for (const UnifyPattern& pattern : entry.Patterns()) {
    const bool tableFits = pattern.tableName.IsNull() || (!tableName.IsNull() && pattern.tableName == tableName);
    if (tableFits && !pattern.rid.IsNull() && pattern.rid == column) return &pattern;
  }
  return nullptr;
}

}  // namespace quor::core
