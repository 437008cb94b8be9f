// The one loop over a statement's parts and their sources: each source
// asked in turn or beside the call, each part's answers appended or
// unified, and the parts' results joined left to right.
#include "core/query/QueryPartsRunner.h"

#include <atomic>
#include <optional>
#include <vector>

#include "core/StatusCodes.h"
#include "core/query/QueryEngine_Detail.h"
#include "core/query/SideReader.h"
#include "core/query/StatementPlan.h"

namespace quor::core {

Result<ResultPart> QueryPartsRunner::HeldCompact(const ResultPart& part) {
  if (std::holds_alternative<WrittenText>(part)) return asker_.ReadAnswer(Written(part));
  return unifier_.HeldCompact(part);
}

Result<ResultPart> QueryPartsRunner::RunParts(const StatementPlan& plan, bool beside) {
  // Read beside the call: every source the statement asks, in its order,
  // read two at a time and taken in that order (SideReader.h).
  struct Ask {
    const PlannedPart* part;
    const DataSourceDefinition* def;
  };
  std::vector<Ask> asks;
  std::vector<std::optional<Result<ResultPart>>> read;
  std::optional<SideReader> sides;
  if (beside && !plan.OnlySource()) {
    for (const PlannedPart& each : plan.parts)
      if (!each.direct)
        for (const DataSourceDefinition* def : each.serving) asks.push_back({&each, def});
    read.resize(asks.size());
    sides.emplace(asks.size(), [&](size_t i, const std::atomic<bool>& dropped) {
      read[i] = asker_.AskSource(asks[i].part->queryText, *asks[i].def, &dropped);
    });
  }
  size_t next = 0;
  auto ask = [&](const PlannedPart& part, const DataSourceDefinition& def) -> Result<ResultPart> {
    if (!sides) return asker_.AskSource(part.queryText, def);
    sides->Read(next);
    return std::move(*read[next++]);  // its tables move out
  };

  // A lone part joins with nothing: an answer nothing changes can stay the
  // accessor's text.
  const bool alone = plan.parts.size() == 1;
  ResultPart joined;                               // R
  const DataSourceDefinition* firstDef = nullptr;  // started the first result, in unify mode
  for (const PlannedPart& part : plan.parts) {
    if (part.request.verbMissing) return Status(QS_E_QUERY_ARG_INVALID);
    const bool append = part.append, direct = part.direct;
    ResultPart accumulated;                          // A
    const DataSourceDefinition* startDef = nullptr;  // started A
    const DataSourceDefinition* laterDef = nullptr;  // served this substatement by its catalog
    const DataSourceDefinition* bySchema = nullptr;  // served its table named with a schema, no catalog
    if (direct) {
      // A change goes whole to the default accessor with every configured
      // source; the accessor picks the ones it names.
      QUOR_ASSIGN_OR_RETURN(accumulated, asker_.AskDirect(part.queryText, !alone));
      if (!Holds(accumulated)) return ResultPart();
    } else if (const DataSourceDefinition* only = plan.OnlySource()) {
      QUOR_ASSIGN_OR_RETURN(accumulated,
                            asker_.AskOnlySource(part.queryText, *only, append || part.single, plan.stream));
    } else {
      ResultPart last;
      for (const DataSourceDefinition* def : part.serving) {
        QUOR_ASSIGN_OR_RETURN(last, ask(part, *def));
        if (!Holds(last)) return ResultPart();
        if (part.single) {
          accumulated = last;
          startDef = def;
          if (!append) laterDef = def;
          break;
        }
        QUOR_RETURN_IF_ERROR(append ? unifier_.Append(last, accumulated)
                                    : unifier_.Accumulate(last, *def, accumulated, startDef));
      }
      // A statement's own sources that unified into nothing give its last answer.
      if (!Holds(accumulated) && plan.kind == PlanKind::Run) accumulated = std::move(last);
      if (!append && !part.request.keys.schema.empty()) bySchema = startDef;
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
    QUOR_ASSIGN_OR_RETURN(ResultPart both, unifier_.Join(joinedTables, later, firstDef, laterDef, bySchema));
    if (Holds(both)) joined = std::move(both);
  }
  return joined;
}

}  // namespace quor::core
