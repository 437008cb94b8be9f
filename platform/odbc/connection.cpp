// A connection: its open and close, transactions, what it knows of its
// driver, and the state a pool compares.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/odbc/odbc_impl.h"
#include "platform/text/text.h"

namespace quor::odbc {

using namespace detail;

// The most rows a statement takes from the driver at a time (SetBulkRows):
// enough to spread the driver's cost of a fetch; and the most its buffers
// of a block may take, so that a result of many columns has smaller blocks
// rather than buffers nobody counts.
constexpr size_t kMostBlockRows = 100;
constexpr size_t kMostBlockBytes = size_t{1} << 20;

namespace {

// Whether psqlODBC, on this connection, takes narrow input text as the UTF-8
// it sends and gives narrow text as the UTF-8 it received: it converts both
// ways through the process's character type when that is not its client
// encoding (or when its wide-character debugging is on). One statement with
// characters of every UTF-8 length, markup included, bound narrow and read
// back both ways.
bool NarrowIsUtf8On(SQLHDBC dbc) {
  static constexpr char kText[] = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80<&>";
  static constexpr char16_t kWide[] = u"a\u00E9\u65E5\U0001F600<&>";
  SQLHSTMT stmt = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) return false;
  std::u16string sql = u"SELECT CAST(? AS text), CAST(? AS text)";
  SQLLEN nts = SQL_NTS;
  bool same = true;
  for (SQLUSMALLINT i = 1; i <= 2 && same; ++i)
    same = SQL_SUCCEEDED(SQLBindParameter(stmt, i, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 8, 0,
                                          const_cast<char*>(kText), sizeof kText, &nts));
  same = same && SQL_SUCCEEDED(SQLExecDirectW(stmt, WPtr(sql), SQL_NTS)) && SQL_SUCCEEDED(SQLFetch(stmt));
  if (same) {
    char16_t wide[32] = {};
    char narrow[32] = {};
    SQLLEN wideLength = 0, narrowLength = 0;
    same = SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_WCHAR, wide, sizeof wide, &wideLength)) &&
           SQL_SUCCEEDED(SQLGetData(stmt, 2, SQL_C_CHAR, narrow, sizeof narrow, &narrowLength)) &&
           std::u16string_view(wide, static_cast<size_t>(std::max<SQLLEN>(wideLength, 0)) / 2) == kWide &&
           std::string_view(narrow, static_cast<size_t>(std::max<SQLLEN>(narrowLength, 0))) == kText;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return same;
}

}  // namespace

