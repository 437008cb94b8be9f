// A statement: its handle, preparing and running it with its parameters
// bound, their outputs, its results and cursor, and the list the stop
// cancels running statements from.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/com/callcontext.h"
#include "platform/com/memory_budget.h"
#include "platform/odbc/odbc_impl.h"
#include "platform/text/text.h"

namespace quor::odbc {

using namespace detail;

// Input texts shorter than this together are not reserved: small calls
// stay as cheap as they were.
constexpr uint64_t kReserveInputFrom = uint64_t{64} << 10;
// An SQL text shorter than this is not looked at: its tokens hold well
// under a megabyte, about what a text just short of kReserveInputFrom does.
// One whose driver holds this much is reserved, however short.
constexpr uint64_t kLookAtSqlFrom = uint64_t{4} << 10;
constexpr uint64_t kReserveSqlFrom = uint64_t{512} << 10;

namespace {

// The statements running in a driver that cancels across threads, for the
// stop. A statement leaves the list before it may be freed, and the list's
// mutex is held while they are cancelled.
Mutex runningMutex;
std::vector<SQLHSTMT> running QUOR_GUARDED_BY(runningMutex);

// Lists `stmt` for the scope's life, when its driver cancels across threads.
class Running {
 public:
  Running(SQLHSTMT stmt, const Connection& connection) : stmt_(connection.CancelsAcrossThreads() ? stmt : nullptr) {
    if (!stmt_) return;
    MutexLock lock(runningMutex);
    running.push_back(stmt_);
  }
  ~Running() {
    if (!stmt_) return;
    MutexLock lock(runningMutex);
    std::erase(running, stmt_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  SQLHSTMT stmt_;
};

}  // namespace

void CancelRunningStatements() {
  MutexLock lock(runningMutex);
  for (SQLHSTMT stmt : running) SQLCancel(stmt);
}

struct Statement::Bound {
  std::u16string wide;  // text, with room for output
  std::string bytes;    // binary, or narrow input text
  std::shared_ptr<const void> shared;  // keeps a SharedText bound in place
  int64_t integer = 0;
  int32_t integer32 = 0;
  double real = 0;
  SQLLEN indicator = 0;
};

Statement::Statement(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
  if (!connection_ || !connection_->IsOpen()) {
    allocStatus_ = Failure("SQLAllocHandle", "08003", "the connection is not open");
    return;
  }
  connection_->Owner().Check("Statement::Statement");
  const bool whole = connection_->KnownToReadWhole();
  if (void* spare = connection_->TakeSpareStatement(whole)) {
    stmt_ = spare;
    staticCursor_ = whole;
    return;
  }
  SQLHSTMT stmt = nullptr;
  const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, connection_->handle(), &stmt);
  if (!SQL_SUCCEEDED(rc)) {
    allocStatus_ = Collect(SQL_HANDLE_DBC, connection_->handle(), "SQLAllocHandle");
    return;
  }
  stmt_ = stmt;
  // On a connection known to read every query whole, the statement starts
  // so, rather than being made again once its reading is chosen.
  if (whole &&
      SQL_SUCCEEDED(SQLSetStmtAttrW(stmt_, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0)))
    staticCursor_ = true;
}

Statement::~Statement() {
  if (!stmt_) return;
  connection_->Owner().CheckFree("Statement::~Statement");
  // The handle stays for the connection's next statement, closed (its rows
  // freed) and unbound, unless what the driver keeps of its text is large.
  // Closed here as freed: by the holder, or by anyone while nobody holds it.
  if (connection_->IsOpen() && sqlText_.Held() == 0) {
    ResetBlock();
    SQLFreeStmt(stmt_, SQL_CLOSE);
    Unbind();
    if (!bound_.empty()) SQLFreeStmt(stmt_, SQL_RESET_PARAMS);  // their buffers go with this statement
    connection_->KeepSpareStatement(stmt_, staticCursor_);
    return;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
}

Status Statement::Execute(std::string_view sql) {
  std::vector<Param> none;
  return Execute(sql, none);
}

Status Statement::Execute(std::string_view sql, std::vector<Param>& params) {
  if (!stmt_) return allocStatus_;
  connection_->Owner().Check("Statement::Execute");
  // A handle new or kept clean has no cursor open and no parameter bound.
  if (!clean_) {
    CloseCursor();
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  }
  clean_ = false;
  Unbind();
  bound_.clear();
  columns_.clear();
  stepped_ = false;
  driverHeld_ = 0;
  driverRows_ = com::MemoryHold();
  // A stopping server starts no more statements for a call.
  if (com::CallStopped()) return com::StopStatus();

  QUOR_RETURN_IF_ERROR(Prepare(sql));
  if (connection_->DriverSteps() && !readingChosen_) QUOR_RETURN_IF_ERROR(ChooseReading(sql));
  SQLRETURN rc = SQL_SUCCESS;

  // What the driver copies of long input texts (and their UTF-16 forms,
  // bound wide) is reserved in the call's account before it is made, for
  // as long as the statement runs.
  uint64_t inputText = 0;
  for (const Param& p : params) {
    if (p.kind != Param::Kind::Text || p.direction != Param::Direction::Input) continue;
    if (auto* v = std::get_if<std::string>(&p.value)) inputText += v->size();
    else if (auto* shared = std::get_if<SharedText>(&p.value)) inputText += shared->text.size();
  }
  connection_->NoteValue(inputText);
  com::MemoryHold copies;
  if (inputText >= kReserveInputFrom) {
    copies = com::HoldForCall(com::MemoryUse::Parameters);
    QUOR_RETURN_IF_ERROR(copies.GrowTo(connection_->TextWriteHolds(inputText)));
  }

  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    auto b = std::make_unique<Bound>();
    const SQLSMALLINT io = p.direction == Param::Direction::Input    ? SQL_PARAM_INPUT
                           : p.direction == Param::Direction::Output ? SQL_PARAM_OUTPUT
                                                                      : SQL_PARAM_INPUT_OUTPUT;
    const bool isNull = std::holds_alternative<std::monostate>(p.value);
    SQLSMALLINT ctype = SQL_C_WCHAR, sqltype = SQL_WVARCHAR;
    SQLULEN columnSize = 0;
    SQLPOINTER buffer = nullptr;
    SQLLEN bufferLength = 0;
    switch (p.kind) {
      case Param::Kind::Integer:
        ctype = SQL_C_SLONG;
        sqltype = SQL_INTEGER;
        if (auto* v = std::get_if<int32_t>(&p.value)) b->integer32 = *v;
        else if (auto* v64 = std::get_if<int64_t>(&p.value)) b->integer32 = static_cast<int32_t>(*v64);
        buffer = &b->integer32;
        b->indicator = 0;
        break;
      case Param::Kind::BigInt:
        ctype = SQL_C_SBIGINT;
        sqltype = SQL_BIGINT;
        if (auto* v = std::get_if<int64_t>(&p.value)) b->integer = *v;
        else if (auto* v32 = std::get_if<int32_t>(&p.value)) b->integer = *v32;
        buffer = &b->integer;
        break;
      case Param::Kind::Double:
        ctype = SQL_C_DOUBLE;
        sqltype = SQL_DOUBLE;
        if (auto* v = std::get_if<double>(&p.value)) b->real = *v;
        buffer = &b->real;
        break;
      case Param::Kind::Text: {
        std::string_view text;
        if (auto* v = std::get_if<std::string>(&p.value)) text = *v;
        else if (auto* shared = std::get_if<SharedText>(&p.value)) text = shared->text;
        // Valid UTF-8 goes to a driver that takes it as it is; the SQL type
        // and size stay those of the text's UTF-16 form.
        const std::optional<size_t> units = io == SQL_PARAM_INPUT && !isNull && connection_->NarrowIsUtf8()
                                                ? text::Utf16Length(text)
                                                : std::nullopt;
        if (units) {
          if (auto* shared = std::get_if<SharedText>(&p.value)) {
            b->shared = shared->owner;
          } else {
            b->bytes.assign(text);
            text = b->bytes;
          }
          ctype = SQL_C_CHAR;
          sqltype = *units > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
          columnSize = std::max<size_t>(*units, 1);
          // An input buffer is only read; "" for empty text, never a null pointer.
          buffer = const_cast<char*>(text.empty() ? "" : text.data());
          bufferLength = static_cast<SQLLEN>(text.size() + 1);
          // SQLite's driver copies a text given by its length, to end it;
          // one that ends in its own NUL, and holds none before, it binds
          // where it lies.
          b->indicator = text.find('\0') == std::string_view::npos ? SQL_NTS : static_cast<SQLLEN>(text.size());
          break;
        }
        b->wide = W(text);
        const size_t chars = b->wide.size();
        const size_t capacity = io == SQL_PARAM_INPUT ? chars : std::max(chars, p.outputSize);
        // An input ends in the string's own terminator: growing it by one
        // would move (and, at its capacity, double) a long text.
        if (io != SQL_PARAM_INPUT) b->wide.resize(capacity + 1, u'\0');
        ctype = SQL_C_WCHAR;
        sqltype = capacity > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        columnSize = std::max<size_t>(capacity, 1);
        buffer = b->wide.data();
        bufferLength = static_cast<SQLLEN>((capacity + 1) * sizeof(SQLWCHAR));
        b->indicator = static_cast<SQLLEN>(chars * sizeof(SQLWCHAR));
        break;
      }
      case Param::Kind::Binary: {
        if (auto* v = std::get_if<std::string>(&p.value)) b->bytes = *v;
        const size_t capacity = io == SQL_PARAM_INPUT ? b->bytes.size() : std::max(b->bytes.size(), p.outputSize);
        const size_t used = b->bytes.size();
        b->bytes.resize(std::max<size_t>(capacity, 1));
        ctype = SQL_C_BINARY;
        sqltype = SQL_LONGVARBINARY;
        columnSize = std::max<size_t>(capacity, 1);
        buffer = b->bytes.data();
        bufferLength = static_cast<SQLLEN>(b->bytes.size());
        b->indicator = static_cast<SQLLEN>(used);
        break;
      }
    }
    if (isNull && io != SQL_PARAM_OUTPUT) b->indicator = SQL_NULL_DATA;
    rc = SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(i + 1), io, ctype, sqltype, columnSize, 0, buffer,
                          bufferLength, &b->indicator);
    if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, "SQLBindParameter");
    bound_.push_back(std::move(b));
  }

