// The walkers that descend one or two partial results to their table pairs,
// the ten joins of a pair, and a rule's rewrite of a response, all on trees.
#include "core/tests/UnifyMerger.h"

#include <algorithm>
#include <span>

#include "core/KeywordTable.h"
#include "core/StatusCodes.h"
#include "core/XmlHelpers.h"
#include "core/query/ResultRewriter.h"

namespace quor::core {
namespace {

std::string_view Kw(KeywordIndex index) { return CKeywordTable::Instance().Narrow(index); }

Result<xml::NodePtr> NewElement(const xml::DocumentPtr& document, std::string_view name) {
  xml::NodePtr element = document->createElement(name);
  if (!element) return Status(E_FAIL);
  return element;
}

Status Append(const xml::NodePtr& parent, const xml::NodePtr& child) {
  if (!parent->appendChild(child)) return Status(E_FAIL);
  return Status();
}

std::optional<std::string> NameOf(const xml::NodePtr& node) {
  if (!node || node->nodeType() != xml::NodeType::Element) return std::nullopt;
  return node->getAttribute(Kw(KW_NAME));
}

// Whether `node` is a "column" element named `name` (never for an empty name).
bool IsColumnCalled(const xml::NodePtr& node, std::string_view name) {
  if (name.empty() || !xml::IsElement(node, Kw(KW_COLUMN))) return false;
  const auto own = node->getAttribute(Kw(KW_NAME));
  return own && *own == name;
}

// The text of a record's first column called `key`.
std::optional<std::string> KeyValue(const xml::NodePtr& record, std::string_view key) {
  for (auto child = record->firstChild(); child; child = child->nextSibling())
    if (IsColumnCalled(child, key)) return child->text();
  return std::nullopt;
}

// The first record of `table` with some column called `key` holding `value`.
xml::NodePtr FirstRecordWithKey(const xml::NodePtr& table, std::string_view key, std::string_view value) {
  for (auto record = table->firstChild(); record; record = record->nextSibling()) {
    if (!xml::IsElement(record, Kw(KW_RECORD))) continue;
    for (auto child = record->firstChild(); child; child = child->nextSibling())
      if (IsColumnCalled(child, key) && child->text() == value) return record;
  }
  return nullptr;
}

bool Listed(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

bool ContainsName(std::span<const MergeColumn> entries, std::string_view name) {
  return std::ranges::any_of(entries, [&](const MergeColumn& e) { return e.name && *e.name == name; });
}

size_t ChildCount(const xml::NodePtr& table) {
  size_t count = 0;
  for (auto child = table->firstChild(); child; child = child->nextSibling()) ++count;
  return count;
}

Result<xml::NodePtr> NewFiller(const xml::DocumentPtr& document, const MergeColumn& entry) {
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr filler, NewElement(document, Kw(KW_COLUMN)));
  QUOR_RETURN_IF_ERROR(SetElementAttribute(filler, Kw(KW_NAME), entry.name.value_or(std::string())));
  QUOR_RETURN_IF_ERROR(SetElementAttribute(filler, Kw(KW_TYPE), entry.type.value_or(std::string())));
  return filler;
}

// Names `joined` "first & second" ("NULL" for a side that is no table) and
// copies the tables' other attributes, the second's last, while both sides
// are tables.
Status NameJoinedTable(const xml::NodePtr& joined, const xml::NodePtr& first, const xml::NodePtr& second) {
  const bool firstIsTable = xml::IsElement(first, Kw(KW_TABLE));
  const bool secondIsTable = xml::IsElement(second, Kw(KW_TABLE));
  std::string name;
  if (!firstIsTable) name = "NULL & ";
  else if (const auto own = NameOf(first)) name = *own + " & ";
  if (!secondIsTable) name += "NULL";
  else if (const auto own = NameOf(second)) name += *own;
  QUOR_RETURN_IF_ERROR(SetElementAttribute(joined, Kw(KW_NAME), name));
  const auto copyAttributes = [&](const xml::NodePtr& table) -> Status {
    for (const auto& attribute : table->attributes())
      if (attribute.name != Kw(KW_NAME))
        QUOR_RETURN_IF_ERROR(SetElementAttribute(joined, attribute.name, attribute.value));
    return Status();
  };
  if (!firstIsTable) return Status();
  QUOR_RETURN_IF_ERROR(copyAttributes(first));
  if (!secondIsTable) return Status();
  return copyAttributes(second);
}

bool IsResponse(const xml::NodePtr& node) { return xml::IsElement(node, Kw(KW_RESPONSE)); }

// `node` when it is a "response", else the first one among its following
// siblings: comments and other elements between responses carry no tables.
xml::NodePtr ResponseFrom(xml::NodePtr node) {
  while (node && !IsResponse(node)) node = node->nextSibling();
  return node;
}

xml::NodePtr NextResponse(const xml::NodePtr& response) { return ResponseFrom(response->nextSibling()); }

// Tables are elements; comments and text inside a response are not paired.
xml::NodePtr ElementFrom(xml::NodePtr node) {
  while (node && node->nodeType() != xml::NodeType::Element) node = node->nextSibling();
  return node;
}

xml::NodePtr NextElement(const xml::NodePtr& node) { return ElementFrom(node->nextSibling()); }

}  // namespace

// ---- Walkers ----------------------------------------------------------------

Status CUnifyMerger::Merge(const xml::NodePtr& left, const xml::NodePtr& right, const xml::NodePtr& target) {
  const xml::DocumentPtr scratch = xml::Document::Create();
  if (left && right) {
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr merged, WalkTwo(scratch, left, right));
    if (!merged) return Status(QS_E_UNIFICATION_SOURCE_INVALID);
    while (const auto table = merged->firstChild()) QUOR_RETURN_IF_ERROR(Append(target, table));
    return Status();
  }
  QUOR_ASSIGN_OR_RETURN(const WalkResult result, WalkOne(scratch, left ? left : right));
  if (!result.node) return Status();
  // A response gives its tables; a table goes in whole.
  if (!result.isResponse) return Append(target, result.node);
  while (const auto table = result.node->firstChild()) QUOR_RETURN_IF_ERROR(Append(target, table));
  return Status();
}

