#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accessor/statement_exec.h"
#include "accessor/tests/test_util.h"
#include "platform/text/text.h"
#include "testing/OutsideSql.h"
#include "platform/text/text.h"

using namespace quor;
using namespace quor::accessor;
using quor::accessor::testing::Load;

namespace {

// Every case runs on an SQLite file of its own and on the PostgreSQL cluster
// of the test run (QUOR_TEST_PG). Without that variable the PostgreSQL cases
// are skipped locally and fail under CI.
struct Engine {
  std::string name;
};
void PrintTo(const Engine& engine, std::ostream* os) { *os << engine.name; }

std::string PgOdbc() {
  const char* env = std::getenv("QUOR_TEST_PG");
  return env ? env : "";
}

constexpr HRESULT kNoTable = static_cast<HRESULT>(0x80040E37u);

class StatementExecTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const std::string suffix = text::Format("%d", static_cast<int>(::getpid()));
    table_ = "exec_t_" + suffix;
    if (IsSqlite()) {
      dbPath_ = (std::filesystem::temp_directory_path() / ("exec_" + suffix + ".db")).string();
      std::filesystem::remove(dbPath_);
      std::ofstream(dbPath_).flush();  // an empty file is an empty database; none is made on opening
    } else if (PgOdbc().empty()) {
      if (std::getenv("CI")) FAIL() << "QUOR_TEST_PG is not set: the test command must start PostgreSQL";
      GTEST_SKIP() << "QUOR_TEST_PG not set";
    }
    Connect(source_, session_);
    Connect(outsideSource_, outside_);
    Run("DROP TABLE IF EXISTS " + table_);
    ASSERT_EQ(Run("CREATE TABLE " + table_ + " (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(200), body TEXT)"), S_OK)
        << outside_->LastError();
  }
  void TearDown() override {
    if (outside_) Run("DROP TABLE IF EXISTS " + table_);
    session_.reset();
    outside_.reset();
    source_.Uninitialize();
    outsideSource_.Uninitialize();
    if (!dbPath_.empty()) std::filesystem::remove(dbPath_);
  }

  bool IsSqlite() const { return GetParam().name == "sqlite"; }

  void Connect(oledb::DataSource& source, std::unique_ptr<oledb::Session>& session) {
    const std::string odbc = IsSqlite() ? "DRIVER={SQLite3};Database=" + dbPath_ : PgOdbc();
    ASSERT_EQ(source.SetProperty(oledb::DBPROP_INIT_PROVIDERSTRING, odbc), S_OK);
    ASSERT_EQ(source.Initialize("MSDASQL.1"), S_OK) << source.LastError();
    ASSERT_EQ(source.CreateSession(session), S_OK) << source.LastError();
  }

  // Runs `sql` on the second connection, the one that looks from outside.
  HRESULT Run(const std::string& sql) {
    std::unique_ptr<oledb::Rowset> result;
    return outside_->Execute(sql, result);
  }
  // The rows of `sql` on the second connection, each as its values joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::unique_ptr<oledb::Rowset> rows;
    std::vector<std::string> out;
    EXPECT_EQ(outside_->Execute(sql, rows), S_OK) << outside_->LastError();
    if (!rows) return out;
    while (rows->Next() == S_OK) {
      std::string line;
      for (size_t i = 0; i < rows->Columns().size(); ++i) {
        odbc::Value v;
        EXPECT_EQ(rows->Get(i, v), S_OK);
        if (i) line += "|";
        line += v.IsNull() ? "NULL" : v.kind == odbc::Value::Kind::Integer ? std::to_string(v.integer) : v.text;
      }
      out.push_back(line);
    }
    return out;
  }
  void Fill(int count) {
    for (int i = 1; i <= count; ++i)
      ASSERT_EQ(Run(text::Format("INSERT INTO %s VALUES (%d, 'n%d', NULL)", table_, i, i)), S_OK);
  }

  // Parses `statement` (the children of "statement", `T` standing for the
  // table) and runs it on the accessor's session.
  // `tableText`, when given, replaces the record's table.
  Status Exec(std::string statement, xml::DocumentPtr& result, std::optional<std::string> tableText = {}) {
    for (size_t at; (at = statement.find("{T}")) != std::string::npos;) statement.replace(at, 3, table_);
    const xml::DocumentPtr doc = Load("<statement>" + statement + "</statement>");
    result = xml::Document::Create();
    if (const Status parsed = parser_.ParseQueryDOM(doc->firstChild()); !parsed.ok()) return parsed;
    return ExecuteEachSQLQuery(parser_, *session_, tableText.value_or(parser_.statement(0).tableName), 0, result);
  }

  CSQLParser parser_;
  std::string table_, dbPath_;
  oledb::DataSource source_, outsideSource_;
  std::unique_ptr<oledb::Session> session_, outside_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StatementExecTest, ::testing::Values(Engine{"sqlite"}, Engine{"postgresql"}),
                         [](const auto& info) { return info.param.name; });

