#include "core/query/QueryDocumentBounds.h"

#include "core/StatusCodes.h"
#include "platform/text/text.h"
#include "platform/xml/dom.h"

namespace quor::core {
namespace {

using Bounds = QueryDocumentBounds;

template <typename Char>
class Scanner {
 public:
  explicit Scanner(std::basic_string_view<Char> text) : text_(text) {}

  Result<QueryDocumentShape> Run() {
    while (at_ < text_.size()) {
      if (text_[at_] != Char('<')) {
        ++at_;
        continue;
      }
      if (StartsWith("<!--")) {
        SkipPast("-->");
      } else if (StartsWith("<![CDATA[")) {
        SkipPast("]]>");
      } else if (StartsWith("<?")) {
        SkipPast("?>");
      } else if (StartsWith("<!")) {
        SkipDeclaration();
      } else if (StartsWith("</")) {
        if (open_ > 0) --open_;
        SkipPast(">");
      } else {
        QUOR_RETURN_IF_ERROR(StartTag());
      }
    }
    return shape_;
  }

 private:
  bool StartsWith(std::string_view marker) const {
    if (text_.size() - at_ < marker.size()) return false;
    for (size_t i = 0; i < marker.size(); ++i)
      if (text_[at_ + i] != Char(marker[i])) return false;
    return true;
  }

  void SkipPast(std::string_view marker) {
    for (at_ += 1; at_ < text_.size(); ++at_) {
      if (StartsWith(marker)) {
        at_ += marker.size();
        return;
      }
    }
  }

  // "<!DOCTYPE ...>", its internal subset in brackets included.
  void SkipDeclaration() {
    int brackets = 0;
    for (at_ += 2; at_ < text_.size(); ++at_) {
      const Char c = text_[at_];
      if (c == Char('[')) ++brackets;
      else if (c == Char(']')) --brackets;
      else if (c == Char('>') && brackets <= 0) break;
    }
    ++at_;
  }

  // A start tag: its attributes counted (an '=' outside quotes each), the
  // element opened unless it ends with "/>".
  Status StartTag() {
    uint64_t attributes = 0;
    Char quote = 0;
    bool empty = false;
    for (at_ += 1; at_ < text_.size(); ++at_) {
      const Char c = text_[at_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == Char('"') || c == Char('\'')) {
        quote = c;
      } else if (c == Char('=')) {
        ++attributes;
      } else if (c == Char('>')) {
        empty = at_ > 0 && text_[at_ - 1] == Char('/');
        break;
      }
    }
    ++at_;
    if (attributes > Bounds::kMaxAttributes)
      return Refuse(text::Format("An element of the query document has more than %u attributes.",
                                 Bounds::kMaxAttributes));
    ++shape_.elements;
    shape_.attributes += attributes;
    if (open_ == 1 && ++shape_.statements > Bounds::kMaxStatements)
      return Refuse(text::Format("The query document has more than %u statements.", Bounds::kMaxStatements));
    if (open_ + 1 > Bounds::kMaxDepth)
      return Refuse(text::Format("The query document nests elements deeper than %u.", Bounds::kMaxDepth));
    if (open_ + 1 > shape_.depth) shape_.depth = open_ + 1;
    if (!empty) ++open_;
    return Status();
  }

  static Status Refuse(std::string text) { return Status(QS_E_XML_LOAD_FAILED, std::move(text)); }

  std::basic_string_view<Char> text_;
  size_t at_ = 0;
  uint32_t open_ = 0;  // elements open at the scan's place
  QueryDocumentShape shape_;
};

}  // namespace

uint64_t QueryDocumentShape::TreeBytes(uint64_t textBytes) const {
  // A node per element and at most one text run after each tag, each a
  // block of its own with its counts; an attribute's entry; and the text
  // itself, once as UTF-8 read and once in the nodes' strings.
  constexpr uint64_t kNode = sizeof(xml::Node) + 48;
  constexpr uint64_t kAttribute = sizeof(xml::Attribute) + 32;
  return (2 * elements + 1) * kNode + attributes * kAttribute + 2 * textBytes;
}

Result<QueryDocumentShape> ScanQueryDocument(std::string_view text) { return Scanner<char>(text).Run(); }

Result<QueryDocumentShape> ScanQueryDocument(std::u16string_view text) { return Scanner<char16_t>(text).Run(); }

}  // namespace quor::core