Status CUnifyMerger::MergeDocuments(const xml::DocumentPtr& first, const xml::DocumentPtr& second,
                                    const xml::DocumentPtr& output) {
  if (first && second) {
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr merged, WalkTwo(output, first->firstChild(), second->firstChild()));
    if (!merged) return Status(QS_E_UNIFICATION_SOURCE_INVALID);
    return Append(output, merged);
  }
  QUOR_ASSIGN_OR_RETURN(const WalkResult result, WalkOne(output, (first ? first : second)->firstChild()));
  if (!result.node) return Status();
  return Append(output, result.node);
}

Result<xml::NodePtr> CUnifyMerger::WalkTwo(const xml::DocumentPtr& factory, const xml::NodePtr& first,
                                           const xml::NodePtr& second) {
  auto a = ResponseFrom(first);
  auto b = ResponseFrom(second);
  if (!a || !b) return xml::NodePtr();
  // Every pair's response goes into the first one: the joined tables of the
  // later pairs and copies of the tables of unpaired responses, in order.
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr merged, JoinResponses(factory, a, b));
  for (a = NextResponse(a), b = NextResponse(b); a && b; a = NextResponse(a), b = NextResponse(b)) {
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr joined, JoinResponses(factory, a, b));
    while (const auto table = joined->firstChild()) QUOR_RETURN_IF_ERROR(Append(merged, table));
  }
  for (const auto& rest : {a, b})
    for (auto response = rest; response; response = NextResponse(response))
      for (auto table = ElementFrom(response->firstChild()); table; table = NextElement(table)) {
        QUOR_ASSIGN_OR_RETURN(const xml::NodePtr copy, CopyXmlTree(table));
        QUOR_RETURN_IF_ERROR(Append(merged, copy));
      }
  return merged;
}

