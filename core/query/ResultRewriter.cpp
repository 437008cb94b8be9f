#include "core/query/ResultRewriter.h"

namespace quor::core {
namespace {

template <typename Char>
std::basic_string<Char> AfterQualifier(std::basic_string_view<Char> tableName) {
  const size_t dot = tableName.find(Char('.'));
  return std::basic_string<Char>(dot == tableName.npos ? tableName : tableName.substr(dot + 1));
}

}  // namespace

std::string CResultRewriter::StripTableQualifier(std::string_view tableName) { return AfterQualifier(tableName); }

std::u16string CResultRewriter::StripTableQualifier(std::u16string_view tableName) {
  return AfterQualifier(tableName);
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
