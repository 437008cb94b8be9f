// A statement's result on its way to the answer: a node, or an accessor's or
// transformer's text that needs no parsing because it already is exactly
// what its parsed element would be written as.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/query/CompactResult.h"
#include "platform/com/bstr.h"
#include "platform/com/status.h"
#include "platform/xml/dom.h"

namespace quor::core {

// What IsWrittenElement learns of the element on its way.
struct WrittenElement {
  std::u16string tag;
  // The element's "name" attribute, its references resolved.
  std::optional<std::u16string> name;
};

// Whether `text` is one element written the way the document model writes an
// element it parsed: no declaration, comment, CDATA or white space between
// elements, "<x/>" for an empty element, attributes in double quotes and only
// the references the writer makes. Such a text parses, and its element
// written out again is the text itself, so it can go into an answer as it is.
// Anything else (also what would parse but come out different) is false.
bool IsWrittenElement(std::u16string_view text, WrittenElement* element = nullptr);
bool IsWrittenElement(std::string_view utf8, WrittenElement* element = nullptr);

// IsWrittenElement over a UTF-8 text read part by part, for a text that is
// never held whole. Each part must end where a tag ends ('>'), or be the
// last one; a text run is never cut.
class WrittenStream {
 public:
  // Reads the next part. False once the text read is not as written (and
  // from then on).
  bool Feed(std::string_view part);
  // Reads a part its writer vouches is whole elements as written and
  // nothing between them (ResultSink::WriteElements). Inside the top
  // element's children such a part changes nothing the stream tracks, so
  // there it is taken unread; anywhere else it is read as Feed reads it.
  bool FeedElements(std::string_view part);
  // Whether the text read so far is one whole written element.
  bool Complete() const { return ok_ && closed_; }
  // The top element's name, and what is directly inside it: how many
  // elements, and the first one's name.
  const std::string& Top() const { return top_; }
  std::size_t TopChildren() const { return children_; }
  const std::string& FirstChild() const { return firstChild_; }

 private:
  std::vector<std::string> open_;  // the elements not yet closed
  bool ok_ = true;
  bool closed_ = false;      // the top element has ended
  bool justOpened_ = false;  // the last thing read was a start tag with content to come
  std::string top_, firstChild_;
  std::size_t children_ = 0;
};

// A written element's text, held in a "response" element of its own when
// `inResponse` is set, and what was read of the element.
struct WrittenText {
  com::Bstr text;
  bool inResponse = false;
  WrittenElement element;
};

// A response held as compact tables, with the heads its cells name.
struct CompactTables {
  std::shared_ptr<const compact::Heads> heads;
  std::shared_ptr<const compact::Response> response;
};

// One statement's result on its way to the answer: none, a node (never
// null), an accessor's or transformer's written text, or compact tables.
// Each shape stays as it came until the answer's form asks for another.
using ResultPart = std::variant<std::monostate, xml::NodePtr, WrittenText, CompactTables>;

// `node` as a part: none when it is null.
ResultPart NodePart(xml::NodePtr node);
inline bool Holds(const ResultPart& part) { return !std::holds_alternative<std::monostate>(part); }
// The text the part is written as (null for none).
com::Bstr Written(const ResultPart& part);
void AppendTo(const ResultPart& part, std::string& out);
// The part as a node (null for none): a text or compact tables are parsed
// for it (E_FAIL if that fails, which a checked text does not).
Result<xml::NodePtr> AsNode(const ResultPart& part);

// Visits a part with overloaded lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// When `answer` is a written element: moves it into `part` as a text part,
// in a "response" element of its own unless it is one, and answers true.
// Otherwise `answer` stays as it is. An answer its writer marked as one
// (Bstr::TakeWrittenElement) is taken at its word: only its start tag is
// read.
bool TakeWrittenResponse(com::Bstr& answer, ResultPart& part);

}  // namespace quor::core