Result<CUnifyMerger::WalkResult> CUnifyMerger::WalkOne(const xml::DocumentPtr& factory, const xml::NodePtr& input) {
  WalkResult result;
  const auto response = ResponseFrom(input);
  if (!response) return Status(QS_E_UNIFICATION_SOURCE_INVALID);

  // Several responses: joined one after the other.
  if (auto next = NextResponse(response)) {
    QUOR_ASSIGN_OR_RETURN(xml::NodePtr joined, JoinResponses(factory, response, next));
    for (auto more = NextResponse(next); more; more = NextResponse(more)) {
      QUOR_ASSIGN_OR_RETURN(joined, JoinResponses(factory, joined, more));
    }
    result.node = joined;
    result.isResponse = true;
    return result;
  }

  // One response: its tables joined one after the other. Children without
  // children hold no records and are passed over, but a response of empty
  // tables still answers its first table rather than nothing.
  xml::NodePtr first;
  for (auto child = response->firstChild(); child && !first; child = child->nextSibling())
    if (child->hasChildNodes()) first = child;
  if (!first)
    for (auto child = response->firstChild(); child && !first; child = child->nextSibling())
      if (xml::IsElement(child, Kw(KW_TABLE))) first = child;
  if (!first) return result;

  xml::NodePtr joined = first;
  for (auto table = first->nextSibling(); table; table = table->nextSibling()) {
    if (!table->hasChildNodes()) continue;
    // A table of the wrong shape joins to none and is left out.
    QUOR_ASSIGN_OR_RETURN(xml::NodePtr next, JoinTables(factory, joined, table));
    if (next) joined = std::move(next);
  }
  // The input is only read: a lone table is placed as a copy.
  if (joined == first) {
    QUOR_ASSIGN_OR_RETURN(result.node, CopyXmlTree(first));
  } else {
    result.node = joined;
  }
  return result;
}

Result<xml::NodePtr> CUnifyMerger::JoinResponses(const xml::DocumentPtr& factory, const xml::NodePtr& first,
                                                 const xml::NodePtr& second) {
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr response, NewElement(factory, Kw(KW_RESPONSE)));
  if (!IsResponse(first) || !IsResponse(second)) return response;
  auto a = ElementFrom(first->firstChild());
  auto b = ElementFrom(second->firstChild());
  for (; a && b; a = NextElement(a), b = NextElement(b)) {
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr joined, JoinTables(factory, a, b));
    if (joined) QUOR_RETURN_IF_ERROR(Append(response, joined));
  }
  for (const auto& rest : {a, b})
    for (auto table = rest; table; table = NextElement(table)) {
      QUOR_ASSIGN_OR_RETURN(const xml::NodePtr copy, CopyXmlTree(table));
      QUOR_RETURN_IF_ERROR(Append(response, copy));
    }
  return response;
}

// ---- A table pair -----------------------------------------------------------

JoinKind CUnifyMerger::KindOf(const xml::NodePtr& table) const {
  if (!xml::IsElement(table, Kw(KW_TABLE))) return JoinKind::FullOuter;
  const auto unify = table->getAttribute(Kw(KW_UNIFY));
  if (!unify) return JoinKind::FullOuter;
  if (auto kind = JoinKindNamed(*unify)) return *kind;
  return JoinKindNamed(joinKind).value_or(JoinKind::FullOuter);
}

bool CUnifyMerger::BuildColumnList(const xml::NodePtr& first, const xml::NodePtr& second) {
  columns_.clear();
  // The list always ends with the entry being filled; an empty last entry is
  // dropped at the end.
  columns_.emplace_back();
  const auto read = [&](const xml::NodePtr& column, MergeColumn& into) {
    for (const auto& attribute : column->attributes()) {
      if (attribute.name == Kw(KW_NAME)) into.name = attribute.value;
      else if (attribute.name == Kw(KW_TYPE)) into.type = attribute.value;
    }
  };
  if (const auto record = first->firstChild()) {
    if (!xml::IsElement(record, Kw(KW_RECORD))) return false;
    for (auto column = record->firstChild(); column; column = column->nextSibling()) {
      if (!xml::IsElement(column, Kw(KW_COLUMN))) return false;
      read(column, columns_.back());
      columns_.emplace_back();
    }
  }
  if (const auto record = second->firstChild()) {
    if (!xml::IsElement(record, Kw(KW_RECORD))) return false;
    for (auto column = record->firstChild(); column; column = column->nextSibling()) {
      if (!xml::IsElement(column, Kw(KW_COLUMN))) return false;
      MergeColumn entry;
      read(column, entry);
      // Only a name both tables carry can pair records; it is listed once.
      if (entry.name && !keyColumn_ && ContainsName(columns_, *entry.name)) {
        keyColumn_ = entry.name;
        continue;
      }
      // A later pair still pairs on the key chosen before: listed once too.
      if (entry.name && keyColumn_ && *entry.name == *keyColumn_ && ContainsName(columns_, *keyColumn_))
        continue;
      columns_.back() = std::move(entry);
      columns_.emplace_back();
    }
  }
  if (!columns_.back().name && !columns_.back().type) columns_.pop_back();
  return true;
}

