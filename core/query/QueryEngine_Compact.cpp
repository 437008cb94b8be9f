// A source's answer read into compact tables as it comes, or once in hand.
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

Result<ResultPart> CQueryEngine::AskSource(const com::Bstr& queryText, const DataSourceDefinition& def,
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

Result<ResultPart> CQueryEngine::ReadAnswer(com::Bstr answer) {
  compact::AnswerReader reader(*state_.heads, state_.CompactHold());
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
