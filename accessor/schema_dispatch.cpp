#include "accessor/schema_dispatch.h"

#include <algorithm>
#include <memory>

#include "accessor/legacy_db_fault.h"
#include "accessor/procedure_call.h"
#include "accessor/schema_list.h"
#include "accessor/statement_exec.h"
#include "platform/com/errorinfo.h"

namespace quor::accessor {

namespace {

bool NeedsQuotes(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() >= '0' && name.front() <= '9') return true;
  return name.find_first_of(" -,\"';") != std::string_view::npos;
}

Status StatementRun(const CSQLParser& parser, oledb::Session& session, AnswerText& out) {
  const QueryStatement& first = parser.statement(0);
  const bool everyTable = first.tableName == "*";
  // The catalog is read only for the statements that need its tables.
  std::optional<std::vector<CatalogName>> knownTables;
  auto known = [&]() -> const std::vector<CatalogName>& {
    if (!knownTables) knownTables = KnownTables(parser, session, !everyTable);
    return *knownTables;
  };

  for (std::uint32_t index = 0; index < parser.statementCount(); ++index) {
    const QueryStatement& st = parser.statement(index);
    const AnswerText::Mark start = out.Here();
    if (st.tableName == "*") {
      out.Open("response");
      for (const CatalogName& table : known()) {
        const std::string answered = QualifiedName(parser.schemaName(), ListedName(parser, table));
        const Status status = ExecuteEachSQLQuery(parser, session, answered, TableSql(parser, table), index, out);
        if (!status.ok() && parser.inTransaction()) {
          out.Rewind(start);
          return status;
        }
      }
      out.Close();
    } else if (st.targetKind == TargetKind::Columns) {
      // The columns of the named tables, once some known table is named;
      // their listing is the response.
      bool named = false;
      // A table named as the listing names it goes in SQL as the catalog
      // holds it, quoted.
      std::string sqlTable = InConfiguredSchema(parser, st.tableName);
      for (const CatalogName& table : known()) {
        named = named || IsNameInText(st.tableName, table.name);
        if (ListedName(parser, table) == st.tableName) sqlTable = TableSql(parser, table);
      }
      bool listed = false;
      if (named) {
        const Status status = ExecuteEachSQLQuery(parser, session, st.tableName, sqlTable, index, out);
        if (!status.ok() && parser.inTransaction()) return status;
        listed = status.ok();
      }
      if (!listed) {
        out.Open("response");
        out.Close();
      }
    } else {
      out.Open("response");
      const Status status = ExecuteEachSQLQuery(parser, session, st.tableName, index, out);
      if (!status.ok()) {
        out.Rewind(start);
        return status;
      }
      out.Close();
    }
  }
  return {};
}

// The answer of a step that writes a document: its top-level nodes.
void WriteDocument(const xml::Document& doc, AnswerText& out) {
  for (xml::NodePtr node = doc.firstChild(); node; node = node->nextSibling()) out.Node(*node);
}

}  // namespace

bool IsNameInText(std::string_view text, std::string_view name) { return text.find(name) != std::string_view::npos; }

std::string QualifiedName(const std::optional<std::string>& schema, std::string_view name) {
  std::string out;
  if (schema) out = (NeedsQuotes(*schema) ? QuoteIdentifier(*schema) : *schema) + ".";
  out += NeedsQuotes(name) ? QuoteIdentifier(name) : std::string(name);
  return out;
}

std::string TableSql(const CSQLParser& parser, const CatalogName& table) {
  // A name the catalog gave is exact: quoted, the database takes it as it
  // is, whatever case it folds unquoted names to.
  if (const std::optional<std::string>& schema = parser.schemaName() ? parser.schemaName() : table.schema)
    return QuoteIdentifier(*schema) + "." + QuoteIdentifier(table.name);
  return QualifiedName(std::nullopt, table.name);
}

