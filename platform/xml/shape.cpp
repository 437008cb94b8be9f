#include "platform/xml/shape.h"

#include "platform/xml/dom.h"

namespace quor::xml {
namespace {

template <typename Char>
class Scanner {
 public:
  Scanner(std::basic_string_view<Char> text, const std::function<bool(const StartTag&)>& each)
      : text_(text), each_(each) {}

  Shape Run() {
    while (at_ < text_.size()) {
      if (text_[at_] != Char('<')) {
        ++at_;
        continue;
      }
      if (StartsWith("<!--")) {
        ++shape_.others;
        SkipPast("-->");
      } else if (StartsWith("<![CDATA[")) {
        ++shape_.others;
        SkipPast("]]>");
      } else if (StartsWith("<?")) {
        ++shape_.others;
        SkipPast("?>");
      } else if (StartsWith("<!")) {
        SkipDeclaration();
      } else if (StartsWith("</")) {
        if (open_ > 0) --open_;
        SkipPast(">");
      } else if (!Start()) {
        break;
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

  // A start tag: its attributes counted, the element opened unless it ends
  // with "/>". False when the caller stops the scan.
  bool Start() {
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
    if (each_ && !each_(StartTag{open_ + 1, attributes})) return false;
    ++shape_.elements;
    shape_.attributes += attributes;
    if (open_ + 1 > shape_.depth) shape_.depth = open_ + 1;
    if (!empty) ++open_;
    return true;
  }

  std::basic_string_view<Char> text_;
  const std::function<bool(const StartTag&)>& each_;
  size_t at_ = 0;
  uint32_t open_ = 0;  // elements open at the scan's place
  Shape shape_;
};

}  // namespace

uint64_t Shape::TreeBytes(uint64_t textBytes) const {
  constexpr uint64_t kNode = sizeof(Node) + 48;
  constexpr uint64_t kAttribute = sizeof(Attribute) + 32;
  return (2 * elements + others + 2) * kNode + attributes * kAttribute + 2 * textBytes;
}

Shape ScanShape(std::string_view text, const std::function<bool(const StartTag&)>& each) {
  return Scanner<char>(text, each).Run();
}

Shape ScanShape(std::u16string_view text, const std::function<bool(const StartTag&)>& each) {
  return Scanner<char16_t>(text, each).Run();
}

}  // namespace quor::xml
