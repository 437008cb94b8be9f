#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/xml/escape.h"
#include "test_util.h"

namespace quor::xml {
namespace {

using Invalid = EscapeRules::Invalid;

TEST(Escape, TextAndAttributeRules) {
  const std::string_view in = "a&b<c>d\"e\tf\ng\rh\x01i\xEF\xBF\xBEj\xEF\xBB\xBFk";
  EXPECT_EQ(Escaped(in), "a&amp;b&lt;c&gt;d\"e\tf\ng&#xD;h\x01i\xEF\xBF\xBEj\xEF\xBB\xBFk");
  EXPECT_EQ(Escaped(in, {.attribute = true}),
            "a&amp;b&lt;c&gt;d&quot;e&#x9;f&#xA;g&#xD;h\x01i\xEF\xBF\xBEj\xEF\xBB\xBFk");
  EXPECT_EQ(Escaped(in, {.decimalReferences = true, .invalid = Invalid::Replace}),
            "a&amp;b&lt;c&gt;d\"e\tf\ng&#13;h\xEF\xBF\xBDi\xEF\xBF\xBDj\xEF\xBB\xBFk");
  EXPECT_EQ(Escaped(in, {.attribute = true, .decimalReferences = true, .invalid = Invalid::Drop}),
            "a&amp;b&lt;c&gt;d&quot;e&#9;f&#10;g&#13;hij\xEF\xBB\xBFk");
  // A lead byte at the very end is an ordinary byte.
  EXPECT_EQ(Escaped("x\xEF\xBF", {.invalid = Invalid::Drop}), "x\xEF\xBF");
}

TEST(Escape, WhatIsWrittenLoadsBackAsItWas) {
  const std::string value = "tab\tline\nCR\rCRLF\r\n& < > \" ' \xE6\x97\xA5";
  for (const bool attribute : {false, true}) {
    const EscapeRules rules{.attribute = attribute};
    const std::string doc = attribute ? "<r a=\"" + Escaped(value, rules) + "\"/>"
                                      : "<r>" + Escaped(value, rules) + "</r>";
    const DocumentPtr parsed = testing::Parse(doc);
    const NodePtr root = parsed->documentElement();
    ASSERT_TRUE(root);
    EXPECT_EQ(attribute ? root->getAttribute("a").value_or("") : root->text(), value) << doc;
  }
}

// The escape byte by byte, as plainly as it can be written.
std::string PlainEscape(std::string_view s, const EscapeRules& rules) {
  std::string out;
  const bool dec = rules.decimalReferences;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t width = 0;
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '\r') out += dec ? "&#13;" : "&#xD;";
    else if (rules.attribute && c == '"') out += "&quot;";
    else if (rules.attribute && c == '\t') out += dec ? "&#9;" : "&#x9;";
    else if (rules.attribute && c == '\n') out += dec ? "&#10;" : "&#xA;";
    else if (c < 0x20 && c != '\t' && c != '\n') width = 1;
    else if (c == 0xEF && i + 2 < s.size() && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF'))
      width = 3;
    else out += static_cast<char>(c);
    if (width == 0) continue;
    if (rules.invalid == Invalid::Keep) out.append(s.substr(i, width));
    else if (rules.invalid == Invalid::Replace) out += "\xEF\xBF\xBD";
    i += width - 1;
  }
  return out;
}

TEST(Escape, GivesTheBytesOfThePlainEscape) {
  // Texts dense in markup, texts of long plain runs (past the escape's own
  // gathering room), and every byte that needs a look.
  const std::string_view pieces[] = {"<", ">", "&", "\"", "\t", "\n", "\r", "\x01", std::string_view("\0", 1),
                                     "\x1F", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xEF\xBF\xBD", "\xEF\xBF", "\xEF",
                                     "\xEF\xBB\xBF", "a", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xFF",
                                     "<row><id>12</id></row>"};
  std::vector<std::string> inputs = {"", "plain", std::string(10000, 'x'), std::string(5000, '<')};
  uint32_t seed = 57;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int k = 0; k < 60; ++k) {
    std::string in;
    const size_t parts = next() % 200;
    for (size_t p = 0; p < parts; ++p) {
      if (next() % 32 == 0) in.append(next() % 5000, 'p');
      else in += pieces[next() % std::size(pieces)];
    }
    inputs.push_back(std::move(in));
  }
  for (const bool attribute : {false, true})
    for (const bool decimal : {false, true})
      for (const Invalid invalid : {Invalid::Keep, Invalid::Replace, Invalid::Drop}) {
        const EscapeRules rules{.attribute = attribute, .decimalReferences = decimal, .invalid = invalid};
        for (const std::string& in : inputs) {
          const std::string expected = PlainEscape(in, rules);
          ASSERT_EQ(Escaped(in, rules), expected);
          std::string appended = "before";
          AppendEscaped(appended, in, rules);
          ASSERT_EQ(appended, "before" + expected);
        }
      }
}

}  // namespace
}  // namespace quor::xml
