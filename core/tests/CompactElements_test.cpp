// Elements beside the tables of a response (a result code, a caption) held
// compact: each merge writes what the tree merger gives for the same
// documents.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/query/CompactMerger.h"
#include "core/query/CompactReader.h"
#include "core/query/UnifyMerger.h"
#include "platform/xml/dom.h"

namespace quor::core {
namespace {

const std::string kT =
    "<table name=\"T\"><record><column name=\"K\">1</column><column name=\"A\">a1</column></record>"
    "<record><column name=\"K\">2</column><column name=\"A\">a2</column></record></table>";
const std::string kU =
    "<table name=\"T\" unify=\"left inner join\"><record><column name=\"K\">2</column><column name=\"B\">b2</column>"
    "</record><record><column name=\"K\">3</column><column name=\"B\">b3</column></record></table>";
const std::string kEmpty = "<table name=\"E\"/>";
const std::string kCode = "<resultCode>0</resultCode>";
const std::string kCaption = "<caption n=\"1\">c &amp; <b>d</b></caption>";
const std::string kComment = "<!-- between -->";
const std::string kText = "\n  stray &gt; text ";
// Tables whose first child is no record of columns alone.
const std::string kOddFirst = "<table name=\"T\"><!-- c --><record><column name=\"K\">2</column></record></table>";
const std::string kOddRecord = "<table name=\"T\"><record><value>v</value><column name=\"K\">3</column></record></table>";

const compact::Hold kFree = [](uint64_t) { return Status(); };

xml::DocumentPtr Doc(const std::string& text) {
  const xml::DocumentPtr doc = xml::Document::Create();
  EXPECT_TRUE(doc->loadXML(text)) << text;
  return doc;
}

// The response as the engine holds it: tables read, all else written.
compact::Response Compact(const xml::DocumentPtr& doc, compact::Heads& heads) {
  compact::Response response;
  const xml::NodePtr root = doc->firstChild();
  for (const xml::Attribute& a : root->attributes()) response.attributes.push_back({a.name, a.value});
  for (xml::NodePtr child = root->firstChild(); child; child = child->nextSibling()) {
    compact::AnswerReader reader(heads, kFree);
    Result<compact::AnswerReader::Outcome> read = reader.Finish(child->xml());
    if (child->nodeName() != "table" || !read.ok() || !read->response) {
      compact::Table element;
      element.element = std::make_shared<const std::string>(child->xml());
      element.notElement = child->nodeType() != xml::NodeType::Element;
      response.tables.push_back(std::move(element));
      continue;
    }
    response.tables.push_back(read->response->tables.front());
  }
  return response;
}

std::string Written(const compact::Response& response, const compact::Heads& heads) {
  std::string text;
  compact::TextOut out(text);
  EXPECT_TRUE(compact::WriteResponse(response, heads, out).ok());
  return text;
}

std::string Response(const std::vector<std::string>& items) {
  std::string text = "<response>";
  for (const std::string& item : items) text += item;
  return text + "</response>";
}

TEST(CompactElements, PairsOfTwoResponsesAsTheTreeMerger) {
  const std::vector<std::vector<std::string>> sides = {
      {kT, kCode}, {kCode, kT}, {kCaption, kU}, {kU, kCaption, kT}, {kCode}, {kEmpty, kCode}, {kT},
      {kComment, kU, kText, kCode}, {kText}, {kT, kComment, kU}, {kOddFirst, kT}, {kU, kOddRecord}};
  for (const char* kind : {"full outer join", "left inner join", "equiv join"}) {
    for (const auto& left : sides) {
      for (const auto& right : sides) {
        const xml::DocumentPtr a = Doc(Response(left)), b = Doc(Response(right));
        CUnifyMerger tree;
        tree.joinKind = kind;
        const xml::DocumentPtr output = xml::Document::Create();
        ASSERT_TRUE(tree.MergeDocuments(a, b, output).ok());

        compact::Heads heads;
        Result<compact::Response> merged =
            compact::MergeWithoutRule(Compact(a, heads), Compact(b, heads), kind, heads, kFree);
        ASSERT_TRUE(merged.ok());
        EXPECT_EQ(Written(*merged, heads), output->firstChild()->xml()) << kind << "\n"
                                                                        << Response(left) << "\n"
                                                                        << Response(right);
      }
    }
  }
}

TEST(CompactElements, OneResponseJoinsAsTheTreeMerger) {
  const std::vector<std::vector<std::string>> inputs = {{kCode, kT, kU}, {kT, kCode, kU}, {kEmpty, kCode, kT},
                                                        {kEmpty, kCaption}, {kCode}, {kT, kU, kCaption},
                                                        {kComment, kEmpty, kText}, {kText, kT, kComment, kU},
                                                        {kComment}, {kEmpty, kComment, kEmpty},
                                                        {kOddRecord, kT}, {kEmpty, kT, kOddFirst, kU}};
  for (const auto& items : inputs) {
    const xml::DocumentPtr input = Doc(Response(items));
    CUnifyMerger tree;
    const xml::DocumentPtr output = Doc("<response/>");
    ASSERT_TRUE(tree.Merge(input->firstChild(), nullptr, output->firstChild()).ok());

    compact::Heads heads;
    const compact::Response held = Compact(input, heads);
    Result<compact::Response> merged = compact::UnifyStep(&held, nullptr, nullptr, nullptr, heads, kFree);
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(Written(*merged, heads), output->firstChild()->xml()) << Response(items);
  }
}

}  // namespace
}  // namespace quor::core