namespace detail {

Status Run(SQLHDBC dbc, std::string_view sql, std::string* value, bool* null) {
  SQLHSTMT stmt = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) return Collect(SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
  std::u16string wsql = W(sql);
  Status status;
  if (null) *null = false;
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
      if (rc == SQL_NO_DATA) break;
      if (SQL_SUCCEEDED(rc) && length == SQL_NULL_DATA) {
        if (null) *null = true;
        break;
      }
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

std::optional<std::string> FirstText(SQLHDBC dbc, std::string_view sql) {
  std::string value;
  bool null = false;
  if (!Run(dbc, sql, &value, &null).ok() || null) return std::nullopt;
  return value;
}

}  // namespace detail

Connection::Connection() : env_(&Environment::Get()) {}

size_t Connection::BlockRows(size_t rowBytes) const {
  const size_t most = std::min(kMostBlockRows, kMostBlockBytes / std::max<size_t>(rowBytes, 1));
  for (size_t rows = std::min(fetchBatch_, most); rows > 1; --rows)
    if (fetchBatch_ % rows == 0) return rows;
  return 1;
}

Connection::~Connection() { Close(); }

Status Connection::Open(std::string_view connectionString, int loginTimeoutSeconds) {
  Close();
  if (!env_->handle()) return Failure("SQLAllocHandle", "HY001", "the ODBC environment could not be created");
  std::u16string conn = W(connectionString);
  SQLHDBC dbc = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_->handle(), &dbc)))
    return Collect(SQL_HANDLE_ENV, env_->handle(), "SQLAllocHandle", true);
  if (loginTimeoutSeconds > 0) {
    SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(loginTimeoutSeconds)), 0);
    SQLSetConnectAttrW(dbc, SQL_ATTR_CONNECTION_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(loginTimeoutSeconds)), 0);
  }
  // The driver allocates its connection inside the connect, and frees it
  // there again when the connect fails.
  Status failure = env_->Alone([&]() -> Status {
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, WPtr(conn), static_cast<SQLSMALLINT>(conn.size()), nullptr,
                                           0, nullptr, SQL_DRIVER_NOPROMPT);
    if (SQL_SUCCEEDED(rc)) return {};
    Status refused = Collect(SQL_HANDLE_DBC, dbc, "SQLDriverConnect", true);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return refused;
  });
  if (!failure.ok()) return failure;
  dbc_ = dbc;
  open_ = true;
  autoCommit_ = true;
  lost_ = false;
  mayHoldState_ = false;
  driverMisled_ = false;
  movedLarge_ = false;
  rowsRead_ = 0;
  owner_.Take("Connection::Open");
  // SQLite's driver hands narrow text to the engine, whose text is UTF-8;
  // psqlODBC converts it unless the process's character type is its client
  // encoding; others read it in the client's code page.
  dbms_.clear();
  dbms_ = DbmsName();
  const std::string& dbms = dbms_;
  kind_ = text::EqualsNoCase(dbms, "SQLite")       ? Kind::SQLite
          : text::EqualsNoCase(dbms, "PostgreSQL") ? Kind::PostgreSQL
                                                   : Kind::Other;
  narrowIsUtf8_ = kind_ == Kind::SQLite || (kind_ == Kind::PostgreSQL && NarrowIsUtf8On(dbc_));
  driverSteps_ = false;
  wal_.reset();
  fetchBatch_ = 0;
  if (kind_ == Kind::PostgreSQL) {
    // Through its cursor psqlODBC takes `Fetch` rows from the server at a
    // time (100 unless told), and a batch that fails gives none of its rows;
    // read whole, its rows are all there before the first fetch.
    const std::optional<std::string> declare = ConnectionValue(connectionString, "UseDeclareFetch");
    const std::optional<std::string> fetch = ConnectionValue(connectionString, "Fetch");
    const long batch = declare && text::TrimAscii(*declare) == "1" ? (fetch ? std::atol(fetch->c_str()) : 100) : 100;
    fetchBatch_ = static_cast<size_t>(std::max<long>(batch, 0));
  }
  if (kind_ == Kind::SQLite) {
    // In its step mode the driver starts statements forward-only.
    SQLHSTMT probe = nullptr;
    SQLULEN cursor = SQL_CURSOR_STATIC;
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &probe))) {
      driverSteps_ = SQL_SUCCEEDED(SQLGetStmtAttrW(probe, SQL_ATTR_CURSOR_TYPE, &cursor, 0, nullptr)) &&
                     cursor == SQL_CURSOR_FORWARD_ONLY;
      SQLFreeHandle(SQL_HANDLE_STMT, probe);
    }
  }
  return {};
}

bool Connection::MayStep() {
  if (!driverSteps_ || !open_) return false;
  owner_.Check("Connection::MayStep");
  if (!wal_) wal_ = text::EqualsNoCase(FirstText(dbc_, "PRAGMA journal_mode").value_or(""), "wal");
  return *wal_;
}

void Connection::Close() {
  if (!dbc_) return;
  owner_.CheckFree("Connection::Close");
  if (spareStmt_) SQLFreeHandle(SQL_HANDLE_STMT, std::exchange(spareStmt_, nullptr));
  if (open_ && !autoCommit_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
  env_->Free(dbc_, open_);
  dbc_ = nullptr;
  open_ = false;
  owner_.Give();
}

Status Connection::SetAutoCommit(bool on) {
  if (!open_) return Failure("SQLSetConnectAttr", "08003", "the connection is not open");
  owner_.Check("Connection::SetAutoCommit");
  const SQLRETURN rc = SQLSetConnectAttrW(
      dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)), 0);
  if (!SQL_SUCCEEDED(rc)) {
    Status failure = Collect(SQL_HANDLE_DBC, dbc_, "SQLSetConnectAttr");
    NoteFailure(failure);
    return failure;
  }
  autoCommit_ = on;
  return {};
}

Status Connection::EndTransaction(bool commit) {
  if (!open_) return Failure("SQLEndTran", "08003", "the connection is not open");
  owner_.Check(commit ? "Connection::Commit" : "Connection::Rollback");
  const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, commit ? SQL_COMMIT : SQL_ROLLBACK);
  if (!SQL_SUCCEEDED(rc)) {
    Status failure = Collect(SQL_HANDLE_DBC, dbc_, "SQLEndTran");
    NoteFailure(failure);
    return failure;
  }
  return {};
}

Status Connection::Commit() { return EndTransaction(true); }
Status Connection::Rollback() { return EndTransaction(false); }

void Connection::NoteFailure(const Status& status) {
  if (status.code() == DB_E_CANNOTCONNECT) lost_ = true;
}

