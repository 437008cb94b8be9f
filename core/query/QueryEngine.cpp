// Setting up the engine for a call, and the call itself: the request parsed,
// translated and dispatched; a statement's plan run by the parts.
#include "core/query/QueryEngine.h"

#include <exception>
#include <optional>
#include <string>

#include "core/StatusCodes.h"
#include "core/query/QueryDocumentBounds.h"
#include "core/query/QueryTranslator.h"
#include "core/query/StatementPlan.h"
#include "platform/ado/ado.h"
#include "platform/odbc/odbc.h"

namespace quor::core {

Status CQueryEngine::Execute(const com::Bstr& queryText, com::Bstr& result) {
  result = com::Bstr();
  try {
    const xml::DocumentPtr target = xml::Document::Create();
    if (Status loaded = LoadQuery(queryText, target); !loaded.ok()) {
      // A bound the document passes is named to the caller.
      if (loaded.code() == QS_E_XML_LOAD_FAILED && !loaded.message().empty())
        result = com::Bstr::FromUtf8(loaded.message());
      return loaded;
    }
    // A document or component call that broke inside the walk gives its own
    // status; a component's error information stays for the caller.
    Status status = DispatchQuery(target, result);
    if (!status.ok()) result = com::Bstr();
    // A statement past a limit of its database is told by the limit, which
    // the caller can mend; nothing else of what the driver said goes out.
    if (status.code() == ado::DB_E_ERRORSINCOMMAND)
      if (const std::optional<std::string> words = odbc::LimitReached(status.message()))
        result = com::Bstr::FromUtf8(*words);
    return status;
  } catch (const std::exception& e) {
    result = com::Bstr();
    return Status(QS_E_QUERY_EXECUTE_EXCEPTION, e.what());
  }
}

Status CQueryEngine::LoadQuery(const com::Bstr& queryText, const xml::DocumentPtr& target) {
  try {
    if (queryText.IsNull()) return Status(QS_E_XML_LOAD_FAILED);
    const bool utf8 = queryText.HoldsUtf8();
    // Bounded and counted before the parse makes anything.
    QUOR_ASSIGN_OR_RETURN(const QueryDocumentShape shape,
                          utf8 ? ScanQueryDocument(queryText.Utf8()) : ScanQueryDocument(queryText.View()));
    if (!document_.Account()) document_ = com::MemoryHold(state_.call.memory, com::MemoryUse::Query);
    const uint64_t textBytes = utf8 ? queryText.Utf8().size() : uint64_t{3} * queryText.Length();
    QUOR_RETURN_IF_ERROR(document_.GrowTo(shape.tree.TreeBytes(textBytes)));
    xml::DocumentPtr request = xml::Document::Create();
    // Parsed as it is held: a text read as UTF-8 gets no UTF-16 form, which
    // would stay with the argument for the whole call.
    if (!(utf8 ? request->loadXML(queryText.Utf8()) : request->loadXML(queryText.View())))
      return Status(QS_E_XML_LOAD_FAILED);
    // The statement document copies each text of the request once at most,
    // in about as many elements, and what the translation holds meanwhile is
    // no more than that again; a get's content copied to each of its
    // targets is reserved as it is copied.
    const uint64_t requestBytes = request->Footprint();
    QUOR_RETURN_IF_ERROR(document_.GrowTo(3 * requestBytes));
    CQueryTranslator translator([this](uint64_t more) { return document_.GrowTo(document_.Held() + more); });
    QUOR_RETURN_IF_ERROR(translator.Translate(request, target));
    // The request goes; the statement document stays for the call.
    QUOR_RETURN_IF_ERROR(document_.GrowTo(requestBytes + target->Footprint()));
    request.reset();
    document_.ShrinkTo(target->Footprint());
    return Status();
  } catch (const std::exception& e) {
    return Status(QS_E_QUERY_CONVERSION_EXCEPTION, e.what());
  }
}

Result<ResultPart> CQueryEngine::RunStatement(const xml::NodePtr& statement) {
  QUOR_ASSIGN_OR_RETURN(const StatementPlan plan, PlanStatement(statement, state_.settings, state_.call.memory));
  return RunStatementPart(plan);
}

Result<ResultPart> CQueryEngine::RunStatementPart(const StatementPlan& plan) {
  if (plan.kind != PlanKind::Run) return Status(QS_E_QUERY_ARG_INVALID);
  const PlannedPart& part = plan.parts.front();
  // Refused before anything is asked: no verb, or a provider no source serves.
  if (part.request.verbMissing || (!part.direct && part.serving.empty() && !part.request.keys.provider.empty()))
    return Status(QS_E_QUERY_ARG_INVALID);
  return runner_.RunParts(plan, false);
}

Result<ResultPart> CQueryEngine::RunMultiSourceStatementPart(const StatementPlan& plan) {
  try {
    if (plan.kind != PlanKind::Substatements) return Status(QS_E_QUERY_ARG_INVALID);
    // Substatements that unify throughout read their sources beside the call.
    return runner_.RunParts(plan, plan.unifiesThroughout);
  } catch (const std::exception& e) {
    return Status(QS_E_QUERY_EXECUTE_EXCEPTION, e.what());
  }
}

}  // namespace quor::core
