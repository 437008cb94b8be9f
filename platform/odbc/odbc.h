// A thin RAII layer over unixODBC, shared by platform/ado and platform/oledb.
// Texts cross it as UTF-8; underneath, the wide (UTF-16) entry points are used
// so that every driver sees Unicode. Input texts go to SQLite's driver as the
// UTF-8 it stores (Connection::NarrowIsUtf8), without a UTF-16 form.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/com/memory_budget.h"
#include "platform/com/status.h"
#include "platform/odbc/owner.h"

namespace quor::odbc {

// What a failed call reports: the driver's messages joined as the message
// ("<function> failed" when it gave none), its SQLSTATE and native error as
// the diagnostic, and a code chosen from the SQLSTATEs so that callers tell
// the cases apart by it. OLE DB's numbering,
// which the layers above answer in.
inline constexpr HRESULT DB_E_INTEGRITYVIOLATION = static_cast<HRESULT>(0x80040E2Fu);  // class 23, SQLite constraint
inline constexpr HRESULT DB_E_NOTABLE = static_cast<HRESULT>(0x80040E37u);             // 42S02, 42P01, "no such table"
inline constexpr HRESULT DB_E_DATAOVERFLOW = static_cast<HRESULT>(0x80040E57u);        // 22001
inline constexpr HRESULT DB_SEC_E_AUTH_FAILED = static_cast<HRESULT>(0x80040E4Du);     // connecting: class 28
// Class 08: the link to the server failed or is gone.
inline constexpr HRESULT DB_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040E96u);
// Anything else is E_FAIL.

// Input text held elsewhere, immutable, and kept by a share in its storage:
// a statement binds it without a copy and keeps the share while bound.
struct SharedText {
  std::shared_ptr<const void> owner;
  // UTF-8 inside what `owner` keeps, followed there by a NUL (as a
  // std::string's text is); empty text may have no storage at all.
  std::string_view text;
};

// A parameter value. NULL of a kind is std::monostate with `nullKind`.
struct Param {
  enum class Kind { Integer, BigInt, Double, Text, Binary };
  enum class Direction { Input, Output, InputOutput };

  Kind kind = Kind::Text;
  Direction direction = Direction::Input;
  // SharedText only for input text.
  std::variant<std::monostate, int32_t, int64_t, double, std::string, SharedText> value;
  // For output text parameters: the largest value expected, in characters.
  size_t outputSize = 4000;

  static Param Int(int32_t v) { return Param{Kind::Integer, Direction::Input, v}; }
  static Param Big(int64_t v) { return Param{Kind::BigInt, Direction::Input, v}; }
  static Param Real(double v) { return Param{Kind::Double, Direction::Input, v}; }
  static Param Text(std::string v) { return Param{Kind::Text, Direction::Input, std::move(v)}; }
  static Param Text(SharedText v) { return Param{Kind::Text, Direction::Input, std::move(v)}; }
  static Param Bytes(std::string v) { return Param{Kind::Binary, Direction::Input, std::move(v)}; }
  static Param Null(Kind kind) { return Param{kind, Direction::Input, std::monostate{}}; }
};

struct ColumnInfo {
  std::string name;
  int16_t sqlType = 0;  // SQL_* type code
  uint64_t size = 0;
  int16_t decimals = 0;
  bool nullable = true;
};

// A column value as read: absent means NULL.
struct Value {
  enum class Kind { Null, Integer, Double, Text, Binary };
  Kind kind = Kind::Null;
  int64_t integer = 0;
  double real = 0;
  std::string text;  // UTF-8 text, or raw bytes for Binary
  // Text read narrow: the bytes as the driver delivers them, in the data
  // source's own encoding, not necessarily UTF-8.
  bool narrow = false;

  bool IsNull() const { return kind == Kind::Null; }
};

// A column value of the current row as Statement::Read gives it, without a
// copy: `text` points into the statement's buffer for that column and stays
// valid until the column is read again or the statement moves on (fetch,
// result, execution).
struct ValueView {
  Value::Kind kind = Value::Kind::Null;
  int64_t integer = 0;
  double real = 0;
  std::string_view text;
  bool narrow = false;

  bool IsNull() const { return kind == Value::Kind::Null; }
};

