// What a kept connection carries from one user to the next, and how it is
// made new again: the one rule for every pool of connections (the data
// sources' and the repository's), by the driver the connection reached.
#include <random>

#include "platform/odbc/odbc_impl.h"

namespace quor::odbc {

using detail::Collect;
using detail::Failure;
using detail::FirstText;
using detail::W;
using detail::WPtr;

namespace {

// What the SQLite state query answers for a connection nothing was left on.
constexpr std::string_view kSqliteUntouched = "0|0";

// A pragma, an attach or a temporary table is nothing a Query's statement
// makes on SQLite (its driver runs one statement of a text), but a state
// that says so costs one cheap read, and one that takes no lock of the main
// database (a writer holding it would make the read wait for the busy
// time-out).
constexpr std::string_view kSqliteState =
    "SELECT (SELECT count(*) FROM pragma_database_list WHERE name NOT IN ('main', 'temp')) || '|' || "
    "(SELECT count(*) FROM temp.sqlite_master)";

// Every name qualified and every operator named in pg_catalog, so that no
// temporary object and no search_path a caller set can answer in their
// place. Whether a transaction is open: its first statement's time is the
// transaction's.
constexpr std::string_view kPostgresState =
    "SELECT pg_catalog.concat_ws('|', current_user, session_user, "
    "pg_catalog.transaction_timestamp() OPERATOR(pg_catalog.=) pg_catalog.statement_timestamp(), "
    "(SELECT pg_catalog.md5(COALESCE(pg_catalog.string_agg(s.name OPERATOR(pg_catalog.||) '=' "
    "OPERATOR(pg_catalog.||) s.setting, ';' ORDER BY s.name), '')) FROM pg_catalog.pg_settings s "
    "WHERE s.source OPERATOR(pg_catalog.=) 'session'), "
    "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_class c "
    "WHERE c.relnamespace OPERATOR(pg_catalog.=) pg_catalog.pg_my_temp_schema()), "
    "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_prepared_statements), "
    "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_cursors), "
    "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_locks l "
    "WHERE l.pid OPERATOR(pg_catalog.=) pg_catalog.pg_backend_pid() "
    "AND l.locktype OPERATOR(pg_catalog.=) 'advisory'), "
    "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_listening_channels()))";

// The driver's own settings of a new session (psqlODBC's date style and
// float digits, a ConnSettings of the data source), as the calls that make
// them again; RESET ALL would take them back to the server's defaults.
constexpr std::string_view kPostgresRemake =
    "SELECT COALESCE(pg_catalog.string_agg(pg_catalog.format('pg_catalog.set_config(%L, %L, false)', s.name, "
    "s.setting), ', ' ORDER BY s.name), '') FROM pg_catalog.pg_settings s "
    "WHERE s.source OPERATOR(pg_catalog.=) 'session'";

// Runs `sql` on a statement handle of its own; with `value`, reads its first
// row's first value whole as text.
Status Run(SQLHDBC dbc, std::string_view sql, std::string* value = nullptr) {
  SQLHSTMT stmt = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) return Collect(SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
  std::u16string wsql = W(sql);
  Status status;
  SQLRETURN rc = SQLSetStmtAttrW(stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0);
  if (SQL_SUCCEEDED(rc)) rc = SQLExecDirectW(stmt, WPtr(wsql), static_cast<SQLINTEGER>(wsql.size()));
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    status = Collect(SQL_HANDLE_STMT, stmt, "SQLExecDirect");
  } else if (value) {
    value->clear();
    std::u16string wide;
    if (!SQL_SUCCEEDED(SQLFetch(stmt))) status = Failure("SQLFetch", "24000", "the statement answered no row");
    for (SQLWCHAR chunk[512]; status.ok();) {
      SQLLEN length = 0;
      rc = SQLGetData(stmt, 1, SQL_C_WCHAR, chunk, sizeof chunk, &length);
      if (rc == SQL_NO_DATA || (SQL_SUCCEEDED(rc) && length == SQL_NULL_DATA)) break;
      if (!SQL_SUCCEEDED(rc)) {
        status = Collect(SQL_HANDLE_STMT, stmt, "SQLGetData");
        break;
      }
      const size_t whole = sizeof chunk / sizeof(SQLWCHAR) - 1;  // less the terminator
      const size_t got = length == SQL_NO_TOTAL || static_cast<size_t>(length) / sizeof(SQLWCHAR) > whole
                             ? whole
                             : static_cast<size_t>(length) / sizeof(SQLWCHAR);
      wide.append(reinterpret_cast<const char16_t*>(chunk), got);
      if (rc == SQL_SUCCESS) break;
    }
    if (status.ok()) *value = text::Narrow(wide);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return status;
}

// A seed no earlier user of the session chose or can tell.
std::string FreshSeed() {
  thread_local std::mt19937_64 draw{std::random_device{}()};
  std::uniform_real_distribution<double> seed(-1.0, 1.0);
  return text::Format("%.17g", seed(draw));
}

}  // namespace

bool Connection::NoteAsNew() {
  if (!open_ || lost_) return false;
  owner_.Check("Connection::NoteAsNew");
  madeState_.clear();
  remake_.clear();
  switch (kind_) {
    case Kind::SQLite:
      madeState_ = mayHoldState_ ? FirstText(dbc_, kSqliteState).value_or("") : std::string(kSqliteUntouched);
      return !madeState_.empty();
    case Kind::PostgreSQL: {
      std::string settings;
      if (!Run(dbc_, kPostgresState, &madeState_).ok() || !Run(dbc_, kPostgresRemake, &settings).ok()) return false;
      remake_ = settings.empty() ? std::string() : ", " + settings;
      return true;
    }
    case Kind::Other:
      return false;
  }
  return false;
}

Status Connection::MakeNew(Statements statements) {
  if (!open_ || Lost()) return Failure("Connection::MakeNew", "08003", "the connection is lost");
  owner_.Check("Connection::MakeNew");
  if (!autoCommit_) {
    QUOR_RETURN_IF_ERROR(Rollback());
    QUOR_RETURN_IF_ERROR(SetAutoCommit(true));
  }
  if (statements == Statements::Own) return {};
  switch (kind_) {
    case Kind::SQLite:
      // One statement to a text, and AsMade looks at what it could leave.
      return {};
    case Kind::PostgreSQL:
      // A caller's text may hold several statements, a BEGIN among them,
      // which the driver does not see: the server's transaction is ended
      // whatever the driver believes (DISCARD ALL refuses to run in one).
      QUOR_RETURN_IF_ERROR(Run(dbc_, "ROLLBACK"));
      QUOR_RETURN_IF_ERROR(Run(dbc_, "DISCARD ALL"));
      // DISCARD ALL keeps the random seed a caller may have set.
      return Run(dbc_, "SELECT pg_catalog.setseed(" + FreshSeed() + ")" + remake_);
    case Kind::Other:
      break;
  }
  return Failure("Connection::MakeNew", "HYC00", "the driver's session cannot be made new");
}

bool Connection::AsMade() {
  if (!open_ || Lost() || madeState_.empty()) return false;
  owner_.Check("Connection::AsMade");
  switch (kind_) {
    case Kind::SQLite:
      return (mayHoldState_ ? FirstText(dbc_, kSqliteState).value_or("") : std::string(kSqliteUntouched)) ==
             madeState_;
    case Kind::PostgreSQL: {
      std::string state;
      return Run(dbc_, kPostgresState, &state).ok() && state == madeState_;
    }
    case Kind::Other:
      break;
  }
  return false;
}

}  // namespace quor::odbc