bool CUnifyMerger::BuildEquivalentColumns(const xml::NodePtr& left, const xml::NodePtr& right) {
  equivalentColumns_.clear();
  const auto leftRecord = left->firstChild();
  const auto rightRecord = right->firstChild();
  if (!leftRecord || !rightRecord || !xml::IsElement(leftRecord, Kw(KW_RECORD))) return false;
  for (auto column = leftRecord->firstChild(); column; column = column->nextSibling()) {
    const auto name = NameOf(column);
    if (!name) continue;
    for (auto partner = rightRecord->firstChild(); partner; partner = partner->nextSibling()) {
      if (NameOf(partner) == name) {
        equivalentColumns_.push_back(*name);
        break;
      }
    }
  }
  return !equivalentColumns_.empty();
}

Result<xml::NodePtr> CUnifyMerger::JoinTables(const xml::DocumentPtr& document, const xml::NodePtr& left,
                                              const xml::NodePtr& right) {
  const JoinKind kind = KindOf(left);
  if (!BuildColumnList(left, right)) return xml::NodePtr();
  const auto byCount = [&](bool byLeft) {
    const auto& driving = byLeft ? left : right;
    const auto& other = byLeft ? right : left;
    return JoinByRecords(document, driving, other, driving, other, &CUnifyMerger::JoinMatchedRecord);
  };
  switch (kind) {
    case JoinKind::FullOuter: return FullOuterJoin(document, left, right);
    case JoinKind::LeftOuter:
      return JoinByRecords(document, left, right, left, right, &CUnifyMerger::JoinRecordOrFill);
    case JoinKind::RightOuter:
      // Driven by the right records, but named in the pair's own order.
      return JoinByRecords(document, right, left, left, right, &CUnifyMerger::JoinRecordOrFill);
    case JoinKind::Cross: return CrossJoin(document, left, right);
    case JoinKind::Union: return UnionJoin(document, left, right);
    case JoinKind::LeftInner:
      return JoinByRecords(document, left, right, left, right, &CUnifyMerger::JoinMatchedRecord);
    case JoinKind::RightInner:
      return JoinByRecords(document, right, left, right, left, &CUnifyMerger::JoinMatchedRecord);
    case JoinKind::MaxInner: return byCount(ChildCount(left) >= ChildCount(right));
    case JoinKind::MinInner: return byCount(ChildCount(left) < ChildCount(right));
    case JoinKind::Equiv:
      // Without a shared column every record of both tables is kept.
      if (!BuildEquivalentColumns(left, right)) return FullOuterJoin(document, left, right);
      return JoinByRecords(document, left, right, left, right, &CUnifyMerger::JoinEquivalentRecord);
  }
  return xml::NodePtr();
}

Result<xml::NodePtr> CUnifyMerger::JoinByRecords(const xml::DocumentPtr& document, const xml::NodePtr& driving,
                                                 const xml::NodePtr& other, const xml::NodePtr& firstName,
                                                 const xml::NodePtr& secondName, RecordBuilder builder) {
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr table, NewElement(document, Kw(KW_TABLE)));
  QUOR_RETURN_IF_ERROR(NameJoinedTable(table, firstName, secondName));
  for (auto record = driving->firstChild(); record; record = record->nextSibling()) {
    if (!xml::IsElement(record, Kw(KW_RECORD))) continue;
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr joined, (this->*builder)(document, record, other));
    if (joined) QUOR_RETURN_IF_ERROR(Append(table, joined));
  }
  return table;
}

Result<xml::NodePtr> CUnifyMerger::FullOuterJoin(const xml::DocumentPtr& document, const xml::NodePtr& left,
                                                 const xml::NodePtr& right) {
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr table,
                        JoinByRecords(document, left, right, left, right, &CUnifyMerger::JoinRecordOrFill));
  for (auto record = right->firstChild(); record; record = record->nextSibling()) {
    if (!xml::IsElement(record, Kw(KW_RECORD))) continue;
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr unmatched, BuildUnmatchedRightRecord(document, left, record));
    if (unmatched) QUOR_RETURN_IF_ERROR(Append(table, unmatched));
  }
  return table;
}

