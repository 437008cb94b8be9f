// Asking the sources of a statement, by one of three roads: a change by
// AskDirect, the one source that answers a statement alone by AskOnlySource,
// each of several sources by AskSource; a source's accessor is called
// through CallSource.
#pragma once

#include <atomic>

#include "core/DataSourceDefinition.h"
#include "core/query/QueryCallState.h"
#include "core/query/QueryStream.h"
#include "core/query/QueryUnifier.h"
#include "core/query/ResultText.h"
#include "platform/com/bstr.h"
#include "platform/com/status.h"

namespace quor::core {
namespace compact {
class AnswerReader;
}

class QuerySourceAsker {
 public:
  // `state` and `unifier` outlive the asker.
  QuerySourceAsker(QueryCallState& state, QueryUnifier& unifier) : state_(state), unifier_(unifier) {}
  QuerySourceAsker(const QuerySourceAsker&) = delete;
  QuerySourceAsker& operator=(const QuerySourceAsker&) = delete;

  // The answer of the default accessor, given every configuration, to a
  // change: as a part (the answer's text when it is a written element), or
  // with `tree` parsed, as a "response". The status when the call failed or
  // the answer is no XML; QS_E_CONFIG_NOT_EXIST without configurations.
  Result<ResultPart> AskDirect(const com::Bstr& queryText, bool tree);
  // The result of a statement that `def` alone serves: its answer as it
  // stands when nothing would change it (appended, or a lone table that no
  // unify rule governs), else its answer through the unify step. With
  // `stream`, an answer nothing would change goes there as the accessor
  // writes it, when the accessor sends it so (the part is then an empty
  // text, and the rest has gone out too).
  Result<ResultPart> AskOnlySource(const com::Bstr& queryText, const DataSourceDefinition& def, bool append,
                                   QueryStream* stream);
  // The answer of `def`'s accessor, read into compact tables as it comes.
  // Runs on the call's thread or on the worker that reads the next side at
  // once (SideReader.h); once `dropped` is set, nobody takes its answer and
  // the accessor is told to stop at its next piece.
  Result<ResultPart> AskSource(const com::Bstr& queryText, const DataSourceDefinition& def,
                               const std::atomic<bool>* dropped = nullptr);
  // An answer already in hand, read into compact tables.
  Result<ResultPart> ReadAnswer(com::Bstr answer);

 private:
  // Calls `def`'s accessor. With `sink`, the accessor, which runs on this
  // thread, finds it in the call context and may write its answer there.
  Status CallSource(const com::Bstr& queryText, const DataSourceDefinition& def, com::ResultSink* sink,
                    com::Bstr& answer);
  // An accessor's answer parsed, as a "response"; QS_E_XML_LOAD_FAILED when
  // it is no XML.
  Result<ResultPart> ParseAnswer(const com::Bstr& answer);
  Result<ResultPart> FinishReading(compact::AnswerReader& reader, bool streamed, com::Bstr answer);
  // Whether the unify step would give a text part back unchanged: a table in
  // a "response" of its own that no unify rule of `def` governs.
  // 0x8100000F when the unify table cannot be loaded.
  Result<bool> UnifiesUnchanged(const ResultPart& answer, const DataSourceDefinition& def);
  // Whether an answer of `def` alone that is one "response" holding one
  // table reaches the result as it stands, whatever its table: appended, or
  // no unify rule of `def` governs any table. False when the unify table
  // cannot be loaded (the whole answer then fails as it does).
  bool AnswersUnchanged(const DataSourceDefinition& def, bool append);

  QueryCallState& state_;
  QueryUnifier& unifier_;
};

}  // namespace quor::core
