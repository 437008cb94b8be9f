// What one child of a Query asks, read once before it runs: what it is (a
// statement that runs, a listing, ...), its parts (the statement itself, or
// each of its substatements) with the sources that serve each and the mode
// it runs in, whether its answer may stream, and the transformers its result
// goes through after the run. The walk and the runs take it as it stands.
#pragma once

#include <memory>
#include <vector>

#include "core/DataSourceDefinition.h"
#include "core/QuerySnapshot.h"
#include "core/query/QueryEngine_Detail.h"
#include "core/query/TransformerChain.h"
#include "platform/com/bstr.h"
#include "platform/com/memory_budget.h"
#include "platform/xml/dom.h"

namespace quor::core {

class QueryStream;

// What the elements after a statement's parts ask of its result: its
// transformers, read up to where both a transform and a store were met. A
// store keeps nothing anywhere (the answer is the same with or without it),
// but its result is then made whole. An empty transform fails the statement
// once it has run.
struct ResultRequests {
  std::vector<TransformItem> chain;  // in the order they were named
  bool transform = false;  // a transform was named (its items may be none)
  bool store = false;
  bool emptyTransform = false;
};

ResultRequests ReadRequests(xml::NodePtr from);

// What a child of a Query, or a part of a statement, is.
enum class PlanKind {
  Forwarded,        // no statement: it goes whole to the default accessor
  Empty,            // a statement with nothing in it
  Run,              // its sources answer it
  Substatements,    // a statement of substatements, each part a listing or run
  Listing,          // "column" first: the names at one level
  TransformerList,  // "transform" first: the transformers there are
};

// One part of a statement: the statement itself, or one substatement.
struct PlannedPart {
  xml::NodePtr element;
  PlanKind kind = PlanKind::Run;  // Run, Listing or TransformerList
  // As read; a part without its verb fails when its turn comes, and nothing
  // below is read for it.
  detail::PartRequest request;
  // The modes it runs in. In a substatement they are also those an earlier
  // substatement set: once set, they hold for the rest of the statement.
  bool append = false;
  bool direct = false;  // whole to the default accessor, every configuration
  // A substatement that names a provider and a catalog: the first fitting
  // definition alone serves it (never so for a statement).
  bool single = false;
  com::Bstr queryText;  // what its accessors are sent
  // The definitions that serve it, in the configured order; none for a
  // change, which goes to the default accessor.
  std::vector<const DataSourceDefinition*> serving;
};

struct StatementPlan {
  PlanKind kind = PlanKind::Empty;
  xml::NodePtr statement;         // null: there is no statement to run
  bool unifiesThroughout = false; // substatements that neither append, change nor lack a verb
  std::vector<PlannedPart> parts;
  // Whether its answer may go out while it is made: the one statement of a
  // Query with a sink, that lists nothing and asks for no store. Whether it
  // goes so is for its transformer and its run to say.
  bool streams = false;
  // Where its answer goes as the accessor writes it, opened by the walk for
  // a plan that streams; null otherwise.
  QueryStream* stream = nullptr;
  // What its result goes through after the run.
  ResultRequests requests;
  // The parts' texts, reserved before they were made, for as long as the
  // plan lives.
  com::MemoryHold texts;

  // The definition that answers the statement alone: it has one part, not
  // a change, that one definition serves. Null otherwise.
  const DataSourceDefinition* OnlySource() const {
    if (parts.size() != 1 || parts.front().direct || parts.front().serving.size() != 1) return nullptr;
    return parts.front().serving.front();
  }
};

// The plan of `statement` (a statement, or an element read as one) on the
// sources of `settings`, to run: Run, or Substatements when its first child
// is one. Each part's text is reserved in `memory` before it is made (a
// refusal is the plan's failure).
Result<StatementPlan> PlanStatement(const xml::NodePtr& statement, const QuerySnapshot& settings,
                                    const std::shared_ptr<com::CallMemory>& memory = nullptr);

// The plan of `element`, one child of a Query: what it is and, for one that
// runs, PlanStatement's plan. `alone`: it is the Query's only child and the
// answer has somewhere to stream to. Nothing is reserved for one that does
// not run.
Result<StatementPlan> PlanQueryElement(const xml::NodePtr& element, const QuerySnapshot& settings, bool alone,
                                       const std::shared_ptr<com::CallMemory>& memory);

}  // namespace quor::core