// Which character columns a statement reads as the driver's narrow bytes
// (SQL_C_CHAR), left in the data source's encoding for the caller to decode,
// instead of as wide text that the driver decodes.
enum class NarrowText {
  None,         // every column wide
  NarrowTypes,  // the columns the driver describes as narrow text (CHAR, VARCHAR, LONGVARCHAR), and every
                // character column where that gives the same UTF-8 (Connection::WideTextReadsAsUtf8)
  All,          // every character column
};

class Environment;

// Settles what the drivers' own libraries keep for the whole process; to be
// called once, before any thread starts and before the first connect.
// SQLite then keeps no memory statistics: their one lock, taken by every
// allocation of every statement, made concurrent large reads wait on each
// other (eight at once of a million rows each took ten times as long as one
// alone; without the statistics, under twice as long). And it allocates
// through counters of the allocating thread, so that a statement knows what
// its driver took for its result (Statement::DriverHeld).
// Succeeds when SQLite is not installed; fails when it was already in use.
Status PrepareDriverLibraries();

// The bytes SQLite's allocations of the calling thread hold, net of what it
// freed (malloc's blocks with their headers); 0 unless PrepareDriverLibraries
// set the counting up.
int64_t SqliteHeldByThread();

// One connection. Its handle, and those of its statements, are used only by
// the thread that holds it (see HandleOwner): the thread that opened it, or
// the one a pool handed it to. No two connections of the process connect,
// disconnect or are freed at once (the drivers' lists of connections are not
// safe for it), but a close never waits for another thread's connect.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects with an ODBC connection string; never prompts. On failure the
  // connection stays closed; DB_SEC_E_AUTH_FAILED when the server refused the
  // credentials, DB_E_CANNOTCONNECT when it could not be reached (SQLSTATE
  // class 08), E_FAIL otherwise. The calling thread holds the connection.
  Status Open(std::string_view connectionString, int loginTimeoutSeconds);
  // Rolls back what is open, disconnects and frees the handle. Allowed on the
  // holding thread, or on any thread when nobody holds the connection.
  void Close();
  bool IsOpen() const { return open_; }

  // The thread that may use the connection: a pool gives it up when a lease
  // ends and the next lease takes it.
  HandleOwner& Owner() const { return owner_; }

  Status SetAutoCommit(bool on);
  bool AutoCommit() const { return autoCommit_; }
  Status Commit();
  Status Rollback();

  // Whether the link to the server is known gone: a failure of this
  // connection or one of its statements said so (DB_E_CANNOTCONNECT), or the
  // driver reports the connection dead (SQL_ATTR_CONNECTION_DEAD). Only a new
  // Open clears it.
  bool Lost() const;
  void NoteFailure(const Status& status);
  // Takes the connection as lost from now on, so that no pool keeps it (it
  // opened something that is no database).
  void Retire() { lost_ = true; }

  // The driver's name for the server (e.g. "PostgreSQL", "SQLite").
  std::string DbmsName() const;

  // ---- Reuse: what a kept connection carries to its next user (reuse.cpp) ----
  // Who wrote the statements that ran on it: a caller's text (a Query's)
  // may leave whatever a statement can; the server's own leave what they say.
  enum class Statements { Callers, Own };
  // Learns what a new connection of its driver holds, right after the
  // connect and before any other statement: false when the driver cannot
  // be brought back to it (then it is never kept).
  bool NoteAsNew();
  // Brings the connection back to a new one's state before anyone else
  // takes it: the transaction ended whatever the driver believes, and on
  // PostgreSQL, for callers' statements, the session reset (role,
  // authorization, settings, temporary objects, prepared statements,
  // cursors, channels, advisory locks, sequences' values), the driver's own
  // settings made again and the random seed drawn anew. A failure means it
  // must be closed.
  Status MakeNew(Statements statements);
  // Whether it still answers and holds what it held when new: on
  // PostgreSQL one read, of catalog objects and functions no temporary
  // object or search path can shadow; on SQLite, once a statement other
  // than a query or a change of rows ran, its attached databases and
  // temporary objects. False: close it.
  bool AsMade();
  // Gives memory the driver keeps only to be faster back to the system
  // (SQLite's page cache), while the connection waits for its next use,
  // when its statements read enough rows since the last time to have
  // filled much of it.
  void ShrinkMemory();
  // What a statement of the connection is about to run (its text), and a
  // row it read: SQLite's state is looked at only once a statement other
  // than a query or a change of rows ran (nothing else can leave any); a
  // PostgreSQL connection that ran several statements in one text, or one
  // that begins or ends a transaction, is not made new but closed.
  void NoteStatement(std::string_view sql);
  void NoteRow() { rowsRead_.fetch_add(1, std::memory_order_relaxed); }
  // A value moved (read, or bound as input), by its length: the drivers keep
  // buffers of the largest one they moved for as long as they live.
  void NoteValue(uint64_t bytes) {
    if (bytes >= kLargeValue) movedLarge_.store(true, std::memory_order_relaxed);
  }
  // Whether a value of kLargeValue or more was moved: a pool closes it.
  bool MovedLargeValue() const { return movedLarge_.load(std::memory_order_relaxed); }
  static constexpr uint64_t kLargeValue = uint64_t{1} << 20;
  // Whether the driver takes and gives narrow (SQL_C_CHAR) text as UTF-8,
  // as it is: input text is then bound without its UTF-16 form, and
  // ReadText reads it without one. SQLite's driver always does; psqlODBC
  // does when the process's character type is UTF-8 (its client encoding
  // is), which a probe at the connect tells.
  bool NarrowIsUtf8() const { return narrowIsUtf8_; }
  // Whether wide text columns read narrow give the same characters as UTF-8:
  // psqlODBC's when its narrow text is UTF-8 (it converts from the server's
  // UTF-8 either way, so the narrow read skips a UTF-16 form and back).
  bool WideTextReadsAsUtf8() const { return narrowIsUtf8_ && kind_ == Kind::PostgreSQL; }
  // Whether the driver holds every value as text and parses a number bound
  // as one at each fetch (SQLite's, with the C library's strtod/strtoll):
  // a statement then reads number columns as text and parses their plain
  // forms itself, a good deal faster, and keeps what the driver would cut
  // (a real or text in an INTEGER column, a real its text rounds past the
  // double's range) as the database gives it.
  bool NumbersAsText() const { return kind_ == Kind::SQLite; }
  // What the driver and this layer hold at most, in bytes, while a text of
  // `utf8Bytes` is read whole with ReadText (the driver's copies and the
  // buffers of the read), or while one is written as a bound input (the
  // driver's copies, and its UTF-16 form when it is bound wide), as
  // measured for each driver (bench/odbc_text_floor.cpp).
  uint64_t TextReadHolds(uint64_t utf8Bytes) const;
  uint64_t TextWriteHolds(uint64_t utf8Bytes) const;
  // What the driver holds at most, in bytes, of the statement's text `sql`
  // (UTF-8) handed to it wide, for as long as the statement stays prepared:
  // its copies, and what the database makes of it in this process (SQLite's
  // parse and program: a long literal stands in it once more, each token of
  // a long list or expression costs its own), as measured
  // (bench/odbc_text_floor.cpp). One pass over the text where the tokens
  // count.
  uint64_t SqlTextHolds(std::string_view sql) const;

  // The SQLite driver's step mode (StepAPI=1): it starts statements
  // forward-only and reads such a query's rows as they are fetched, instead
  // of all of them when it runs.
  bool DriverSteps() const { return driverSteps_; }
  // Whether queries may be read so: the driver steps and the database's
  // journal is a WAL. In any other journal a query read row by row holds
  // the database's read lock until its last row, and every writer of the
  // database waits that long (or fails, past its busy time-out). Asked of
  // the database the first time, after a statement of the connection read
  // it: a WAL then stays one while the connection is open (leaving it takes
  // the database to oneself).
  bool MayStep();
  // Whether MayStep is known to be false: the driver steps, and a look at
  // the database found no WAL. (One that became a WAL since is still read
  // whole, which is right in any journal.)
  bool KnownToReadWhole() const { return driverSteps_ && wal_ && !*wal_; }

  void* handle() const { return dbc_; }
  // A statement handle a Statement of the connection let go, for the next
  // one made with the same cursor type (null when there is none): making and
  // freeing a handle takes the driver manager's process-wide lock several
  // times over, and every Query makes one. Keeping one frees the last kept.
  void* TakeSpareStatement(bool staticCursor);
  void KeepSpareStatement(void* stmt, bool staticCursor);
  // Whether the stop may cancel its running statements from another thread
  // (CancelRunningStatements): psqlODBC sends the server a cancel request.
  // SQLite's driver frees the statement's state in its cancel, under the
  // running call: its statements end through SQLite's progress handler.
  bool CancelsAcrossThreads() const { return kind_ == Kind::PostgreSQL; }
  // How many rows of `rowBytes` bound bytes each a statement may take from
  // the driver at a time (1: one by one): psqlODBC's rows, in blocks that
  // divide its cursor's batches, so that a failure of a batch fails the
  // fetch of the same row as row by row.
  size_t BlockRows(size_t rowBytes) const;

 private:
  Status EndTransaction(bool commit);

  Environment* env_;  // lives as long as the process
  void* dbc_ = nullptr;
  void* spareStmt_ = nullptr;  // closed, unbound, no parameters
  bool spareStatic_ = false;
  bool open_ = false;
  bool autoCommit_ = true;
  bool narrowIsUtf8_ = false;
  enum class Kind { Other, SQLite, PostgreSQL };
  Kind kind_ = Kind::Other;
  bool driverSteps_ = false;
  size_t fetchBatch_ = 0;  // rows of the driver's cursor batch; 0: no blocks
  std::optional<bool> wal_;
  std::string dbms_;  // DbmsName, asked at the connect
  mutable HandleOwner owner_;
  // Set by a failure of any statement of the connection (they may run on
  // other threads than the one that asks).
  std::atomic<bool> lost_{false};
  // What NoteAsNew learnt: the state AsMade compares, and the statement
  // that makes the driver's own session settings again.
  std::string madeState_;
  std::string remake_;
  // Set once a statement that may leave state ran (NoteStatement).
  std::atomic<bool> mayHoldState_{false};
  // Set once a text of several statements, or one that begins or ends a
  // transaction, ran on PostgreSQL: psqlODBC's own idea of the session (its
  // transaction, its named plans) may no longer be the server's.
  std::atomic<bool> driverMisled_{false};
  // Rows read since the last ShrinkMemory.
  std::atomic<uint64_t> rowsRead_{0};
  std::atomic<bool> movedLarge_{false};
};

