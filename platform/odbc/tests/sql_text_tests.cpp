// An SQL text's tokens, counted as SQLite cuts them: what the count takes
// for one quoted token must be one for SQLite too, or a long list could hide
// in it; and the words of a limit the database reached.
#include <gtest/gtest.h>

#include <string>

#include "platform/odbc/odbc.h"

namespace quor::odbc {
namespace {

TEST(SqlTokens, NumbersNamesAndOperators) {
  EXPECT_EQ(SqlTokens("id IN (1, 2.5, .5, 0x1F, 1e-3)"), 13u);
  // Hexadecimal digits take no sign: three tokens, not one.
  EXPECT_EQ(SqlTokens("0xe+0xe"), 3u);
  EXPECT_EQ(SqlTokens("a <= b"), 4u);
  EXPECT_EQ(SqlTokens(""), 0u);
}

TEST(SqlTokens, QuotesAndCommentsAreCutAsSqliteCutsThem) {
  EXPECT_EQ(SqlTokens("'a, b, c' \"x, y\" [p, q] `r, s`"), 4u);
  EXPECT_EQ(SqlTokens("'it''s, 1, 2'"), 1u);
  // A quote within a name, a comment or a Tcl variable opens nothing.
  EXPECT_EQ(SqlTokens("[it's] , 1, 2, 3"), 7u);
  EXPECT_EQ(SqlTokens("-- it's\n1, 2 /* it's */ , 3"), 5u);
  EXPECT_EQ(SqlTokens("$a(it's) , 1, 2, 3"), 7u);
  EXPECT_EQ(SqlTokens("'open to the end, 1, 2"), 1u);
}

TEST(LimitReached, SqlitesDepthIsToldWithItsLimit) {
  // As SQLite's driver says it, after the accessor's fault.
  const auto words = LimitReached(
      "OLEDB Error :0x80040E14 - SQLSTATE HY000: [SQLite]Expression tree is too large (maximum depth 1000) (1)");
  ASSERT_TRUE(words);
  EXPECT_NE(words->find("at most 1000 levels deep"), std::string::npos) << *words;
  EXPECT_TRUE(LimitReached("Expression tree is too large (maximum depth 20)"));
  // The statement's own text quoted back in another failure is not it.
  EXPECT_FALSE(LimitReached("near \"Expression tree is too large (maximum depth 5)\": syntax error"));
  EXPECT_FALSE(LimitReached("near \"FORM\": syntax error"));
}

}  // namespace
}  // namespace quor::odbc
