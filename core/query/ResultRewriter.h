// What a unify rule's rewrite of a partial result reads: the table name a
// pattern is matched against and the pattern that renames a column.
#pragma once

#include <string>
#include <string_view>

#include "core/UnifyTable.h"
#include "platform/com/bstr.h"

namespace quor::core {

class CResultRewriter {
 public:
  // The text after the first '.', or the whole name without one.
  static std::string StripTableQualifier(std::string_view tableName);
  static std::u16string StripTableQualifier(std::u16string_view tableName);

  // The first pattern that renames column `column` of table `tableName`
  // (null: the table has no name): its table is not named or is that table,
  // and its matched name is the column's.
  static const UnifyPattern* FindPattern(const UnifyTableEntry& entry, const com::Bstr& tableName,
                                         const com::Bstr& column);
};

}  // namespace quor::core
