// The catalog calls: tables, columns, procedures and their parameters,
// primary keys.
#include <optional>
#include <string>

#include "platform/odbc/odbc_impl.h"

namespace quor::odbc {

using namespace detail;

namespace {

// Optional catalog arguments: a null pointer means "no restriction".
struct OptW {
  explicit OptW(const std::optional<std::string>& v) {
    if (v) {
      text = W(*v);
      present = true;
    }
  }
  SQLWCHAR* ptr() { return present ? WPtr(text) : nullptr; }
  SQLSMALLINT len() const { return present ? static_cast<SQLSMALLINT>(text.size()) : 0; }
  std::u16string text;
  bool present = false;
};

}  // namespace

template <typename Call>
Status Statement::RunCatalog(const char* function, Call&& call) {
  if (!stmt_) return allocStatus_;
  connection_->Owner().Check(function);
  CloseCursor();
  Unbind();
  prepared_ = false;
  stepped_ = false;
  driverHeld_ = 0;
  clean_ = false;
  const SQLRETURN rc = call(static_cast<SQLHSTMT>(stmt_));
  if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, function);
  return DescribeResult();
}

Status Statement::Tables(const std::optional<std::string>& catalog, const std::optional<std::string>& schema,
                         const std::optional<std::string>& table, const std::optional<std::string>& types) {
  OptW c(catalog), s(schema), t(table), ty(types);
  return RunCatalog("SQLTables", [&](SQLHSTMT h) {
    return SQLTablesW(h, c.ptr(), c.len(), s.ptr(), s.len(), t.ptr(), t.len(), ty.ptr(), ty.len());
  });
}

Status Statement::Columns(const std::optional<std::string>& catalog, const std::optional<std::string>& schema,
                          const std::optional<std::string>& table, const std::optional<std::string>& column) {
  OptW c(catalog), s(schema), t(table), co(column);
  return RunCatalog("SQLColumns", [&](SQLHSTMT h) {
    return SQLColumnsW(h, c.ptr(), c.len(), s.ptr(), s.len(), t.ptr(), t.len(), co.ptr(), co.len());
  });
}

Status Statement::Procedures(const std::optional<std::string>& catalog, const std::optional<std::string>& schema,
                             const std::optional<std::string>& procedure) {
  OptW c(catalog), s(schema), p(procedure);
  return RunCatalog("SQLProcedures", [&](SQLHSTMT h) {
    return SQLProceduresW(h, c.ptr(), c.len(), s.ptr(), s.len(), p.ptr(), p.len());
  });
}

Status Statement::ProcedureColumns(const std::optional<std::string>& catalog, const std::optional<std::string>& schema,
                                   const std::optional<std::string>& procedure,
                                   const std::optional<std::string>& column) {
  OptW c(catalog), s(schema), p(procedure), co(column);
  return RunCatalog("SQLProcedureColumns", [&](SQLHSTMT h) {
    return SQLProcedureColumnsW(h, c.ptr(), c.len(), s.ptr(), s.len(), p.ptr(), p.len(), co.ptr(), co.len());
  });
}

Status Statement::PrimaryKeys(const std::optional<std::string>& catalog, const std::optional<std::string>& schema,
                              const std::string& table) {
  const std::optional<std::string> name(table);
  OptW c(catalog), s(schema), t(name);
  return RunCatalog("SQLPrimaryKeys", [&](SQLHSTMT h) {
    return SQLPrimaryKeysW(h, c.ptr(), c.len(), s.ptr(), s.len(), t.ptr(), t.len());
  });
}

}  // namespace quor::odbc