TEST_P(StatementExecTest, SelectHonoursRowCountColumnsAndNulls) {
  Fill(50);
  xml::DocumentPtr result;
  ASSERT_EQ(Exec("<sql><select/><from>{T}</from><rowcount>10</rowcount></sql>", result).code(), S_OK);
  const xml::NodePtr table = result->documentElement();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->nodeName(), "table");
  EXPECT_EQ(table->getAttribute("name"), table_);
  EXPECT_EQ(table->childNodes().size(), 10u);

  ASSERT_EQ(Exec("<sql><select>id, body</select><from>{T}</from><where>id &lt;= 50</where><order>id</order></sql>",
                 result).code(),
            S_OK);
  const auto records = result->documentElement()->childNodes();
  ASSERT_EQ(records.size(), 50u);
  const auto first = records.front()->childNodes();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->getAttribute("name"), "id");
  EXPECT_EQ(first[0]->text(), "1");
  EXPECT_EQ(first[0]->getAttribute("type"), "DBTYPE_I4");
  // A NULL keeps its name and type and has no content.
  EXPECT_EQ(first[1]->getAttribute("name"), "body");
  EXPECT_TRUE(first[1]->getAttribute("type").has_value());
  EXPECT_FALSE(first[1]->hasChildNodes());
  EXPECT_EQ(records.back()->firstChild()->text(), "50");
}

TEST_P(StatementExecTest, TableTargetReadsTheWholeTable) {
  Fill(5);
  xml::DocumentPtr result;
  ASSERT_EQ(Exec("<table/><sql><select>id</select><from>{T}</from><where>id = 1</where></sql>", result).code(), S_OK);
  EXPECT_EQ(result->documentElement()->childNodes().size(), 5u);
}

TEST_P(StatementExecTest, ColumnTargetListsColumnsWithTypes) {
  xml::DocumentPtr result;
  ASSERT_EQ(Exec("<column/><sql><select/><from>{T}</from></sql>", result).code(), S_OK);
  const xml::NodePtr response = result->documentElement();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->nodeName(), "response");
  const auto columns = response->childNodes();
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0]->getAttribute("name"), "id");
  EXPECT_EQ(columns[0]->getAttribute("type"), "DBTYPE_I4");
  EXPECT_EQ(columns[1]->getAttribute("name"), "name");
}