class Statement {
 public:
  // Keeps the connection alive for as long as the statement lives.
  explicit Statement(std::shared_ptr<Connection> connection);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return stmt_ != nullptr; }
  // The connection this statement runs on.
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  // Why the statement is not valid.
  const Status& allocationStatus() const { return allocStatus_; }

  // Runs `sql` with `params` bound in order to its `?` markers; running the
  // same text again reuses the prepared statement. Output
  // parameters are written back into `params` after the statement ends.
  // Where the SQLite driver steps, a query is read row by row when every
  // column's type is one its table declares (the driver then describes it
  // as when it reads the rows whole: it names the type of a column without
  // one by the column's first value when it reads every row, before any
  // row when it steps) and the connection MayStep; any other is read whole.
  Status Execute(std::string_view sql, std::vector<Param>& params);
  Status Execute(std::string_view sql);
  // Prepares `sql` and describes the columns of its result without running
  // it, so that no transaction of the connection starts (a driver that can
  // tell them only once the statement ran leaves columns() empty).
  Status Describe(std::string_view sql);
  // Reads the output values of the last execution from their buffers into
  // `params` (the vector it ran with). Some drivers fill them only once every
  // result has been consumed, so call this after NextResult answered false.
  // A value longer than its buffer fails with DB_E_DATAOVERFLOW (the values
  // that fit are still written).
  Status ReadOutputs(std::vector<Param>& params);

  // Catalog functions: empty optional means "no restriction" (NULL argument).
  Status Tables(const std::optional<std::string>& catalog, const std::optional<std::string>& schema,
                const std::optional<std::string>& table, const std::optional<std::string>& types);
  Status Columns(const std::optional<std::string>& catalog, const std::optional<std::string>& schema,
                 const std::optional<std::string>& table, const std::optional<std::string>& column);
  Status Procedures(const std::optional<std::string>& catalog, const std::optional<std::string>& schema,
                    const std::optional<std::string>& procedure);
  Status ProcedureColumns(const std::optional<std::string>& catalog, const std::optional<std::string>& schema,
                          const std::optional<std::string>& procedure, const std::optional<std::string>& column);
  // The primary-key columns of one table (TABLE_CAT, TABLE_SCHEM, TABLE_NAME,
  // COLUMN_NAME, KEY_SEQ, PK_NAME), in key order.
  Status PrimaryKeys(const std::optional<std::string>& catalog, const std::optional<std::string>& schema,
                     const std::string& table);

  // The current result: its columns (empty when it has none), rows affected.
  const std::vector<ColumnInfo>& columns() const { return columns_; }
  int64_t RowCount() const;
  // Whether the last execution's rows come from the database as they are
  // fetched: a failure among them then surfaces at the fetch that meets
  // it, and rows never fetched are never read.
  bool Stepped() const { return stepped_; }
  // What the driver's allocations grew by while the statement ran: for a
  // query read whole, the rows it holds until the statement runs again or
  // goes. Counted for SQLite once PrepareDriverLibraries set that up, else 0.
  uint64_t DriverHeld() const { return driverHeld_; }
  // Whether what the driver takes for a result it reads whole is reserved
  // in the running call's account while it takes it (SQLite), a refusal
  // stopping the statement with it; off by default. The reservation stays
  // with the statement until taken (TakeDriverRows) or the next execution.
  void CountDriverRows(bool on) { countDriverRows_ = on; }
  com::MemoryHold TakeDriverRows() { return std::move(driverRows_); }
  // Moves to the next row: true on a row, false at the end.
  // The first fetch of a result binds its integer and floating-point columns,
  // and its short text columns (every text column with SetBulkRows), to
  // buffers of the statement, which every fetch then fills (or every block,
  // see SetBulkRows); the other columns, and a text value longer than its
  // buffer, are read when asked for.
  Result<bool> Fetch();
  // Reads a column of the current row (0-based), once per row.
  Result<Value> Get(size_t column);
  // The same value without copying it: text is read (in chunks, so long
  // values arrive whole) into a buffer the statement keeps per column.
  Result<ValueView> Read(size_t column);
  // A text column of the current row read whole into `text` (UTF-8), for
  // values too long to be held twice: narrow where the driver gives UTF-8
  // (NarrowIsUtf8), asking the driver for its length first and then
  // reading it at once into `text` at its exact size; otherwise wide, then
  // converted. `reserve` is told what the read holds at its peak
  // (Connection::TextReadHolds) once the length is known, before `text`
  // is allocated; its failure ends the read with that failure. NULL
  // leaves `text` empty and `null` set.
  Status ReadText(size_t column, const std::function<Status(uint64_t bytes)>& reserve, std::string& text,
                  bool& null);
  // Which character columns are read narrow; none by default.
  void SetNarrowText(NarrowText which) { narrowText_ = which; }
  // For results read row after row, most of their texts short: text columns
  // of any declared size are bound too (a value longer than its buffer is
  // read whole when asked for), and where the connection allows
  // (Connection::BlockRows) and every column is bound, rows come from the
  // driver a block at a time. Off by default: a bound long text costs the
  // driver a copy at every fetch.
  void SetBulkRows(bool on) { bulkRows_ = on; }
  // Moves to the next result of a batch: false when there is none.
  Result<bool> NextResult();
  // Ends the current result so the statement can run again.
  void CloseCursor();

 private:
  Status Prepare(std::string_view sql);
  // Picks how the freshly prepared `sql` is read where the driver steps:
  // the cursor type picks it, which is set before a statement is prepared,
  // so the other kind of handle is made for it when needed.
  Status ChooseReading(std::string_view sql);
  bool TypesDeclared();
  // Read and ReadText, before the connection notes the value's length.
  Result<ValueView> ReadColumn(size_t column);
  Status ReadTextColumn(size_t column, const std::function<Status(uint64_t bytes)>& reserve, std::string& text,
                        bool& null);
  Status Reopen(bool whole);
  Status DescribeResult();
  Status BindColumns();
  void Unbind();
  // `strict` reports values cut to their buffer; otherwise they come back cut.
  Status ReadBoundOutputs(std::vector<Param>& params, bool strict);
  template <typename Call>
  Status RunCatalog(const char* function, Call&& call);

  std::shared_ptr<Connection> connection_;
  void* stmt_ = nullptr;
  Status allocStatus_;
  std::vector<ColumnInfo> columns_;
  std::string preparedSql_;  // of a short text only (see Prepare)
  bool prepared_ = false;
  // What the driver holds of a long text prepared (see Prepare).
  com::MemoryHold sqlText_;
  bool staticCursor_ = false;  // read whole where the driver steps
  bool clean_ = true;  // no cursor open, nothing bound: new, or kept so by the last statement
  bool readingChosen_ = false;  // for the text prepared
  bool stepped_ = false;
  uint64_t driverHeld_ = 0;
  bool countDriverRows_ = false;
  com::MemoryHold driverRows_;
  NarrowText narrowText_ = NarrowText::None;
  bool ReadsNarrow(int16_t sqlType) const;
  // Buffers of bound parameters must outlive the execution.
  struct Bound;
  std::vector<std::unique_ptr<Bound>> bound_;
  // Per column of the current result: its bound buffer, if any, and its
  // text last read. Sized once per result, so the addresses bound stay put.
  struct Cell {
    bool bound = false;
    int16_t boundType = 0;  // the C type bound; 0 when the column is not
    bool numberText = false;  // a number column bound as text (NumbersAsText)
    size_t width = 0;       // bytes of a row's value in `values`
    std::string values;     // the bound buffer: a value per row of the block
    std::vector<int64_t> indicators;  // SQLLEN, per row of the block
    std::string text;
    int64_t Indicator(size_t row) const { return indicators[row]; }
  };
  std::vector<Cell> cells_;
  bool columnsBound_ = false;
  bool bulkRows_ = false;
  // Rows per fetch of the current result, and where the current row is in
  // the block the last fetch gave (`blockFilled` rows); a failure the driver
  // reported for a row of the block comes at that row.
  size_t blockRows_ = 1;
  size_t blockAt_ = 0;
  size_t blockFilled_ = 0;
  uint64_t rowsFetched_ = 0;  // SQLULEN
  std::vector<uint16_t> rowStatus_;
  std::optional<Status> blockFailure_;
  // Whether the driver reads bound columns with SQLGetData too (unknown
  // until the first binding).
  std::optional<bool> getDataBound_;
  bool getDataBlock_ = false;  // and a row of a block, once positioned on it
  void ResetBlock();
  // Whether the current row's bound text value in `cell` is whole in its buffer.
  bool BoundTextFits(const Cell& cell) const;
  std::string chunk_;  // SQLGetData's buffer, kept between reads
  std::string wide_;   // wide text as read, before it becomes UTF-8
};

