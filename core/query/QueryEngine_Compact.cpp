// Partial results held as compact tables: the steps of a statement
// (accumulation, appending, unify steps, joins of substatement results)
// taken on the tables, whatever shape an answer has.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/KeywordTable.h"
#include "core/StatusCodes.h"
#include "core/query/AccessorCall.h"
#include "core/query/CompactMerger.h"
#include "core/query/CompactNodes.h"
#include "core/query/CompactReader.h"
#include "core/query/QueryEngine.h"
#include "core/query/QueryEngine_Detail.h"
#include "core/query/StatementPlan.h"
#include "platform/com/callcontext.h"
#include "platform/com/errorinfo.h"
#include "platform/text/text.h"

namespace quor::core {

compact::Hold CQueryEngine::CompactHold() {
  return [this](uint64_t more) {
    MutexLock lock(holdMutex_);
    Status held = HoldTreesLocked(more);
    if (!held.ok() && refused_.ok()) refused_ = held;
    return held;
  };
}

Status CQueryEngine::CompactFailure(const Status& failed) const {
  {
    MutexLock lock(holdMutex_);
    if (!refused_.ok()) return refused_;
  }
  return failed.code() == E_OUTOFMEMORY ? failed : Status(QS_E_UNIFICATION_EXCEPTION);
}

Result<ResultPart> CQueryEngine::AskSource(const com::Bstr& queryText, const DataSourceDefinition& def,
                                           const std::atomic<bool>* dropped) {
  compact::AnswerReader reader(*heads_, CompactHold());
  com::Bstr answer;
  bool streamed = false;
  // The accessor writes its answer into the reader as it reads it.
  struct Counting final : com::ResultSink {
    compact::AnswerReader& reader;
    bool& any;
    const std::atomic<bool>* dropped;
    Counting(compact::AnswerReader& r, bool& a, const std::atomic<bool>* d) : reader(r), any(a), dropped(d) {}
    Status Write(std::string_view piece) override {
      // An answer nobody takes need not be read on.
      if (dropped && dropped->load(std::memory_order_relaxed)) return Status(E_ABORT);
      any = true;
      return reader.Write(piece);
    }
  } sink(reader, streamed, dropped);
  const Status called = CallSource(queryText, def, &sink, answer);
  // What the reader refused (the memory budget) stands for the accessor's
  // failure, which it caused.
  if (!reader.Failure().ok()) {
    com::ClearErrorInfo();
    return reader.Failure();
  }
  QUOR_RETURN_IF_ERROR(called);
  return FinishReading(reader, streamed, std::move(answer));
}

Result<ResultPart> CQueryEngine::ReadAnswer(com::Bstr answer) {
  compact::AnswerReader reader(*heads_, CompactHold());
  return FinishReading(reader, false, std::move(answer));
}

Result<ResultPart> CQueryEngine::FinishReading(compact::AnswerReader& reader, bool streamed, com::Bstr answer) {
  if (!streamed && !answer.IsNull() && !answer.HoldsUtf8()) {
    // Held as UTF-16: made UTF-8 once, as the document model reads such a
    // text (one leading byte-order mark dropped, an unpaired surrogate
    // refused), so the reader takes it as the parse would.
    std::u16string_view wide = answer.View();
    if (!wide.empty() && wide.front() == u'\xFEFF') wide.remove_prefix(1);
    std::string utf8;
    // A second mark would be dropped by the UTF-8 road alone.
    if (text::Utf16ToUtf8(wide, utf8) && !utf8.starts_with("\xEF\xBB\xBF"))
      answer = com::Bstr::TakeUtf8(std::move(utf8));
  }
  if (!streamed && (answer.IsNull() || !answer.HoldsUtf8())) {
    QUOR_ASSIGN_OR_RETURN(const ResultPart parsed, ParseAnswer(answer));
    return HeldCompact(parsed);
  }
  QUOR_ASSIGN_OR_RETURN(compact::AnswerReader::Outcome outcome,
                        reader.Finish(answer.IsNull() ? std::string_view() : answer.Utf8()));
  answer = com::Bstr();
  if (outcome.response) return Held(std::move(outcome.response));
  QUOR_ASSIGN_OR_RETURN(const ResultPart parsed, ParseAnswer(com::Bstr::TakeUtf8(std::move(outcome.text))));
  return HeldCompact(parsed);
}

Result<ResultPart> CQueryEngine::HeldCompact(const ResultPart& part) {
  if (std::holds_alternative<WrittenText>(part)) return ReadAnswer(Written(part));
  const auto* node = std::get_if<xml::NodePtr>(&part);
  if (!node) return part;  // compact tables, or none
  // The tree is held already; its compact copy is smaller.
  const compact::Hold none = [](uint64_t) { return Status(); };
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr response, detail::AsResponse(*node));
  QUOR_ASSIGN_OR_RETURN(std::shared_ptr<const compact::Response> held, compact::HoldResponse(response, *heads_, none));
  return Held(std::move(held));
}

ResultPart CQueryEngine::Held(std::shared_ptr<const compact::Response> response) const {
  if (!response) return std::monostate();
  return CompactTables{heads_, std::move(response)};
}