Result<xml::NodePtr> CUnifyMerger::CrossJoin(const xml::DocumentPtr& document, const xml::NodePtr& left,
                                             const xml::NodePtr& right) {
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr table, NewElement(document, Kw(KW_TABLE)));
  QUOR_RETURN_IF_ERROR(NameJoinedTable(table, left, right));
  for (auto l = left->firstChild(); l; l = l->nextSibling()) {
    if (!xml::IsElement(l, Kw(KW_RECORD))) continue;
    for (auto r = right->firstChild(); r; r = r->nextSibling()) {
      if (!xml::IsElement(r, Kw(KW_RECORD))) continue;
      QUOR_ASSIGN_OR_RETURN(const xml::NodePtr record, NewElement(document, Kw(KW_RECORD)));
      for (const auto& side : {l, r}) QUOR_RETURN_IF_ERROR(AppendColumns(document, record, side));
      QUOR_RETURN_IF_ERROR(Append(table, record));
    }
  }
  return table;
}

Result<xml::NodePtr> CUnifyMerger::UnionJoin(const xml::DocumentPtr& document, const xml::NodePtr& left,
                                             const xml::NodePtr& right) {
  // Every record of both tables, its own columns first, then an empty column
  // for every list entry it does not fill.
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr table, NewElement(document, Kw(KW_TABLE)));
  QUOR_RETURN_IF_ERROR(NameJoinedTable(table, left, right));
  for (const auto& side : {left, right}) {
    for (auto source = side->firstChild(); source; source = source->nextSibling()) {
      if (!xml::IsElement(source, Kw(KW_RECORD))) continue;
      QUOR_ASSIGN_OR_RETURN(const xml::NodePtr record, NewElement(document, Kw(KW_RECORD)));
      ClearPresentFlags();
      QUOR_RETURN_IF_ERROR(AppendColumns(document, record, source));
      QUOR_RETURN_IF_ERROR(AppendFillers(document, record));
      QUOR_RETURN_IF_ERROR(Append(table, record));
    }
  }
  return table;
}

// ---- Records ----------------------------------------------------------------

void CUnifyMerger::ClearPresentFlags() {
  for (auto& entry : columns_) entry.present = false;
}

Result<xml::NodePtr> CUnifyMerger::CopyColumn(const xml::DocumentPtr& document, const xml::NodePtr& source) {
  // Anything but a column is not part of a record's values.
  if (!xml::IsElement(source, Kw(KW_COLUMN))) return xml::NodePtr();
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr copy, NewElement(document, Kw(KW_COLUMN)));
  for (const auto& attribute : source->attributes()) {
    if (attribute.name == Kw(KW_NAME)) {
      const auto entry = std::ranges::find_if(
          columns_, [&](const MergeColumn& e) { return e.name && *e.name == attribute.value; });
      if (entry != columns_.end()) entry->present = true;
    }
    QUOR_RETURN_IF_ERROR(SetElementAttribute(copy, attribute.name, attribute.value));
  }
  for (auto child = source->firstChild(); child; child = child->nextSibling()) {
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr part, CopyXmlTree(child));
    QUOR_RETURN_IF_ERROR(Append(copy, part));
  }
  return copy;
}

Status CUnifyMerger::AppendColumns(const xml::DocumentPtr& document, const xml::NodePtr& record,
                                   const xml::NodePtr& source) {
  for (auto child = source->firstChild(); child; child = child->nextSibling()) {
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr copy, CopyColumn(document, child));
    if (copy) QUOR_RETURN_IF_ERROR(Append(record, copy));
  }
  return Status();
}

Status CUnifyMerger::AppendFillers(const xml::DocumentPtr& document, const xml::NodePtr& record) {
  for (auto& entry : columns_) {
    if (entry.present) continue;
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr filler, NewFiller(document, entry));
    QUOR_RETURN_IF_ERROR(Append(record, filler));
    entry.present = true;
  }
  return Status();
}

// A new record: copies of `record`'s columns, then of `partner`'s but those
// `skip` names.
template <typename Skip>
Result<xml::NodePtr> CUnifyMerger::JoinPair(const xml::DocumentPtr& document, const xml::NodePtr& record,
                                            const xml::NodePtr& partner, Skip skip) {
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr joined, NewElement(document, Kw(KW_RECORD)));
  QUOR_RETURN_IF_ERROR(AppendColumns(document, joined, record));
  for (auto child = partner->firstChild(); child; child = child->nextSibling()) {
    if (skip(NameOf(child))) continue;
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr copy, CopyColumn(document, child));
    if (copy) QUOR_RETURN_IF_ERROR(Append(joined, copy));
  }
  return joined;
}

