// What a kept connection carries from one user to the next, and how it is
// made new again: the one rule for every pool of connections (the data
// sources' and the repository's), by the driver the connection reached.
#include <algorithm>
#include <random>
#include <utility>

#include "platform/odbc/odbc_impl.h"

namespace quor::odbc {

using detail::Collect;
using detail::Failure;
using detail::FirstText;
using detail::Run;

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

// Words that begin a statement which begins, ends or marks a transaction,
// or drops what the driver keeps on the server: psqlODBC acts on them
// itself, and its idea of the session is then not to be trusted.
bool ControlsTheSession(std::string_view word) {
  for (std::string_view control : {"BEGIN", "START", "COMMIT", "END", "ROLLBACK", "ABORT", "SAVEPOINT", "RELEASE",
                                   "PREPARE", "DEALLOCATE", "DISCARD"})
    if (text::EqualsNoCase(word, control)) return true;
  return false;
}

// Whether `sql` holds more than one statement, or one that controls the
// session (above). Quoted texts, identifiers, dollar-quoted bodies and
// comments are passed over, so a ';' in them splits nothing; where it is
// unsure it answers yes.
bool SeveralOrControl(std::string_view sql) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  bool statementStart = true;  // no word of this statement read yet
  bool ended = false;          // a ';' ended a statement
  for (size_t at = 0; at < sql.size();) {
    const char c = sql[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(') {
      ++at;
    } else if (c == '-' && sql.substr(at, 2) == "--") {
      at = std::min(sql.find('\n', at), sql.size());
    } else if (c == '/' && sql.substr(at, 2) == "/*") {
      const size_t end = sql.find("*/", at + 2);
      if (end == std::string_view::npos) return true;
      at = end + 2;
    } else if (c == ';') {
      ended = true;
      statementStart = true;
      ++at;
    } else {
      // Something of a statement: after a ';', a second one.
      if (ended) return true;
      if (statementStart && letter(c)) {
        size_t end = at;
        while (end < sql.size() && letter(sql[end])) ++end;
        if (ControlsTheSession(sql.substr(at, end - at))) return true;
      }
      statementStart = false;
      if (c == '\'' || c == '"') {
        const size_t end = sql.find(c, at + 1);
        if (end == std::string_view::npos) return true;
        at = end + 1;  // a doubled quote reads as two quoted texts: the same
      } else if (c == '$') {
        const size_t close = sql.find('$', at + 1);
        const std::string_view tag = close == std::string_view::npos ? "" : sql.substr(at, close - at + 1);
        const bool isTag = !tag.empty() && std::all_of(tag.begin() + 1, tag.end() - 1, [&](char t) {
          return letter(t) || (t >= '0' && t <= '9');
        });
        if (!isTag || (tag.size() > 2 && tag[1] >= '0' && tag[1] <= '9')) {
          ++at;  // a parameter ($1) or a name's dollar
          continue;
        }
        const size_t end = sql.find(tag, close + 1);
        if (end == std::string_view::npos) return true;
        at = end + tag.size();
      } else {
        ++at;
      }
    }
  }
  return false;
}

// A seed no earlier user of the session chose or can tell.
std::string FreshSeed() {
  thread_local std::mt19937_64 draw{std::random_device{}()};
  std::uniform_real_distribution<double> seed(-1.0, 1.0);
  return text::Format("%.17g", seed(draw));
}

}  // namespace

void Connection::NoteStatement(std::string_view sql) {
  if (kind_ == Kind::PostgreSQL && !driverMisled_.load(std::memory_order_relaxed) && SeveralOrControl(sql))
    driverMisled_.store(true, std::memory_order_relaxed);
  if (mayHoldState_.load(std::memory_order_relaxed)) return;
  size_t at = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '('; };
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  while (at < sql.size() && space(sql[at])) ++at;
  size_t end = at;
  while (end < sql.size() && letter(sql[end])) ++end;
  const std::string_view word = sql.substr(at, end - at);
  for (std::string_view plain : {"SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE", "WITH", "VALUES"})
    if (text::EqualsNoCase(word, plain)) return;
  mayHoldState_.store(true, std::memory_order_relaxed);
}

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
      // psqlODBC names a statement handle's server-side plan after the
      // handle and believes it there until the handle goes: the kept handle
      // goes before DISCARD ALL drops every plan.
      if (spareStmt_) SQLFreeHandle(SQL_HANDLE_STMT, std::exchange(spareStmt_, nullptr));
      if (driverMisled_.load(std::memory_order_relaxed))
        return Failure("Connection::MakeNew", "HY000", "the driver's idea of the session may not be the server's");
      // Any other transaction is one the driver began and ends; DISCARD ALL
      // refuses to run inside one, should the server still be in one.
      if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK)))
        return Collect(SQL_HANDLE_DBC, dbc_, "SQLEndTran");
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