// For a stopping process (com::RequestStop first): cancels the statements
// running now in a driver that allows it, so that their calls fail at
// once. A statement that begins meanwhile is not reached: the stopping
// thread repeats it while calls run.
void CancelRunningStatements();

// Quotes a value for an ODBC connection string: {value} with '}' doubled when
// the value holds a character that would end or split it.
std::string QuoteConnectionValue(std::string_view value);

// The value of `key` (compared without case) in an ODBC connection string,
// braces taken off; none when the string does not name it.
std::optional<std::string> ConnectionValue(std::string_view connectionString, std::string_view key);

// `text` with the values of PWD= and PASSWORD= masked: drivers may quote the
// connection string back in a message, and its password goes no further.
std::string WithoutSecrets(std::string text);

// The tokens of an SQL text as SQLite's tokenizer cuts it (a name, keyword,
// number, quoted literal or name, or variable each; any other character but
// white space one; comments none), counted in one pass: never fewer than
// SQLite reads before it stops.
uint64_t SqlTokens(std::string_view sql);

// The words for a statement the database refused for one of its own limits
// (an expression nested or chained past SQLite's depth limit), naming the
// limit, from what the driver said of it (`said`, which may hold more before
// it); none for any other failure.
std::optional<std::string> LimitReached(std::string_view said);

// The file of the driver a connection string reaches: its DRIVER as the
// driver manager's list names it (or as a file), else the driver of its DSN;
// empty when the driver manager cannot tell.
std::string DriverFile(std::string_view connectionString);

}  // namespace quor::odbc