bool Connection::Lost() const {
  if (!open_ || lost_) return true;
  owner_.Check("Connection::Lost");
  // Drivers that do not know the attribute answer an error: not known dead.
  SQLUINTEGER dead = SQL_CD_FALSE;
  const SQLRETURN rc = SQLGetConnectAttrW(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
}

// Multiples of the UTF-8 bytes, in quarters, measured with
// bench/odbc_text_floor (the process's peak above its size before, 10 MB
// and 100 MB texts, rounded up):
// - a read: SQLite's driver keeps the row it read at the execute (1) and
//   the value goes into a buffer of its size (1); psqlODBC keeps libpq's
//   message and its own row (2), then the buffer (1). Read wide, the
//   drivers' UTF-16 forms and conversions come on top (up to 7 with
//   psqlODBC under a character type other than UTF-8), then the UTF-8 (1).
// - a write: SQLite's engine makes the record (1, 1.18 at 10 MB);
//   psqlODBC copies the value into its message and libpq into its output
//   buffer (2). Bound wide: the UTF-16 form (2, at most, per UTF-8 byte)
//   and the drivers' conversions back (2 with SQLite, up to 7 with
//   psqlODBC under another character type).
// A driver not measured is taken as the costliest seen.
uint64_t Connection::TextReadHolds(uint64_t utf8Bytes) const {
  const uint64_t quarters = !narrowIsUtf8_ ? 32 : kind_ == Kind::SQLite ? 8 : 12;
  return utf8Bytes / 4 * quarters + utf8Bytes % 4 * quarters / 4;
}

uint64_t Connection::SqlTextHolds(std::string_view sql) const {
  // SQLite's driver and SQLite take 8 times a literal's length while they
  // prepare it and keep 6 for the statement's life, running it takes 1
  // more; psqlODBC takes 2 and keeps 1, and its run 2 more. Others as
  // SQLite's.
  const uint64_t bytes = sql.size();
  if (kind_ == Kind::PostgreSQL) return bytes * 3;
  // Each token SQLite parses and plans costs on top of its bytes: an
  // expression node and its place in a list, and its instructions in the
  // program (an IN list's values each fill the list's table). Prepared
  // with 2M tokens (200k), above 8 times the text, per token: an IN list
  // of numbers 101 (101) bytes, of short strings 120 (121), ORs nested in
  // pairs 130 (134), 32,766 parameter markers 122 (147); the program keeps
  // all but a tenth of it, and the run adds up to 12. psqlODBC stays within
  // its 3 times the text in every shape (the server parses): no token
  // counts there.
  constexpr uint64_t kPerToken = 160;
  return bytes * 8 + SqlTokens(sql) * kPerToken;
}

uint64_t Connection::TextWriteHolds(uint64_t utf8Bytes) const {
  const uint64_t quarters = narrowIsUtf8_ ? (kind_ == Kind::SQLite ? 5 : 8) : (kind_ == Kind::SQLite ? 16 : 36);
  return utf8Bytes / 4 * quarters + utf8Bytes % 4 * quarters / 4;
}

std::string Connection::DbmsName() const {
  if (!open_) return {};
  // The same for the connection's life: asked once, at the connect.
  if (!dbms_.empty()) return dbms_;
  owner_.Check("Connection::DbmsName");
  SQLWCHAR name[256] = {};
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetInfoW(dbc_, SQL_DBMS_NAME, name, sizeof name, &length))) return {};
  return FromW(name, std::min<size_t>(static_cast<size_t>(length) / sizeof(SQLWCHAR), 255));
}

void Connection::ShrinkMemory() {
  // A small Query's few pages are not worth the statement that drops them.
  constexpr uint64_t kShrinkFromRows = 1000;
  if (!open_ || kind_ != Kind::SQLite || rowsRead_.exchange(0, std::memory_order_relaxed) < kShrinkFromRows) return;
  owner_.Check("Connection::ShrinkMemory");
  // It answers no row: only its running counts.
  static_cast<void>(FirstText(dbc_, "PRAGMA shrink_memory"));
}

void* Connection::TakeSpareStatement(bool staticCursor) {
  if (!spareStmt_) return nullptr;
  if (spareStatic_ == staticCursor) return std::exchange(spareStmt_, nullptr);
  SQLFreeHandle(SQL_HANDLE_STMT, std::exchange(spareStmt_, nullptr));
  return nullptr;
}

void Connection::KeepSpareStatement(void* stmt, bool staticCursor) {
  if (spareStmt_) SQLFreeHandle(SQL_HANDLE_STMT, spareStmt_);
  spareStmt_ = stmt;
  spareStatic_ = staticCursor;
}

}  // namespace quor::odbc
