// The name a principal's failed sign-ins are counted under: every spelling
// the directory takes for one account gives one name, and different accounts
// keep different names.
#include <gtest/gtest.h>

#include "core/store/SignInCounts.h"

namespace quor::core::testing {
namespace {

TEST(SignInCountsKey, SpellingsOfOneAccountShareOneKeyAndOthersDoNot) {
  const std::string carol = CSignInCounts::PrincipalKey(u"carol", u"", u"QuorDom");
  EXPECT_EQ(carol, "p:carol@quordom");
  EXPECT_EQ(CSignInCounts::PrincipalKey(u"Carol", u"QUORDOM", u"QuorDom"), carol);
  EXPECT_EQ(CSignInCounts::PrincipalKey(u"CAROL", u"quordom", u""), carol);

  EXPECT_NE(CSignInCounts::PrincipalKey(u"carol", u"other", u"QuorDom"), carol);
  EXPECT_NE(CSignInCounts::PrincipalKey(u"carl", u"", u"QuorDom"), carol);
  // Without a default realm an empty realm is its own spelling.
  EXPECT_EQ(CSignInCounts::PrincipalKey(u"carol", u"", u""), "p:carol@");
}

}  // namespace
}  // namespace quor::core::testing