Result<xml::NodePtr> CUnifyMerger::JoinMatchedRecord(const xml::DocumentPtr& document,
                                                     const xml::NodePtr& leftRecord, const xml::NodePtr& rightTable) {
  if (!keyColumn_) return xml::NodePtr();
  const auto value = KeyValue(leftRecord, *keyColumn_);
  if (!value) return xml::NodePtr();
  const auto match = FirstRecordWithKey(rightTable, *keyColumn_, *value);
  if (!match) return xml::NodePtr();
  return JoinPair(document, leftRecord, match,
                  [this](const std::optional<std::string>& name) { return name && *name == *keyColumn_; });
}

Result<xml::NodePtr> CUnifyMerger::JoinRecordOrFill(const xml::DocumentPtr& document, const xml::NodePtr& leftRecord,
                                                    const xml::NodePtr& rightTable) {
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr joined, JoinMatchedRecord(document, leftRecord, rightTable));
  if (joined) return joined;
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr record, NewElement(document, Kw(KW_RECORD)));
  ClearPresentFlags();
  QUOR_RETURN_IF_ERROR(AppendColumns(document, record, leftRecord));
  QUOR_RETURN_IF_ERROR(AppendFillers(document, record));
  return record;
}

Result<xml::NodePtr> CUnifyMerger::BuildUnmatchedRightRecord(const xml::DocumentPtr& document,
                                                             const xml::NodePtr& leftTable,
                                                             const xml::NodePtr& rightRecord) {
  if (keyColumn_) {
    const auto value = KeyValue(rightRecord, *keyColumn_);
    if (value && FirstRecordWithKey(leftTable, *keyColumn_, *value)) return xml::NodePtr();  // joined already
  }
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr record, NewElement(document, Kw(KW_RECORD)));
  ClearPresentFlags();
  const std::vector<xml::NodePtr> children = rightRecord->childNodes();
  std::vector<bool> taken(children.size(), false);
  const std::span<const MergeColumn> list(columns_);
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].present) continue;
    // A name listed twice (once per table) takes the right value on its last
    // entry, where the right table's columns are listed.
    bool placed = false;
    if (columns_[i].name && !ContainsName(list.subspan(i + 1), *columns_[i].name)) {
      for (size_t c = 0; c < children.size(); ++c) {
        if (taken[c] || !IsColumnCalled(children[c], *columns_[i].name)) continue;
        QUOR_ASSIGN_OR_RETURN(const xml::NodePtr copy, CopyColumn(document, children[c]));
        QUOR_RETURN_IF_ERROR(Append(record, copy));
        taken[c] = placed = true;
        break;
      }
    }
    if (!placed) {
      QUOR_ASSIGN_OR_RETURN(const xml::NodePtr filler, NewFiller(document, columns_[i]));
      QUOR_RETURN_IF_ERROR(Append(record, filler));
    }
    columns_[i].present = true;
  }
  // Columns the list has no place for still keep their values.
  for (size_t c = 0; c < children.size(); ++c) {
    if (taken[c]) continue;
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr copy, CopyColumn(document, children[c]));
    if (copy) QUOR_RETURN_IF_ERROR(Append(record, copy));
  }
  return record;
}

Result<xml::NodePtr> CUnifyMerger::JoinEquivalentRecord(const xml::DocumentPtr& document,
                                                        const xml::NodePtr& leftRecord,
                                                        const xml::NodePtr& rightTable) {
  // A right record agrees when, for every shared column the left record
  // holds, its first child of that name has the same text.
  const auto agrees = [&](const xml::NodePtr& candidate) {
    for (auto column = leftRecord->firstChild(); column; column = column->nextSibling()) {
      const auto name = NameOf(column);
      if (!name || !Listed(equivalentColumns_, *name)) continue;
      for (auto other = candidate->firstChild(); other; other = other->nextSibling()) {
        if (NameOf(other) != name) continue;
        if (column->text() != other->text()) return false;
        break;
      }
    }
    return true;
  };
  for (auto candidate = rightTable->firstChild(); candidate; candidate = candidate->nextSibling()) {
    if (!xml::IsElement(candidate, Kw(KW_RECORD)) || !agrees(candidate)) continue;
    return JoinPair(document, leftRecord, candidate, [this](const std::optional<std::string>& name) {
      return name && Listed(equivalentColumns_, *name);
    });
  }
  return xml::NodePtr();
}

