// Unifying a statement's partial results as compact tables: which unify
// rule governs a result, and the accumulation, appending, unify steps and
// joins of substatement results taken on the tables.
#include "core/query/QueryUnifier.h"

#include <memory>
#include <optional>
#include <string>

#include "core/StatusCodes.h"
#include "core/query/CompactMerger.h"
#include "core/query/CompactNodes.h"
#include "core/query/JoinKind.h"
#include "core/query/QueryEngine_Detail.h"

namespace quor::core {
namespace {

using detail::PresentAndEqual;

// The entry's first pattern name begins the key; an empty name begins any.
bool PatternFits(const UnifyTableEntry& entry, const com::Bstr& key) {
  const com::Bstr pattern = entry.GetPattern();
  return !pattern.IsNull() && key.View().starts_with(pattern.View());
}

bool AbsentOrEqual(const com::Bstr& a, const com::Bstr& b) {
  return (a.IsNull() && b.IsNull()) || PresentAndEqual(a, b);
}

// A source saved without a schema reaches every schema's tables, each named
// with its schema: the schema its table was named in stands for its own.
bool SchemaFits(const com::Bstr& defined, const com::Bstr& ruled, const com::Bstr& named) {
  return AbsentOrEqual(defined, ruled) || (defined.IsNull() && PresentAndEqual(ruled, named));
}

}  // namespace

Status QueryUnifier::FindUnifyTableEntry(const com::Bstr& provider, const com::Bstr& dataSource,
                                         const com::Bstr& catalog, const com::Bstr& schema, const com::Bstr& key,
                                         const UnifyTableEntry* first, const UnifyTableEntry*& entry) {
  entry = nullptr;
  const bool where = !catalog.IsNull() || !schema.IsNull();
  const bool keyed = !key.IsNull();
  for (const UnifyTableEntry* candidate = first; candidate; candidate = candidate->GetNextRule()) {
    if (!PresentAndEqual(candidate->GetProvider(), provider) || !PresentAndEqual(candidate->GetDataSource(), dataSource))
      continue;
    if (where && !PresentAndEqual(candidate->GetCatalog(), catalog) && !PresentAndEqual(candidate->GetSchema(), schema))
      continue;
    if (keyed && !PatternFits(*candidate, key)) continue;
    entry = candidate;
    break;
  }
  return Status();
}

Status QueryUnifier::FindUnifyDestination(const DataSourceDefinition* source, const DataSourceDefinition* destination,
                                          const com::Bstr& sourceTable, const com::Bstr& destinationTable,
                                          const UnifyTableEntry* first, const UnifyTableEntry*& entry,
                                          const com::Bstr& sourceSchema, const com::Bstr& destinationSchema) {
  entry = nullptr;
  if (!source) return Status();  // no provider to match

  const UnifyTableEntry* rule = first;
  for (; rule; rule = rule->GetNextRule()) {
    if (!PresentAndEqual(source->GetProvider(), rule->GetProvider())) continue;
    if (!PresentAndEqual(source->GetDataSource(), rule->GetDataSource())) continue;
    if (!AbsentOrEqual(source->GetInitialCatalog(), rule->GetCatalog())) continue;
    if (!SchemaFits(source->GetSchema(), rule->GetSchema(), sourceSchema)) continue;
    const com::Bstr pattern = rule->GetPattern();
    if (pattern.IsNull() || sourceTable.IsNull() || !sourceTable.View().starts_with(pattern.View())) continue;
    break;
  }
  if (!rule) return Status();

  entry = rule;
  if (!destination) return Status();
  for (const UnifyTableEntry* target = rule->GetNextDestination(); target; target = target->GetNextDestination()) {
    if (!PresentAndEqual(target->GetDestinationProvider(), destination->GetProvider())) continue;
    if (!PresentAndEqual(target->GetDestinationDsn(), destination->GetDataSource())) continue;
    if (!AbsentOrEqual(target->GetDestinationCatalog(), destination->GetInitialCatalog())) continue;
    if (!SchemaFits(destination->GetSchema(), target->GetDestinationSchema(), destinationSchema)) continue;
    if (!PresentAndEqual(target->GetDestinationTable(), destinationTable)) continue;
    entry = target;
    break;
  }
  return Status();
}

Result<ResultPart> QueryUnifier::HeldCompact(const ResultPart& part) {
  const auto* node = std::get_if<xml::NodePtr>(&part);
  if (!node) return part;  // compact tables, or none
  // The tree is held already; its compact copy is smaller.
  const compact::Hold none = [](uint64_t) { return Status(); };
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr response, detail::AsResponse(*node));
  QUOR_ASSIGN_OR_RETURN(std::shared_ptr<const compact::Response> held, compact::HoldResponse(response, *state_.heads, none));
  return Held(std::move(held));
}

ResultPart QueryUnifier::Held(std::shared_ptr<const compact::Response> response) const {
  if (!response) return std::monostate();
  return CompactTables{state_.heads, std::move(response)};
}

Result<ResultPart> QueryUnifier::HeldStep(Result<compact::Response> made) const {
  if (!made.ok()) return state_.CompactFailure(made.status());
  return Held(std::make_shared<const compact::Response>(std::move(made).value()));
}

const compact::Response* QueryUnifier::TablesOf(const ResultPart& part) {
  const auto* tables = std::get_if<CompactTables>(&part);
  return tables ? tables->response.get() : nullptr;
}

com::Bstr QueryUnifier::ResultTableName(const ResultPart& result) const {
  const compact::Response* tables = TablesOf(result);
  if (!tables) return com::Bstr();
  const std::optional<std::string> name = compact::ResultTableName(*tables);
  return name ? com::Bstr::FromUtf8(*name) : com::Bstr();
}

