#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "accessor/answer_text.h"
#include "accessor/tests/test_util.h"

namespace quor::accessor {
namespace {

using testing::Load;

TEST(AnswerText, WritesWhatTheDocumentModelWrites) {
  const std::string tricky = "a\"b<c>&d\te\nf\rg'h ]]> \xC3\xA9";
  const xml::DocumentPtr doc = xml::Document::Create();
  const xml::NodePtr table = doc->createElement("table");
  table->setAttribute("name", tricky);
  doc->appendChild(table);
  const xml::NodePtr record = doc->createElement("record");
  table->appendChild(record);
  const xml::NodePtr full = doc->createElement("column");
  full->setAttribute("name", "x");
  full->setText(tricky);
  record->appendChild(full);
  const xml::NodePtr empty = doc->createElement("column");
  empty->setAttribute("type", "DBTYPE_STR");
  record->appendChild(empty);
  const xml::DocumentPtr embedded =
      Load("<a k=\"1 &amp; 2\"><![CDATA[x<y]]>y]]&gt;<!--c--><?p d?><b/>&#xD;</a>");
  const xml::NodePtr holder = doc->createElement("column");
  holder->appendChild(embedded->documentElement()->cloneNode(true));
  record->appendChild(holder);

  AnswerText out;
  out.Open("table");
  out.Attribute("name", tricky);
  out.Open("record");
  out.Open("column", AnswerText::StartTag("column", {{"name", "x"}}));
  out.Text(tricky);
  out.Close();
  out.Open("column", AnswerText::StartTag("column", {{"type", "DBTYPE_STR"}}));
  out.Text("");
  out.Close();
  out.Open("column");
  out.Node(*embedded->documentElement());
  out.Close();
  out.Close();
  out.Close();
  EXPECT_EQ(out.str(), table->xml());
  // Written at the top, a document's element goes through the tracked path.
  AnswerText top;
  top.Node(*embedded->documentElement());
  EXPECT_EQ(top.str(), embedded->documentElement()->xml());
}

TEST(AnswerText, KeepsTopFirstChildAndResultCodesAcrossRewinds) {
  AnswerText out;
  out.Open("response");
  const AnswerText::Mark start = out.Here();
  out.Open("resultCode");
  out.Text("80040E2F");
  out.Close();
  EXPECT_FALSE(out.ResultCodesZero());
  out.Rewind(start);
  EXPECT_TRUE(out.ResultCodesZero());
  EXPECT_TRUE(out.FirstChild().empty());

  // A part written on its own becomes children where it is appended.
  AnswerText head;
  head.Open("resultCode");
  head.PlainText("0");
  head.Close();
  head.Open("parameter");
  head.Close();
  out.Append(head);
  out.Close();
  EXPECT_EQ(out.str(), "<response><resultCode>0</resultCode><parameter/></response>");
  EXPECT_EQ(out.Top(), out.str());
  EXPECT_EQ(out.FirstChild(), "<resultCode>0</resultCode>");
  EXPECT_TRUE(out.ResultCodesZero());

  AnswerText empty;
  empty.Open("response");
  empty.Open("resultCode");
  empty.Close();
  empty.Close();
  EXPECT_FALSE(empty.ResultCodesZero()) << "a resultCode without text is not \"0\"";
}

// With a sink, the text leaves in pieces once it has grown past a flush's
// worth, each ending on a whole tag; what stays is the text since, and a
// rewind past what left breaks the answer instead of cutting it.
TEST(AnswerText, SendsWhatItHoldsAtWholeTagsAndCannotTakeItBack) {
  struct Collect : com::ResultSink {
    Status Write(std::string_view piece) override {
      pieces.emplace_back(piece);
      return {};
    }
    std::vector<std::string> pieces;
  } sink;
  AnswerText out;
  out.StreamTo(&sink);
  out.Open("response");
  const AnswerText::Mark start = out.Here();
  out.Open("table");
  std::string whole = "<response><table>";
  for (int i = 0; sink.pieces.size() < 2; ++i) {
    out.Open("record");
    EXPECT_TRUE(out.FlushIfLarge().ok());  // a start tag still open is never sent
    out.Open("column");
    out.Close();
    EXPECT_TRUE(out.FlushIfLarge().ok());
    out.Text(std::to_string(i));
    out.Close();
    EXPECT_TRUE(out.FlushIfLarge().ok());
    whole += "<record><column/>" + std::to_string(i) + "</record>";
  }
  for (const std::string& piece : sink.pieces) {
    EXPECT_GE(piece.size(), AnswerText::kFlushAt);
    EXPECT_TRUE(piece.ends_with("</record>") || piece.ends_with("<column/>")) << piece.substr(piece.size() - 20);
  }
  EXPECT_LT(out.str().size(), AnswerText::kFlushAt);
  EXPECT_TRUE(out.Streamed());
  EXPECT_TRUE(out.Top().empty());
  out.Close();
  out.Close();
  EXPECT_EQ(sink.pieces[0] + sink.pieces[1] + out.str(), whole + "</table></response>");

  out.Rewind(start);
  EXPECT_TRUE(out.Broken());
  EXPECT_TRUE(out.str().empty());
}

// The writer vouches for the text it knows to be as the document model
// writes it, and for nothing else: a whole answer, and each piece of whole
// rows it sends.
TEST(AnswerText, VouchesOnlyForTextAsTheDocumentModelWritesIt) {
  const auto whole = [](const std::string& value) {
    AnswerText out;
    out.Open("response");
    out.Open("table");
    out.Attribute("name", "t");
    out.Open("column", AnswerText::StartTag("column", {{"name", "c"}}));
    out.Text(value);
    out.Close();
    out.Close();
    out.Close();
    return out.WrittenElement();
  };
  for (const char* taken : {"a<b>&\"'\r", "x\ty\nz", "\x7F \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", " x "})
    EXPECT_TRUE(whole(taken)) << taken;
  for (const char* refused : {"a\x01", "\x1F", "a\x0B", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xC3", "\xC0\xAF",
                              "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "  ", "\t\n"})
    EXPECT_FALSE(whole(refused)) << refused;
  EXPECT_FALSE(AnswerText::StartTag("column", {{"name", "a\x01"}}).written);
  AnswerText two;
  two.Open("a");
  two.Close();
  EXPECT_TRUE(two.WrittenElement());
  two.Open("b");
  two.Close();
  EXPECT_FALSE(two.WrittenElement());

  struct Collect : com::ResultSink {
    Status Write(std::string_view piece) override {
      pieces.emplace_back(piece, false);
      return {};
    }
    Status WriteElements(std::string_view piece) override {
      pieces.emplace_back(piece, true);
      return {};
    }
    std::vector<std::pair<std::string, bool>> pieces;
  } sink;
  AnswerText out;
  out.StreamTo(&sink);
  out.Open("response");
  out.Open("table");
  const auto row = [&](const std::string& value) {
    out.Open("record");
    out.Open("column");
    out.Text(value);
    out.Close();
    out.Close();
    EXPECT_TRUE(out.FlushIfLarge().ok());
  };
  while (sink.pieces.size() < 3) row("value");
  row("a\x01");
  while (sink.pieces.size() < 4) row("value");
  while (sink.pieces.size() < 5) row("value");
  ASSERT_EQ(sink.pieces.size(), 5u);
  // The first piece opens the answer; the fourth holds the refused value.
  EXPECT_FALSE(sink.pieces[0].second);
  EXPECT_TRUE(sink.pieces[1].second);
  EXPECT_TRUE(sink.pieces[2].second);
  EXPECT_FALSE(sink.pieces[3].second);
  EXPECT_NE(sink.pieces[3].first.find("a\x01"), std::string::npos);
  EXPECT_TRUE(sink.pieces[4].second);
}

}  // namespace
}  // namespace quor::accessor
