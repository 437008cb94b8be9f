#include "core/query/QueryDocumentBounds.h"

#include "core/StatusCodes.h"
#include "platform/text/text.h"

namespace quor::core {
namespace {

using Bounds = QueryDocumentBounds;

Status Refuse(std::string text) { return Status(QS_E_XML_LOAD_FAILED, std::move(text)); }

// The shape, each bound checked at the start tag that passes it.
template <typename Char>
Result<QueryDocumentShape> Scan(std::basic_string_view<Char> text) {
  QueryDocumentShape shape;
  Status refused;
  shape.tree = xml::ScanShape(text, [&](const xml::StartTag& tag) {
    if (tag.attributes > Bounds::kMaxAttributes)
      refused = Refuse(text::Format("An element of the query document has more than %u attributes.",
                                    Bounds::kMaxAttributes));
    else if (tag.depth == 2 && ++shape.statements > Bounds::kMaxStatements)
      refused = Refuse(text::Format("The query document has more than %u statements.", Bounds::kMaxStatements));
    else if (tag.depth > Bounds::kMaxDepth)
      refused = Refuse(text::Format("The query document nests elements deeper than %u.", Bounds::kMaxDepth));
    return refused.ok();
  });
  if (!refused.ok()) return refused;
  return shape;
}

}  // namespace

Result<QueryDocumentShape> ScanQueryDocument(std::string_view text) { return Scan(text); }

Result<QueryDocumentShape> ScanQueryDocument(std::u16string_view text) { return Scan(text); }

}  // namespace quor::core
