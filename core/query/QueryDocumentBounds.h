// The bounds of a Query document, checked on its text before it is parsed,
// and what its tree will hold, so that the call reserves it first.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/com/status.h"
#include "platform/xml/shape.h"

namespace quor::core {

// A real Query document nests a handful of levels (query, statement,
// target, a key) and carries an attribute or two; its statements are what
// a client writes by hand or generates, a few thousand at most. The bounds
// sit far above that yet keep the tree a small multiple of the text: a
// node per element and text run, an entry per attribute.
struct QueryDocumentBounds {
  static constexpr uint32_t kMaxDepth = 64;
  static constexpr uint32_t kMaxAttributes = 64;  // per element
  static constexpr uint64_t kMaxStatements = 100000;
};

// What a scan of the text found.
struct QueryDocumentShape {
  xml::Shape tree;          // what its parsed tree holds (TreeBytes)
  uint64_t statements = 0;  // the document element's element children
};

// Scans a Query document's markup (UTF-8 or UTF-16) in one pass: the shape,
// or QS_E_XML_LOAD_FAILED with a text naming the bound the document passes.
// Malformed markup is left for the parse to refuse.
Result<QueryDocumentShape> ScanQueryDocument(std::string_view text);
Result<QueryDocumentShape> ScanQueryDocument(std::u16string_view text);

}  // namespace quor::core