  // Only a query's rows: a change is never stopped for what its database
  // takes while it writes.
  SQLSMALLINT resultColumns = 0;
  const bool counted = countDriverRows_ && SQL_SUCCEEDED(SQLNumResultCols(stmt_, &resultColumns)) && resultColumns > 0;
  DriverGate gate{sqliteHeld, counted ? com::HoldForCall(com::MemoryUse::DriverRows) : com::MemoryHold(), Status()};
  if (counted) t_gate = &gate;
  {
    const Running listed(stmt_, *connection_);
    // Checked once listed: a stop from here on cancels it.
    rc = com::CallStopped() ? SQL_ERROR : SQLExecute(stmt_);
  }
  t_gate = nullptr;
  driverHeld_ = static_cast<uint64_t>(std::max<int64_t>(sqliteHeld - gate.base, 0));
  if (!gate.refusal.ok()) return gate.refusal;
  if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) {
    // Interrupted or cancelled by the stop: say so, not the driver's words.
    if (com::CallStopped()) return com::StopStatus();
    return CollectOn(*connection_, stmt_, "SQLExecute");
  }
  driverRows_ = std::move(gate.hold);
  QUOR_RETURN_IF_ERROR(DescribeResult());
  if (connection_->DriverSteps() && !staticCursor_ && !columns_.empty()) {
    // The driver counts the rows of a result it read whole, and none of
    // one it steps through; it may still read a query whole (one with
    // parameters, one in a transaction, one while another steps).
    SQLLEN count = -1;
    stepped_ = !SQL_SUCCEEDED(SQLGetDiagFieldW(SQL_HANDLE_STMT, stmt_, 0, SQL_DIAG_CURSOR_ROW_COUNT, &count, 0,
                                               nullptr)) ||
               count < 0;
  }

  // Output values are complete once there is no result left to read; with a
  // result open they are read back by the caller after the rows. Not strict,
  // so nothing fails.
  ReadBoundOutputs(params, false).Ignore();
  // Without a result nothing reads the inputs again: a long text, or the
  // share that keeps one, goes now, not when a cached statement next runs.
  if (columns_.empty()) {
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    for (size_t i = 0; i < params.size(); ++i)
      if (params[i].direction == Param::Direction::Input) *bound_[i] = Bound();
  }
  return {};
}

