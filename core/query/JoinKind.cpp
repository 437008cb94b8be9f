#include "core/query/JoinKind.h"

#include <algorithm>
#include <array>

#include "core/KeywordTable.h"

namespace quor::core {
namespace {

constexpr std::array<KeywordIndex, kJoinKindCount> kJoinKeywords = {
    KW_FULL_OUTER_JOIN, KW_LEFT_OUTER_JOIN, KW_RIGHT_OUTER_JOIN, KW_CROSS_JOIN,     KW_UNION_JOIN,
    KW_LEFT_INNER_JOIN, KW_RIGHT_INNER_JOIN, KW_MAX_INNER_JOIN,  KW_MIN_INNER_JOIN, KW_EQUIV_JOIN,
};

// Join texts come from configuration files written by hand, so letter case
// does not count; only ASCII letters fold (the texts are ASCII).
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return fold(x) == fold(y); });
}

std::string_view Kw(KeywordIndex index) { return CKeywordTable::Instance().Narrow(index); }

}  // namespace

std::optional<JoinKind> JoinKindNamed(std::string_view text) {
  for (int i = 0; i < kJoinKindCount; ++i)
    if (EqualsIgnoringCase(text, Kw(kJoinKeywords[i]))) return static_cast<JoinKind>(i);
  return std::nullopt;
}

std::string_view JoinKindText(JoinKind kind) {
  const int index = static_cast<int>(kind);
  if (index < 0 || index >= kJoinKindCount) return Kw(KW_FULL_OUTER_JOIN);
  return Kw(kJoinKeywords[index]);
}

}  // namespace quor::core
