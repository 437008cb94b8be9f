// An SQL text's tokens, counted as SQLite cuts them: what the count takes
// for one quoted token must be one for SQLite too, or a long list could hide
// in it.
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

}  // namespace
}  // namespace quor::odbc
