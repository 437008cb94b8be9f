#include "core/query/CompactNodes.h"

#include <string>
#include <vector>

namespace quor::core::compact {
namespace {

bool Is(const xml::NodePtr& node, std::string_view name) { return node && xml::IsElement(node, name); }

std::vector<Attribute> AttributesOf(const xml::NodePtr& element) {
  std::vector<Attribute> attributes;
  for (const xml::Attribute& a : element->attributes()) attributes.push_back({a.name, a.value});
  return attributes;
}

// Whether a record holds columns alone.
bool OfColumns(const xml::NodePtr& record) {
  for (xml::NodePtr column = record->firstChild(); column; column = column->nextSibling())
    if (!Is(column, "column")) return false;
  return true;
}

// Whether `element` holds records of columns alone, none with attributes:
// then it is written as its records are.
bool OfRecords(const xml::NodePtr& element) {
  for (xml::NodePtr record = element->firstChild(); record; record = record->nextSibling())
    if (!Is(record, "record") || !record->attributes().empty() || !OfColumns(record)) return false;
  return true;
}

// `element`'s records of columns, the rest passed over, as a table: what a
// join or a rule reads of it. A column holding more than text keeps its
// content as written, and sets `written`.
Result<Table> RecordsOf(const xml::NodePtr& element, Heads& heads, const Hold& hold, bool& written) {
  Table table;
  table.attributes = AttributesOf(element);
  auto records = std::make_shared<Records>(hold);
  auto named = std::make_shared<Records>(hold);
  bool other = false;  // some record holds a named element that is no column
  std::vector<std::string> values;
  std::vector<Cell> cells, names;
  std::vector<bool> isColumn;
  for (xml::NodePtr record = element->firstChild(); record; record = record->nextSibling()) {
    if (!Is(record, "record")) continue;
    values.clear();
    names.clear();
    isColumn.clear();
    for (xml::NodePtr column = record->firstChild(); column; column = column->nextSibling()) {
      if (!Is(column, "column")) {
        if (column->nodeType() != xml::NodeType::Element || !column->getAttribute("name")) continue;
        other = true;
        values.push_back(column->text());
        names.push_back({heads.Intern(AttributesOf(column)), {}});
        isColumn.push_back(false);
        continue;
      }
      bool textOnly = true;
      for (xml::NodePtr part = column->firstChild(); part; part = part->nextSibling())
        if (part->nodeType() != xml::NodeType::Text) textOnly = false;
      std::string value = column->text();
      if (!textOnly) {
        written = true;
        value += '\0';
        for (xml::NodePtr part = column->firstChild(); part; part = part->nextSibling()) value += part->xml();
      }
      values.push_back(std::move(value));
      names.push_back({heads.Intern(AttributesOf(column), !textOnly), {}});
      isColumn.push_back(true);
    }
    // The values are in place once all are made.
    cells.clear();
    for (size_t i = 0; i < names.size(); ++i) {
      names[i].value = values[i];
      if (isColumn[i]) cells.push_back(names[i]);
    }
    QUOR_RETURN_IF_ERROR(records->Add(cells));
    QUOR_RETURN_IF_ERROR(named->Add(names));
  }
  table.records = std::move(records);
  if (other) table.named = std::move(named);
  return table;
}

}  // namespace

Result<std::shared_ptr<Response>> HoldResponse(const xml::NodePtr& node, Heads& heads, const Hold& hold) {
  auto response = std::make_shared<Response>();
  response->attributes = AttributesOf(node);
  for (const Attribute& a : response->attributes)
    if (a.name.starts_with("xmlns")) response->whole = true;
  for (xml::NodePtr child = node->firstChild(); child; child = child->nextSibling()) {
    Table item;
    if (child->nodeType() != xml::NodeType::Element) {
      item.element = std::make_shared<const std::string>(child->xml());
      item.notElement = true;
      response->tables.push_back(std::move(item));
      continue;
    }
    const bool table = Is(child, "table");
    bool written = false;
    if (table && OfRecords(child)) {
      QUOR_ASSIGN_OR_RETURN(item, RecordsOf(child, heads, hold, written));
      response->whole = response->whole || written;
      response->tables.push_back(std::move(item));
      continue;
    }
    // Pairs as a table when its first child, if any, is a record of columns
    // alone (the column list of a pair reads that record only).
    const xml::NodePtr first = child->firstChild();
    const bool startsWithRecord = Is(first, "record");
    item.element = std::make_shared<const std::string>(child->xml());
    item.attributes = AttributesOf(child);
    item.notTable = !table;
    item.pairs = !first || (startsWithRecord && OfColumns(first));
    item.childNodes = child->childNodes().size();
    // One that pairs, or starts with a record, is more than the stream's
    // shapes hold.
    if (item.pairs || (!table && startsWithRecord)) response->whole = true;
    if (table || item.pairs) {
      QUOR_ASSIGN_OR_RETURN(Table ruled, RecordsOf(child, heads, hold, written));
      response->whole = response->whole || written;
      ruled.notTable = item.notTable;
      ruled.childNodes = item.childNodes;
      item.ruled = std::make_shared<const Table>(std::move(ruled));
    }
    if (!item.pairs && startsWithRecord) {
      auto leading = std::make_shared<std::vector<std::optional<std::string>>>();
      for (xml::NodePtr column = first->firstChild(); Is(column, "column"); column = column->nextSibling())
        leading->push_back(column->getAttribute("name"));
      item.leading = std::move(leading);
    }
    response->tables.push_back(std::move(item));
  }
  return response;
}

}  // namespace quor::core::compact