TEST_P(StatementExecTest, ChangesAreSeenFromAnotherConnection) {
  xml::DocumentPtr result;
  ASSERT_EQ(Exec("<sql><insert/><into>{T}</into><values>7, 'O''Neil, Jr.', 'x'</values></sql>", result).code(), S_OK);
  ASSERT_TRUE(result->documentElement());
  EXPECT_EQ(result->documentElement()->nodeName(), "resultCode");
  EXPECT_EQ(result->documentElement()->text(), "0");
  EXPECT_EQ(Rows("SELECT id, name, body FROM " + table_), std::vector<std::string>{"7|O'Neil, Jr.|x"});

  ASSERT_EQ(Exec("<sql><insert/><into>{T}(id, name)</into><values>8, 'b'</values></sql>", result).code(), S_OK);
  ASSERT_EQ(Exec("<sql><update>{T}</update><set>name = 'c'</set><where>id = 8</where></sql>", result).code(), S_OK);
  EXPECT_EQ(result->documentElement()->text(), "0");
  EXPECT_EQ(Rows("SELECT id, name, body FROM " + table_ + " ORDER BY id"),
            (std::vector<std::string>{"7|O'Neil, Jr.|x", "8|c|NULL"}));

  ASSERT_EQ(Exec("<sql><delete/><from>{T}</from><where>id = 7</where></sql>", result).code(), S_OK);
  EXPECT_EQ(result->documentElement()->text(), "0");
  EXPECT_EQ(Rows("SELECT id FROM " + table_), std::vector<std::string>{"8"});
}

TEST_P(StatementExecTest, LongTextRoundTrip) {
  std::string body(3 * 1024 * 1024, 'a');
  for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('b' + i % 20);
  xml::DocumentPtr result;
  ASSERT_EQ(Exec("<sql><insert/><into>{T}</into><values>1, 'n', '" + body + "'</values></sql>", result).code(), S_OK);
  EXPECT_EQ(Rows("SELECT length(body) FROM " + table_), std::vector<std::string>{std::to_string(body.size())});

  ASSERT_EQ(Exec("<sql><select>body</select><from>{T}</from></sql>", result).code(), S_OK);
  const xml::NodePtr column = result->documentElement()->firstChild()->firstChild();
  EXPECT_TRUE(column->text() == body) << "the text came back with " << column->text().size() << " bytes";
}

TEST_P(StatementExecTest, ChangesStoreTheSameWithOrWithoutLongColumns) {
  // The same statements on a table of short columns (run as SQL text) and on
  // one with a long text column (quoted text values bound as parameters).
  const std::string shortTable = table_ + "_s", longTable = table_ + "_l";
  ASSERT_EQ(Run("DROP TABLE IF EXISTS " + shortTable), S_OK);
  ASSERT_EQ(Run("DROP TABLE IF EXISTS " + longTable), S_OK);
  ASSERT_EQ(Run("CREATE TABLE " + shortTable + " (id INTEGER, name VARCHAR(100), note VARCHAR(100))"), S_OK);
  ASSERT_EQ(Run("CREATE TABLE " + longTable + " (id INTEGER, name VARCHAR(100), note TEXT)"), S_OK);
  {
    std::unique_ptr<oledb::Rowset> probe;
    ASSERT_EQ(outside_->Execute("SELECT note FROM " + longTable, probe), S_OK);
    const oledb::Column& note = probe->Columns().at(0);
    ASSERT_TRUE(note.size >= 0x3FFFFFFF || note.sqlType == -1 || note.sqlType == -10)
        << "TEXT is not reported as a long column; the bound path goes untested";
  }
  const std::vector<std::string> statements{
      "<sql><insert/><into>{X}</into><values>1, 'O''Neil, Jr.', 'a' || 'b'</values></sql>",
      "<sql><insert/><into>{X}(note, id)</into><values>'?, (x)', '2'</values></sql>",
      "<sql><insert/><into>{X}</into><values>3 , NULL,'it''s'</values></sql>",
      "<sql><update>{X}</update><set>name = 'x = y, z', \"note\"='' </set><where>id = 2</where></sql>",
      "<sql><update>{X}</update><set>note = note || '!'</set><where>id &lt;&gt; 2</where></sql>",
  };
  for (const std::string& table : {shortTable, longTable}) {
    for (std::string statement : statements) {
      statement.replace(statement.find("{X}"), 3, table);
      xml::DocumentPtr result;
      ASSERT_EQ(Exec(statement, result).code(), S_OK) << table << ": " << statement << ": " << session_->LastError();
      EXPECT_EQ(result->documentElement()->text(), "0");
    }
  }
  const std::vector<std::string> expected{"1|O'Neil, Jr.|ab!", "2|x = y, z|", "3|NULL|it's!"};
  EXPECT_EQ(Rows("SELECT id, name, note FROM " + shortTable + " ORDER BY id"), expected);
  EXPECT_EQ(Rows("SELECT id, name, note FROM " + longTable + " ORDER BY id"), expected);
  Run("DROP TABLE " + shortTable);
  Run("DROP TABLE " + longTable);
}

