// Parsing text: what is kept, what is refused and where.
#include "platform/xml/dom.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>

namespace quor::xml {
namespace {

using testing::Parse;

TEST(XmlLoad, DeclarationAndCommentRoundTrip) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- settings --><OLEDBSetting><Provider>SQLOLEDB</Provider>"
      "</OLEDBSetting>";
  auto doc = Parse(text);
  ASSERT_EQ(doc->childNodes().size(), 3u);
  EXPECT_EQ(doc->firstChild()->nodeName(), "xml");
  EXPECT_EQ(doc->firstChild()->nextSibling()->nodeName(), "#comment");
  EXPECT_EQ(doc->documentElement()->nodeName(), "OLEDBSetting");
  EXPECT_EQ(doc->xml(), text);
  EXPECT_EQ(doc->documentElement()->xml(), "<OLEDBSetting><Provider>SQLOLEDB</Provider></OLEDBSetting>");
  EXPECT_FALSE(doc->parseError().failed());
}

TEST(XmlLoad, WhiteSpaceOnlyTextIsDropped) {
  auto doc = Parse(
      "<?xml version=\"1.0\"?>\n<!-- c -->\n<a>\n  <b> x </b>\n  <c>   </c>\n\t<d><![CDATA[  ]]></d>\n"
      "<p>one <i>two</i> three</p></a>\n");
  auto a = doc->documentElement();
  EXPECT_EQ(doc->childNodes().size(), 3u);
  auto kids = a->childNodes();
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(kids[0]->text(), " x ") << "text with content is kept as it is";
  EXPECT_FALSE(kids[1]->hasChildNodes());
  EXPECT_EQ(kids[2]->firstChild()->nodeType(), NodeType::CData) << "CDATA is never dropped";
  EXPECT_EQ(kids[3]->xml(), "<p>one <i>two</i> three</p>");
  EXPECT_EQ(a->xml(), "<a><b> x </b><c/><d><![CDATA[  ]]></d><p>one <i>two</i> three</p></a>");
}

TEST(XmlLoad, LineEndsReferencesAndAttributeWhiteSpace) {
  auto doc = Parse("<a t=\"x\ty\r\nz\" r=\"1&#10;2\">l1\r\nl2\rl3 &#x41;&#66;&lt;&amp;&gt;&quot;&apos;</a>");
  auto a = doc->documentElement();
  EXPECT_EQ(a->text(), "l1\nl2\nl3 AB<&>\"'");
  EXPECT_EQ(a->getAttribute("t"), "x y z");
  EXPECT_EQ(a->getAttribute("r"), "1\n2") << "a character reference is not normalised";
}

TEST(XmlLoad, ProcessingInstructionsAndDoctype) {
  auto doc = Parse("<!DOCTYPE a [<!ELEMENT a ANY>]><?app do this?><a><?inner x?></a>");
  auto kids = doc->childNodes();
  ASSERT_EQ(kids.size(), 2u) << "the DOCTYPE is not kept";
  EXPECT_EQ(kids[0]->nodeName(), "app");
  EXPECT_EQ(kids[0]->nodeValue(), "do this");
  EXPECT_EQ(kids[1]->firstChild()->nodeName(), "inner");
  EXPECT_EQ(doc->xml(), "<?app do this?><a><?inner x?></a>");

  // Instruction data is kept to the last character, trailing blanks included.
  auto pi = Parse("<a><?p data here ?><?q?></a>");
  auto p = pi->documentElement()->firstChild();
  EXPECT_EQ(p->nodeValue(), "data here ");
  EXPECT_EQ(p->nextSibling()->nodeValue(), "");
  EXPECT_EQ(pi->xml(), "<a><?p data here ?><?q?></a>");
  EXPECT_TRUE(p->setNodeValue("other"));
  EXPECT_EQ(p->nodeName(), "p");
  EXPECT_EQ(p->xml(), "<?p other?>");
  EXPECT_TRUE(p->setText(""));
  EXPECT_EQ(p->xml(), "<?p?>");
}

TEST(XmlLoad, DeclaredEncodingIgnoredForText) {
  auto doc = Parse("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a>日本</a>");
  EXPECT_EQ(doc->documentElement()->text(), "日本");
  EXPECT_EQ(doc->firstChild()->nodeValue(), "version=\"1.0\" encoding=\"Shift_JIS\"");

  auto bom = Parse("\xEF\xBB\xBF<a>x</a>");
  EXPECT_EQ(bom->xml(), "<a>x</a>");
}

TEST(XmlLoad, WideText) {
  auto doc = Document::Create();
  ASSERT_TRUE(doc->loadXML(std::u16string_view(u"\xFEFF<a b=\"ü\">日本\U0001F600</a>")));
  EXPECT_EQ(doc->xml(), "<a b=\"ü\">日本\U0001F600</a>");

  const char16_t broken[] = {u'<', u'a', u'>', 0xD800, u'<', u'/', u'a', u'>'};
  EXPECT_FALSE(doc->loadXML(std::u16string_view(broken, 8)));
  EXPECT_EQ(doc->parseError().code(), ParseErrorCode::BadEncoding);
  EXPECT_EQ(doc->parseError().line, 1);
  EXPECT_EQ(doc->parseError().linepos, 4);
  EXPECT_FALSE(doc->hasChildNodes());
}

struct BadCase {
  const char* text;
  ParseErrorCode code;
  long line;
  long linepos;
};

TEST(XmlLoad, MalformedTextIsPlaced) {
  const BadCase cases[] = {
      {"<a><b></a>", ParseErrorCode::TagMismatch, 1, 9},
      {"<root>\n  <a>\n  </b>\n</root>", ParseErrorCode::TagMismatch, 3, 5},
      {"<root><a>text", ParseErrorCode::UnexpectedEnd, 1, 14},
      {"<root>\n<a x=\"1", ParseErrorCode::UnexpectedEnd, 2, 8},
      {"<a>\xC3\x28</a>", ParseErrorCode::BadEncoding, 1, 4},
      {"<a>ok</a\xFF>", ParseErrorCode::BadEncoding, 1, 9},
      {"<a>\xC0\xAF</a>", ParseErrorCode::BadEncoding, 1, 4},       // overlong
      {"<a>\xED\xA0\x80</a>", ParseErrorCode::BadEncoding, 1, 4},   // encoded surrogate
      {"<a>日本\xE6\x97</a>", ParseErrorCode::BadEncoding, 1, 6},    // cut character
      {"<a>x\x01y</a>", ParseErrorCode::InvalidCharacter, 1, 5},
      {"<a>fish & chips</a>", ParseErrorCode::BadReference, 1, 9},
      {"<a>&nbsp;</a>", ParseErrorCode::BadReference, 1, 4},
      {"<a>&#0;</a>", ParseErrorCode::BadReference, 1, 4},
      {"<a b=\"&\"/>", ParseErrorCode::BadReference, 1, 7},
      {"<a b=\"<\"/>", ParseErrorCode::Syntax, 1, 7},
      {"<a x=\"1\" y=\"2\" x=\"3\"/>", ParseErrorCode::DuplicateAttribute, 1, 16},
      {"<a/><b/>", ParseErrorCode::TopLevelContent, 1, 5},
      {"hello<a/>", ParseErrorCode::TopLevelContent, 1, 1},
      {"<a/>\ntail", ParseErrorCode::TopLevelContent, 2, 1},
      {"", ParseErrorCode::NoDocumentElement, 1, 1},
      {"<!-- only -->", ParseErrorCode::NoDocumentElement, 1, 14},
      {"  <?xml version=\"1.0\"?><a/>", ParseErrorCode::Declaration, 1, 3},
      {"<a/><?xml version=\"1.0\"?>", ParseErrorCode::Declaration, 1, 5},
      {"<?XML version=\"1.0\"?><a/>", ParseErrorCode::Declaration, 1, 3},
      {"<?xml encoding=\"UTF-8\"?><a/>", ParseErrorCode::Declaration, 1, 1},
      {"<a><!-- x -- y --></a>", ParseErrorCode::Syntax, 1, 11},
      {"<a>x ]]> y</a>", ParseErrorCode::Syntax, 1, 6},
      {"<1a/>", ParseErrorCode::Syntax, 1, 2},
      {"<a b=1/>", ParseErrorCode::Syntax, 1, 6},
      {"not xml at all", ParseErrorCode::TopLevelContent, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse("<previous>content</previous>");
    EXPECT_FALSE(doc->loadXML(c.text));
    const ParseError& e = doc->parseError();
    EXPECT_EQ(e.code(), c.code) << e.reason;
    EXPECT_FALSE(e.reason.empty());
    EXPECT_EQ(e.line, c.line) << e.reason;
    EXPECT_EQ(e.linepos, c.linepos) << e.reason;
    EXPECT_FALSE(doc->hasChildNodes()) << "a failed load leaves the document empty";
    EXPECT_EQ(doc->xml(), "");
  }
}

TEST(XmlLoad, SourceTextOfTheBadLine) {
  auto doc = Document::Create();
  EXPECT_FALSE(doc->loadXML("<root>\r\n  <item a='1' a='2'/>\r\n</root>"));
  EXPECT_EQ(doc->parseError().line, 2);
  EXPECT_EQ(doc->parseError().srcText, "  <item a='1' a='2'/>");
  EXPECT_NE(doc->parseError().reason.find("\"a\""), std::string::npos) << doc->parseError().reason;
}

TEST(XmlLoad, EveryTruncationFailsCleanly) {
  const std::string full =
      "<?xml version=\"1.0\"?><!--c--><root a=\"1\" b='2'><x>t&amp;u</x><![CDATA[d]]><?p q?><y/>"
      "<z>日本</z></root>";
  auto doc = Document::Create();
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(full.substr(0, n));
    EXPECT_FALSE(doc->loadXML(std::string_view(full).substr(0, n)));
    EXPECT_NE(doc->parseError().errorCode, 0);
    EXPECT_GE(doc->parseError().line, 1);
    EXPECT_FALSE(doc->hasChildNodes());
  }
  ASSERT_TRUE(doc->loadXML(full));
  EXPECT_EQ(doc->parseError().errorCode, 0) << "a good load clears the last error";
  EXPECT_EQ(doc->parseError().reason, "");
  EXPECT_EQ(doc->xml(), "<?xml version=\"1.0\"?><!--c--><root a=\"1\" b=\"2\"><x>t&amp;u</x><![CDATA[d]]><?p q?><y/>"
                        "<z>日本</z></root>");
}

TEST(XmlLoad, GarbageNeverCrashes) {
  // Byte soup made of markup pieces: each input either loads or reports a placed error.
  const char* pieces[] = {"<", ">", "a", "/", "=", "\"", "'", "&", ";", "!", "--", "?", "[CDATA[", "]]", "xml",
                          " ", "\n", "\xC3", "\xA9", "#", "x", "<?xml ", "?>", "<!DOCTYPE", "]"};
  constexpr size_t kPieces = sizeof(pieces) / sizeof(pieces[0]);
  uint32_t seed = 12345;
  auto doc = Document::Create();
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = 1 + round % 40;
    for (int i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += pieces[(seed >> 16) % kPieces];
    }
    if (doc->loadXML(text)) {
      EXPECT_TRUE(doc->documentElement()) << text;
    } else {
      EXPECT_NE(doc->parseError().errorCode, 0) << text;
      EXPECT_FALSE(doc->hasChildNodes()) << text;
    }
  }
}

// The calling thread's processor time.
std::chrono::nanoseconds ThreadTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(XmlLoad, LargeDocumentIsFast) {
  // About 10 MB with 100k elements: parsing and writing stay linear.
  std::string text = "<?xml version=\"1.0\"?><root>";
  for (int i = 0; i < 100000; ++i) {
    text += "<record id=\"";
    text += std::to_string(i);
    text += "\" kind=\"row\"><column name=\"NAME\" type=\"text\">";
    text += std::string(50, 'a' + i % 26);
    text += "</column></record>";
  }
  text += "</root>";
  ASSERT_GT(text.size(), 10u * 1000 * 1000);

  // The thread's own processor time: what other work the machine has does
  // not add to it.
  const auto start = ThreadTime();
  auto doc = Parse(text);
  const std::string out = doc->xml();
  const auto spent = ThreadTime() - start;
  EXPECT_EQ(out, text);
  EXPECT_EQ(doc->documentElement()->childNodes().size(), 100000u);
  EXPECT_EQ(doc->documentElement()->lastChild()->getAttribute("id"), "99999");
  // Generous so that debug and sanitizer builds pass; a quadratic step would not.
  EXPECT_LT(spent, std::chrono::seconds(20));
}

}  // namespace
}  // namespace quor::xml
