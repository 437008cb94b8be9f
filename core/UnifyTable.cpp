#include "core/UnifyTable.h"

#include "core/StatusCodes.h"

namespace quor::core {
namespace {

com::Bstr WholeText(const xml::NodePtr& element) { return com::Bstr::FromUtf8(element->text()); }

// The value of the first child of `element`, when it has one.
void TakeFirstChildValue(const xml::NodePtr& element, com::Bstr& field) {
  if (auto first = element->firstChild())
    if (auto value = first->nodeValue()) field = com::Bstr::FromUtf8(*value);
}

// One "pattern" element as a record: its lid and rid children (the last of
// each wins), other children passed over.
UnifyPattern ReadPattern(const xml::NodePtr& pattern, const com::Bstr& tableName) {
  UnifyPattern record{tableName, {}, {}};
  for (auto child = pattern->firstChild(); child; child = child->nextSibling()) {
    const std::string name = child->nodeName();
    if (name == "lid") TakeFirstChildValue(child, record.lid);
    else if (name == "rid") TakeFirstChildValue(child, record.rid);
  }
  return record;
}

// The first "name" attribute of a "table" element; null without one.
com::Bstr TableName(const xml::NodePtr& table) {
  for (const auto& attribute : table->attributes())
    if (attribute.name == "name") return com::Bstr::FromUtf8(attribute.value);
  return com::Bstr();
}

// The "pattern" children of a "table" element as records filed under
// `recordTable`; anything but "pattern" inside breaks the structure.
Status ReadTablePatterns(const xml::NodePtr& table, const com::Bstr& recordTable,
                         std::vector<UnifyPattern>& patterns) {
  for (auto child = table->firstChild(); child; child = child->nextSibling()) {
    if (child->nodeName() != "pattern") return Status(QS_E_UNIFYTABLE_STRUCTURE);
    patterns.push_back(ReadPattern(child, recordTable));
  }
  return Status();
}

}  // namespace

UnifyTableEntry::~UnifyTableEntry() {
  // Long rule chains are taken apart one by one, not recursively.
  auto next = std::move(nextRule_);
  while (next) next = std::move(next->nextRule_);
}

com::Bstr UnifyTableEntry::GetPattern() const {
  return patterns_.empty() ? com::Bstr() : patterns_.front().tableName;
}

Status UnifyTableEntry::LoadFromXml(const xml::NodePtr& rule) {
  UnifyTableEntry* lastDestination = nullptr;
  // The name of the most recent rule-level "table" that had one: the
  // records of a destination read after it are filed under it,
  // so that a destination renames the columns of the rule's own table.
  com::Bstr ruleTable;
  for (auto child = rule->firstChild(); child; child = child->nextSibling()) {
    const std::string name = child->nodeName();
    if (name == "Provider") {
      provider_ = WholeText(child);
    } else if (name == "Dsn") {
      dsn_ = WholeText(child);
    } else if (name == "Catalog") {
      catalog_ = WholeText(child);
    } else if (name == "Schema" || name == "schema") {
      schema_ = WholeText(child);
    } else if (name == "unify") {
      unify_ = WholeText(child);
    } else if (name == "pattern") {
      patterns_.push_back(ReadPattern(child, {}));
    } else if (name == "table") {
      const com::Bstr tableName = TableName(child);
      if (!tableName.IsNull()) ruleTable = tableName;
      QUOR_RETURN_IF_ERROR(ReadTablePatterns(child, tableName, patterns_));
    } else if (name == "destination") {
      auto destination = std::make_unique<UnifyTableEntry>();
      destination->provider_ = provider_;
      destination->dsn_ = dsn_;
      destination->catalog_ = catalog_;
      destination->schema_ = schema_;
      QUOR_RETURN_IF_ERROR(destination->LoadDestination(child, ruleTable));
      UnifyTableEntry* added = destination.get();
      (lastDestination ? lastDestination->nextDestination_ : nextDestination_) = std::move(destination);
      lastDestination = added;
    } else {
      return Status(QS_E_UNIFYTABLE_FORMAT);
    }
  }
  return Status();
}

// A destination keeps its own table's name as its destination table; its
// records carry `ruleTable`, the rule's table as read so far (none when the
// rule named none before it).
Status UnifyTableEntry::LoadDestination(const xml::NodePtr& element, const com::Bstr& ruleTable) {
  for (auto child = element->firstChild(); child; child = child->nextSibling()) {
    const std::string name = child->nodeName();
    if (name == "Provider") {
      destinationProvider_ = WholeText(child);
    } else if (name == "Dsn") {
      destinationDsn_ = WholeText(child);
    } else if (name == "Catalog") {
      destinationCatalog_ = WholeText(child);
    } else if (name == "schema" || name == "Schema") {
      destinationSchema_ = WholeText(child);
    } else if (name == "unify") {
      unify_ = WholeText(child);
    } else if (name == "table") {
      destinationTable_ = TableName(child);
      QUOR_RETURN_IF_ERROR(ReadTablePatterns(child, ruleTable, patterns_));
    } else {
      return Status(QS_E_UNIFYTABLE_FORMAT);
    }
  }
  return Status();
}

}  // namespace quor::core
