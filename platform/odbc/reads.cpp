// Reading a result's values: binding its columns, reading them (numbers
// from SQLite's text among them), long values in chunks, and whole texts.
#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/odbc/odbc_impl.h"

namespace quor::odbc {

using namespace detail;

namespace {

bool IsIntegerType(SQLSMALLINT t) {
  return t == SQL_INTEGER || t == SQL_SMALLINT || t == SQL_TINYINT || t == SQL_BIGINT || t == SQL_BIT;
}

bool IsFloatType(SQLSMALLINT t) { return t == SQL_REAL || t == SQL_FLOAT || t == SQL_DOUBLE; }

// A number column's buffer where the driver gives numbers as text: room for
// any integer and for a real as SQLite writes it (15 digits).
constexpr size_t kNumberTextBytes = 32;

// Past 2^53 a whole double's shortest form may be its whole digits, more of
// them significant than the text it was read from had.
constexpr double kExactWhole = 9007199254740992.0;

size_t SignificantDigits(std::string_view number) {
  size_t count = 0, zeros = 0;
  for (const char c : number.substr(0, number.find_first_of("eE"))) {
    if (c < '1' || c > '9') {
      zeros += c == '0' && count > 0;
      continue;
    }
    count += zeros + 1;
    zeros = 0;
  }
  return count;
}

bool ShowsMoreDigits(double d, std::string_view text) {
  std::array<char, 32> shortest{};
  const auto printed = std::to_chars(shortest.data(), shortest.data() + shortest.size(), d);
  return printed.ec == std::errc() &&
         SignificantDigits(std::string_view(shortest.data(), printed.ptr)) > SignificantDigits(text);
}

// A number column's value from its text, as a driver that holds numbers as
// text gives it (SQLite's own form: a real always with a '.' or an exponent,
// in 15 significant digits). A plain integer in int64 is an integer, in any
// column: SQLite holds it exactly, whatever the column's declared type. A
// plain real or "Inf" in range is a double, in an integer column too: SQLite
// keeps what an INTEGER column is given past int64, or as a real, as a real.
// Anything else stays the text the database gives, never a number the
// driver would cut it to: a text or blob the column holds (digits past int64
// among them, which no SQLite number prints as), a real past the double's
// range, and a real past 2^53 whose double would print as whole digits the
// text never had (9.22337203685478e+18 as 9223372036854779904).
void NumberFromText(std::string_view text, ValueView& v) {
  const char* first = text.data();
  const char* last = first + text.size();
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view magnitude = text.substr(negative ? 1 : 0);
  const bool digits = !magnitude.empty() && std::ranges::all_of(magnitude, [](char c) { return c >= '0' && c <= '9'; });
  int64_t n = 0;
  if (const auto [end, ec] = std::from_chars(first, last, n); ec == std::errc() && end == last && digits) {
    v.kind = Value::Kind::Integer;
    v.integer = n;
    return;
  }
  if (magnitude == "Inf") {
    v.kind = Value::Kind::Double;
    v.real = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return;
  }
  const char lead = magnitude.empty() ? '\0' : magnitude.front();
  bool plain = !digits && ((lead >= '0' && lead <= '9') || lead == '.');  // no inf, nan, blank or plus
  for (const char c : text)
    plain = plain && ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+');
  double d = 0;
  if (plain) {
    if (const auto [end, ec] = std::from_chars(first, last, d); ec == std::errc() && end == last) {
      if (!(std::fabs(d) > kExactWhole && ShowsMoreDigits(d, text))) {
        v.kind = Value::Kind::Double;
        v.real = d;
        return;
      }
    }
  }
  v.kind = Value::Kind::Text;
  v.narrow = true;
  v.text = text;
}

bool IsBinaryType(SQLSMALLINT t) { return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY; }

bool IsCharacterType(SQLSMALLINT t) {
  return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_LONGVARCHAR || t == SQL_WCHAR || t == SQL_WVARCHAR ||
         t == SQL_WLONGVARCHAR;
}

// Reads a long value with SQLGetData in chunks, appended to `out`: `unit`
// bytes per character and a terminating zero of one unit at the end of every
// chunk of text (none for binary). The first read tells the whole length; the
// rest then comes in one more call, straight into `out` at its exact size,
// since some drivers convert the remaining text on every call. Small at
// first: most values fit, and a longer one reports its length. `chunk` is
// the first read's buffer, kept by the caller so that its room is reused.
// SQL_NO_DATA on the first call is passed on; NULL leaves `null` set.
SQLRETURN GetChunked(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT ctype, size_t unit, bool terminated,
                     std::string& chunk, std::string& out, bool& null) {
  chunk.resize(256 * unit);
  SQLLEN indicator = 0;
  null = false;
  SQLRETURN rc = SQLGetData(stmt, col, ctype, chunk.data(), static_cast<SQLLEN>(chunk.size()), &indicator);
  if (!SQL_SUCCEEDED(rc)) return rc;
  if (indicator == SQL_NULL_DATA) {
    null = true;
    return rc;
  }
  const size_t room = chunk.size() - (terminated ? unit : 0);
  // A driver may stop a narrow chunk short of a character it would split.
  auto taken = [&](const char* data, size_t got) {
    if (rc != SQL_SUCCESS && unit == 1 && terminated) got = strnlen(data, got);
    return got - got % unit;
  };
  if (indicator != SQL_NO_TOTAL) {
    const auto total = static_cast<size_t>(indicator);
    const size_t got = taken(chunk.data(), std::min(total, room));
    out.append(chunk.data(), got);
    if (rc == SQL_SUCCESS || total <= got) return SQL_SUCCESS;
    // The rest, at once, where it stays.
    const size_t start = out.size(), rest = total - got;
    out.resize(start + rest + (terminated ? unit : 0));
    SQLLEN left = 0;
    rc = SQLGetData(stmt, col, ctype, out.data() + start, static_cast<SQLLEN>(out.size() - start), &left);
    if (rc == SQL_NO_DATA) rc = SQL_SUCCESS;
    if (!SQL_SUCCEEDED(rc)) return rc;
    const size_t more = left == SQL_NO_TOTAL ? rest : std::min(rest, static_cast<size_t>(std::max<SQLLEN>(left, 0)));
    out.resize(start + taken(out.data() + start, more));
    if (rc == SQL_SUCCESS) return rc;
  } else {
    out.append(chunk.data(), taken(chunk.data(), room));
  }
  // A driver that tells no length: doubling pieces until it has none left.
  while (rc == SQL_SUCCESS_WITH_INFO) {
    chunk.resize(chunk.size() * 2);
    rc = SQLGetData(stmt, col, ctype, chunk.data(), static_cast<SQLLEN>(chunk.size()), &indicator);
    if (rc == SQL_NO_DATA) return SQL_SUCCESS;
    if (!SQL_SUCCEEDED(rc)) return rc;
    const size_t piece = chunk.size() - (terminated ? unit : 0);
    const size_t got = indicator == SQL_NO_TOTAL ? piece : std::min(static_cast<size_t>(indicator), piece);
    out.append(chunk.data(), taken(chunk.data(), got));
  }
  return rc;
}

// UTF-16 to UTF-8 appended to `out`, as text::Narrow converts: an unpaired
// surrogate becomes '?'. Here so that a column's buffer keeps its room; `out`
// grows by exactly what the text takes.
void AppendNarrow(std::string_view utf16Bytes, std::string& out) {
  const size_t count = utf16Bytes.size() / 2;
  auto unitAt = [&](size_t i) {
    char16_t c;
    std::memcpy(&c, utf16Bytes.data() + i * 2, 2);
    return c;
  };
  // A pair takes four bytes; a lone surrogate becomes '?', one.
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const char16_t c = unitAt(i);
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (c < 0xD800 || c > 0xDFFF) {
      bytes += 3;
    } else if (c < 0xDC00 && i + 1 < count && unitAt(i + 1) >= 0xDC00 && unitAt(i + 1) <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else {
      bytes += 1;
    }
  }
  const size_t start = out.size();
  out.resize(start + bytes);
  char* p = out.data() + start;
  for (size_t i = 0; i < count; ++i) {
    char32_t cp = unitAt(i);
    if (cp < 0x80) {
      *p++ = static_cast<char>(cp);
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      const char16_t next = i + 1 < count ? unitAt(i + 1) : char16_t{0};
      if (cp >= 0xDC00 || next < 0xDC00 || next > 0xDFFF) {
        *p++ = '?';
        continue;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
      ++i;
    }
    if (cp < 0x800) {
      *p++ = static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (cp >> 12));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (cp >> 18));
      *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

void Statement::Unbind() {
  if (columnsBound_ && stmt_) SQLFreeStmt(stmt_, SQL_UNBIND);
  if (blockRows_ > 1 && stmt_) {
    SQLSetStmtAttrW(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(1)), 0);
    SQLSetStmtAttrW(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    SQLSetStmtAttrW(stmt_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
  }
  columnsBound_ = false;
  blockRows_ = 1;
  ResetBlock();
  for (Cell& cell : cells_) {
    cell.bound = false;
    cell.boundType = 0;
    cell.numberText = false;
  }
}

void Statement::ResetBlock() {
  blockAt_ = blockFilled_ = 0;
  blockFailure_.reset();
}

static_assert(sizeof(SQLLEN) == sizeof(int64_t) && alignof(SQLLEN) == alignof(int64_t));

// Text columns whose declared size is at most this many characters are bound
// to a buffer of SQLGetData's first chunk: a value that fits reads as the
// first call would read it, a longer one is read again from the start.
// With SetBulkRows, text columns of every size are, to the same buffer.
constexpr uint64_t kBoundTextChars = 255;

Status Statement::BindColumns() {
  columnsBound_ = true;
  if (!getDataBound_) {
    SQLUINTEGER extensions = 0;
    const bool known = SQL_SUCCEEDED(SQLGetInfo(connection_->handle(), SQL_GETDATA_EXTENSIONS, &extensions,
                                                sizeof extensions, nullptr));
    getDataBound_ = known && (extensions & SQL_GD_BOUND) != 0;
    getDataBlock_ = known && (extensions & SQL_GD_BLOCK) != 0;
  }
  // What each column is bound as: its C type and the bytes of a value.
  struct Binding {
    SQLSMALLINT ctype = 0;
    size_t width = 0;
  };
  std::vector<Binding> bindings(columns_.size());
  bool allBound = true, anyText = false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ColumnInfo& info = columns_[i];
    const SQLSMALLINT type = info.sqlType;
    if ((IsIntegerType(type) || IsFloatType(type)) && *getDataBound_ && connection_->NumbersAsText()) {
      bindings[i] = {SQL_C_CHAR, kNumberTextBytes};
    } else if (IsIntegerType(type)) {
      bindings[i] = {SQL_C_SBIGINT, sizeof(int64_t)};
    } else if (IsFloatType(type)) {
      bindings[i] = {SQL_C_DOUBLE, sizeof(double)};
    } else if (!IsBinaryType(type) && *getDataBound_ &&
               (bulkRows_ || (info.size > 0 && info.size <= kBoundTextChars && type != SQL_LONGVARCHAR &&
                              type != SQL_WLONGVARCHAR))) {
      const bool narrow = ReadsNarrow(type);
      bindings[i] = {static_cast<SQLSMALLINT>(narrow ? SQL_C_CHAR : SQL_C_WCHAR),
                     (kBoundTextChars + 1) * (narrow ? 1 : sizeof(SQLWCHAR))};
      anyText = true;
    } else {
      allBound = false;
    }
  }
  // Rows a block at a time only when no value is read on demand but a long
  // text, which the driver then reads from the row the block is at.
  size_t rows = 1;
  size_t rowBytes = 0;
  for (const Binding& binding : bindings) rowBytes += binding.width + sizeof(SQLLEN);
  if (bulkRows_ && allBound && (!anyText || getDataBlock_)) rows = connection_->BlockRows(rowBytes);
  if (rows > 1) {
    rowStatus_.assign(rows, 0);
    const bool set =
        SQL_SUCCEEDED(SQLSetStmtAttrW(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0)) &&
        SQL_SUCCEEDED(SQLSetStmtAttrW(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &rowsFetched_, 0)) &&
        SQL_SUCCEEDED(SQLSetStmtAttrW(stmt_, SQL_ATTR_ROW_STATUS_PTR, rowStatus_.data(), 0));
    blockRows_ = rows;  // for Unbind to undo what was set
    if (!set) {
      Unbind();
      columnsBound_ = true;
      rows = 1;
    }
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    const Binding& binding = bindings[i];
    if (binding.ctype == 0) continue;
    Cell& cell = cells_[i];
    cell.width = binding.width;
    cell.values.resize(binding.width * rows);
    cell.indicators.assign(rows, 0);
    const SQLRETURN rc = SQLBindCol(stmt_, static_cast<SQLUSMALLINT>(i + 1), binding.ctype, cell.values.data(),
                                    static_cast<SQLLEN>(binding.width), reinterpret_cast<SQLLEN*>(cell.indicators.data()));
    if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, "SQLBindCol");
    cell.bound = true;
    cell.boundType = binding.ctype;
    const SQLSMALLINT type = columns_[i].sqlType;
    cell.numberText = binding.ctype == SQL_C_CHAR && (IsIntegerType(type) || IsFloatType(type));
  }
  blockRows_ = rows;
  return {};
}

// A value that filled its buffer may have been cut.
bool Statement::BoundTextFits(const Cell& cell) const {
  const int64_t indicator = cell.Indicator(blockAt_);
  const size_t unit = cell.boundType == SQL_C_WCHAR ? sizeof(SQLWCHAR) : 1;
  return indicator != SQL_NO_TOTAL &&
         (indicator == SQL_NULL_DATA || static_cast<size_t>(indicator) <= cell.width - unit);
}

bool Statement::ReadsNarrow(int16_t sqlType) const {
  switch (narrowText_) {
    case NarrowText::None: return false;
    case NarrowText::NarrowTypes:
      return sqlType == SQL_CHAR || sqlType == SQL_VARCHAR || sqlType == SQL_LONGVARCHAR ||
             (IsCharacterType(sqlType) && connection_->WideTextReadsAsUtf8());
    case NarrowText::All: return IsCharacterType(sqlType);
  }
  return false;
}

Result<Value> Statement::Get(size_t column) {
  QUOR_ASSIGN_OR_RETURN(const ValueView view, Read(column));
  Value v;
  v.kind = view.kind;
  v.integer = view.integer;
  v.real = view.real;
  v.text.assign(view.text);
  v.narrow = view.narrow;
  return v;
}

Result<ValueView> Statement::Read(size_t column) {
  Result<ValueView> view = ReadColumn(column);
  if (view.ok()) connection_->NoteValue(view->text.size());
  return view;
}

Result<ValueView> Statement::ReadColumn(size_t column) {
  if (column >= columns_.size() || column >= cells_.size())
    return Failure("SQLGetData", "07009", "column index out of range");
  connection_->Owner().Check("Statement::Read");
  const auto col = static_cast<SQLUSMALLINT>(column + 1);
  const SQLSMALLINT type = columns_[column].sqlType;
  Cell& cell = cells_[column];
  SQLLEN indicator = 0;
  SQLRETURN rc = SQL_SUCCESS;
  ValueView v;
  const size_t unit = cell.boundType == SQL_C_WCHAR ? sizeof(SQLWCHAR) : 1;
  const int64_t bound = cell.bound ? cell.Indicator(blockAt_) : 0;
  const char* value = cell.bound ? cell.values.data() + blockAt_ * cell.width : nullptr;
  if (connection_->NumbersAsText() && (IsIntegerType(type) || IsFloatType(type)) && (cell.numberText || !cell.bound)) {
    // The driver's own conversion to a number cuts what is not one in the
    // column's form (1e20 in an INTEGER column reads as 1): the text is
    // read, from the bound buffer where it fits, and taken as it is.
    if (cell.numberText && bound == SQL_NULL_DATA) return v;
    cell.text.clear();
    if (cell.numberText && BoundTextFits(cell)) {
      cell.text.assign(value, static_cast<size_t>(bound));
    } else {
      bool null = false;
      rc = GetChunked(stmt_, col, SQL_C_CHAR, 1, true, chunk_, cell.text, null);
      if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, "SQLGetData");
      if (null) return v;
    }
    NumberFromText(cell.text, v);
    return v;
  }
  const bool boundText =
      cell.bound && !cell.numberText && (cell.boundType == SQL_C_CHAR || cell.boundType == SQL_C_WCHAR);
  const bool fits = boundText && BoundTextFits(cell);
  if (boundText && !fits && blockRows_ > 1) {
    // A value cut to its buffer is read whole from its row of the block.
    rc = SQLSetPos(stmt_, static_cast<SQLSETPOSIROW>(blockAt_ + 1), SQL_POSITION, SQL_LOCK_NO_CHANGE);
    if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, "SQLSetPos");
  }
  if (cell.bound && !boundText && !cell.numberText) {
    if (bound != SQL_NULL_DATA) {
      if (cell.boundType == SQL_C_SBIGINT) {
        v.kind = Value::Kind::Integer;
        std::memcpy(&v.integer, value, sizeof v.integer);
      } else {
        v.kind = Value::Kind::Double;
        std::memcpy(&v.real, value, sizeof v.real);
      }
    }
  } else if (fits) {
    if (bound != SQL_NULL_DATA) {
      const auto got = static_cast<size_t>(bound);
      cell.text.clear();
      if (unit == 1) cell.text.assign(value, got);
      else AppendNarrow(std::string_view(value, got - got % unit), cell.text);
      v.kind = Value::Kind::Text;
      v.narrow = unit == 1;
      v.text = cell.text;
    }
  } else if (IsIntegerType(type)) {
    SQLBIGINT n = 0;
    rc = SQLGetData(stmt_, col, SQL_C_SBIGINT, &n, sizeof n, &indicator);
    if (SQL_SUCCEEDED(rc) && indicator != SQL_NULL_DATA) {
      v.kind = Value::Kind::Integer;
      v.integer = n;
    }
  } else if (IsFloatType(type)) {
    double d = 0;
    rc = SQLGetData(stmt_, col, SQL_C_DOUBLE, &d, sizeof d, &indicator);
    if (SQL_SUCCEEDED(rc) && indicator != SQL_NULL_DATA) {
      v.kind = Value::Kind::Double;
      v.real = d;
    }
  } else {
    // Everything else, text, decimals and dates included, is read as text in
    // chunks, so long values arrive whole; binary values as bytes.
    const bool binary = IsBinaryType(type);
    const bool narrow = !binary && ReadsNarrow(type);
    bool null = false;
    cell.text.clear();
    if (binary) {
      rc = GetChunked(stmt_, col, SQL_C_BINARY, 1, false, chunk_, cell.text, null);
    } else if (narrow) {
      rc = GetChunked(stmt_, col, SQL_C_CHAR, 1, true, chunk_, cell.text, null);
    } else {
      wide_.clear();
      rc = GetChunked(stmt_, col, SQL_C_WCHAR, sizeof(SQLWCHAR), true, chunk_, wide_, null);
      if (SQL_SUCCEEDED(rc) && !null) AppendNarrow(wide_, cell.text);
    }
    if (SQL_SUCCEEDED(rc) && !null) {
      v.kind = binary ? Value::Kind::Binary : Value::Kind::Text;
      v.narrow = narrow;
      v.text = cell.text;
    }
    if (binary && rc == SQL_NO_DATA) rc = SQL_SUCCESS;
  }
  if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, "SQLGetData");
  return v;
}

