// An answer text goes into the Query answer unparsed only when parsing it and
// writing it out again would give the same text.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/query/ResultText.h"
#include "platform/com/bstr.h"
#include "platform/xml/dom.h"

namespace quor::core {
namespace {

// The text the engine used to make of `text`: parsed, its first node written.
std::optional<std::u16string> Rewritten(const std::u16string& text) {
  const xml::DocumentPtr doc = xml::Document::Create();
  if (!doc->loadXML(std::u16string_view(text)) || !doc->firstChild()) return std::nullopt;
  return com::Bstr::FromUtf8(doc->firstChild()->xml()).Str();
}

TEST(WrittenAnswers, WrittenElementsAreExactlyWhatTheWriterGives) {
  const std::u16string written[] = {
      u"<table name=\"a.b\"><record><column name=\"id\" type=\"DBTYPE_I4\">1</column><column name=\"v\"/></record>"
      u"</table>",
      u"<x a=\"&amp;&lt;&gt;&quot;&#x9;&#xA;&#xD;'\">a&amp;b&lt;c&gt;&#xD;\t\n \"' \u00e9\U0001F600<y/></x>",
      u"<response><resultCode>0</resultCode></response>",
      u"<e/>",
  };
  for (const std::u16string& text : written) {
    EXPECT_TRUE(IsWrittenElement(text)) << com::Bstr(text).ToUtf8();
    EXPECT_EQ(Rewritten(text), text) << com::Bstr(text).ToUtf8();
  }
  WrittenElement element;
  ASSERT_TRUE(IsWrittenElement(written[0], &element));
  EXPECT_EQ(element.tag, u"table");
  EXPECT_EQ(element.name, u"a.b");
  ASSERT_TRUE(IsWrittenElement(com::Bstr(written[0]).ToUtf8(), &element));
  EXPECT_EQ(element.tag, u"table");
  EXPECT_EQ(element.name, u"a.b");
  // Bytes that are no UTF-8, or a character XML refuses, in UTF-8 form.
  for (const std::string_view bad : {"<x>\xC3</x>", "<x>\xED\xA0\x80</x>", "<x>\xEF\xBF\xBE</x>", "<x>\xC0\xAF</x>"})
    EXPECT_FALSE(IsWrittenElement(bad)) << bad;

  // Each parses to something written differently, or does not parse.
  const std::u16string other[] = {
      u"<a></a>", u"<a> </a>", u"<a><b/> <c/></a>", u"<a b='1'/>", u"<a b=\"1\" b=\"2\"/>", u"<a>x\r</a>",
      u"<a>&#65;</a>", u"<a>&apos;</a>", u"<a>]]&gt;></a>", u"<?xml version=\"1.0\"?><a/>", u"<a/><!--c-->",
      u"<a><![CDATA[x]]></a>", u"<a  b=\"1\"/>", u"<a b=\"\t\"/>", u"<a>\x01</a>", u"<a>\xD800</a>", u"<a>x</b>",
      u"<a>", u" <a/>", u"<a/>x", u"\xFEFF<a/>", u"<a b=\"<\"/>", u"<a>&amp</a>",
  };
  for (const std::u16string& text : other) EXPECT_FALSE(IsWrittenElement(text)) << com::Bstr(text).ToUtf8();
}

// Random elements whose values and texts hold what the rules are about,
// some of them then spoilt by one change.
class Generator {
 public:
  std::u16string Element(int depth) {
    std::u16string s = u"<" + Pick(kNames);
    for (unsigned n = random_() % 3; n > 0; --n) s += u" " + Pick(kNames) + u"=\"" + Run() + u"\"";
    if (depth > 2 || random_() % 3 == 0) return s + u"/>";
    s += u">";
    for (unsigned n = random_() % 3; n > 0; --n) s += random_() % 2 ? Element(depth + 1) : Run();
    return s + u"</" + s.substr(1, 1) + u">";
  }
  void Spoil(std::u16string& s) {
    const size_t at = random_() % (s.size() + 1);
    if (random_() % 2 && at < s.size()) s.erase(at, 1);
    else s.insert(at, Pick(kExtras));
  }
  bool Coin() { return random_() % 2; }