// The same short text again keeps the statement already prepared: a long
// one is never run twice on one statement, and is not copied to be told.
Status Statement::Prepare(std::string_view sql) {
  if (prepared_ && preparedSql_ == sql) return {};
  connection_->NoteStatement(sql);
  prepared_ = false;
  preparedSql_.clear();
  // A long text's UTF-16 form while it is handed over, and what the driver
  // makes of it and keeps for as long as it is prepared (its copies, the
  // database's parse and program), are reserved in the call's account
  // before they are made; so is a shorter one whose tokens cost that much.
  const uint64_t holds = sql.size() >= kLookAtSqlFrom ? connection_->SqlTextHolds(sql) : 0;
  const bool counted = sql.size() >= kReserveInputFrom || holds >= kReserveSqlFrom;
  if (!counted) {
    sqlText_ = com::MemoryHold();
  } else {
    if (!sqlText_.Account()) sqlText_ = com::HoldForCall(com::MemoryUse::Query);
    QUOR_RETURN_IF_ERROR(sqlText_.GrowTo(2 * uint64_t{sql.size()} + holds));
  }
  std::u16string wsql = W(sql);
  const SQLRETURN rc = SQLPrepareW(stmt_, WPtr(wsql), static_cast<SQLINTEGER>(wsql.size()));
  wsql = std::u16string();
  if (counted) sqlText_.ShrinkTo(holds);
  if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, "SQLPrepare");
  if (!counted) {
    preparedSql_ = std::string(sql);
    prepared_ = true;
  }
  readingChosen_ = false;
  return {};
}

