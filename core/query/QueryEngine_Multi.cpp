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
    if (plan.unifiesThroughout) return RunCompactStatement(plan);
    // A lone substatement joins with nothing: an answer nothing changes
    // can stay the accessor's text.
    const bool alone = plan.parts.size() == 1;

    ResultPart joined;                               // R
    const DataSourceDefinition* firstDef = nullptr;  // started the first result, in unify mode

    for (const PlannedPart& part : plan.parts) {
      if (part.request.verbMissing) return Status(QS_E_QUERY_ARG_INVALID);
      const bool append = part.append, direct = part.direct;
      const com::Bstr& queryText = part.queryText;

      ResultPart accumulated;                          // A
      const DataSourceDefinition* startDef = nullptr;  // started A
      const DataSourceDefinition* laterDef = nullptr;  // served this substatement by its catalog
      if (direct) {
        // A change goes whole to the default accessor with every configured
        // source; the accessor picks the ones it names.
        QUOR_ASSIGN_OR_RETURN(accumulated, AskDirect(queryText, !alone));
        if (!Holds(accumulated)) return ResultPart();
      } else if (const DataSourceDefinition* only = plan.OnlySource()) {
        QUOR_ASSIGN_OR_RETURN(accumulated, AskOnlySource(queryText, *only, append || part.single, plan.stream));
      } else {
        for (const DataSourceDefinition* def : part.serving) {
          QUOR_ASSIGN_OR_RETURN(const ResultPart answer, AskSource(queryText, *def));
          if (!Holds(answer)) return ResultPart();
          if (part.single) {
            accumulated = answer;
            startDef = def;
            if (!append) laterDef = def;
            break;
          }
          QUOR_RETURN_IF_ERROR(append ? Append(answer, accumulated) : Accumulate(answer, *def, accumulated, startDef));
        }
      }
      if (!Holds(accumulated)) continue;

      if (!Holds(joined)) {
        QUOR_ASSIGN_OR_RETURN(joined, detail::AsResponse(std::move(accumulated)));
        firstDef = append || direct ? nullptr : startDef;
        continue;
      }
      // The join over compact tables where both results are held so.
      QUOR_ASSIGN_OR_RETURN(const ResultPart joinedTables, HeldCompact(joined));
      QUOR_ASSIGN_OR_RETURN(const ResultPart later, HeldCompact(accumulated));
      QUOR_ASSIGN_OR_RETURN(ResultPart both, Join(joinedTables, later, firstDef, laterDef));
      if (Holds(both)) joined = std::move(both);
    }
    return joined;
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
