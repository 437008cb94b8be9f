// Unification: which unify rule governs a partial result.
#include "core/query/QueryEngine.h"
#include "core/query/QueryEngine_Detail.h"

namespace quor::core {
namespace {

using detail::PresentAndEqual;

// The entry's first pattern name begins the key; an empty name begins any.
bool PatternFits(const UnifyTableEntry& entry, const com::Bstr& key) {
  const com::Bstr pattern = entry.GetPattern();
  return !pattern.IsNull() && key.View().starts_with(pattern.View());
}

}  // namespace

Status CQueryEngine::FindUnifyTableEntry(const com::Bstr& provider, const com::Bstr& dataSource,
                                         const com::Bstr& catalog, const com::Bstr& schema, const com::Bstr& key,
                                         const UnifyTableEntry* first, const UnifyTableEntry*& entry) {
  entry = nullptr;
  const bool where = !catalog.IsNull() || !schema.IsNull();
  const bool keyed = !key.IsNull();
  for (const UnifyTableEntry* candidate = first; candidate; candidate = candidate->GetNextRule()) {
    if (!PresentAndEqual(candidate->GetProvider(), provider) || !PresentAndEqual(candidate->GetDataSource(), dataSource))
      continue;
    if (where && !PresentAndEqual(candidate->GetCatalog(), catalog) && !PresentAndEqual(candidate->GetSchema(), schema))
      continue;
    if (keyed && !PatternFits(*candidate, key)) continue;
    entry = candidate;
    break;
  }
  return Status();
}

}  // namespace quor::core
