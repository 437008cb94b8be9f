// Responses of every shape held compact (elements beside the tables, tables
// holding more than records of columns, columns holding elements): each
// merge and rule writes what the tree merger gives for the same documents.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/StatusCodes.h"
#include "core/query/CompactMerger.h"
#include "core/query/CompactNodes.h"
#include "core/tests/TestInstance.h"
#include "core/tests/UnifyMerger.h"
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
// Tables that pair, with more after their first record.
const std::string kNoteBetween =
    "<table name=\"N\"><record><column name=\"K\">2</column><column name=\"A\">x</column></record><!-- n -->"
    "<record><column name=\"K\">5</column></record></table>";
const std::string kRecordOdd =
    "<table name=\"R\" unify=\"max inner join\"><record id=\"1\"><column name=\"K\">1</column></record>"
    "<record><column name=\"K\">2</column><junk name=\"K\">9</junk></record>tail</table>";
const std::string kValueElement =
    "<table name=\"V\"><record><column name=\"K\">2</column><column name=\"X\">a<b>c</b></column></record>"
    "<record><column name=\"K\">3<!--c--></column><column name=\"X\"><![CDATA[<d>]]></column></record></table>";
const std::string kWrittenOnly =
    "<table name=\"W\"><record><column name=\"K\">1<i/></column><column name=\"B\">b</column></record></table>";
// Elements beside tables that pair as one: empty, or records first.
const std::string kEmptyOut = "<outparam name=\"p\" unify=\"cross join\"/>";
const std::string kRecordsOut =
    "<output n=\"o\"><record><column name=\"K\">2</column><column name=\"P\">p</column></record></output>";
// Pairs that fail after the first record's leading columns: the key is
// chosen all the same.
const std::string kA =
    "<table name=\"A\"><record><column name=\"A\">a1</column><column name=\"K\">1</column></record></table>";
const std::string kBadA = "<table name=\"B\"><record><column name=\"A\">a1</column><!--x--></record></table>";
const std::string kBadOut = "<out><record><column name=\"A\">3</column><value/></record></out>";
// The equivalence join matches records on named elements that are no columns.
const std::string kEquiv = "<table name=\"L\" unify=\"equiv join\"><record><column name=\"K\">3</column></record>"
                           "<record><note name=\"K\">7</note><column name=\"K\">3</column></record></table>";
const std::string kNamedNote =
    "<table name=\"F\"><record><column name=\"K\">2</column></record><record><junk name=\"K\">7</junk>"
    "<column name=\"K\">3</column></record></table>";

const compact::Hold kFree = [](uint64_t) { return Status(); };

xml::DocumentPtr Doc(const std::string& text) {
  const xml::DocumentPtr doc = xml::Document::Create();
  EXPECT_TRUE(doc->loadXML(text)) << text;
  return doc;
}

// The response as the engine holds it.
compact::Response Compact(const xml::DocumentPtr& doc, compact::Heads& heads) {
  Result<std::shared_ptr<compact::Response>> held = compact::HoldResponse(doc->firstChild(), heads, kFree);
  EXPECT_TRUE(held.ok());
  return held.ok() ? **held : compact::Response();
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
      {kComment, kU, kText, kCode}, {kText}, {kT, kComment, kU}, {kOddFirst, kT}, {kU, kOddRecord},
      {kNoteBetween, kT}, {kRecordOdd, kValueElement}, {kValueElement}, {kWrittenOnly, kU}, {kEmptyOut, kT},
      {kRecordsOut, kU}, {kT, kEmptyOut}, {kA, kT}, {kBadA, kU}, {kBadOut, kT}, {kEquiv}, {kNamedNote}};
  for (const char* kind : {"full outer join", "left inner join", "equiv join", "max inner join", "union join"}) {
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
                                                        {kOddRecord, kT}, {kEmpty, kT, kOddFirst, kU},
                                                        {kNoteBetween}, {kNoteBetween, kU, kRecordOdd},
                                                        {kValueElement, kT}, {kEmptyOut, kRecordsOut, kT},
                                                        {kEmptyOut}, {kRecordsOut}, {kA, kBadA, kT, kU},
                                                        {kA, kBadOut, kU}, {kWrittenOnly, kEmptyOut}};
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

// The tree's step with a rule on the first side: that side rewritten, then
// merged with the other one, if any.
std::string TreeStep(const xml::NodePtr& first, const xml::NodePtr& second, const UnifyTableEntry& entry) {
  Result<xml::NodePtr> rewritten = RewriteResponse(first, entry);
  EXPECT_TRUE(rewritten.ok() && *rewritten);
  CUnifyMerger tree;
  tree.joinKind = entry.GetUnify().ToUtf8();
  const xml::DocumentPtr output = Doc("<response/>");
  const Status merged = tree.Merge(*rewritten, second, output->firstChild());
  EXPECT_TRUE(merged.ok() || merged.code() == QS_E_UNIFICATION_SOURCE_INVALID) << merged.code();
  return output->firstChild()->xml();
}

TEST(CompactElements, ARuleReadsWhatTheTreeRewriterReads) {
  const auto rules = testing::UnifyRules(
      {"<unifyrule><Provider>P</Provider><Dsn>D</Dsn><unify>left outer join</unify>"
       "<pattern><rid>K</rid><lid>Key</lid></pattern><pattern><rid>X</rid><lid>Ex</lid></pattern></unifyrule>"});
  ASSERT_TRUE(rules);
  const std::vector<std::vector<std::string>> inputs = {
      {kNoteBetween, kCode}, {kRecordOdd, kT},        {kValueElement, kEmptyOut}, {kRecordsOut, kOddFirst, kU},
      {kWrittenOnly},        {kOddRecord, kCaption}, {kComment, kBadA, kA}};
  for (const auto& items : inputs) {
    for (const auto& other : {std::vector<std::string>{}, std::vector<std::string>{kT, kCode}}) {
      const xml::DocumentPtr input = Doc(Response(items));
      const xml::DocumentPtr second = other.empty() ? nullptr : Doc(Response(other));
      const std::string tree = TreeStep(input->firstChild(), second ? second->firstChild() : nullptr, *rules);

      compact::Heads heads;
      const compact::Response held = Compact(input, heads);
      const compact::Response right = second ? Compact(second, heads) : compact::Response();
      Result<compact::Response> unified =
          compact::UnifyStep(&held, second ? &right : nullptr, rules.get(), nullptr, heads, kFree);
      ASSERT_TRUE(unified.ok());
      EXPECT_EQ(Written(*unified, heads), tree) << Response(items) << "\n" << Response(other);
    }
  }
}

}  // namespace
}  // namespace quor::core
