#include "core/UnifyTable.h"

#include <algorithm>
#include <initializer_list>

#include "core/StatusCodes.h"
#include "platform/com/memory_budget.h"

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
// `recordTable`; anything but "pattern" inside breaks the structure. With
// `take`, each goes from the tree once read.
Status ReadTablePatterns(const xml::NodePtr& table, const com::Bstr& recordTable, std::vector<UnifyPattern>& patterns,
                         bool take) {
  for (auto child = table->firstChild(); child;) {
    if (child->nodeName() != "pattern") return Status(QS_E_UNIFYTABLE_STRUCTURE);
    patterns.push_back(ReadPattern(child, recordTable));
    auto next = child->nextSibling();
    if (take) table->removeChild(child);
    child = std::move(next);
  }
  return Status();
}

}  // namespace

UnifyTableEntry::~UnifyTableEntry() {
  // Long rule chains are taken apart one by one, not recursively.
  auto next = std::move(nextRule_);
  while (next) next = std::move(next->nextRule_);
}

uint64_t UnifyTableEntry::Footprint() const {
  // A malloc block of `bytes`: its header and alignment, 32 bytes at least.
  const auto block = [](uint64_t bytes) {
    return bytes == 0 ? 0 : std::max<uint64_t>(32, (bytes + 8 + 15) & ~uint64_t{15});
  };
  uint64_t bytes = 0;
  for (const UnifyTableEntry* rule = this; rule; rule = rule->GetNextRule())
    for (const UnifyTableEntry* entry = rule; entry; entry = entry->GetNextDestination()) {
      bytes += block(sizeof(UnifyTableEntry)) + block(entry->patterns_.capacity() * sizeof(UnifyPattern));
      for (const com::Bstr* text : {&entry->schema_, &entry->unify_, &entry->catalog_, &entry->dsn_, &entry->provider_,
                                    &entry->destinationSchema_, &entry->destinationProvider_,
                                    &entry->destinationDsn_, &entry->destinationCatalog_, &entry->destinationTable_})
        bytes += text->Footprint();
      // The records of one table share its name: counted once.
      std::shared_ptr<const void> table;
      for (const UnifyPattern& pattern : entry->patterns_) {
        if (std::shared_ptr<const void> name = pattern.tableName.Share(); name != table) {
          bytes += pattern.tableName.Footprint();
          table = std::move(name);
        }
        bytes += pattern.rid.Footprint() + pattern.lid.Footprint();
      }
    }
  return bytes;
}

com::Bstr UnifyTableEntry::GetPattern() const {
  return patterns_.empty() ? com::Bstr() : patterns_.front().tableName;
}

Status UnifyTableEntry::Read(const xml::NodePtr& rule, bool take) {
  UnifyTableEntry* lastDestination = nullptr;
  // The name of the most recent rule-level "table" that had one: the
  // records of a destination read after it are filed under it,
  // so that a destination renames the columns of the rule's own table.
  com::Bstr ruleTable;
  for (auto child = rule->firstChild(); child;) {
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
      QUOR_RETURN_IF_ERROR(ReadTablePatterns(child, tableName, patterns_, take));
    } else if (name == "destination") {
      auto destination = std::make_unique<UnifyTableEntry>();
      destination->provider_ = provider_;
      destination->dsn_ = dsn_;
      destination->catalog_ = catalog_;
      destination->schema_ = schema_;
      QUOR_RETURN_IF_ERROR(destination->LoadDestination(child, ruleTable, take));
      UnifyTableEntry* added = destination.get();
      (lastDestination ? lastDestination->nextDestination_ : nextDestination_) = std::move(destination);
      lastDestination = added;
    } else {
      return Status(QS_E_UNIFYTABLE_FORMAT);
    }
    auto next = child->nextSibling();
    if (take) rule->removeChild(child);
    child = std::move(next);
  }
  return Status();
}

// A destination keeps its own table's name as its destination table; its
// records carry `ruleTable`, the rule's table as read so far (none when the
// rule named none before it).
Status UnifyTableEntry::LoadDestination(const xml::NodePtr& element, const com::Bstr& ruleTable, bool take) {
  for (auto child = element->firstChild(); child; child = child->nextSibling()) {
    const std::string name = child->nodeName();
    if (name == "Provider") {
      destinationProvider_ = WholeText(child);
    } else if (name == "Dsn") {
      destinationDsn_ = WholeText(child);
    } else if (name == "Catalog") {
      destinationCatalog_ = WholeText(child);
    } else if (name == "schema") {
      // Here only in lower case: "Schema" is no element of a destination.
      destinationSchema_ = WholeText(child);
    } else if (name == "unify") {
      unify_ = WholeText(child);
    } else if (name == "table") {
      destinationTable_ = TableName(child);
      QUOR_RETURN_IF_ERROR(ReadTablePatterns(child, ruleTable, patterns_, take));
    } else {
      return Status(QS_E_UNIFYTABLE_FORMAT);
    }
  }
  return Status();
}

namespace {

// A shared table's rules, counted freed when the last share goes.
struct SharedUnifyTable {
  std::unique_ptr<UnifyTableEntry> first;
  uint64_t bytes = 0;

  explicit SharedUnifyTable(std::unique_ptr<UnifyTableEntry> rules)
      : first(std::move(rules)), bytes(first->Footprint()) {}
  ~SharedUnifyTable() {
    first.reset();
    com::MemoryBudget::Process().Freed(bytes);
  }
  SharedUnifyTable(const SharedUnifyTable&) = delete;
  SharedUnifyTable& operator=(const SharedUnifyTable&) = delete;
};

}  // namespace

std::shared_ptr<const UnifyTableEntry> ShareUnifyTable(std::unique_ptr<UnifyTableEntry> first) {
  if (!first) return nullptr;
  auto shared = std::make_shared<const SharedUnifyTable>(std::move(first));
  const UnifyTableEntry* head = shared->first.get();
  return std::shared_ptr<const UnifyTableEntry>(std::move(shared), head);
}

}  // namespace quor::core