Status Statement::ChooseReading(std::string_view sql) {
  // Outside a WAL every query is read whole: its columns need no look first.
  bool whole = !connection_->MayStep();
  if (!whole) {
    QUOR_RETURN_IF_ERROR(DescribeResult());
    whole = !TypesDeclared();
  }
  if (whole != staticCursor_) {
    QUOR_RETURN_IF_ERROR(Reopen(whole));
    QUOR_RETURN_IF_ERROR(Prepare(sql));
  }
  readingChosen_ = true;
  return {};
}

// Before it runs, the driver describes a column whose type no table
// declares as "varchar" (a computed one, or one of a table that declares
// none for it); reading every row it takes the first value's type instead,
// reading row by row it keeps that. So a "varchar" is a declared one only
// where its table declares a type for each of its columns. A query of no
// columns is read whole: a pragma that sets something runs when stepped.
bool Statement::TypesDeclared() {
  if (columns_.empty()) return false;
  const auto attribute = [&](SQLUSMALLINT column, SQLUSMALLINT field) -> std::optional<std::string> {
    SQLWCHAR value[256];
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLColAttributeW(stmt_, column, field, value, sizeof value, &length, nullptr)))
      return std::nullopt;
    return FromW(value, std::clamp<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)) / sizeof(SQLWCHAR),
                                           0, 255));
  };
  std::vector<std::string> tables;
  for (SQLUSMALLINT c = 1; c <= columns_.size(); ++c) {
    const std::optional<std::string> type = attribute(c, SQL_DESC_TYPE_NAME);
    if (!type) return false;
    if (*type != "varchar" && *type != "wvarchar") continue;
    const std::optional<std::string> table = attribute(c, SQL_DESC_BASE_TABLE_NAME);
    if (!table || table->empty()) return false;
    if (std::find(tables.begin(), tables.end(), *table) == tables.end()) tables.push_back(*table);
  }
  for (const std::string& table : tables) {
    // Every table of that name, in every schema of the connection.
    std::string literal = "'";
    for (const char c : table) literal += c == '\'' ? std::string("''") : std::string(1, c);
    literal += "'";
    const std::string typed = FirstText(connection_->handle(),
                                        "SELECT sum((SELECT count(*) FROM pragma_table_xinfo(" + literal +
                                            ", d.name))) > 0 AND sum((SELECT count(*) FROM pragma_table_xinfo(" +
                                            literal + ", d.name) WHERE type = '')) = 0 FROM pragma_database_list AS d")
                                  .value_or("0");
    if (typed != "1") return false;
  }
  return true;
}

