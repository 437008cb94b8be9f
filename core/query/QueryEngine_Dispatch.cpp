// The walk over the statement document: each statement to the worker that
// serves it, its result through the transformers it names, every result
// under one "root" element.
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/KeywordTable.h"
#include "core/StatusCodes.h"
#include "core/XmlHelpers.h"
#include "core/query/AccessorCall.h"
#include "core/query/QueryEngine.h"
#include "core/query/QueryEngine_Detail.h"
#include "core/query/StatementPlan.h"
#include "core/query/TransformerChain.h"
#include "platform/com/callcontext.h"

namespace quor::core {
namespace {

using detail::Append;
using detail::Kw;
using detail::Named;

// One walk over the children of "sqlquery": the answer's parts in order,
// each node part also under `root`, which refuses what an element cannot
// hold (text parts were checked already). A statement whose answer went out
// as it was read, or goes out as it was made, ends the walk.
class QueryWalk {
 public:
  // `sink`: where an answer may stream to; null when it is sent whole.
  QueryWalk(CQueryEngine& engine, const xml::DocumentPtr& document, xml::NodePtr root, com::ResultSink* sink,
            com::Bstr& result)
      : engine_(engine), document_(document), root_(std::move(root)), sink_(sink), result_(result) {}

  // Runs one child of "sqlquery"; `alone`: it is the only one.
  Status Step(const xml::NodePtr& child, bool alone) {
    QUOR_ASSIGN_OR_RETURN(StatementPlan plan,
                          PlanQueryElement(child, engine_.Settings(), alone && sink_, engine_.Call().memory));
    OpenStream(plan);
    switch (plan.kind) {
      case PlanKind::Forwarded: return Forward(child);
      case PlanKind::Empty: return Status(QS_E_QUERY_ARG_INVALID);
      case PlanKind::Listing: return AddListed(Listing(child));
      case PlanKind::TransformerList: return AddListed(engine_.ListTransformers(child));
      case PlanKind::Substatements: return Substatements(plan);
      case PlanKind::Run: break;
    }
    // A statement that yields nothing adds nothing; the rest still runs.
    QUOR_ASSIGN_OR_RETURN(ResultPart node, engine_.RunStatementPart(plan));
    if (std::optional<Status> end = Ends(plan, node)) return *end;
    return Finish(plan.requests, std::move(node));
  }

  bool Ended() const { return ended_; }

  // The answer: "root" with every part, the text parts as they are.
  void Answer() {
    if (parts_.empty()) {
      result_ = com::Bstr::FromUtf8(root_->xml());
      return;
    }
    // What root->xml() would give.
    const std::string_view name = CKeywordTable::Instance()[KW_ROOT].Utf8();
    size_t size = 2 * name.size() + 5;
    for (const ResultPart& part : parts_)
      if (const auto* written = std::get_if<WrittenText>(&part)) size += written->text.Utf8().size() + 24;
    std::string out;
    out.reserve(size);
    out.append("<").append(name).append(">");
    for (const ResultPart& part : parts_) AppendTo(part, out);
    out.append("</").append(name).append(">");
    result_ = com::Bstr::TakeUtf8(std::move(out));
  }

 private:
  Status Add(ResultPart part) {
    if (const auto* node = std::get_if<xml::NodePtr>(&part)) QUOR_RETURN_IF_ERROR(Append(root_, *node));
    parts_.push_back(std::move(part));
    return Status();
  }

  Status AddListed(Result<ResultPart> listed) {
    QUOR_RETURN_IF_ERROR(listed.status());
    if (Holds(*listed)) return Add(std::move(listed).value());
    return Status();
  }

  // An element that is no statement goes to the default accessor; what it
  // answers under its own "root" joins this one item by item.
  Status Forward(const xml::NodePtr& element) {
    QUOR_ASSIGN_OR_RETURN(ResultPart forwarded, engine_.ForwardQueryElement(element));
    if (!Holds(forwarded)) return Status(QS_E_XML_LOAD_FAILED);
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr answer, AsNode(forwarded));
    if (!Named(answer, KW_ROOT)) return Add(std::move(forwarded));
    for (xml::NodePtr item = answer->firstChild(); item; item = item->nextSibling()) {
      QUOR_ASSIGN_OR_RETURN(const xml::NodePtr copy, CopyXmlTree(item));
      QUOR_RETURN_IF_ERROR(Add(NodePart(copy)));
    }
    return Status();
  }