// A number as strtod reads all of `text`, in the double's range (a denormal
// reads; past the range does not).
std::optional<double> Number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  if (*end != '\0' || (errno == ERANGE && std::isinf(d))) return std::nullopt;
  return d;
}

// The significant digits a number's text shows (none for inf or NaN).
size_t SignificantDigits(std::string_view text) {
  const std::string_view mantissa = text.substr(0, text.find_first_of("eE"));
  std::string digits;
  for (const char c : mantissa)
    if (c >= '0' && c <= '9') digits += c;
  const size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? 0 : digits.find_last_not_of('0') - first + 1;
}

bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// `answer` is the value the database client shows as `client`, which holds
// `stored` where that is a real: an integer in its exact digits; anything
// else as the client's text, as digits that read back to the stored double,
// or as the same number in no more significant digits than the client shows
// (1e+20 for 1.0e+20, inf for Infinity; never 9223372036854779904 for
// 9.22337203685478e+18).
bool SameValue(const std::string& answer, const std::string& client, std::optional<double> stored) {
  const bool integer = !client.empty() && client.find_first_not_of("-0123456789") == std::string::npos;
  if (integer || answer == client) return answer == client;
  const std::optional<double> a = Number(answer), c = Number(client);
  if (!a) return false;
  if (stored && SameDouble(*a, *stored)) return true;
  return c && SameDouble(*a, *c) && SignificantDigits(answer) <= SignificantDigits(client);
}