Status Statement::Reopen(bool whole) {
  Unbind();
  SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
  stmt_ = nullptr;
  prepared_ = false;
  SQLHSTMT stmt = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection_->handle(), &stmt))) {
    allocStatus_ = Collect(SQL_HANDLE_DBC, connection_->handle(), "SQLAllocHandle");
    return allocStatus_;
  }
  stmt_ = stmt;
  staticCursor_ = whole;
  const SQLULEN cursor = whole ? SQL_CURSOR_STATIC : SQL_CURSOR_FORWARD_ONLY;
  if (!SQL_SUCCEEDED(SQLSetStmtAttrW(stmt_, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(cursor), 0)))
    return CollectOn(*connection_, stmt_, "SQLSetStmtAttr");
  return {};
}

Status Statement::Describe(std::string_view sql) {
  if (!stmt_) return allocStatus_;
  connection_->Owner().Check("Statement::Describe");
  CloseCursor();
  Unbind();
  columns_.clear();
  QUOR_RETURN_IF_ERROR(Prepare(sql));
  return DescribeResult();
}

Status Statement::ReadOutputs(std::vector<Param>& params) {
  if (params.size() != bound_.size())
    return Failure("ReadOutputs", "07002", "the parameters are not those of the last execution");
  return ReadBoundOutputs(params, true);
}

Status Statement::ReadBoundOutputs(std::vector<Param>& params, bool strict) {
  const size_t count = std::min(params.size(), bound_.size());
  std::vector<size_t> truncated;
  for (size_t i = 0; i < count; ++i) {
    Param& p = params[i];
    if (p.direction == Param::Direction::Input) continue;
    const Bound& b = *bound_[i];
    if (b.indicator == SQL_NULL_DATA) {
      p.value = std::monostate{};
      continue;
    }
    switch (p.kind) {
      case Param::Kind::Integer: p.value = b.integer32; break;
      case Param::Kind::BigInt: p.value = b.integer; break;
      case Param::Kind::Double: p.value = b.real; break;
      case Param::Kind::Text: {
        // The buffer holds its capacity plus the terminating zero.
        const size_t capacity = b.wide.size() - 1;
        const bool cut = b.indicator == SQL_NO_TOTAL ||
                         (b.indicator >= 0 && static_cast<size_t>(b.indicator) / sizeof(SQLWCHAR) > capacity);
        if (cut) truncated.push_back(i);
        size_t chars = b.indicator >= 0 ? static_cast<size_t>(b.indicator) / sizeof(SQLWCHAR) : 0;
        chars = std::min(chars, capacity);
        p.value = text::Narrow(std::u16string_view(b.wide.data(), chars));
        break;
      }
      case Param::Kind::Binary: {
        const bool cut = b.indicator == SQL_NO_TOTAL ||
                         (b.indicator >= 0 && static_cast<size_t>(b.indicator) > b.bytes.size());
        if (cut) truncated.push_back(i);
        const size_t n = b.indicator >= 0 ? std::min(static_cast<size_t>(b.indicator), b.bytes.size()) : 0;
        p.value = b.bytes.substr(0, n);
        break;
      }
    }
  }
  if (!strict || truncated.empty()) return {};
  // A value cut to its buffer is never handed on as if it were whole.
  std::string which;
  for (const size_t i : truncated) which += (which.empty() ? "" : ", ") + std::to_string(i + 1);
  return Failure("ReadOutputs", "22001", "output parameter " + which + " is longer than its buffer");
}