// ---- A rule's rewrite -------------------------------------------------------

namespace {

Status RewriteColumn(const xml::NodePtr& source, const xml::NodePtr& target, const com::Bstr& tableName,
                     const UnifyTableEntry& entry) {
  std::string name;
  std::optional<std::string> type;
  const UnifyPattern* nameMatch = nullptr;
  const UnifyPattern* formerMatch = nullptr;
  for (const xml::Attribute& attribute : source->attributes()) {
    if (attribute.name == Kw(KW_NAME)) {
      name = attribute.value;
      nameMatch = CResultRewriter::FindPattern(entry, tableName, com::Bstr::FromUtf8(name));
    } else if (attribute.name == Kw(KW_ORGINALNAME)) {
      formerMatch = CResultRewriter::FindPattern(entry, tableName, com::Bstr::FromUtf8(attribute.value));
    } else if (attribute.name == Kw(KW_TYPE)) {
      type = attribute.value;
    } else {
      QUOR_RETURN_IF_ERROR(SetElementAttribute(target, attribute.name, attribute.value));
    }
  }
  // A column renamed before keeps the name it was first given.
  const UnifyPattern* match = formerMatch ? formerMatch : nameMatch;
  QUOR_RETURN_IF_ERROR(SetElementAttribute(target, Kw(KW_NAME), match ? match->lid.ToUtf8() : name));
  if (type) QUOR_RETURN_IF_ERROR(SetElementAttribute(target, Kw(KW_TYPE), *type));
  if (match) QUOR_RETURN_IF_ERROR(SetElementAttribute(target, Kw(KW_ORGINALNAME), match->rid.ToUtf8()));
  for (xml::NodePtr child = source->firstChild(); child; child = child->nextSibling()) {
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr copy, CopyXmlTree(child));
    QUOR_RETURN_IF_ERROR(Append(target, copy));
  }
  return Status();
}

}  // namespace

Result<xml::NodePtr> RewriteResponse(const xml::NodePtr& response, const UnifyTableEntry& entry) {
  if (!IsResponse(response)) return xml::NodePtr();
  const xml::DocumentPtr doc = xml::Document::Create();
  QUOR_ASSIGN_OR_RETURN(const xml::NodePtr rewritten, NewElement(doc, Kw(KW_RESPONSE)));
  for (xml::NodePtr table = response->firstChild(); table; table = table->nextSibling()) {
    if (!xml::IsElement(table, Kw(KW_TABLE))) continue;
    QUOR_ASSIGN_OR_RETURN(const xml::NodePtr newTable, NewElement(doc, Kw(KW_TABLE)));
    com::Bstr tableName;
    for (const xml::Attribute& attribute : table->attributes()) {
      QUOR_RETURN_IF_ERROR(SetElementAttribute(newTable, attribute.name, attribute.value));
      if (attribute.name == Kw(KW_NAME))
        tableName = com::Bstr::FromUtf8(CResultRewriter::StripTableQualifier(attribute.value));
    }
    QUOR_RETURN_IF_ERROR(SetElementAttribute(newTable, Kw(KW_UNIFY), entry.GetUnify().ToUtf8()));
    for (xml::NodePtr record = table->firstChild(); record; record = record->nextSibling()) {
      if (!xml::IsElement(record, Kw(KW_RECORD))) continue;
      QUOR_ASSIGN_OR_RETURN(const xml::NodePtr newRecord, NewElement(doc, Kw(KW_RECORD)));
      for (xml::NodePtr column = record->firstChild(); column; column = column->nextSibling()) {
        if (!xml::IsElement(column, Kw(KW_COLUMN))) continue;
        QUOR_ASSIGN_OR_RETURN(const xml::NodePtr newColumn, NewElement(doc, Kw(KW_COLUMN)));
        QUOR_RETURN_IF_ERROR(RewriteColumn(column, newColumn, tableName, entry));
        QUOR_RETURN_IF_ERROR(Append(newRecord, newColumn));
      }
      QUOR_RETURN_IF_ERROR(Append(newTable, newRecord));
    }
    QUOR_RETURN_IF_ERROR(Append(rewritten, newTable));
  }
  return rewritten;
}

}  // namespace quor::core