// Every kind of value a number column may hold, answered as the database's
// own client shows it: on SQLite in a rollback journal and in a WAL (read
// row by row), and on PostgreSQL.
TEST_P(StatementExecTest, NumbersAnswerAsTheDatabaseHoldsThem) {
  // Each row: an integer column, a real one, a numeric one, and on SQLite an
  // untyped one (read whole, its first value, a real, names its type for the
  // driver) or on PostgreSQL a double.
  const std::vector<std::array<std::string, 4>> sqlite{
      {"2147483647", "1.7976931348623157e308", "1e20", "1.5"},
      {"-2147483648", "-1.7976931348623157e308", "12345678901234567890", "123456789012345678"},
      {"9223372036854775807", "4.9406564584124654e-324", "9007199254740993", "9223372036854775807"},
      {"-9223372036854775808", "2.2250738585072014e-308", "0.1", "-9223372036854775808"},
      {"1e20", "-0.0", "'7'", "9007199254740993"},
      {"1.5", "1e400", "'x'", "'12345678901234567890'"},
      {"'abc'", "-1e400", "NULL", "9223372036854775808.0"},
      {"x'0102'", "'text'", "NULL", "'x'"},
      {"NULL", "0.30000000000000004", "NULL", "NULL"},
      {"9007199254740993", "9223372036854775808.0", "1234567890123456789", "NULL"},
      {"-9007199254740993", "-9223372036854775808.0", "-9223372036854775807", "NULL"},
      {"NULL", "12345678901234567.0", "9223372036854775807", "NULL"},
      {"NULL", "9007199254740993.0", "-9223372036854775808", "NULL"},
      {"NULL", "NULL", "123456789012345678", "NULL"},
  };
  const std::vector<std::array<std::string, 4>> postgres{
      {"2147483647", "1.7976931348623157e308", "1e20", "1.5"},
      {"-2147483648", "-1.7976931348623157e308", "-123456789012345678901234567890.5", "123456789012345678"},
      {"9223372036854775807", "4.9406564584124654e-324", "9007199254740993", "9223372036854775808"},
      {"-9223372036854775808", "2.2250738585072014e-308", "0.1", "-9223372036854775808"},
      {"0", "'-0'", "'NaN'", "9007199254740993"},
      {"NULL", "'Infinity'", "NULL", "NULL"},
      {"NULL", "'-Infinity'", "NULL", "NULL"},
      {"NULL", "'NaN'", "NULL", "NULL"},
      {"NULL", "0.30000000000000004", "NULL", "NULL"},
      {"9007199254740993", "9223372036854775808.0", "1234567890123456789", "NULL"},
      {"-9007199254740993", "12345678901234567.0", "-9223372036854775807", "NULL"},
  };
  const auto& rows = IsSqlite() ? sqlite : postgres;
  const std::string table = table_ + "_v";
  Run("DROP TABLE IF EXISTS " + table);
  ASSERT_EQ(Run("CREATE TABLE " + table + " (id INTEGER, i " + (IsSqlite() ? "INTEGER" : "BIGINT") + ", r " +
                (IsSqlite() ? "REAL" : "DOUBLE PRECISION") + ", n NUMERIC, u" +
                (IsSqlite() ? "" : " DOUBLE PRECISION") + ")"),
            S_OK);
  for (size_t k = 0; k < rows.size(); ++k)
    ASSERT_EQ(Run(text::Format("INSERT INTO %s VALUES (%d, %s, %s, %s, %s)", table, static_cast<int>(k), rows[k][0],
                               rows[k][1], rows[k][2], rows[k][3])),
              S_OK)
        << outside_->LastError();

  // The client's rows, each value as it prints it (a blob as SQLite quotes
  // it), and each real's stored double.
  struct Expected {
    std::string text;
    std::optional<double> stored;
  };
  std::vector<std::vector<Expected>> expected;
  if (IsSqlite()) {
    std::string select = "CASE typeof(i) WHEN 'blob' THEN quote(i) ELSE i END, r, n, u";
    for (const char* c : {"i", "r", "n", "u"})
      select += text::Format(", CASE typeof(%s) WHEN 'real' THEN ieee754_mantissa(%s) END", c, c) +
                text::Format(", CASE typeof(%s) WHEN 'real' THEN ieee754_exponent(%s) END", c, c);
    const std::string csv = oledb::testing::Capture("sqlite3 -csv '" + dbPath_ + "' \"SELECT " + select + " FROM " +
                                                    table + " ORDER BY id\"");
    for (const std::string& line : text::Split(csv, '\n')) {
      std::vector<std::string> fields;
      for (std::string field : text::Split(line, ',')) {
        if (field.size() >= 2 && field.front() == '"') field = field.substr(1, field.size() - 2);
        fields.push_back(field);
      }
      ASSERT_EQ(fields.size(), 12u) << line;
      std::vector<Expected>& values = expected.emplace_back();
      for (size_t c = 0; c < 4; ++c) {
        values.push_back({fields[c], std::nullopt});
        if (const std::string& mantissa = fields[4 + 2 * c]; !mantissa.empty())
          values.back().stored = std::ldexp(std::stod(mantissa), std::stoi(fields[5 + 2 * c]));
      }
    }
  } else {
    const std::string out = oledb::testing::Capture(oledb::testing::PsqlCommand(PgOdbc()) +
                                                    " -F, -c \"SELECT i, r, n, u FROM " + table + " ORDER BY id\"");
    for (const std::string& line : text::Split(out, '\n')) {
      std::vector<Expected>& values = expected.emplace_back();
      // psql prints a double in digits that read back to it.
      for (const std::string& field : text::Split(line, ',')) values.push_back({field, Number(field)});
    }
  }
  ASSERT_EQ(expected.size(), rows.size());

  const auto answerMatches = [&](const char* journal) {
    xml::DocumentPtr result;
    ASSERT_EQ(Exec("<sql><select>i, r, n, u</select><from>{T}_v</from><order>id</order></sql>", result).code(), S_OK)
        << session_->LastError();
    const auto records = result->documentElement()->childNodes();
    ASSERT_EQ(records.size(), rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
      const auto columns = records[k]->childNodes();
      ASSERT_EQ(columns.size(), 4u);
      ASSERT_EQ(expected[k].size(), 4u) << k;
      for (size_t c = 0; c < 4; ++c)
        EXPECT_PRED3(SameValue, columns[c]->text(), expected[k][c].text, expected[k][c].stored)
            << journal << ": " << rows[k][c];
    }
  };
  answerMatches(IsSqlite() ? "rollback journal" : "postgresql");
  if (IsSqlite()) {
    // A new connection to the file in WAL steps through the rows.
    session_.reset();
    source_.Uninitialize();
    ASSERT_EQ(oledb::testing::Capture("sqlite3 '" + dbPath_ + "' 'PRAGMA journal_mode=WAL'"), "wal");
    Connect(source_, session_);
    answerMatches("wal");
  }
  Run("DROP TABLE " + table);
}

