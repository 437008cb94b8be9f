// What one statement asks, read once before it runs: its parts (the
// statement itself, or each of its substatements) with the sources that
// serve each and the mode it runs in, where its answer may stream, and what
// its result goes through after the run. The runs take it as it stands.
#pragma once

#include <memory>
#include <vector>

#include "core/DataSourceDefinition.h"
#include "core/QuerySnapshot.h"
#include "core/query/QueryEngine_Detail.h"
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
  com::Bstr chain;  // transform items joined with ","
  bool transform = false;
  bool store = false;
  bool emptyTransform = false;
};

ResultRequests ReadRequests(xml::NodePtr from);

// One part of a statement: the statement itself, or one substatement.
struct PlannedPart {
  xml::NodePtr element;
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
  xml::NodePtr statement;         // null: there is no statement to run
  bool substatements = false;     // the parts are its substatements
  bool unifiesThroughout = false; // substatements that neither append, change nor lack a verb
  std::vector<PlannedPart> parts;
  // Where its answer may go as the accessor writes it (the one statement of
  // a Query that may stream); null otherwise.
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
// sources of `settings`. Its parts are its substatements when its first
// child is one. Each part's text is reserved in `memory` before it is made
// (a refusal is the plan's failure).
Result<StatementPlan> PlanStatement(const xml::NodePtr& statement, const QuerySnapshot& settings, QueryStream* stream,
                                    const std::shared_ptr<com::CallMemory>& memory = nullptr);

}  // namespace quor::core
