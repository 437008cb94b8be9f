// One data statement on every configured source it names: the answers
// appended, or unified step by step by the unify rules; a statement of
// substatements joins their results left to right.
#include <algorithm>
#include <atomic>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "core/KeywordTable.h"
#include "core/StatusCodes.h"
#include "core/query/AccessorCall.h"
#include "core/query/QueryEngine.h"
#include "core/query/QueryEngine_Detail.h"
#include "core/query/ResultRewriter.h"
#include "core/query/SideReader.h"
#include "core/query/StatementPlan.h"
#include "platform/com/callcontext.h"
#include "platform/com/errorinfo.h"

namespace quor::core {

using detail::Named;

namespace {

// What an accessor's answer takes as a tree, per byte of its text: about
// eight (measured: each element, text and attribute a block of its own).
constexpr uint64_t kTreePerTextByte = 9;

}  // namespace

Result<ResultPart> CQueryEngine::ParseAnswer(const com::Bstr& answer) {
  if (answer.IsNull()) return Status(QS_E_XML_LOAD_FAILED);
  const uint64_t estimate = (answer.HoldsUtf8() ? answer.Utf8().size() : answer.Length()) * kTreePerTextByte;
  QUOR_RETURN_IF_ERROR(state_.HoldTrees(estimate));
  const xml::DocumentPtr doc = xml::Document::Create();
  bool loaded = false;
  if (answer.HoldsUtf8()) {
    // Parsed as the accessor wrote it, not through a wide copy.
    std::string_view utf8 = answer.Utf8();
    if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
    loaded = doc->loadXML(utf8);
  } else {
    loaded = doc->loadXML(answer.View());
  }
  if (!loaded || !doc->firstChild()) return Status(QS_E_XML_LOAD_FAILED);
  QUOR_RETURN_IF_ERROR(state_.HoldTreesInstead(estimate, doc->Footprint()));
  QUOR_ASSIGN_OR_RETURN(xml::NodePtr response, detail::AsResponse(doc->firstChild()));
  return ResultPart(std::move(response));
}

Result<ResultPart> CQueryEngine::AskDirect(const com::Bstr& queryText, bool tree) {
  const std::shared_ptr<const com::Bstr> config = state_.settings.GetConfigText();
  if (!config) return Status(QS_E_CONFIG_NOT_EXIST);
  com::Bstr answer;
  QUOR_RETURN_IF_ERROR(CallAccessor(queryText, *config, defaultProgID_.View(), defaultMethod_.View(), answer));
  ResultPart part;
  if (!tree && TakeWrittenResponse(answer, part)) return part;
  return ParseAnswer(answer);
}

Status CQueryEngine::CallSource(const com::Bstr& queryText, const DataSourceDefinition& def, com::ResultSink* sink,
                                com::Bstr& answer) {
  const detail::Binding binding = detail::BindingOf(def, defaultProgID_, defaultMethod_);
  if (!sink) return CallAccessor(queryText, def.GetConfigText(), binding.progID, binding.method, answer);
  com::CallContext context = com::CurrentCallContext();
  context.answerSink = sink;
  const com::CallContextScope scope(std::move(context));
  return CallAccessor(queryText, def.GetConfigText(), binding.progID, binding.method, answer);
}

bool CQueryEngine::AnswersUnchanged(const DataSourceDefinition& def, bool append) {
  // Without a key every rule of the source fits: none fits any table.
  return append || !unifier_.RuleFor(def, com::Bstr());
}

Result<bool> CQueryEngine::UnifiesUnchanged(const ResultPart& answer, const DataSourceDefinition& def) {
  const auto* written = std::get_if<WrittenText>(&answer);
  if (!written || !written->inResponse || written->element.tag != CKeywordTable::Instance()[KW_TABLE].View())
    return false;
  // The rule's key: the table's name after its first '.'.
  com::Bstr table;
  if (const auto& name = written->element.name) table = com::Bstr(CResultRewriter::StripTableQualifier(*name));
  return !unifier_.RuleFor(def, table);
}

Result<ResultPart> CQueryEngine::AskOnlySource(const com::Bstr& queryText, const DataSourceDefinition& def,
                                               bool append, QueryStream* stream) {
  // An accessor that streams answers one table, which nothing below
  // changes (the unify step without a rule copies a lone table).
  QueryStream* const streaming = stream && AnswersUnchanged(def, append) ? stream : nullptr;
  com::Bstr answer;
  const Status called = CallSource(queryText, def, streaming, answer);
  // What failed in the stream itself stands for the accessor's failure,
  // which it caused.
  if (streaming && !streaming->Failure().ok()) {
    com::ClearErrorInfo();
    return streaming->Failure();
  }
  QUOR_RETURN_IF_ERROR(called);
  if (streaming && streaming->Started()) {
    QUOR_RETURN_IF_ERROR(streaming->Finish(answer.IsNull() ? std::string_view() : answer.Utf8()));
    return ResultPart(WrittenText{com::Bstr(u""), false, {}});
  }
  ResultPart part;
  if (TakeWrittenResponse(answer, part)) {
    if (append) return part;
    QUOR_ASSIGN_OR_RETURN(const bool unchanged, UnifiesUnchanged(part, def));
    if (unchanged) return part;
    answer = std::move(std::get<WrittenText>(part).text);
  } else if (append) {
    return ParseAnswer(answer);
  }
  // The unify step over compact tables, as for several sources.
  QUOR_ASSIGN_OR_RETURN(const ResultPart side, ReadAnswer(std::move(answer)));
  ResultPart accumulated;
  const DataSourceDefinition* startDef = nullptr;
  QUOR_RETURN_IF_ERROR(unifier_.Accumulate(side, def, accumulated, startDef));
  return Holds(accumulated) ? accumulated : side;
}

Result<ResultPart> CQueryEngine::RunStatement(const xml::NodePtr& statement) {
  QUOR_ASSIGN_OR_RETURN(const StatementPlan plan, PlanStatement(statement, state_.settings, state_.call.memory));
  return RunStatementPart(plan);
}

Result<ResultPart> CQueryEngine::RunStatementPart(const StatementPlan& plan) {
  if (plan.kind != PlanKind::Run) return Status(QS_E_QUERY_ARG_INVALID);
  const PlannedPart& part = plan.parts.front();
  // A statement that names a provider no source serves asks nothing.
  if (part.request.verbMissing || (!part.direct && part.serving.empty() && !part.request.keys.provider.empty()))
    return Status(QS_E_QUERY_ARG_INVALID);
  return RunParts(plan, false);
}

Result<ResultPart> CQueryEngine::RunMultiSourceStatementPart(const StatementPlan& plan) {
  try {
    if (plan.kind != PlanKind::Substatements) return Status(QS_E_QUERY_ARG_INVALID);
    // Substatements that unify throughout read their sources beside the call.
    return RunParts(plan, plan.unifiesThroughout);
  } catch (const std::exception& e) {
    return Status(QS_E_QUERY_EXECUTE_EXCEPTION, e.what());
  }
}

Result<ResultPart> CQueryEngine::HeldCompact(const ResultPart& part) {
  if (std::holds_alternative<WrittenText>(part)) return ReadAnswer(Written(part));
  return unifier_.HeldCompact(part);
}

Result<ResultPart> CQueryEngine::RunParts(const StatementPlan& plan, bool beside) {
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
      read[i] = AskSource(asks[i].part->queryText, *asks[i].def, &dropped);
    });
  }
  size_t next = 0;
  auto ask = [&](const PlannedPart& part, const DataSourceDefinition& def) -> Result<ResultPart> {
    if (!sides) return AskSource(part.queryText, def);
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
    if (direct) {
      // A change goes whole to the default accessor with every configured
      // source; the accessor picks the ones it names.
      QUOR_ASSIGN_OR_RETURN(accumulated, AskDirect(part.queryText, !alone));
      if (!Holds(accumulated)) return ResultPart();
    } else if (const DataSourceDefinition* only = plan.OnlySource()) {
      QUOR_ASSIGN_OR_RETURN(accumulated, AskOnlySource(part.queryText, *only, append || part.single, plan.stream));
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
    QUOR_ASSIGN_OR_RETURN(ResultPart both, unifier_.Join(joinedTables, later, firstDef, laterDef));
    if (Holds(both)) joined = std::move(both);
  }
  return joined;
}

}  // namespace quor::core