TEST_P(StatementExecTest, MissingTableFailsAndWritesNothing) {
  xml::DocumentPtr result;
  EXPECT_EQ(Exec("<sql><select/><from>no_such_table_here</from></sql>", result).code(), kNoTable);
  EXPECT_FALSE(result->hasChildNodes());
  EXPECT_EQ(Exec("<sql><delete/><from>no_such_table_here</from></sql>", result).code(), kNoTable);
  EXPECT_FALSE(result->hasChildNodes());
}

TEST_P(StatementExecTest, WriteToEveryTableIsRefusedAndChangesNothing) {
  Fill(3);
  xml::DocumentPtr result;
  // Refused when read, and when a caller hands "*" as the table text.
  EXPECT_EQ(Exec("<sql><delete/><from>*</from></sql>", result).code(), kFromTableMissing);
  EXPECT_EQ(Exec("<sql><update>*</update><set>name = 'x'</set></sql>", result).code(), kUpdateTableMissing);
  EXPECT_EQ(Exec("<sql><insert/><into>*</into><values>9, 'x', 'y'</values></sql>", result).code(), kIntoTableMissing);
  EXPECT_EQ(Exec("<sql><delete/><from>{T}</from></sql>", result, "*").code(), kFromTableMissing);
  EXPECT_FALSE(result->hasChildNodes());
  EXPECT_EQ(Exec("<sql><update>{T}</update><set>name = 'x'</set></sql>", result, " * ").code(), kUpdateTableMissing);
  EXPECT_EQ(Exec("<sql><insert/><into>{T}</into><values>9, 'x', 'y'</values></sql>", result, "*").code(),
            kIntoTableMissing);
  EXPECT_FALSE(result->hasChildNodes());
  EXPECT_EQ(Rows("SELECT id, name FROM " + table_ + " ORDER BY id"),
            (std::vector<std::string>{"1|n1", "2|n2", "3|n3"}));
}

TEST_P(StatementExecTest, FailedChangeEndsTheCallOrIsWrittenInATransaction) {
  Fill(1);
  xml::DocumentPtr result;
  const std::string duplicate = "<sql><insert/><into>{T}</into><values>1, 'again', NULL</values></sql>";
  EXPECT_EQ(Exec(duplicate, result).code(), oledb::DB_E_INTEGRITYVIOLATION);
  EXPECT_FALSE(result->hasChildNodes());
  // A statement the server refuses is an error too, never an empty success.
  EXPECT_LT(Exec("<sql><update>{T}</update><set>no_such_column = 1</set></sql>", result).code(), 0);

  parser_.SetInTransaction();
  ASSERT_EQ(Exec(duplicate, result).code(), S_OK);
  EXPECT_EQ(result->documentElement()->nodeName(), "resultCode");
  EXPECT_EQ(result->documentElement()->text(), "80040E2F");
  EXPECT_EQ(Rows("SELECT name FROM " + table_), std::vector<std::string>{"n1"});
}

