// What the tree parsed from a text will hold, told from one scan of its
// markup before anything is parsed: callers reserve that first, or refuse a
// text past a bound of their own as the scan meets it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace quor::xml {

struct Shape {
  uint64_t elements = 0;
  uint64_t attributes = 0;
  uint64_t others = 0;  // comments, CDATA sections, processing instructions
  uint32_t depth = 0;   // the deepest nesting
  // Bytes the parsed tree of a text of `textBytes` (UTF-8) takes at most,
  // that text included: the document's node, a node per element and other
  // markup and at most one text run after each element's tags, an entry per
  // attribute, and the text once as read and once in the nodes' strings.
  uint64_t TreeBytes(uint64_t textBytes) const;
};

// One start tag as the scan meets it.
struct StartTag {
  uint32_t depth;       // where it opens: 1 for the document element
  uint64_t attributes;  // an '=' outside quotes each
};

// Scans markup (UTF-8 or UTF-16) in one pass. `each`, when given, sees every
// start tag in document order before it is counted, and stops the scan by
// answering false. Malformed markup is left for the parse to refuse.
Shape ScanShape(std::string_view text, const std::function<bool(const StartTag&)>& each = {});
Shape ScanShape(std::u16string_view text, const std::function<bool(const StartTag&)>& each = {});

}  // namespace quor::xml
