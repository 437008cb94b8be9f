#include "core/query/StatementPlan.h"

#include <utility>

#include "core/KeywordTable.h"

namespace quor::core {

using detail::Named;

ResultRequests ReadRequests(xml::NodePtr from) {
  ResultRequests requests;
  for (; from && !(requests.transform && requests.store); from = from->nextSibling()) {
    if (Named(from, KW_TRANSFORM)) {
      if (!from->firstChild()) {
        requests.emptyTransform = true;
        break;
      }
      ReadTransformItems(from->text(), requests.chain);
      requests.transform = true;
    } else if (Named(from, KW_STORE)) {
      requests.store = true;
    }
  }
  return requests;
}

namespace {

// What a statement or part is by its first child.
PlanKind KindOf(const xml::NodePtr& first) {
  if (Named(first, KW_COLUMN)) return PlanKind::Listing;
  if (Named(first, KW_TRANSFORM)) return PlanKind::TransformerList;
  return PlanKind::Run;
}

// Reads `element` as a part of `level`; `append` and `direct` come in as
// the modes set before it. Its text is reserved in `texts` first.
Result<PlannedPart> PlanPart(const xml::NodePtr& element, detail::PartLevel level, bool append, bool direct,
                             const QuerySnapshot& settings, com::MemoryHold& texts) {
  PlannedPart part;
  part.element = element;
  part.kind = KindOf(element->firstChild());
  part.request = detail::ReadPart(element, level);
  part.append = append || part.request.append;
  part.direct = direct || part.request.direct;
  if (part.request.verbMissing) return part;
  // Each part stands on its own keys: a later substatement that names no
  // catalog is not bound to an earlier one's.
  const detail::SourceKeys& keys = part.request.keys;
  part.single = level == detail::PartLevel::Substatement && keys.SingleSource();
  // Written once at its size: a large text is neither copied nor grown.
  const uint64_t size = element->XmlSize();
  QUOR_RETURN_IF_ERROR(texts.GrowTo(texts.Held() + size));
  std::string text;
  text.reserve(size);
  element->AppendXml(text);
  part.queryText = com::Bstr::TakeUtf8(std::move(text));
  if (part.direct) return part;
  for (const auto& def : settings.GetQueryDataSources()) {
    if (!detail::Serves(*def, keys)) continue;
    part.serving.push_back(def.get());
    if (part.single) break;
  }
  return part;
}

}  // namespace

Result<StatementPlan> PlanStatement(const xml::NodePtr& statement, const QuerySnapshot& settings,
                                    const std::shared_ptr<com::CallMemory>& memory) {
  StatementPlan plan;
  plan.texts = com::MemoryHold(memory, com::MemoryUse::Query);
  if (!statement) return plan;
  plan.statement = statement;
  plan.kind = PlanKind::Run;
  xml::NodePtr first = statement->firstChild();
  if (!Named(first, KW_SUBSTATEMENT)) {
    QUOR_ASSIGN_OR_RETURN(PlannedPart only,
                          PlanPart(statement, detail::PartLevel::Statement, false, false, settings, plan.texts));
    plan.parts.push_back(std::move(only));
    plan.requests = ReadRequests(first ? first->nextSibling() : nullptr);
    return plan;
  }
  plan.kind = PlanKind::Substatements;
  plan.unifiesThroughout = true;
  bool append = false, direct = false;
  xml::NodePtr part = first;
  for (; Named(part, KW_SUBSTATEMENT); part = part->nextSibling()) {
    QUOR_ASSIGN_OR_RETURN(PlannedPart planned,
                          PlanPart(part, detail::PartLevel::Substatement, append, direct, settings, plan.texts));
    const PlannedPart& each = plan.parts.emplace_back(std::move(planned));
    append = each.append;
    direct = each.direct;
    if (each.append || each.direct || each.request.verbMissing) plan.unifiesThroughout = false;
  }
  plan.requests = ReadRequests(part);
  return plan;
}

Result<StatementPlan> PlanQueryElement(const xml::NodePtr& element, const QuerySnapshot& settings, bool alone,
                                       const std::shared_ptr<com::CallMemory>& memory) {
  StatementPlan plan;
  if (!Named(element, KW_STATEMENT)) {
    plan.kind = PlanKind::Forwarded;
    return plan;
  }
  const xml::NodePtr first = element->firstChild();
  if (!first) return plan;  // Empty
  plan.kind = KindOf(first);
  if (plan.kind != PlanKind::Run) {
    plan.statement = element;
    return plan;
  }
  QUOR_ASSIGN_OR_RETURN(plan, PlanStatement(element, settings, memory));
  // Its one result goes into "root" as it stands or as its transformers make
  // it: a listing first, a store (also one read as its verb) or an empty
  // transform keep it whole.
  const xml::NodePtr head = plan.kind == PlanKind::Substatements ? first->firstChild() : first;
  plan.streams = alone && head && KindOf(head) == PlanKind::Run && !Named(first, KW_STORE) && !plan.requests.store &&
                 !plan.requests.emptyTransform;
  return plan;
}

}  // namespace quor::core