TEST_P(StatementExecTest, XmlInTextColumnsIsEmbeddedWithoutItsDtd) {
  ASSERT_EQ(Run("INSERT INTO " + table_ + " VALUES (1, 'plain text', '<a k=\"v\"><b>1</b></a>')"), S_OK);
  ASSERT_EQ(Run("INSERT INTO " + table_ +
                " VALUES (2, 'x', '<!DOCTYPE a [<!ENTITY e \"secret\">]><a>&e;</a>')"),
            S_OK);
  xml::DocumentPtr result;
  parser_.setConvertFlag(true);
  ASSERT_EQ(Exec("<sql><select>name, body</select><from>{T}</from><order>id</order></sql>", result).code(), S_OK);
  const auto records = result->documentElement()->childNodes();
  ASSERT_EQ(records.size(), 2u);
  const auto first = records[0]->childNodes();
  EXPECT_EQ(first[0]->text(), "plain text");
  ASSERT_TRUE(first[1]->firstChild());
  EXPECT_EQ(first[1]->firstChild()->nodeType(), xml::NodeType::Element);
  EXPECT_EQ(first[1]->firstChild()->xml(), "<a k=\"v\"><b>1</b></a>");
  // A document with a DTD stays text: nothing of it is expanded.
  const xml::NodePtr withDtd = records[1]->childNodes()[1];
  EXPECT_EQ(withDtd->firstChild()->nodeType(), xml::NodeType::Text);
  EXPECT_EQ(withDtd->text(), "<!DOCTYPE a [<!ENTITY e \"secret\">]><a>&e;</a>");

  parser_.setConvertFlag(false);
  ASSERT_EQ(Exec("<sql><select>body</select><from>{T}</from><where>id = 1</where></sql>", result).code(), S_OK);
  EXPECT_EQ(result->documentElement()->firstChild()->firstChild()->text(), "<a k=\"v\"><b>1</b></a>");
}

TEST_P(StatementExecTest, ConfiguredEncodingLeavesDecodedTextIntact) {
  // The driver hands text already decoded; a Japanese encoding in the
  // settings must not decode it a second time.
  const std::string name = "\xE3\x81\x82\xE6\xBC\xA2 caf\xC3\xA9";  // "あ漢 café"
  std::vector<odbc::Param> params{odbc::Param::Text(name)};
  std::unique_ptr<oledb::Rowset> none;
  ASSERT_EQ(outside_->Execute("INSERT INTO " + table_ + " VALUES (1, ?, NULL)", params, none), S_OK)
      << outside_->LastError();
  for (const char* encoding : {"EUC_JP", "SJIS"}) {
    auto converter = std::make_unique<TextConverter>();
    converter->SetEncoding(encoding);
    parser_.setTextConverter(std::move(converter));
    xml::DocumentPtr result;
    ASSERT_EQ(Exec("<sql><select>name</select><from>{T}</from></sql>", result).code(), S_OK);
    EXPECT_EQ(result->documentElement()->firstChild()->firstChild()->text(), name) << encoding;
  }
}

