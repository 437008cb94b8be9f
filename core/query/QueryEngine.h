// The engine behind the Query operation: one object per call, reading the
// settings snapshot the call took (definitions, unify table, transformer
// definitions), which holds every folder it may read and never changes.
// It translates the request into a statement document, sends each statement
// to the accessors of the data sources it names, unifies or joins their
// answers, runs the transformers a statement asks for, and answers one
// "root" element.
#pragma once

#include <memory>

#include "core/DataSourceDefinition.h"
#include "core/QuerySnapshot.h"
#include "core/UnifyTable.h"
#include "core/query/QueryCallState.h"
#include "core/query/QueryPartsRunner.h"
#include "core/query/QuerySourceAsker.h"
#include "core/query/QueryUnifier.h"
#include "core/query/QueryStream.h"
#include "core/query/ResultText.h"
#include "platform/com/bstr.h"
#include "platform/com/callcontext.h"
#include "platform/com/hresult.h"
#include "platform/com/memory_budget.h"
#include "platform/com/status.h"
#include "platform/xml/dom.h"

namespace quor::core {
struct StatementPlan;

class CQueryEngine {
 public:
  // `settings` is ready for Queries (CQuerySettings::ForQuery) and
  // outlives the engine.
  explicit CQueryEngine(const QuerySnapshot& settings, QueryCall call = {})
      : state_(settings, std::move(call)) {}
  virtual ~CQueryEngine() = default;
  CQueryEngine(const CQueryEngine&) = delete;
  CQueryEngine& operator=(const CQueryEngine&) = delete;

  // ---- The call (QueryEngine.cpp) -------------------------------------------
  // Answers `queryText` in `result` (null on failure). No failure escapes:
  // a broken document or component call becomes a status. With the call's stream,
  // a query of one statement on one source whose answer nothing changes
  // sends it there while the accessor reads its rows (`result` stays null
  // once it has); the text is the one `result` would hold. A document past
  // a bound (QueryDocumentBounds) is refused with `result` naming it.
  Status Execute(const com::Bstr& queryText, com::Bstr& result);
  // Parses the request and translates it into the statement document; the
  // trees are reserved in the call's memory account before they are made.
  Status LoadQuery(const com::Bstr& queryText, const xml::DocumentPtr& target);

  // ---- Statement dispatch (QueryEngine_Dispatch.cpp) ------------------------
  Status DispatchQuery(const xml::DocumentPtr& document, com::Bstr& result);
  // Sends an element that is no statement (a write transaction) whole to the
  // default accessor with the first configuration: its answer parsed.
  Result<ResultPart> ForwardQueryElement(const xml::NodePtr& element);

  // ---- Statements on the sources they name (QueryEngine.cpp) ---------------
  // Each run takes the statement's plan (PlanStatement), made once before it.
  // The element read as a statement, planned here (its answer never streams).
  Result<ResultPart> RunStatement(const xml::NodePtr& statement);
  // The same as a part: an answer nothing changes stays the accessor's text.
  Result<ResultPart> RunStatementPart(const StatementPlan& plan);
  // A statement of substatements, their results joined left to right.
  Result<ResultPart> RunMultiSourceStatementPart(const StatementPlan& plan);

  // ---- Listings (QueryEngine_Listings.cpp) -----------------------------------
  Result<ResultPart> ListProviders(const xml::NodePtr& element);
  Result<ResultPart> ListDataSources(const xml::NodePtr& element);
  Result<ResultPart> ListCatalogs(const xml::NodePtr& element);
  Result<ResultPart> ListTables(const xml::NodePtr& element);
  Result<ResultPart> ListTransformers(const xml::NodePtr& element);
  static bool IsAlreadyListed(const xml::NodePtr& response, std::string_view value);

  const QuerySnapshot& Settings() const { return state_.settings; }
  const QueryCall& Call() const { return state_.call; }

 private:
  // What the parts share for the call: its settings, the call, the memory
  // its trees and compact tables hold (under the state's own lock).
  QueryCallState state_;
  // The three parts of a run: asking the sources, unifying their answers,
  // and the loop over a statement's parts that uses both.
  QueryUnifier unifier_{state_};
  QuerySourceAsker asker_{state_, unifier_};
  QueryPartsRunner runner_{asker_, unifier_};
  // The statement document, held for the whole call.
  com::MemoryHold document_;
};

}  // namespace quor::core