std::string InConfiguredSchema(const CSQLParser& parser, std::string_view tableText) {
  const std::optional<std::string>& schema = parser.schemaName();
  if (!schema || schema->empty()) return std::string(tableText);
  // The table list ends where a column list begins; each name of it that
  // names no schema gets the configured one, and the configured one written
  // plainly is quoted, so that the database reads it as configured.
  const std::size_t listEnd = std::min(tableText.find('('), tableText.size());
  const std::string prefix = *schema + ".";
  std::string out;
  std::string_view list = tableText.substr(0, listEnd);
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    const std::size_t lead = item.find_first_not_of(' ');
    out.append(item.substr(0, std::min(lead, item.size())));
    item.remove_prefix(std::min(lead, item.size()));
    const std::size_t trail = item.find_last_not_of(' ');
    const std::string_view blanks = item.substr(trail == std::string_view::npos ? 0 : trail + 1);
    item = item.substr(0, item.size() - blanks.size());
    if (item.empty() || item == "*") {
      out.append(item);
    } else if (item.starts_with(prefix)) {
      out.append(QuoteIdentifier(*schema)).append(item.substr(schema->size()));
    } else if (item.find('.') != std::string_view::npos) {
      out.append(item);  // another schema, named by the statement
    } else {
      out.append(QuoteIdentifier(*schema)).append(".");
      out.append(item.front() == '"' || !NeedsQuotes(item) ? std::string(item) : QuoteIdentifier(item));
    }
    out.append(blanks);
    if (comma == std::string_view::npos) break;
    out.append(",");
    list.remove_prefix(comma + 1);
  }
  out.append(tableText.substr(listEnd));
  return out;
}

std::vector<CatalogName> KnownTables(const CSQLParser& parser, oledb::Session& session, bool withViews) {
  std::vector<CatalogName> names;
  if (!ReadCatalogNames(session, parser, ObjectKind::Table, names).ok()) {
    names.clear();
    for (std::uint32_t i = 0; i < parser.statementCount(); ++i) names.push_back({{}, parser.statement(i).tableName});
  }
  // Views are an addition: a catalog that does not list them leaves the tables.
  if (withViews) ReadCatalogNames(session, parser, ObjectKind::View, names).Ignore();
  return names;
}

bool StreamsRows(const CSQLParser& parser) {
  if (parser.statementCount() != 1 || parser.convertFlag()) return false;
  const QueryStatement& st = parser.statement(0);
  return st.statementKind == StatementKind::Select &&
         (st.targetKind == TargetKind::Statement || st.targetKind == TargetKind::Table) && st.tableName != "*";
}

Status ExecuteSQLQueryGenXML(const CSQLParser& parser, oledb::Session& session, AnswerText& out,
                             const ProcedureCall& procedureCall) {
  if (parser.statementCount() == 0) return Status(kQueryInvalid);
  if (out.Sink() && !StreamsRows(parser)) out.StreamTo(nullptr);
  const QueryStatement& first = parser.statement(0);
  // Listings are small: they are made as documents and written out.
  const xml::DocumentPtr doc = xml::Document::Create();
  Status status;
  if (ObjectKind kind; ListingKindOf(first, kind)) {
    status = ListObjects(session, parser, kind, *doc);
  } else if (first.targetKind == TargetKind::Procedures) {
    status = ListProcedures(session, parser, *doc);
  } else if (first.statementKind == StatementKind::Exec) {
    if (!procedureCall) return ExecuteEachProcedureCallQuery(parser, session, first.procedureName, 0, out);
    status = procedureCall(session, first.procedureName, doc);
  } else {
    return StatementRun(parser, session, out);
  }
  WriteDocument(*doc, out);
  return status;
}

Status ExecuteSQLQueryGenXML(const CSQLParser& parser, oledb::Session& session, const xml::DocumentPtr& result,
                             const ProcedureCall& procedureCall) {
  if (!result) return Status(E_POINTER);
  AnswerText out;
  const Status status = ExecuteSQLQueryGenXML(parser, session, out, procedureCall);
  // A procedure call's response is there on failure too.
  if (const Status loaded = ToDocument(out, result); !loaded.ok() && status.ok()) return loaded;
  return status;
}

}  // namespace quor::accessor
