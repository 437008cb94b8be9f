// The engine behind the Query operation: one object per call, reading the
// settings snapshot the call took (definitions, unify table, transformer
// definitions), which holds every folder it may read and never changes.
// It translates the request into a statement document, sends each statement
// to the accessors of the data sources it names, unifies or joins their
// answers, runs the transformers a statement asks for, and answers one
// "root" element.
#pragma once

#include <atomic>
#include <memory>

#include "core/DataSourceDefinition.h"
#include "core/QuerySnapshot.h"
#include "core/UnifyTable.h"
#include "core/query/CompactResult.h"
#include "core/query/QueryCallState.h"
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
namespace compact {
class AnswerReader;
}
struct StatementPlan;

class CQueryEngine {
 public:
  // `settings` is ready for Queries (CQuerySettings::ForQuery) and
  // outlives the engine.
  explicit CQueryEngine(const QuerySnapshot& settings, QueryCall call = {})
      : state_(settings, std::move(call)),
        defaultMethod_(settings.GetDefaultAccessorMethod()),
        defaultProgID_(settings.GetDefaultAccessorProgID()) {}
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

  // ---- One statement on the sources it names (QueryEngine_Run.cpp) ----------
  // Each run takes the statement's plan (PlanStatement), made once before it.
  // The element read as a statement, planned here (its answer never streams).
  Result<ResultPart> RunStatement(const xml::NodePtr& statement);
  // The same as a part: an answer nothing changes stays the accessor's text.
  Result<ResultPart> RunStatementPart(const StatementPlan& plan);
  // The one loop over a plan's parts and their sources: each part's answers
  // appended or unified, the parts' results joined left to right. With
  // `beside`, the sources are read two at a time (SideReader.h).
  Result<ResultPart> RunParts(const StatementPlan& plan, bool beside);

  // ---- Statements of several substatements (QueryEngine_Run.cpp) ----------
  Result<ResultPart> RunMultiSourceStatementPart(const StatementPlan& plan);
  static Status FindUnifyDestination(const DataSourceDefinition* source, const DataSourceDefinition* destination,
                                     const com::Bstr& sourceTable, const com::Bstr& destinationTable,
                                     const UnifyTableEntry* first, const UnifyTableEntry*& entry) {
    return QueryUnifier::FindUnifyDestination(source, destination, sourceTable, destinationTable, first, entry);
  }

  // ---- Listings (QueryEngine_Listings.cpp) -----------------------------------
  Result<ResultPart> ListProviders(const xml::NodePtr& element);
  Result<ResultPart> ListDataSources(const xml::NodePtr& element);
  Result<ResultPart> ListCatalogs(const xml::NodePtr& element);
  Result<ResultPart> ListTables(const xml::NodePtr& element);
  Result<ResultPart> ListTransformers(const xml::NodePtr& element);
  static bool IsAlreadyListed(const xml::NodePtr& response, std::string_view value);

  // The unify rule that governs a partial result (QueryUnifier).
  static Status FindUnifyTableEntry(const com::Bstr& provider, const com::Bstr& dataSource, const com::Bstr& catalog,
                                    const com::Bstr& schema, const com::Bstr& key, const UnifyTableEntry* first,
                                    const UnifyTableEntry*& entry) {
    return QueryUnifier::FindUnifyTableEntry(provider, dataSource, catalog, schema, key, first, entry);
  }

  const QuerySnapshot& Settings() const { return state_.settings; }
  const QueryCall& Call() const { return state_.call; }

 private:
  // A part asks its accessors by one of three roads: a change by AskDirect,
  // the one source that answers a statement alone by AskOnlySource, each of
  // several sources by AskSource (below); a source's accessor is called
  // through CallSource.
  // The answer of the default accessor, given every configuration, to a
  // change: as a part (the answer's text when it is a written element), or
  // with `tree` parsed, as a "response". The status when the call failed or
  // the answer is no XML; QS_E_CONFIG_NOT_EXIST without configurations.
  Result<ResultPart> AskDirect(const com::Bstr& queryText, bool tree);
  // Calls `def`'s accessor. With `sink`, the accessor, which runs on this
  // thread, finds it in the call context and may write its answer there.
  Status CallSource(const com::Bstr& queryText, const DataSourceDefinition& def, com::ResultSink* sink,
                    com::Bstr& answer);
  // An accessor's answer parsed, as a "response"; QS_E_XML_LOAD_FAILED when
  // it is no XML.
  Result<ResultPart> ParseAnswer(const com::Bstr& answer);
  // The result of a statement that `def` alone serves: its answer as it
  // stands when nothing would change it (appended, or a lone table that no
  // unify rule governs), else its answer through the unify step. With
  // `stream`, an answer nothing would change goes there as the accessor
  // writes it, when the accessor sends it so (the part is then an empty
  // text, and the rest has gone out too).
  Result<ResultPart> AskOnlySource(const com::Bstr& queryText, const DataSourceDefinition& def, bool append,
                                   QueryStream* stream);
  // Whether the unify step would give a text part back unchanged: a table in
  // a "response" of its own that no unify rule of `def` governs.
  // 0x8100000F when the unify table cannot be loaded.
  Result<bool> UnifiesUnchanged(const ResultPart& answer, const DataSourceDefinition& def);
  // Whether an answer of `def` alone that is one "response" holding one
  // table reaches the result as it stands, whatever its table: appended, or
  // no unify rule of `def` governs any table. False when the unify table
  // cannot be loaded (the whole answer then fails as it does).
  bool AnswersUnchanged(const DataSourceDefinition& def, bool append);

  // ---- Answers read into compact tables (QueryEngine_Compact.cpp) ---------
  // The answer of `def`'s accessor, read into compact tables as it comes.
  // Runs on the call's thread or on the worker that reads the next side at
  // once (SideReader.h); once `dropped` is set, nobody takes its answer and
  // the accessor is told to stop at its next piece.
  Result<ResultPart> AskSource(const com::Bstr& queryText, const DataSourceDefinition& def,
                               const std::atomic<bool>* dropped = nullptr);
  // An answer already in hand, read into compact tables.
  Result<ResultPart> ReadAnswer(com::Bstr answer);
  Result<ResultPart> FinishReading(compact::AnswerReader& reader, bool streamed, com::Bstr answer);
  // A statement's result held as compact tables: a text is read, a tree
  // (in a "response" unless it is one) held; compact tables are taken as
  // they are.
  Result<ResultPart> HeldCompact(const ResultPart& part);

  // What the parts share for the call: its settings, the call, the memory
  // its trees and compact tables hold (under the state's own lock).
  QueryCallState state_;
  QueryUnifier unifier_{state_};
  // The statement document, held for the whole call.
  com::MemoryHold document_;
  com::Bstr defaultMethod_;
  com::Bstr defaultProgID_;
};

}  // namespace quor::core