com::Bstr QueryUnifier::ResultTableSchema(const ResultPart& result) const {
  const compact::Response* tables = TablesOf(result);
  if (!tables) return com::Bstr();
  const std::optional<std::string> schema = compact::ResultTableSchema(*tables);
  return schema ? com::Bstr::FromUtf8(*schema) : com::Bstr();
}

const UnifyTableEntry* QueryUnifier::RuleFor(const DataSourceDefinition& def, const com::Bstr& table) const {
  const UnifyTableEntry* entry = nullptr;
  FindUnifyTableEntry(def.GetProvider(), def.GetDataSource(), def.GetInitialCatalog(), def.GetSchema(), table,
                      state_.settings.GetUnifyTable().get(), entry)
      .Ignore();
  return entry;
}

const UnifyTableEntry* QueryUnifier::RuleOf(const ResultPart& result, const DataSourceDefinition* def) const {
  return def && Holds(result) ? RuleFor(*def, ResultTableName(result)) : nullptr;
}

Result<ResultPart> QueryUnifier::UnifyByRules(const ResultPart& first, const ResultPart& second,
                                              const UnifyTableEntry* firstEntry, const UnifyTableEntry* secondEntry) {
  try {
    return HeldStep(
        compact::UnifyStep(TablesOf(first), TablesOf(second), firstEntry, secondEntry, *state_.heads, state_.CompactHold()));
  } catch (const std::exception& e) {
    return Status(QS_E_UNIFICATION_EXCEPTION, e.what());
  }
}

Result<ResultPart> QueryUnifier::Unify(const ResultPart& first, const ResultPart& second,
                                       const DataSourceDefinition* firstDef, const DataSourceDefinition* secondDef) {
  return UnifyByRules(first, second, RuleOf(first, firstDef), RuleOf(second, secondDef));
}

Status QueryUnifier::Accumulate(const ResultPart& answer, const DataSourceDefinition& def, ResultPart& accumulated,
                                const DataSourceDefinition*& startDef) {
  // The answer first comes into the unified vocabulary, then joins the
  // answers so far. A step with nothing to give leaves them as they are.
  QUOR_ASSIGN_OR_RETURN(const ResultPart unified, Unify(answer, ResultPart(), &def, nullptr));
  if (!Holds(unified)) return Status();
  if (!Holds(accumulated)) {
    accumulated = unified;
    startDef = &def;
    return Status();
  }
  QUOR_ASSIGN_OR_RETURN(const ResultPart joined, Unify(accumulated, unified, startDef, &def));
  if (Holds(joined)) accumulated = joined;
  return Status();
}

Status QueryUnifier::Append(const ResultPart& answer, ResultPart& accumulated) {
  if (!Holds(accumulated)) {
    accumulated = answer;
    return Status();
  }
  if (!Holds(answer)) return Status();
  // The answer's children after the ones so far; the records are shared.
  const compact::Response& more = *TablesOf(answer);
  auto both = std::make_shared<compact::Response>(*TablesOf(accumulated));
  both->tables.insert(both->tables.end(), more.tables.begin(), more.tables.end());
  both->whole = both->whole || more.whole;
  accumulated = Held(std::move(both));
  return Status();
}

Result<ResultPart> QueryUnifier::MergeWithoutRule(const ResultPart& first, const ResultPart& second,
                                                  const DataSourceDefinition* firstDef) {
  if (!Holds(first) || !Holds(second)) return Holds(first) ? first : second;  // the joins pass both
  try {
    std::string kind(JoinKindText(JoinKind::FullOuter));
    const UnifyTableEntry* entry = RuleOf(first, firstDef);
    if (entry && !entry->GetUnify().IsNull() && !entry->GetUnify().Empty()) kind = entry->GetUnify().ToUtf8();
    return HeldStep(compact::MergeWithoutRule(*TablesOf(first), *TablesOf(second), kind, *state_.heads, state_.CompactHold()));
  } catch (const std::exception& e) {
    return Status(QS_E_UNIFICATION_EXCEPTION, e.what());
  }
}

Result<ResultPart> QueryUnifier::Join(const ResultPart& first, const ResultPart& second,
                                      const DataSourceDefinition* firstDef, const DataSourceDefinition* secondDef,
                                      const DataSourceDefinition* secondBySchema) {
  try {
    const UnifyTableEntry* table = state_.settings.GetUnifyTable().get();
    const auto destinationOf = [&](const DataSourceDefinition* to) {
      const UnifyTableEntry* entry = nullptr;
      FindUnifyDestination(firstDef, to, ResultTableName(first), ResultTableName(second), table, entry,
                           ResultTableSchema(first), ResultTableSchema(second))
          .Ignore();
      return entry;
    };
    if (firstDef && secondDef) {
      // A destination that maps the first table onto the second unifies
      // them; without one they are merged by the first side's join kind.
      const UnifyTableEntry* entry = destinationOf(secondDef);
      if (!entry) return MergeWithoutRule(first, second, firstDef);
      return UnifyByRules(first, second, entry, nullptr);
    }
    // A table named with its schema, where no catalog names its source: a
    // destination that maps the first table onto it unifies them too.
    if (firstDef && secondBySchema) {
      // Found is the rule itself when none of its destinations fits.
      const UnifyTableEntry* entry = destinationOf(secondBySchema);
      if (entry && !entry->GetDestinationTable().IsNull()) return UnifyByRules(first, second, entry, nullptr);
    }
    // The joins pass both results.
    return Unify(first, second, firstDef, secondDef);
  } catch (const std::exception& e) {
    return Status(QS_E_UNIFICATION_EXCEPTION, e.what());
  }
}

}  // namespace quor::core