Status Statement::DescribeResult() {
  // The columns of another result may differ: bindings start afresh.
  Unbind();
  columns_.clear();
  SQLSMALLINT count = 0;
  SQLRETURN rc = SQLNumResultCols(stmt_, &count);
  if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, "SQLNumResultCols");
  for (SQLSMALLINT c = 1; c <= count; ++c) {
    SQLWCHAR name[512];
    SQLSMALLINT nameLength = 0, type = 0, decimals = 0, nullable = 0;
    SQLULEN size = 0;
    rc = SQLDescribeColW(stmt_, c, name, 512, &nameLength, &type, &size, &decimals, &nullable);
    if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, "SQLDescribeCol");
    nameLength = std::min<SQLSMALLINT>(std::max<SQLSMALLINT>(nameLength, 0), 511);
    columns_.push_back(ColumnInfo{FromW(name, static_cast<size_t>(nameLength)), type, size, decimals,
                                  nullable != SQL_NO_NULLS});
  }
  cells_.resize(columns_.size());
  return {};
}

int64_t Statement::RowCount() const {
  if (!stmt_) return -1;
  connection_->Owner().Check("Statement::RowCount");
  SQLLEN count = -1;
  if (!SQL_SUCCEEDED(SQLRowCount(stmt_, &count))) return -1;
  return count;
}

Result<bool> Statement::Fetch() {
  if (!stmt_ || columns_.empty()) return false;
  connection_->Owner().Check("Statement::Fetch");
  connection_->NoteRow();
  if (!columnsBound_) {
    // A driver that refuses a binding has every column read on demand.
    if (!BindColumns().ok()) {
      Unbind();
      columnsBound_ = true;
    }
  }
  // A stopping server ends a call at its next row.
  if (com::CallStopped()) return com::StopStatus();
  if (blockRows_ > 1) {
    if (blockAt_ + 1 < blockFilled_) {
      ++blockAt_;
      return true;
    }
    if (blockFailure_) {
      Status failure = std::move(*blockFailure_);
      ResetBlock();
      return failure;
    }
  }
  SQLRETURN rc = SQL_ERROR;
  {
    const Running listed(stmt_, *connection_);
    rc = com::CallStopped() ? SQL_ERROR : SQLFetch(stmt_);
  }
  ResetBlock();
  if (rc == SQL_NO_DATA) return false;
  if (!SQL_SUCCEEDED(rc)) return com::CallStopped() ? com::StopStatus() : CollectOn(*connection_, stmt_, "SQLFetch");
  if (blockRows_ > 1) {
    blockFilled_ = std::min<size_t>(rowsFetched_, blockRows_);
    // The rows before one the driver failed to give come first; its failure
    // comes at its own fetch.
    for (size_t row = 0; row < blockFilled_; ++row) {
      if (rowStatus_[row] != SQL_ROW_ERROR) continue;
      blockFailure_ = CollectOn(*connection_, stmt_, "SQLFetch");
      blockFilled_ = row;
      break;
    }
    if (blockFilled_ == 0) {
      if (!blockFailure_) return false;
      Status failure = std::move(*blockFailure_);
      ResetBlock();
      return failure;
    }
  }
  return true;
}

Result<bool> Statement::NextResult() {
  if (!stmt_) return false;
  connection_->Owner().Check("Statement::NextResult");
  const SQLRETURN rc = SQLMoreResults(stmt_);
  if (rc == SQL_NO_DATA) return false;
  if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, "SQLMoreResults");
  QUOR_RETURN_IF_ERROR(DescribeResult());
  return true;
}

void Statement::CloseCursor() {
  ResetBlock();
  if (!stmt_) return;
  connection_->Owner().Check("Statement::CloseCursor");
  SQLFreeStmt(stmt_, SQL_CLOSE);
}

}  // namespace quor::odbc
