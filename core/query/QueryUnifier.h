// Unifying a statement's partial results, held as compact tables: each
// answer brought into the unified vocabulary and accumulated or appended,
// and one substatement's result joined to the ones before it, by the unify
// rules of the call's settings.
#pragma once

#include <memory>

#include "core/DataSourceDefinition.h"
#include "core/UnifyTable.h"
#include "core/query/CompactResult.h"
#include "core/query/QueryCallState.h"
#include "core/query/ResultText.h"
#include "platform/com/bstr.h"
#include "platform/com/status.h"

namespace quor::core {

class QueryUnifier {
 public:
  // `state` outlives the unifier.
  explicit QueryUnifier(QueryCallState& state) : state_(state) {}
  QueryUnifier(const QueryUnifier&) = delete;
  QueryUnifier& operator=(const QueryUnifier&) = delete;

  // The unify rule that governs a partial result: the first entry of the
  // list from `first` on whose provider and data source equal the given ones
  // and, as far as they are given, whose catalog (or else schema) equals
  // `catalog` (or `schema`) and whose first pattern name begins `key`. All
  // comparisons are exact; an absent value equals nothing. Always success;
  // `entry` is none when nothing fits.
  static Status FindUnifyTableEntry(const com::Bstr& provider, const com::Bstr& dataSource, const com::Bstr& catalog,
                                    const com::Bstr& schema, const com::Bstr& key, const UnifyTableEntry* first,
                                    const UnifyTableEntry*& entry);
  // The rule of `source` whose pattern begins `sourceTable` and, when
  // `destination` is given, its first destination on `destination`'s
  // `destinationTable` (else the rule itself). A definition without a schema
  // fits a rule or destination by the schema its table was named in
  // (`sourceSchema`, `destinationSchema`).
  static Status FindUnifyDestination(const DataSourceDefinition* source, const DataSourceDefinition* destination,
                                     const com::Bstr& sourceTable, const com::Bstr& destinationTable,
                                     const UnifyTableEntry* first, const UnifyTableEntry*& entry,
                                     const com::Bstr& sourceSchema = {}, const com::Bstr& destinationSchema = {});

  // The steps below take and give a statement's partial results (one side
  // of a join or unify step) held as compact tables, or none.
  // Brings one more answer of `def` into the unified vocabulary and joins it
  // to the ones so far (`startDef` served the first).
  Status Accumulate(const ResultPart& answer, const DataSourceDefinition& def, ResultPart& accumulated,
                    const DataSourceDefinition*& startDef);
  // Brings one more answer after the ones so far, appended: its children
  // after theirs.
  Status Append(const ResultPart& answer, ResultPart& accumulated);
  // Joins one substatement's result to the ones before it.
  // `secondBySchema` served a second result whose table was named with its
  // schema and no catalog: a destination on it is taken as with `secondDef`.
  Result<ResultPart> Join(const ResultPart& first, const ResultPart& second, const DataSourceDefinition* firstDef,
                          const DataSourceDefinition* secondDef, const DataSourceDefinition* secondBySchema = nullptr);
  // A tree (in a "response" unless it is one) held as compact tables;
  // compact tables, or none, as they are. Not for a text.
  Result<ResultPart> HeldCompact(const ResultPart& part);
  // `response` as a part (none when null).
  ResultPart Held(std::shared_ptr<const compact::Response> response) const;
  // The unify rule of `def` that governs `table` (FindUnifyTableEntry; a
  // null table: any rule of `def`).
  const UnifyTableEntry* RuleFor(const DataSourceDefinition& def, const com::Bstr& table) const;

 private:
  // One unify step, each result by the rule of its source's that governs it.
  Result<ResultPart> Unify(const ResultPart& first, const ResultPart& second, const DataSourceDefinition* firstDef,
                           const DataSourceDefinition* secondDef);
  Result<ResultPart> UnifyByRules(const ResultPart& first, const ResultPart& second,
                                  const UnifyTableEntry* firstEntry, const UnifyTableEntry* secondEntry);
  Result<ResultPart> MergeWithoutRule(const ResultPart& first, const ResultPart& second,
                                      const DataSourceDefinition* firstDef);
  // What a compact step made, held; or the failure that stands for it.
  Result<ResultPart> HeldStep(Result<compact::Response> made) const;
  // The compact tables of `part`; null when it holds none.
  static const compact::Response* TablesOf(const ResultPart& part);
  com::Bstr ResultTableName(const ResultPart& result) const;
  com::Bstr ResultTableSchema(const ResultPart& result) const;
  // `result`'s rule by its table, none without either.
  const UnifyTableEntry* RuleOf(const ResultPart& result, const DataSourceDefinition* def) const;

  QueryCallState& state_;
};

}  // namespace quor::core