Result<ResultPart> CQueryEngine::HeldStep(Result<compact::Response> made) const {
  if (!made.ok()) return CompactFailure(made.status());
  return Held(std::make_shared<const compact::Response>(std::move(made).value()));
}

const compact::Response* CQueryEngine::TablesOf(const ResultPart& part) {
  const auto* tables = std::get_if<CompactTables>(&part);
  return tables ? tables->response.get() : nullptr;
}

com::Bstr CQueryEngine::ResultTableName(const ResultPart& result) const {
  const compact::Response* tables = TablesOf(result);
  if (!tables) return com::Bstr();
  const std::optional<std::string> name = compact::ResultTableName(*tables);
  return name ? com::Bstr::FromUtf8(*name) : com::Bstr();
}

const UnifyTableEntry* CQueryEngine::RuleFor(const DataSourceDefinition& def, const com::Bstr& table) const {
  const UnifyTableEntry* entry = nullptr;
  FindUnifyTableEntry(def.GetProvider(), def.GetDataSource(), def.GetInitialCatalog(), def.GetSchema(), table,
                      settings_.GetUnifyTable().get(), entry)
      .Ignore();
  return entry;
}

const UnifyTableEntry* CQueryEngine::RuleOf(const ResultPart& result, const DataSourceDefinition* def) const {
  return def && Holds(result) ? RuleFor(*def, ResultTableName(result)) : nullptr;
}

Result<ResultPart> CQueryEngine::UnifyByRules(const ResultPart& first, const ResultPart& second,
                                              const UnifyTableEntry* firstEntry, const UnifyTableEntry* secondEntry) {
  try {
    return HeldStep(
        compact::UnifyStep(TablesOf(first), TablesOf(second), firstEntry, secondEntry, *heads_, CompactHold()));
  } catch (const std::exception& e) {
    return Status(QS_E_UNIFICATION_EXCEPTION, e.what());
  }
}

Result<ResultPart> CQueryEngine::Unify(const ResultPart& first, const ResultPart& second,
                                       const DataSourceDefinition* firstDef, const DataSourceDefinition* secondDef) {
  return UnifyByRules(first, second, RuleOf(first, firstDef), RuleOf(second, secondDef));
}

Status CQueryEngine::Accumulate(const ResultPart& answer, const DataSourceDefinition& def, ResultPart& accumulated,
                                const DataSourceDefinition*& startDef) {
  // The answer first comes into the unified vocabulary, then joins the
  // answers so far. A step with nothing to give leaves them as they are.
  QUOR_ASSIGN_OR_RETURN(const ResultPart unified, Unify(answer, ResultPart(), &def, nullptr));
  if (!Holds(unified)) return Status();
  if (!Holds(accumulated)) {
    accumulated = unified;
    startDef = &def;
    return Status();
  }
  QUOR_ASSIGN_OR_RETURN(const ResultPart joined, Unify(accumulated, unified, startDef, &def));
  if (Holds(joined)) accumulated = joined;
  return Status();
}

Status CQueryEngine::Append(const ResultPart& answer, ResultPart& accumulated) {
  if (!Holds(accumulated)) {
    accumulated = answer;
    return Status();
  }
  if (!Holds(answer)) return Status();
  // The answer's children after the ones so far; the records are shared.
  const compact::Response& more = *TablesOf(answer);
  auto both = std::make_shared<compact::Response>(*TablesOf(accumulated));
  both->tables.insert(both->tables.end(), more.tables.begin(), more.tables.end());
  both->whole = both->whole || more.whole;
  accumulated = Held(std::move(both));
  return Status();
}

Result<ResultPart> CQueryEngine::MergeWithoutRule(const ResultPart& first, const ResultPart& second,
                                                  const DataSourceDefinition* firstDef) {
  if (!Holds(first) || !Holds(second)) return Holds(first) ? first : second;  // the joins pass both
  try {
    std::string kind(JoinKindText(JoinKind::FullOuter));
    const UnifyTableEntry* entry = RuleOf(first, firstDef);
    if (entry && !entry->GetUnify().IsNull() && !entry->GetUnify().Empty()) kind = entry->GetUnify().ToUtf8();
    return HeldStep(compact::MergeWithoutRule(*TablesOf(first), *TablesOf(second), kind, *heads_, CompactHold()));
  } catch (const std::exception& e) {
    return Status(QS_E_UNIFICATION_EXCEPTION, e.what());
  }
}

Result<ResultPart> CQueryEngine::Join(const ResultPart& first, const ResultPart& second,
                                      const DataSourceDefinition* firstDef, const DataSourceDefinition* secondDef) {
  try {
    const UnifyTableEntry* table = settings_.GetUnifyTable().get();
    if (firstDef && secondDef) {
      // A destination that maps the first table onto the second unifies
      // them; without one they are merged by the first side's join kind.
      const UnifyTableEntry* entry = nullptr;
      FindUnifyDestination(firstDef, secondDef, ResultTableName(first), ResultTableName(second), table, entry)
          .Ignore();
      if (!entry) return MergeWithoutRule(first, second, firstDef);
      return UnifyByRules(first, second, entry, nullptr);
    }
    // The joins pass both results.
    return Unify(first, second, firstDef, secondDef);
  } catch (const std::exception& e) {
    return Status(QS_E_UNIFICATION_EXCEPTION, e.what());
  }
}

}  // namespace quor::core