// Text read narrow as UTF-8 goes out as the bytes it is when they are valid;
// every other text is decoded as before: by the converter, invalid bytes
// becoming U+FFFD.
TEST(ValueText, NarrowTextIsDecodedAsBefore) {
  std::vector<std::string> inputs = {
      "",
      "plain ASCII, longer than one word of eight",
      std::string("NUL\0inside\0", 11),
      "caf\xC3\xA9 \xE3\x81\x82\xE6\xBC\xA2 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBE",  // up to U+10FFFF, U+FFFE
      "a\xC0\x80z",          // overlong NUL
      "\xE0\x80\xAF",        // overlong '/'
      "\xF0\x80\x80\x80",    // overlong, four bytes
      "\xED\xA0\x80\xED\xB0\x80",  // a surrogate pair, each half encoded
      "\xF4\x90\x80\x80",    // past U+10FFFF
      "abc\xE2\x82",         // cut at the end
      "\xE2\x82z",           // cut inside
      "\x80\xBF",            // continuation bytes alone
      "\xF8\x88\x80\x80\x80 \xFE\xFF",
      "12345678\xC3",        // cut after a word of ASCII
  };
  const size_t tricky = inputs.size();
  // Every two-byte sequence, and three and four bytes from each lead byte
  // with continuations at and past the edges of their ranges.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  const int edges[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  for (int lead = 0xE0; lead <= 0xF7; ++lead)
    for (const int b : edges)
      for (const int c : edges) {
        const std::string three{static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)};
        if (lead < 0xF0) inputs.push_back(three);
        else
          for (const int d : edges) inputs.push_back(three + static_cast<char>(d));
      }

  for (const char* encoding : {static_cast<const char*>(nullptr), "UTF-8", "utf8", "ISO-8859-1", "SJIS"}) {
    CSQLParser parser;
    auto converter = std::make_unique<TextConverter>();
    if (encoding) converter->SetEncoding(std::string_view(encoding));
    const TextConverter reference = *converter;
    parser.setTextConverter(std::move(converter));
    const bool utf8 = reference.ReadsUtf8();
    EXPECT_EQ(utf8, encoding == nullptr || std::string_view(encoding).starts_with("UTF") ||
                        std::string_view(encoding).starts_with("utf"));
    size_t kept = 0;
    // The sequences run once; the other encodings take the tricky texts.
    for (const std::string& in : std::span(inputs).first(encoding ? tricky : inputs.size())) {
      std::string before;
      ASSERT_TRUE(text::Utf16ToUtf8(reference.Decode(in), before));
      odbc::Value value;
      value.kind = odbc::Value::Kind::Text;
      value.text = in;
      value.narrow = true;
      EXPECT_EQ(ValueText(parser, value), before) << (encoding ? encoding : "(none)");
      std::string scratch;
      const std::string_view view = ValueText(parser, {value.kind, 0, 0, value.text, true}, scratch);
      EXPECT_EQ(view, before) << (encoding ? encoding : "(none)");
      if (utf8 && text::IsValidUtf8(in)) {
        // Valid UTF-8 decodes to itself, and is handed on without a copy.
        EXPECT_EQ(before, in);
        EXPECT_EQ(view.data(), value.text.data());
        ++kept;
      }
    }
    if (!encoding) {
      EXPECT_GT(kept, 2000u);
    }
  }

  CSQLParser latin1;
  auto converter = std::make_unique<TextConverter>();
  converter->SetEncoding(std::string_view("ISO-8859-1"));
  latin1.setTextConverter(std::move(converter));
  odbc::Value value;
  value.kind = odbc::Value::Kind::Text;
  value.text = "caf\xC3\xA9";
  value.narrow = true;
  EXPECT_EQ(ValueText(latin1, value), "caf\xC3\x83\xC2\xA9");
  value.text = "a\xC0\x80z";
  EXPECT_EQ(ValueText(CSQLParser(), value), "a\xEF\xBF\xBDz");
}

TEST(DBTypeName, NamesKnownTypesOnly) {
  EXPECT_EQ(DBTypeName(129), "DBTYPE_STR");
  EXPECT_EQ(DBTypeName(130), "DBTYPE_BSTR");
  EXPECT_EQ(DBTypeName(8), "DBTYPE_BSTR");
  EXPECT_EQ(DBTypeName(32768), "DBTYPE_RESERVED");
  EXPECT_FALSE(DBTypeName(15).has_value());
  EXPECT_FALSE(DBTypeName(-1).has_value());
}

}  // namespace
