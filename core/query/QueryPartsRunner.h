// The one loop over a statement's parts and their sources, for a statement
// on its sources, a statement of substatements, and one of substatements
// that unify throughout (its sources read beside the call).
#pragma once

#include "core/query/QuerySourceAsker.h"
#include "core/query/QueryUnifier.h"
#include "core/query/ResultText.h"
#include "platform/com/status.h"

namespace quor::core {
struct StatementPlan;

class QueryPartsRunner {
 public:
  // `asker` and `unifier` outlive the runner.
  QueryPartsRunner(QuerySourceAsker& asker, QueryUnifier& unifier) : asker_(asker), unifier_(unifier) {}
  QueryPartsRunner(const QueryPartsRunner&) = delete;
  QueryPartsRunner& operator=(const QueryPartsRunner&) = delete;

  // Each part's answers appended or unified, the parts' results joined left
  // to right. With `beside`, the sources are read two at a time
  // (SideReader.h). The plan's own checks are the caller's.
  Result<ResultPart> RunParts(const StatementPlan& plan, bool beside);

 private:
  // A result held as compact tables: a text is read, a tree (in a
  // "response" unless it is one) held; compact tables are taken as they are.
  Result<ResultPart> HeldCompact(const ResultPart& part);

  QuerySourceAsker& asker_;
  QueryUnifier& unifier_;
};

}  // namespace quor::core