  // The stream of a plan that streams: its answer goes out while its source
  // is read, when the source's accessor sends it so. A transformer that reads
  // its source piece by piece converts the answer on its way; one that needs
  // it whole has it made whole, and nothing streams.
  void OpenStream(StatementPlan& plan) {
    if (!plan.streams) return;
    streamed_.emplace(*sink_);
    if (plan.requests.transform) {
      Result<com::ComPtr<com::IStreamConvert>> converter =
          OpenStreamTransformer(engine_.Settings(), plan.requests.chain, streamed_->ConverterOutput());
      if (!converter.ok() || !*converter) {
        streamed_.reset();
        return;
      }
      streamed_->ConvertWith(std::move(converter).value());
    }
    plan.stream = &*streamed_;
  }

  // A statement of substatements: listings each, and one run for all that
  // ask a source (the whole statement's, from its first substatement on). A
  // lone result goes on as it is; several are gathered into the first.
  Status Substatements(const StatementPlan& plan) {
    std::vector<ResultPart> got;
    for (const PlannedPart& part : plan.parts) {
      ResultPart node;
      if (part.kind == PlanKind::Listing) {
        QUOR_ASSIGN_OR_RETURN(node, Listing(part.element));
      } else if (part.kind == PlanKind::TransformerList) {
        QUOR_ASSIGN_OR_RETURN(node, engine_.ListTransformers(part.element));
      } else {
        // The run takes every substatement.
        QUOR_ASSIGN_OR_RETURN(node, engine_.RunMultiSourceStatementPart(plan));
        if (std::optional<Status> end = Ends(plan, node)) return *end;
        if (Holds(node)) got.push_back(std::move(node));
        break;
      }
      if (Holds(node)) got.push_back(std::move(node));
    }
    QUOR_ASSIGN_OR_RETURN(ResultPart node, Gathered(std::move(got)));
    return Finish(plan.requests, std::move(node));
  }

  Result<ResultPart> Gathered(std::vector<ResultPart> got) {
    if (got.empty()) return ResultPart();
    // A lone text or compact result goes on as it is: no tree is made of it.
    if (got.size() == 1 && !std::holds_alternative<xml::NodePtr>(got.front())) return std::move(got.front());
    const xml::NodePtr collector = document_->createElement(Kw(KW_SUBRESPONSE));
    if (!collector) return Status(E_FAIL);
    for (const ResultPart& each : got) {
      QUOR_ASSIGN_OR_RETURN(const xml::NodePtr eachNode, AsNode(each));
      QUOR_RETURN_IF_ERROR(Append(collector, eachNode));
    }
    const xml::NodePtr first = collector->firstChild();
    for (xml::NodePtr more = first->nextSibling(); more; more = more->nextSibling()) {
      // Names that differ leave the first as it is.
      QUOR_RETURN_IF_ERROR(CopyXmlTreeWithText(first, more).status());
    }
    return NodePart(first);
  }

  // The listing `element` asks for, over the level elements after its
  // "column": an element without content asks for its level's list, "sql"
  // for the level after the fixed ones.
  Result<ResultPart> Listing(const xml::NodePtr& element) {
    static constexpr KeywordIndex kLevels[] = {KW_PROVIDER, KW_DSN, KW_CATALOG, KW_TABLE};
    size_t fixed = 0;
    for (xml::NodePtr level = element->firstChild()->nextSibling(); level; level = level->nextSibling()) {
      if (Named(level, KW_SQL)) return ListOf(fixed, element);
      for (size_t i = 0; i < std::size(kLevels); ++i) {
        if (!Named(level, kLevels[i])) continue;
        if (!level->firstChild()) return ListOf(i, element);
        ++fixed;
      }
    }
    return ResultPart();
  }

