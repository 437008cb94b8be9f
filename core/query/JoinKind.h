// The join kinds a unify rule or a table's "unify" attribute names, and the
// merged column list's entries, which both mergers build the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor::core {

// Numbered as the keyword table lists their texts, "full outer join" first.
enum class JoinKind : int {
  FullOuter = 0,
  LeftOuter = 1,
  RightOuter = 2,
  Cross = 3,
  Union = 4,
  LeftInner = 5,
  RightInner = 6,
  MaxInner = 7,
  MinInner = 8,
  Equiv = 9,
};
inline constexpr int kJoinKindCount = 10;

// The keyword text of a kind ("full outer join" ...).
std::string_view JoinKindText(JoinKind kind);
// The kind a text names, in any letter case.
std::optional<JoinKind> JoinKindNamed(std::string_view text);

// One entry of the merged column list.
struct MergeColumn {
  std::optional<std::string> name;
  std::optional<std::string> type;
  // Set while one output record is built: the record already holds a column
  // for this entry.
  bool present = false;
};

}  // namespace quor::core