 private:
  std::u16string Run() {
    std::u16string s;
    for (unsigned n = random_() % 4; n > 0; --n) s += Pick(kPieces);
    return s;
  }
  template <size_t N>
  std::u16string Pick(const std::u16string_view (&from)[N]) {
    return std::u16string(from[random_() % N]);
  }
  static constexpr std::u16string_view kNames[] = {u"a", u"b"};
  static constexpr std::u16string_view kPieces[] = {
      u"x",  u" ",  u"\n",    u"\t",    u"\r",    u"&amp;", u"&#xD;", u"&#xA;", u"&#x9;",       u"&quot;",
      u"'", u"\"", u"&gt;",  u">",     u"]]",    u"<",     u"&lt;",  u"\u00e9", u"\U0001F600"};
  static constexpr std::u16string_view kExtras[] = {u" ", u"<!--c-->", u"<![CDATA[x]]>", u"&apos;", u"</a>", u"<a/>"};
  std::mt19937 random_{7};
};

TEST(WrittenAnswers, WhatPassesUnparsedWouldComeBackUnchanged) {
  Generator generate;
  int taken = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::u16string text = generate.Element(0);
    if (generate.Coin()) generate.Spoil(text);
    const bool written = IsWrittenElement(text);
    // The UTF-8 reading of the same text agrees (a lone surrogate has no UTF-8 form).
    const std::string utf8 = com::Bstr(text).ToUtf8();
    if (com::Bstr::FromUtf8(utf8).Str() == text) {
      ASSERT_EQ(IsWrittenElement(utf8), written) << utf8;
      // Read in parts cut after some of its '>', as a streamed answer is,
      // it gets the same verdict.
      WrittenStream parts;
      size_t from = 0;
      bool fed = true;
      for (size_t gt = utf8.find('>'); gt != std::string::npos && fed; gt = utf8.find('>', gt + 1)) {
        if (!generate.Coin()) continue;
        fed = parts.Feed(std::string_view(utf8).substr(from, gt + 1 - from));
        from = gt + 1;
      }
      ASSERT_EQ(fed && parts.Feed(std::string_view(utf8).substr(from)) && parts.Complete(), written) << utf8;
    }
    if (!written) {
      ++refused;
      continue;
    }
    ++taken;
    ASSERT_EQ(Rewritten(text), text) << com::Bstr(text).ToUtf8();
  }
  EXPECT_GT(taken, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace quor::core

namespace quor::core {
namespace {

// Text its writer vouches for is taken at its word only where that changes
// nothing: the element learnt is the one a full read learns, and a stream
// that takes vouched pieces unread ends as one that reads them all.
// Every shape of a part is written as the node it stands for, and a null
// node is no part at all (the walk adds no part for it).
TEST(WrittenAnswers, EachShapeOfAPartIsWrittenAsItsNode) {
  const ResultPart none;
  EXPECT_FALSE(Holds(none));
  EXPECT_FALSE(Holds(NodePart(nullptr)));
  EXPECT_TRUE(Written(none).IsNull());
  ASSERT_TRUE(AsNode(none).ok());
  EXPECT_FALSE(*AsNode(none));

  com::Bstr answer = com::Bstr::FromUtf8("<table name=\"t\"><record/></table>");
  ResultPart text;
  ASSERT_TRUE(TakeWrittenResponse(answer, text));
  const std::string inResponse = "<response><table name=\"t\"><record/></table></response>";
  EXPECT_EQ(Written(text).ToUtf8(), inResponse);
  const Result<xml::NodePtr> parsed = AsNode(text);
  ASSERT_TRUE(parsed.ok() && *parsed);
  EXPECT_EQ((*parsed)->xml(), inResponse);

  const ResultPart node = NodePart(*parsed);
  std::string appended;
  AppendTo(text, appended);
  AppendTo(node, appended);
  EXPECT_EQ(appended, inResponse + inResponse);
  EXPECT_EQ(Written(node).ToUtf8(), inResponse);
}

TEST(WrittenAnswers, VouchedTextEndsAsReadText) {
  for (const std::string_view text : {"<table name=\"a&amp;b.c\" type=\"t\"><record/></table>",
                                      "<response><table name=\"x\"/></response>", "<e/>"}) {
    com::Bstr plain = com::Bstr::FromUtf8(text), vouched = com::Bstr::TakeWrittenElement(std::string(text));
    ASSERT_TRUE(vouched.WrittenElement());
    EXPECT_FALSE(plain.WrittenElement());
    ResultPart read, taken;
    ASSERT_TRUE(TakeWrittenResponse(plain, read));
    ASSERT_TRUE(TakeWrittenResponse(vouched, taken));
    const WrittenText &readText = std::get<WrittenText>(read), &takenText = std::get<WrittenText>(taken);
    EXPECT_EQ(takenText.element.tag, readText.element.tag) << text;
    EXPECT_EQ(takenText.element.name, readText.element.name) << text;
    EXPECT_EQ(takenText.inResponse, readText.inResponse) << text;
    EXPECT_EQ(Written(taken).Utf8(), Written(read).Utf8());
  }
  // Not UTF-8: taken as any text is, unmarked.
  EXPECT_FALSE(com::Bstr::TakeWrittenElement("<x>\xC3</x>").WrittenElement());

  // Pieces after the table's start: each read, or vouched pieces unread.
  const std::string head = "<response><table name=\"t\">", rows = "<record><c>1</c></record><record/>",
                    tail = "</table></response>";
  const auto ends = [](const std::vector<std::pair<std::string, bool>>& pieces) {
    WrittenStream stream;
    for (const auto& [piece, vouched] : pieces)
      if (!(vouched ? stream.FeedElements(piece) : stream.Feed(piece))) return std::string("refused");
    return std::to_string(stream.Complete()) + " " + stream.Top() + " " + std::to_string(stream.TopChildren()) +
           " " + stream.FirstChild();
  };
  for (const std::string& last : {rows, std::string("<record>\x01</record>"),
                                  std::string("<record>\xEF\xBF\xBF</record>"), std::string("<record></record>")}) {
    const std::string read = ends({{head, false}, {rows, false}, {last, false}, {tail, false}});
    EXPECT_EQ(ends({{head, false}, {rows, true}, {last, false}, {tail, false}}), read) << last;
  }
  EXPECT_EQ(ends({{head, false}, {rows, true}, {tail, false}}), "1 response 1 table");
  // Vouched pieces where the top's children are counted are read all the same.
  EXPECT_EQ(ends({{"<response>", false}, {"<table/><table/>", true}, {"</response>", false}}), "1 response 2 table");
  EXPECT_EQ(ends({{"<response>", false}, {"<table>\x01</table>", true}}), "refused");
}

}  // namespace
}  // namespace quor::core