Status Statement::ReadText(size_t column, const std::function<Status(uint64_t bytes)>& reserve, std::string& text,
                           bool& null) {
  Status read = ReadTextColumn(column, reserve, text, null);
  connection_->NoteValue(text.size());
  return read;
}

Status Statement::ReadTextColumn(size_t column, const std::function<Status(uint64_t bytes)>& reserve,
                                 std::string& text, bool& null) {
  text.clear();
  null = false;
  if (column >= columns_.size() || column >= cells_.size())
    return Failure("SQLGetData", "07009", "column index out of range");
  connection_->Owner().Check("Statement::ReadText");
  const Cell& cell = cells_[column];
  const bool boundText = !cell.numberText && (cell.boundType == SQL_C_CHAR || cell.boundType == SQL_C_WCHAR);
  if (cell.bound && (!boundText || BoundTextFits(cell))) {
    // A short value the fetch filled in: as Read gives it.
    QUOR_ASSIGN_OR_RETURN(const ValueView value, Read(column));
    null = value.IsNull();
    QUOR_RETURN_IF_ERROR(reserve(connection_->TextReadHolds(value.text.size())));
    text.assign(value.text);
    return {};
  }
  const auto col = static_cast<SQLUSMALLINT>(column + 1);
  if (cell.bound && blockRows_ > 1 &&
      !SQL_SUCCEEDED(SQLSetPos(stmt_, static_cast<SQLSETPOSIROW>(blockAt_ + 1), SQL_POSITION, SQL_LOCK_NO_CHANGE)))
    return CollectOn(*connection_, stmt_, "SQLSetPos");
  const bool narrow = connection_->NarrowIsUtf8();
  const SQLSMALLINT ctype = narrow ? SQL_C_CHAR : SQL_C_WCHAR;
  const size_t unit = narrow ? 1 : sizeof(SQLWCHAR);
  // No room at all: the driver tells the length and copies nothing yet
  // (psqlODBC makes a whole copy of a value that does not fit the room).
  char none[sizeof(SQLWCHAR)];
  SQLLEN total = 0;
  SQLRETURN rc = SQLGetData(stmt_, col, ctype, none, 0, &total);
  if (rc == SQL_NO_DATA) return {};
  if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, "SQLGetData");
  if (total == SQL_NULL_DATA) {
    null = true;
    return {};
  }
  if (total == SQL_NO_TOTAL || total < 0) {
    // A driver that cannot tell: in pieces, reserved once it is known.
    std::string& into = narrow ? text : wide_;
    into.clear();
    rc = GetChunked(stmt_, col, ctype, unit, true, chunk_, into, null);
    if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, "SQLGetData");
    QUOR_RETURN_IF_ERROR(reserve(connection_->TextReadHolds(narrow ? text.size() : wide_.size() / 2 * 3)));
  } else {
    const auto bytes = static_cast<size_t>(total);
    // UTF-16 takes at least as many bytes as the UTF-8 of the same text.
    QUOR_RETURN_IF_ERROR(reserve(connection_->TextReadHolds(narrow ? bytes : bytes / 2 * 3)));
    std::string& into = narrow ? text : wide_;
    into.resize(bytes + unit);
    SQLLEN got = 0;
    rc = bytes == 0 ? SQL_SUCCESS : SQLGetData(stmt_, col, ctype, into.data(), static_cast<SQLLEN>(into.size()), &got);
    if (rc == SQL_NO_DATA) got = 0;
    else if (!SQL_SUCCEEDED(rc)) return CollectOn(*connection_, stmt_, "SQLGetData");
    into.resize(bytes == 0 ? 0 : std::min(bytes, static_cast<size_t>(std::max<SQLLEN>(got, 0))));
  }
  if (!narrow) {
    AppendNarrow(wide_, text);
    wide_ = std::string();
  }
  return {};
}

}  // namespace quor::odbc
