// The merge over documents that the compact merger answers as: a plain walk
// of DOM trees, kept only as the reference the tests run the same documents
// through. Its creator sets `joinKind`, runs merges and drops the object;
// the key column it picks holds for every later pair it joins.
//
// Inputs are only read. A table, record or column of the wrong shape is left
// out where a join meets it, or the pair joins to none; a failing DOM call
// fails the merge with its status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/UnifyTable.h"
#include "core/query/JoinKind.h"
#include "platform/com/status.h"
#include "platform/xml/dom.h"

namespace quor::core {

class CUnifyMerger {
 public:
  // Used when a table's "unify" attribute names no known kind.
  std::string joinKind{JoinKindText(JoinKind::FullOuter)};

  // Node inputs, each a "response" or followed by sibling responses (one of
  // them may be null): the merged response's tables are appended to the
  // element `target`, or the one table a single response joins to.
  // QS_E_UNIFICATION_SOURCE_INVALID when an input holds no response.
  Status Merge(const xml::NodePtr& left, const xml::NodePtr& right, const xml::NodePtr& target);
  // Whole documents: the merged response becomes the element of the empty
  // document `output`.
  Status MergeDocuments(const xml::DocumentPtr& first, const xml::DocumentPtr& second,
                        const xml::DocumentPtr& output);

 private:
  // The joined table of a pair, made in `document`; none when a table is not
  // of the record / column shape.
  Result<xml::NodePtr> JoinTables(const xml::DocumentPtr& document, const xml::NodePtr& left,
                                  const xml::NodePtr& right);
  // A new "response" holding the pairwise joins of the two responses'
  // tables, then copies of the unpaired ones.
  Result<xml::NodePtr> JoinResponses(const xml::DocumentPtr& factory, const xml::NodePtr& first,
                                     const xml::NodePtr& second);
  // The merged response, or none when an input has no response.
  Result<xml::NodePtr> WalkTwo(const xml::DocumentPtr& factory, const xml::NodePtr& first,
                               const xml::NodePtr& second);
  struct WalkResult {
    xml::NodePtr node;        // none: nothing to place
    bool isResponse = false;  // else a table
  };
  Result<WalkResult> WalkOne(const xml::DocumentPtr& factory, const xml::NodePtr& input);

  JoinKind KindOf(const xml::NodePtr& table) const;
  // Rebuilds the column list from the first record of each table and picks
  // the key when none is set yet; false for a table of the wrong shape.
  bool BuildColumnList(const xml::NodePtr& first, const xml::NodePtr& second);
  bool BuildEquivalentColumns(const xml::NodePtr& left, const xml::NodePtr& right);

  using RecordBuilder = Result<xml::NodePtr> (CUnifyMerger::*)(const xml::DocumentPtr&, const xml::NodePtr&,
                                                               const xml::NodePtr&);
  // A table named after `firstName` and `secondName` holding
  // builder(record, other) for every record of `driving`.
  Result<xml::NodePtr> JoinByRecords(const xml::DocumentPtr& document, const xml::NodePtr& driving,
                                     const xml::NodePtr& other, const xml::NodePtr& firstName,
                                     const xml::NodePtr& secondName, RecordBuilder builder);
  Result<xml::NodePtr> FullOuterJoin(const xml::DocumentPtr& document, const xml::NodePtr& left,
                                     const xml::NodePtr& right);
  Result<xml::NodePtr> CrossJoin(const xml::DocumentPtr& document, const xml::NodePtr& left,
                                 const xml::NodePtr& right);
  Result<xml::NodePtr> UnionJoin(const xml::DocumentPtr& document, const xml::NodePtr& left,
                                 const xml::NodePtr& right);

  // The record builders: none where the record has no partner.
  Result<xml::NodePtr> JoinMatchedRecord(const xml::DocumentPtr& document, const xml::NodePtr& leftRecord,
                                         const xml::NodePtr& rightTable);
  Result<xml::NodePtr> JoinRecordOrFill(const xml::DocumentPtr& document, const xml::NodePtr& leftRecord,
                                        const xml::NodePtr& rightTable);
  Result<xml::NodePtr> BuildUnmatchedRightRecord(const xml::DocumentPtr& document, const xml::NodePtr& leftTable,
                                                 const xml::NodePtr& rightRecord);
  Result<xml::NodePtr> JoinEquivalentRecord(const xml::DocumentPtr& document, const xml::NodePtr& leftRecord,
                                            const xml::NodePtr& rightTable);
  template <typename Skip>
  Result<xml::NodePtr> JoinPair(const xml::DocumentPtr& document, const xml::NodePtr& record,
                                const xml::NodePtr& partner, Skip skip);

  // A copy of a "column" element, marking its list entry; none for anything else.
  Result<xml::NodePtr> CopyColumn(const xml::DocumentPtr& document, const xml::NodePtr& source);
  Status AppendColumns(const xml::DocumentPtr& document, const xml::NodePtr& record, const xml::NodePtr& source);
  // An empty column for every list entry the record does not fill yet.
  Status AppendFillers(const xml::DocumentPtr& document, const xml::NodePtr& record);
  void ClearPresentFlags();

  // The first table's first-record columns, then the second's less the key.
  std::vector<MergeColumn> columns_;
  // Chosen once in the life of the object; records match on its text.
  std::optional<std::string> keyColumn_;
  // Column names both tables share, for the equivalence join.
  std::vector<std::string> equivalentColumns_;
};

// `response` rewritten into the vocabulary of `entry` as a rule rewrites it:
// the response, table, record and column skeleton copied, every table marked
// with the rule's join kind, columns renamed by its patterns (their former
// names kept in "orginalname"). None when `response` is no "response".
Result<xml::NodePtr> RewriteResponse(const xml::NodePtr& response, const UnifyTableEntry& entry);

}  // namespace quor::core
