// Statements of several substatements, each on the data sources it names:
// one partial result per substatement, joined left to right by the unify
// rules (a destination that maps one table onto the other) or merged by the
// first side's join kind.
#include <memory>
#include <string>

#include "core/KeywordTable.h"
#include "core/StatusCodes.h"
#include "core/query/AccessorCall.h"
#include "core/query/QueryEngine.h"
#include "core/query/QueryEngine_Detail.h"
#include "core/query/StatementPlan.h"
#include "platform/text/text.h"

namespace quor::core {
namespace {

using detail::PresentAndEqual;

bool AbsentOrEqual(const com::Bstr& a, const com::Bstr& b) {
  return (a.IsNull() && b.IsNull()) || PresentAndEqual(a, b);
}

}  // namespace

Result<ResultPart> CQueryEngine::RunMultiSourceStatementPart(const StatementPlan& plan) {
  try {
    if (plan.kind != PlanKind::Substatements) return Status(QS_E_QUERY_ARG_INVALID);
    // Substatements that unify throughout read their sources beside the call.
    return RunParts(plan, plan.unifiesThroughout);
  } catch (const std::exception& e) {
    return Status(QS_E_QUERY_EXECUTE_EXCEPTION, e.what());
  }
}

Status CQueryEngine::FindUnifyDestination(const DataSourceDefinition* source, const DataSourceDefinition* destination,
                                          const com::Bstr& sourceTable, const com::Bstr& destinationTable,
                                          const UnifyTableEntry* first, const UnifyTableEntry*& entry) {
  entry = nullptr;
  if (!source) return Status();  // no provider to match

  const UnifyTableEntry* rule = first;
  for (; rule; rule = rule->GetNextRule()) {
    if (!PresentAndEqual(source->GetProvider(), rule->GetProvider())) continue;
    if (!PresentAndEqual(source->GetDataSource(), rule->GetDataSource())) continue;
    if (!AbsentOrEqual(source->GetInitialCatalog(), rule->GetCatalog())) continue;
    if (!AbsentOrEqual(source->GetSchema(), rule->GetSchema())) continue;
    const com::Bstr pattern = rule->GetPattern();
    if (pattern.IsNull() || sourceTable.IsNull() || !sourceTable.View().starts_with(pattern.View())) continue;
    break;
  }
  if (!rule) return Status();

  entry = rule;
  if (!destination) return Status();
  for (const UnifyTableEntry* target = rule->GetNextDestination(); target; target = target->GetNextDestination()) {
    if (!PresentAndEqual(target->GetDestinationProvider(), destination->GetProvider())) continue;
    if (!PresentAndEqual(target->GetDestinationDsn(), destination->GetDataSource())) continue;
    if (!AbsentOrEqual(target->GetDestinationCatalog(), destination->GetInitialCatalog())) continue;
    if (!AbsentOrEqual(target->GetDestinationSchema(), destination->GetSchema())) continue;
    if (!PresentAndEqual(target->GetDestinationTable(), destinationTable)) continue;
    entry = target;
    break;
  }
  return Status();
}

}  // namespace quor::core