  Result<ResultPart> ListOf(size_t level, const xml::NodePtr& element) {
    switch (level) {
      case 0: return engine_.ListProviders(element);
      case 1: return engine_.ListDataSources(element);
      case 2: return engine_.ListCatalogs(element);
      case 3: return engine_.ListTables(element);
      default: return ResultPart();
    }
  }

  // Whether the answer ends with this run: it went out as its source was
  // read, or, a unified table, goes out now, its joins run on the way.
  std::optional<Status> Ends(const StatementPlan& plan, const ResultPart& node) {
    QueryStream* const stream = plan.stream;
    if (!stream) return std::nullopt;
    const auto* tables = std::get_if<CompactTables>(&node);
    if (!stream->Started() && (!tables || tables->response->whole)) return std::nullopt;
    ended_ = true;
    if (stream->Started()) return Status();
    stream->Unchecked();
    compact::TextOut out(*stream);
    QUOR_RETURN_IF_ERROR(compact::WriteResponse(*tables->response, *tables->heads, out));
    QUOR_RETURN_IF_ERROR(out.Flush());
    return stream->Finish(std::string_view());
  }

  // Runs the statement's transform and store requests on `node` and adds
  // what comes out.
  Status Finish(const ResultRequests& requests, ResultPart node) {
    if (requests.emptyTransform) return Status(QS_E_TRANSFORMER_NOT_SPECIFIED);
    if (requests.transform && Holds(node)) {
      ResultPart transformed;
      const Status status = TransformPart(engine_.Settings(), node, requests.chain, com::Bstr(), transformed);
      if (!status.ok()) {
        if (Holds(transformed)) result_ = Written(transformed);
        return status;
      }
      node = std::move(transformed);
    }
    if (Holds(node)) return Add(std::move(node));
    return Status();
  }

  CQueryEngine& engine_;
  const xml::DocumentPtr& document_;
  const xml::NodePtr root_;
  com::ResultSink* const sink_;  // null when the answer is sent whole
  std::optional<QueryStream> streamed_;  // the stream of the plan that streams
  com::Bstr& result_;
  std::vector<ResultPart> parts_;
  bool ended_ = false;
};

}  // namespace

Result<ResultPart> CQueryEngine::ForwardQueryElement(const xml::NodePtr& element) {
  if (!element) return Status(E_FAIL);
  const std::shared_ptr<const com::Bstr> config = state_.settings.GetConfigText();
  if (!config) return Status(QS_E_CONFIG_NOT_EXIST);
  // Its text, reserved before it is made, for as long as the call holds it.
  com::MemoryHold held(state_.call.memory, com::MemoryUse::Query);
  const uint64_t size = element->XmlSize();
  QUOR_RETURN_IF_ERROR(held.GrowTo(size));
  std::string text;
  text.reserve(size);
  element->AppendXml(text);
  com::Bstr answer;
  QUOR_RETURN_IF_ERROR(CallAccessor(com::Bstr::TakeUtf8(std::move(text)), *config, state_.defaultProgID.View(),
                                    state_.defaultMethod.View(), answer));
  const xml::DocumentPtr doc = xml::Document::Create();
  if (answer.IsNull() || !doc->loadXML(answer.View())) return Status(QS_E_XML_LOAD_FAILED);
  return NodePart(doc->firstChild());
}

Status CQueryEngine::DispatchQuery(const xml::DocumentPtr& document, com::Bstr& result) {
  result = com::Bstr();
  if (!document) return Status(QS_E_QUERY_ARG_NULL);
  const xml::NodePtr root = document->createElement(Kw(KW_ROOT));
  if (!root) return Status(E_FAIL);
  const xml::NodePtr sqlquery = FindTopLevel(document, Kw(KW_SQLQUERY));
  if (!sqlquery) return Status(QS_E_QUERY_FORMAT_INVALID);
  QueryWalk walk(*this, document, root, state_.call.stream, result);
  for (xml::NodePtr child = sqlquery->firstChild(); child; child = child->nextSibling()) {
    if (com::CallStopped()) return com::StopStatus();
    QUOR_RETURN_IF_ERROR(walk.Step(child, child == sqlquery->firstChild() && !child->nextSibling()));
    if (walk.Ended()) return Status();
  }
  walk.Answer();
  return Status();
}

}  // namespace quor::core
