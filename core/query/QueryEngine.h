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
#include "core/query/QueryStream.h"
#include "core/query/ResultText.h"
#include "platform/base/thread_annotations.h"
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

// What one Query call brings down its road, beside its settings: where its
// answer may stream and the account of the memory it holds. The engine
// passes it on explicitly; only the accessor, a component reached by late
// binding, finds its part (the answer's sink, the account) in the thread's
// call context, which the engine sets around that call.
struct QueryCall {
  com::ResultSink* stream = nullptr;        // null: the answer is returned whole
  std::shared_ptr<com::CallMemory> memory;  // null: nothing is counted
};

class CQueryEngine {
 public:
  // `settings` is ready for Queries (CQuerySettings::ForQuery) and
  // outlives the engine.
  explicit CQueryEngine(const QuerySnapshot& settings, QueryCall call = {})
      : settings_(settings),
        call_(std::move(call)),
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

  // ---- Statements of several substatements (QueryEngine_Multi.cpp) ----------
  Result<ResultPart> RunMultiSourceStatementPart(const StatementPlan& plan);
  static Status FindUnifyDestination(const DataSourceDefinition* source, const DataSourceDefinition* destination,
                                     const com::Bstr& sourceTable, const com::Bstr& destinationTable,
                                     const UnifyTableEntry* first, const UnifyTableEntry*& entry);

  // ---- Listings (QueryEngine_Listings.cpp) -----------------------------------
  Result<ResultPart> ListProviders(const xml::NodePtr& element);
  Result<ResultPart> ListDataSources(const xml::NodePtr& element);
  Result<ResultPart> ListCatalogs(const xml::NodePtr& element);
  Result<ResultPart> ListTables(const xml::NodePtr& element);
  Result<ResultPart> ListTransformers(const xml::NodePtr& element);
  static bool IsAlreadyListed(const xml::NodePtr& response, std::string_view value);

  // ---- Unification (QueryEngine_Unify.cpp) ----------------------------------
  // The unify rule that governs a partial result: the first entry of the
  // list from `first` on whose provider and data source equal the given ones
  // and, as far as they are given, whose catalog (or else schema) equals
  // `catalog` (or `schema`) and whose first pattern name begins `key`. All
  // comparisons are exact; an absent value equals nothing. Always success;
  // `entry` is none when nothing fits.
  static Status FindUnifyTableEntry(const com::Bstr& provider, const com::Bstr& dataSource, const com::Bstr& catalog,
                                    const com::Bstr& schema, const com::Bstr& key, const UnifyTableEntry* first,
                                    const UnifyTableEntry*& entry);

  const QuerySnapshot& Settings() const { return settings_; }
  const QueryCall& Call() const { return call_; }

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

  // Reserves `more` for the trees the call makes (parsed answers, unify and
  // merge steps) in its memory account. They add up and none is given back
  // before the engine goes: the call may hold every one of them at once.
  // From any thread that reads one of the statement's answers.
  Status HoldTrees(uint64_t more) QUOR_EXCLUDES(holdMutex_);
  // Replaces an estimate reserved before a tree was made by what it holds.
  Status HoldTreesInstead(uint64_t estimate, uint64_t exact) QUOR_EXCLUDES(holdMutex_);
  Status HoldTreesLocked(uint64_t more) QUOR_REQUIRES(holdMutex_);

  // ---- Results held as compact tables (QueryEngine_Compact.cpp) -----------
  // The steps below take and give a statement's partial results (one side
  // of a join or unify step) held as compact tables, or none.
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
  // `response` as a part (none when null).
  ResultPart Held(std::shared_ptr<const compact::Response> response) const;
  // What a compact step made, held; or the failure that stands for it.
  Result<ResultPart> HeldStep(Result<compact::Response> made) const;
  // The compact tables of `part`; null when it holds none.
  static const compact::Response* TablesOf(const ResultPart& part);
  com::Bstr ResultTableName(const ResultPart& result) const;
  // The unify rule of `def` that governs `table` (FindUnifyTableEntry; a
  // null table: any rule of `def`), or `result`'s table, none without either.
  const UnifyTableEntry* RuleFor(const DataSourceDefinition& def, const com::Bstr& table) const;
  const UnifyTableEntry* RuleOf(const ResultPart& result, const DataSourceDefinition* def) const;
  // Brings one more answer of `def` into the unified vocabulary and joins it
  // to the ones so far (`startDef` served the first).
  Status Accumulate(const ResultPart& answer, const DataSourceDefinition& def, ResultPart& accumulated,
                    const DataSourceDefinition*& startDef);
  // Brings one more answer after the ones so far, appended: its children
  // after theirs.
  Status Append(const ResultPart& answer, ResultPart& accumulated);
  // One unify step, each result by the rule of its source's that governs it.
  Result<ResultPart> Unify(const ResultPart& first, const ResultPart& second, const DataSourceDefinition* firstDef,
                           const DataSourceDefinition* secondDef);
  Result<ResultPart> UnifyByRules(const ResultPart& first, const ResultPart& second,
                                  const UnifyTableEntry* firstEntry, const UnifyTableEntry* secondEntry);
  // Joins one substatement's result to the ones before it.
  Result<ResultPart> Join(const ResultPart& first, const ResultPart& second, const DataSourceDefinition* firstDef,
                          const DataSourceDefinition* secondDef);
  Result<ResultPart> MergeWithoutRule(const ResultPart& first, const ResultPart& second,
                                      const DataSourceDefinition* firstDef);
  // Reserves for compact tables; a refusal is kept to stand for the step
  // it broke.
  compact::Hold CompactHold();
  // A compact step that failed: the refusal of memory behind it (seen by
  // any reader of the statement's answers), or the failure of a unify step.
  Status CompactFailure(const Status& failed) const QUOR_EXCLUDES(holdMutex_);

  const QuerySnapshot& settings_;
  const QueryCall call_;
  // The trees' and compact tables' hold, what it holds and the first refusal
  // it met: reserved from both threads while a statement's sides are read
  // at once, so under holdMutex_ (a reservation that waits for room keeps
  // the other reader's waiting behind it).
  mutable Mutex holdMutex_;
  com::MemoryHold trees_ QUOR_GUARDED_BY(holdMutex_);
  uint64_t treeBytes_ QUOR_GUARDED_BY(holdMutex_) = 0;
  Status refused_ QUOR_GUARDED_BY(holdMutex_);
  // The statement document, held for the whole call.
  com::MemoryHold document_;
  // Interned by each reader under its own lock (compact::Heads).
  std::shared_ptr<compact::Heads> heads_ = std::make_shared<compact::Heads>();
  com::Bstr defaultMethod_;
  com::Bstr defaultProgID_;
};

}  // namespace quor::core
