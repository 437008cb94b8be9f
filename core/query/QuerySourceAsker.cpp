// Asking the sources of a statement: a change whole to the default
// accessor, the one source that answers a statement alone, or one source
// among several, its answer read into compact tables as it comes.
#include "core/query/QuerySourceAsker.h"

#include <string>

#include "core/KeywordTable.h"
#include "core/StatusCodes.h"
#include "core/query/AccessorCall.h"
#include "core/query/CompactReader.h"
#include "core/query/QueryEngine_Detail.h"
#include "core/query/ResultRewriter.h"
#include "platform/com/callcontext.h"
#include "platform/com/errorinfo.h"
#include "platform/text/text.h"

namespace quor::core {

namespace {

// What an accessor's answer takes as a tree, per byte of its text: about
// eight (measured: each element, text and attribute a block of its own).
constexpr uint64_t kTreePerTextByte = 9;

}  // namespace

Result<ResultPart> QuerySourceAsker::ParseAnswer(const com::Bstr& answer) {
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

Result<ResultPart> QuerySourceAsker::AskDirect(const com::Bstr& queryText, bool tree) {
  const std::shared_ptr<const com::Bstr> config = state_.settings.GetConfigText();
  if (!config) return Status(QS_E_CONFIG_NOT_EXIST);
  com::Bstr answer;
  QUOR_RETURN_IF_ERROR(
      CallAccessor(queryText, *config, state_.defaultProgID.View(), state_.defaultMethod.View(), answer));
  ResultPart part;
  if (!tree && TakeWrittenResponse(answer, part)) return part;
  return ParseAnswer(answer);
}

Status QuerySourceAsker::CallSource(const com::Bstr& queryText, const DataSourceDefinition& def, com::ResultSink* sink,
                                com::Bstr& answer) {
  const detail::Binding binding = detail::BindingOf(def, state_.defaultProgID, state_.defaultMethod);
  if (!sink) return CallAccessor(queryText, def.GetConfigText(), binding.progID, binding.method, answer);
  com::CallContext context = com::CurrentCallContext();
  context.answerSink = sink;
  const com::CallContextScope scope(std::move(context));
  return CallAccessor(queryText, def.GetConfigText(), binding.progID, binding.method, answer);
}

bool QuerySourceAsker::AnswersUnchanged(const DataSourceDefinition& def, bool append) {
  // Without a key every rule of the source fits: none fits any table.
  return append || !unifier_.RuleFor(def, com::Bstr());
}

Result<bool> QuerySourceAsker::UnifiesUnchanged(const ResultPart& answer, const DataSourceDefinition& def) {
  const auto* written = std::get_if<WrittenText>(&answer);
  if (!written || !written->inResponse || written->element.tag != CKeywordTable::Instance()[KW_TABLE].View())
    return false;
  // The rule's key: the table's name after its first '.'.
  com::Bstr table;
  if (const auto& name = written->element.name) table = com::Bstr(CResultRewriter::StripTableQualifier(*name));
  return !unifier_.RuleFor(def, table);
}

Result<ResultPart> QuerySourceAsker::AskOnlySource(const com::Bstr& queryText, const DataSourceDefinition& def,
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

Result<ResultPart> QuerySourceAsker::AskSource(const com::Bstr& queryText, const DataSourceDefinition& def,
                                           const std::atomic<bool>* dropped) {
  compact::AnswerReader reader(*state_.heads, state_.CompactHold());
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

Result<ResultPart> QuerySourceAsker::ReadAnswer(com::Bstr answer) {
  compact::AnswerReader reader(*state_.heads, state_.CompactHold());
  return FinishReading(reader, false, std::move(answer));
}

Result<ResultPart> QuerySourceAsker::FinishReading(compact::AnswerReader& reader, bool streamed, com::Bstr answer) {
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
    return unifier_.HeldCompact(parsed);
  }
  QUOR_ASSIGN_OR_RETURN(compact::AnswerReader::Outcome outcome,
                        reader.Finish(answer.IsNull() ? std::string_view() : answer.Utf8()));
  answer = com::Bstr();
  if (outcome.response) return unifier_.Held(std::move(outcome.response));
  QUOR_ASSIGN_OR_RETURN(const ResultPart parsed, ParseAnswer(com::Bstr::TakeUtf8(std::move(outcome.text))));
  return unifier_.HeldCompact(parsed);
}

}  // namespace quor::core
