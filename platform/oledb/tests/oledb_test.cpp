#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/oledb/connection_pool.h"
#include "platform/oledb/oledb.h"
#include "platform/text/text.h"
#include "testing/OutsideSql.h"
#include "testing/Timing.h"

using namespace quor;
using namespace quor::oledb;
using quor::oledb::testing::PgOdbc;
using quor::oledb::testing::PgParts;
using quor::oledb::testing::SplitPg;

namespace {

// The engines every case runs on: an SQLite file of its own, and the
// PostgreSQL cluster of the test run (QUOR_TEST_PG, its ODBC connection
// string). Without that variable PostgreSQL cases are skipped locally and fail
// under CI.
struct Engine {
  std::string name;
};
void PrintTo(const Engine& engine, std::ostream* os) { *os << engine.name; }



Restrictions Limit(std::optional<std::string> name, std::optional<std::string> item = std::nullopt) {
  Restrictions r;
  r.name = std::move(name);
  r.item = std::move(item);
  return r;
}

std::string TextOf(const Rowset& rows, std::string_view column) {
  odbc::Value v;
  EXPECT_EQ(rows.Get(column, v), S_OK) << column;
  return v.text;
}

class OleDbTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    suffix_ = text::Format("%d", static_cast<int>(::getpid()));
    table_ = "oledb_t_" + suffix_;
    if (IsSqlite()) {
      dbPath_ = (std::filesystem::temp_directory_path() / ("oledb_" + suffix_ + ".db")).string();
      std::filesystem::remove(dbPath_);
      std::ofstream(dbPath_).flush();  // an empty file is an empty database; none is made on opening
    } else if (PgOdbc().empty()) {
      if (std::getenv("CI")) FAIL() << "QUOR_TEST_PG is not set: the test command must start PostgreSQL";
      GTEST_SKIP() << "QUOR_TEST_PG not set";
    }
    ASSERT_EQ(Open(source_), S_OK) << source_.LastError();
    ASSERT_EQ(source_.CreateSession(session_), S_OK) << source_.LastError();
    Run("DROP VIEW IF EXISTS " + table_ + "_v");
    Run("DROP TABLE IF EXISTS " + table_);
    ASSERT_EQ(Run("CREATE TABLE " + table_ + " (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(200), body TEXT)"), S_OK)
        << session_->LastError();
  }
  void TearDown() override {
    if (session_) {
      Run("DROP VIEW IF EXISTS " + table_ + "_v");
      Run("DROP TABLE IF EXISTS " + table_);
    }
    session_.reset();
    source_.Uninitialize();
    if (!dbPath_.empty()) std::filesystem::remove(dbPath_);
  }

  bool IsSqlite() const { return GetParam().name == "sqlite"; }

  // Sets the properties of this engine; `password` replaces the real one.
  void SetProperties(DataSource& source, const std::optional<std::string>& password = std::nullopt,
                     std::string_view port = {}) {
    if (IsSqlite()) {
      ASSERT_EQ(source.SetProperty(DBPROP_INIT_PROVIDERSTRING, "DRIVER={SQLite3};Database=" + dbPath_), S_OK);
      return;
    }
    PgParts parts = SplitPg(PgOdbc());
    if (!port.empty()) {
      const auto at = parts.rest.find("Port=");
      ASSERT_NE(at, std::string::npos) << "QUOR_TEST_PG names no port";
      const auto end = parts.rest.find(';', at);
      parts.rest.replace(at, end - at, "Port=" + std::string(port));
    }
    ASSERT_EQ(source.SetProperty(DBPROP_INIT_PROVIDERSTRING, parts.rest), S_OK);
    ASSERT_EQ(source.SetProperty(DBPROP_AUTH_USERID, parts.user), S_OK);
    ASSERT_EQ(source.SetProperty(DBPROP_AUTH_PASSWORD, password.value_or(parts.password)), S_OK);
  }

  HRESULT Open(DataSource& source) {
    SetProperties(source);
    return source.Initialize("MSDASQL.1");
  }

  HRESULT Run(const std::string& sql, Session* session = nullptr) {
    std::unique_ptr<Rowset> result;
    return (session ? session : session_.get())->Execute(sql, result);
  }

  HRESULT Insert(int id, Parameter name, Parameter body) {
    std::vector<Parameter> params{Parameter::Int(id), std::move(name), std::move(body)};
    std::unique_ptr<Rowset> result;
    const HRESULT hr = session_->Execute("INSERT INTO " + table_ + " (id, name, body) VALUES (?, ?, ?)", params, result);
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(result->RowsAffected(), 1);
    }
    return hr;
  }

  // The name and body of row `id`, read through a bound parameter.
  std::pair<odbc::Value, odbc::Value> Row(int id, Session* session = nullptr) {
    std::vector<Parameter> params{Parameter::Int(id)};
    std::unique_ptr<Rowset> rows;
    std::pair<odbc::Value, odbc::Value> out;
    const HRESULT hr = (session ? session : session_.get())
                           ->Execute("SELECT name, body FROM " + table_ + " WHERE id = ?", params, rows);
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) return out;
    EXPECT_EQ(rows->Next(), S_OK) << "no row " << id;
    EXPECT_EQ(rows->Get(0, out.first), S_OK);
    EXPECT_EQ(rows->Get("BODY", out.second), S_OK);
    EXPECT_EQ(rows->Next(), S_FALSE);
    return out;
  }

  int Count(Session& session) {
    std::unique_ptr<Rowset> rows;
    EXPECT_EQ(session.Execute("SELECT COUNT(*) FROM " + table_, rows), S_OK) << session.LastError();
    if (!rows || rows->Next() != S_OK) return -1;
    odbc::Value v;
    EXPECT_EQ(rows->Get(0, v), S_OK);
    return static_cast<int>(v.integer);
  }

  std::vector<std::string> Listing(Schema schema, const Restrictions& r, std::string_view column) {
    std::unique_ptr<Rowset> rows;
    EXPECT_EQ(session_->GetSchemaRowset(schema, r, rows), S_OK) << session_->LastError();
    std::vector<std::string> out;
    while (rows && rows->Next() == S_OK) out.push_back(TextOf(*rows, column));
    return out;
  }

  std::string suffix_, table_, dbPath_;
  DataSource source_;
  std::unique_ptr<Session> session_;
};

TEST_P(OleDbTest, BoundValuesRoundTripWithQuotesJapaneseNullAndEmpty) {
  const std::string tricky = "O'Brien said \"hi\"; -- 日本語のテキスト";
  ASSERT_EQ(Insert(1, Parameter::Text(tricky), Parameter::Text("")), S_OK) << session_->LastError();
  ASSERT_EQ(Insert(2, Parameter::Null(Parameter::Kind::Text), Parameter::Text("x")), S_OK);

  auto [name1, body1] = Row(1);
  EXPECT_EQ(name1.kind, odbc::Value::Kind::Text);
  EXPECT_EQ(name1.text, tricky);
  EXPECT_EQ(body1.kind, odbc::Value::Kind::Text) << "empty text must not read back as NULL";
  EXPECT_EQ(body1.text, "");
  auto [name2, body2] = Row(2);
  EXPECT_TRUE(name2.IsNull());
  EXPECT_EQ(body2.text, "x");

  // The quoted text matched as a bound value finds exactly its row.
  std::vector<Parameter> params{Parameter::Text(tricky)};
  std::unique_ptr<Rowset> rows;
  ASSERT_EQ(session_->Execute("SELECT id FROM " + table_ + " WHERE name = ?", params, rows), S_OK);
  ASSERT_EQ(rows->Next(), S_OK);
  odbc::Value id;
  ASSERT_EQ(rows->Get("ID", id), S_OK);
  EXPECT_EQ(id.integer, 1);
  EXPECT_EQ(rows->Next(), S_FALSE);
  EXPECT_EQ(rows->Get(0, id), E_UNEXPECTED);
}

TEST_P(OleDbTest, ThreeMegabyteTextRoundTrip) {
  std::string big;
  big.reserve(3 * 1024 * 1024 + 64);
  for (size_t i = 0; big.size() < 3 * 1024 * 1024; ++i) big += i % 97 == 0 ? "日本" : std::string(1, char('a' + i % 26));
  ASSERT_EQ(Insert(1, Parameter::Text("big"), Parameter::Text(big)), S_OK) << session_->LastError();
  auto [name, body] = Row(1);
  EXPECT_EQ(body.text.size(), big.size());
  EXPECT_TRUE(body.text == big) << "the long value came back changed";

  // Read narrow, the same column arrives as the driver's bytes (UTF-8 from
  // both engines here), whole; empty text and NULL stay apart.
  ASSERT_EQ(Insert(2, Parameter::Null(Parameter::Kind::Text), Parameter::Text("")), S_OK);
  session_->SetNarrowText(odbc::NarrowText::All);
  auto [narrowName, narrowBody] = Row(1);
  EXPECT_TRUE(narrowBody.narrow);
  EXPECT_TRUE(narrowBody.text == big) << "the long value came back changed read narrow";
  auto [nullName, emptyBody] = Row(2);
  EXPECT_TRUE(nullName.IsNull());
  EXPECT_EQ(emptyBody.kind, odbc::Value::Kind::Text);
  EXPECT_EQ(emptyBody.text, "");
}

TEST_P(OleDbTest, ShortTextColumnsReadWholeWhateverTheirLength) {
  // "name" is short enough to be read through a bound buffer; values longer
  // than that buffer (in UTF-16 units, or in bytes read narrow) are read
  // again whole. Row 1 fills the buffer exactly, read wide.
  std::string emoji64;
  for (int i = 0; i < 64; ++i) emoji64 += "\xF0\x9F\x98\x80";
  const std::vector<std::optional<std::string>> names{
      std::string(127, 'a') + emoji64, std::string(128, 'b') + emoji64, emoji64 + emoji64 + emoji64,
      "caf\xC3\xA9 \xE6\xBC\xA2", std::string(), std::nullopt};
  for (size_t i = 0; i < names.size(); ++i) {
    const Parameter name = names[i] ? Parameter::Text(*names[i]) : Parameter::Null(Parameter::Kind::Text);
    ASSERT_EQ(Insert(static_cast<int>(i + 1), name, Parameter::Text("b")), S_OK) << session_->LastError();
  }
  for (const bool narrow : {false, true}) {
    session_->SetNarrowText(narrow ? odbc::NarrowText::All : odbc::NarrowText::None);
    std::unique_ptr<Rowset> rows, again;
    const std::string select = "SELECT name, id FROM " + table_ + " ORDER BY id";
    ASSERT_EQ(session_->Execute(select, rows), S_OK);
    ASSERT_EQ(session_->Execute(select, again), S_OK);
    for (const auto& expected : names) {
      ASSERT_EQ(rows->Fetch(), S_OK);
      ASSERT_EQ(again->Next(), S_OK);
      odbc::ValueView view, id;
      odbc::Value value;
      ASSERT_EQ(rows->Read(0, view), S_OK);
      ASSERT_EQ(again->Get(0, value), S_OK);
      EXPECT_EQ(view.IsNull(), !expected);
      EXPECT_EQ(value.IsNull(), !expected);
      EXPECT_EQ(std::string(view.text), expected.value_or("")) << "narrow " << narrow;
      EXPECT_EQ(value.text, expected.value_or("")) << "narrow " << narrow;
      ASSERT_EQ(rows->Read(1, id), S_OK);
      EXPECT_EQ(id.kind, odbc::Value::Kind::Integer);
    }
    EXPECT_EQ(rows->Fetch(), S_FALSE);
    odbc::ValueView none;
    EXPECT_EQ(rows->Read(0, none), E_UNEXPECTED);
  }
}

TEST_P(OleDbTest, ColumnMetadataAndRowsAffected) {
  ASSERT_EQ(Insert(1, Parameter::Text("a"), Parameter::Text("b")), S_OK);
  ASSERT_EQ(Insert(2, Parameter::Text("c"), Parameter::Text("d")), S_OK);
  std::unique_ptr<Rowset> rows;
  ASSERT_EQ(session_->Execute("SELECT id, name, body FROM " + table_ + " ORDER BY id", rows), S_OK);
  const auto& columns = rows->Columns();
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_TRUE(text::EqualsNoCase(columns[0].name, "id"));
  EXPECT_TRUE(columns[0].type == DBTYPE_I4 || columns[0].type == DBTYPE_I8) << columns[0].type;
  EXPECT_TRUE(text::EqualsNoCase(columns[1].name, "name"));
  EXPECT_TRUE(columns[1].type == DBTYPE_STR || columns[1].type == DBTYPE_WSTR) << columns[1].type;
  EXPECT_EQ(columns[1].size, 200u);
  if (!IsSqlite()) {
    // SQLite's driver cannot tell nullability from a result.
    EXPECT_FALSE(columns[0].nullable);
    EXPECT_TRUE(columns[1].nullable);
  }
  EXPECT_EQ(rows->RowsAffected(), -1);
  int n = 0;
  while (rows->Next() == S_OK) ++n;
  EXPECT_EQ(n, 2);
  odbc::Value v;
  EXPECT_EQ(rows->Get(7, v), DB_E_BADCOLUMNID);
  EXPECT_EQ(rows->Get("nope", v), DB_E_BADCOLUMNID);

  std::vector<Parameter> params{Parameter::Text("z")};
  std::unique_ptr<Rowset> update;
  ASSERT_EQ(session_->Execute("UPDATE " + table_ + " SET body = ?", params, update), S_OK);
  EXPECT_TRUE(update->Columns().empty());
  EXPECT_EQ(update->RowsAffected(), 2);
  EXPECT_EQ(update->Next(), S_FALSE);
}

TEST_P(OleDbTest, DriverErrorsMapToStatusesWithTheDriversText) {
  std::unique_ptr<Rowset> rows;
  EXPECT_EQ(session_->Execute("SELECT * FROM no_such_table_" + suffix_, rows), DB_E_NOTABLE);
  EXPECT_EQ(rows, nullptr);
  EXPECT_NE(session_->LastError().find("no_such_table_" + suffix_), std::string::npos) << session_->LastError();

  ASSERT_EQ(Insert(1, Parameter::Text("a"), Parameter::Text("b")), S_OK);
  EXPECT_EQ(Insert(1, Parameter::Text("again"), Parameter::Text("b")), DB_E_INTEGRITYVIOLATION);
  EXPECT_EQ(Row(1).first.text, "a");

  const HRESULT syntax = session_->Execute("SELEKT 1", rows);
  EXPECT_TRUE(FAILED(syntax));
  EXPECT_NE(syntax, DB_E_NOTABLE);
  EXPECT_FALSE(session_->LastError().empty());
  EXPECT_EQ(session_->Execute("  ", rows), DB_E_NOCOMMAND);
}

TEST_P(OleDbTest, QuotedIdentifierWithEmbeddedQuote) {
  const std::string name = QuoteIdentifier("we\"ird_" + suffix_);
  EXPECT_EQ(name, "\"we\"\"ird_" + suffix_ + "\"");
  ASSERT_EQ(Run("CREATE TABLE " + name + " (v INTEGER)"), S_OK) << session_->LastError();
  EXPECT_EQ(Run("INSERT INTO " + name + " (v) VALUES (5)"), S_OK);
  std::unique_ptr<Rowset> rows;
  ASSERT_EQ(session_->Execute("SELECT v FROM " + name, rows), S_OK);
  ASSERT_EQ(rows->Next(), S_OK);
  rows.reset();
  EXPECT_EQ(Run("DROP TABLE " + name), S_OK);
}

TEST_P(OleDbTest, TransactionsCommitAndAbortSeenFromAnotherConnection) {
  DataSource other;
  ASSERT_EQ(Open(other), S_OK) << other.LastError();
  std::unique_ptr<Session> watcher;
  ASSERT_EQ(other.CreateSession(watcher), S_OK);

  EXPECT_EQ(session_->Commit(), XACT_E_NOTRANSACTION);
  EXPECT_EQ(session_->Abort(), XACT_E_NOTRANSACTION);

  ASSERT_EQ(session_->StartTransaction(), S_OK);
  EXPECT_EQ(session_->StartTransaction(), XACT_E_XTIONEXISTS);
  ASSERT_EQ(Insert(1, Parameter::Text("aborted"), Parameter::Text("")), S_OK);
  EXPECT_EQ(Count(*session_), 1);
  EXPECT_EQ(Count(*watcher), 0) << "an open transaction's row is visible outside";
  ASSERT_EQ(session_->Abort(), S_OK);
  EXPECT_EQ(Count(*session_), 0);

  ASSERT_EQ(session_->StartTransaction(), S_OK);
  ASSERT_EQ(Insert(2, Parameter::Text("kept"), Parameter::Text("")), S_OK);
  ASSERT_EQ(session_->Commit(), S_OK);
  EXPECT_FALSE(session_->InTransaction());
  EXPECT_EQ(Count(*watcher), 1);
  EXPECT_EQ(Row(2, watcher.get()).first.text, "kept");

  // A session dropped in a transaction takes nothing with it.
  std::unique_ptr<Session> second;
  ASSERT_EQ(source_.CreateSession(second), S_OK);
  ASSERT_EQ(second->StartTransaction(), S_OK);
  ASSERT_EQ(Run("INSERT INTO " + table_ + " (id, name) VALUES (3, 'dropped')", second.get()), S_OK);
  second.reset();
  EXPECT_EQ(Count(*watcher), 1);
}

TEST_P(OleDbTest, ListsTablesViewsAndColumns) {
  ASSERT_EQ(Run("CREATE VIEW " + table_ + "_v AS SELECT id, name FROM " + table_), S_OK) << session_->LastError();

  const auto tables = Listing(Schema::Tables, Limit(std::nullopt, "TABLE"), "TABLE_NAME");
  EXPECT_NE(std::find(tables.begin(), tables.end(), table_), tables.end());
  EXPECT_EQ(std::find(tables.begin(), tables.end(), table_ + "_v"), tables.end()) << "a view listed as a table";

  const auto views = Listing(Schema::Views, Restrictions{}, "TABLE_NAME");
  EXPECT_NE(std::find(views.begin(), views.end(), table_ + "_v"), views.end());
  EXPECT_EQ(std::find(views.begin(), views.end(), table_), views.end());

  std::unique_ptr<Rowset> rows;
  ASSERT_EQ(session_->GetSchemaRowset(Schema::Columns, Limit(table_), rows), S_OK) << session_->LastError();
  std::vector<std::string> names;
  std::vector<int64_t> types;
  while (rows->Next() == S_OK) {
    names.push_back(text::ToLowerAscii(TextOf(*rows, "COLUMN_NAME")));
    EXPECT_EQ(TextOf(*rows, "TABLE_NAME"), table_);
    odbc::Value type;
    ASSERT_EQ(rows->Get("DATA_TYPE", type), S_OK);
    types.push_back(type.integer);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "body"}));
  ASSERT_EQ(types.size(), 3u);
  EXPECT_TRUE(types[0] == DBTYPE_I4 || types[0] == DBTYPE_I8) << types[0];
  EXPECT_TRUE(types[1] == DBTYPE_STR || types[1] == DBTYPE_WSTR) << types[1];

  // One column by name; a table that is not there lists nothing.
  EXPECT_EQ(Listing(Schema::Columns, Limit(table_, "body"), "COLUMN_NAME").size(), 1u);
  EXPECT_TRUE(Listing(Schema::Columns, Limit("no_such_table_" + suffix_), "COLUMN_NAME").empty());
}

TEST_P(OleDbTest, ListsPrimaryKeysInKeyOrder) {
  // Declared against the columns' order, so key order and column order differ.
  const std::string keyed = table_ + "_k";
  Run("DROP TABLE IF EXISTS " + keyed);
  ASSERT_EQ(Run("CREATE TABLE " + keyed + " (a INTEGER NOT NULL, b VARCHAR(10) NOT NULL, c TEXT, PRIMARY KEY (b, a))"),
            S_OK)
      << session_->LastError();
  std::unique_ptr<Rowset> rows;
  ASSERT_EQ(session_->GetSchemaRowset(Schema::PrimaryKeys, Limit(keyed), rows), S_OK) << session_->LastError();
  std::vector<std::string> names;
  std::vector<int64_t> ordinals;
  while (rows->Next() == S_OK) {
    EXPECT_EQ(TextOf(*rows, "TABLE_NAME"), keyed);
    names.push_back(text::ToLowerAscii(TextOf(*rows, "COLUMN_NAME")));
    odbc::Value ordinal;
    ASSERT_EQ(rows->Get("ORDINAL", ordinal), S_OK);
    ordinals.push_back(ordinal.integer);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ordinals, (std::vector<int64_t>{1, 2}));
  Run("DROP TABLE IF EXISTS " + keyed);

  // The listing names one table exactly; without a name it refuses.
  EXPECT_EQ(session_->GetSchemaRowset(Schema::PrimaryKeys, Restrictions{}, rows), E_INVALIDARG);
  EXPECT_EQ(Listing(Schema::PrimaryKeys, Limit("no_such_table_" + suffix_), "COLUMN_NAME").size(), 0u);
}

TEST_P(OleDbTest, PropertiesReachTheConnectionAndBadOnesFailClearly) {
  EXPECT_TRUE(source_.IsInitialized());
  EXPECT_FALSE(source_.DbmsName().empty());
  EXPECT_EQ(source_.SetProperty(DBPROP_INIT_DATASOURCE, "x"), DB_E_ALREADYINITIALIZED);
  EXPECT_EQ(source_.Initialize("MSDASQL.1"), DB_E_ALREADYINITIALIZED);

  DataSource noProvider;
  SetProperties(noProvider);
  EXPECT_EQ(noProvider.Initialize("NoSuch.Provider"), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(noProvider.Initialize(""), E_INVALIDARG);
  EXPECT_FALSE(noProvider.IsInitialized());
  std::unique_ptr<Session> none;
  EXPECT_EQ(noProvider.CreateSession(none), DB_E_NOTINITIALIZED);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(noProvider.SetProperty(DBPROP_INIT_TIMEOUT, "soon"), DB_E_BADPROPERTYVALUE);

  DataSource nothing;
  EXPECT_TRUE(FAILED(nothing.Initialize("MSDASQL")));
  EXPECT_FALSE(nothing.LastError().empty());
}

TEST_P(OleDbTest, WrongPasswordOrPortFailsFast) {
  if (IsSqlite()) GTEST_SKIP() << "SQLite has no credentials or server";
  // Each connect fails sooner than its login time-out could pass, a time-out
  // long enough that no stall of a busy machine reaches it.
  const auto login = std::chrono::duration_cast<std::chrono::seconds>(quor::test::Margin(std::chrono::milliseconds(500)));
  const std::string loginText = std::to_string(login.count());
  DataSource wrongPassword;
  SetProperties(wrongPassword, std::string("not-the-password"));
  ASSERT_EQ(wrongPassword.SetProperty(DBPROP_INIT_TIMEOUT, loginText), S_OK);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wrongPassword.Initialize("MSDASQL.1"), DB_SEC_E_AUTH_FAILED) << wrongPassword.LastError();
  EXPECT_LT(std::chrono::steady_clock::now() - start, login);
  EXPECT_FALSE(wrongPassword.LastError().empty());

  DataSource wrongPort;
  SetProperties(wrongPort, std::nullopt, "1");
  ASSERT_EQ(wrongPort.SetProperty(DBPROP_INIT_TIMEOUT, loginText), S_OK);
  start = std::chrono::steady_clock::now();
  const HRESULT hr = wrongPort.Initialize("MSDASQL.1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, login);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(hr, DB_SEC_E_AUTH_FAILED) << wrongPort.LastError();
  EXPECT_FALSE(wrongPort.IsInitialized());
}

TEST_P(OleDbTest, SeveralResultsOfOneBatch) {
  if (IsSqlite()) GTEST_SKIP() << "the SQLite driver runs one statement per command";
  ASSERT_EQ(Insert(1, Parameter::Text("a"), Parameter::Text("b")), S_OK);
  std::unique_ptr<Rowset> rows;
  ASSERT_EQ(session_->Execute("SELECT 7 AS first; UPDATE " + table_ + " SET body = 'c'; SELECT name FROM " + table_,
                              rows),
            S_OK)
      << session_->LastError();
  ASSERT_EQ(rows->Next(), S_OK);
  odbc::Value v;
  ASSERT_EQ(rows->Get("first", v), S_OK);
  EXPECT_EQ(v.integer, 7);
  ASSERT_EQ(rows->NextResult(), S_OK);
  EXPECT_TRUE(rows->Columns().empty());
  EXPECT_EQ(rows->RowsAffected(), 1);
  ASSERT_EQ(rows->NextResult(), S_OK);
  ASSERT_EQ(rows->Next(), S_OK);
  EXPECT_EQ(TextOf(*rows, "name"), "a");
  EXPECT_EQ(rows->NextResult(), S_FALSE);
}

TEST_P(OleDbTest, ListsProceduresWithTheirParametersAndCallsThemWithOutput) {
  if (IsSqlite()) GTEST_SKIP() << "SQLite has no stored procedures";
  const std::string fn = "oledb_f_" + suffix_;
  ASSERT_EQ(Run("CREATE OR REPLACE FUNCTION " + fn +
                "(amount integer, label text) RETURNS integer LANGUAGE sql AS 'SELECT amount * 2'"),
            S_OK)
      << session_->LastError();

  std::unique_ptr<Rowset> rows;
  ASSERT_EQ(session_->GetSchemaRowset(Schema::Procedures, Limit(fn), rows), S_OK) << session_->LastError();
  ASSERT_EQ(rows->Next(), S_OK);
  EXPECT_EQ(TextOf(*rows, "PROCEDURE_NAME"), fn);
  EXPECT_EQ(TextOf(*rows, "PROCEDURE_SCHEMA"), "public");
  EXPECT_EQ(rows->Next(), S_FALSE);

  ASSERT_EQ(session_->GetSchemaRowset(Schema::ProcedureParameters, Limit(fn), rows), S_OK) << session_->LastError();
  std::vector<std::pair<std::string, int64_t>> params;
  while (rows->Next() == S_OK) {
    odbc::Value kind;
    ASSERT_EQ(rows->Get("PARAMETER_TYPE", kind), S_OK);
    params.emplace_back(TextOf(*rows, "PARAMETER_NAME"), kind.integer);
  }
  // The return value (4) may come first; the inputs (1) follow in order.
  std::vector<std::pair<std::string, int64_t>> inputs;
  for (const auto& p : params)
    if (p.second == 1) inputs.push_back(p);
  EXPECT_EQ(inputs, (std::vector<std::pair<std::string, int64_t>>{{"amount", 1}, {"label", 1}}));
  EXPECT_EQ(std::count_if(params.begin(), params.end(), [](const auto& p) { return p.second == 4; }), 1)
      << "the return value is not reported as OLE DB's return value kind";

  std::vector<Parameter> call{Parameter::Null(Parameter::Kind::Integer), Parameter::Int(21), Parameter::Text("x")};
  call[0].direction = Parameter::Direction::Output;
  std::unique_ptr<Rowset> result;
  ASSERT_EQ(session_->Execute("{? = call " + fn + "(?, ?)}", call, result), S_OK) << session_->LastError();
  result.reset();
  ASSERT_TRUE(std::holds_alternative<int32_t>(call[0].value));
  EXPECT_EQ(std::get<int32_t>(call[0].value), 42);
  EXPECT_EQ(Run("DROP FUNCTION " + fn + "(integer, text)"), S_OK);
}

TEST_P(OleDbTest, OutputsReadAfterTheRowsOfTheSameCallComeWholeOrFail) {
  if (IsSqlite()) GTEST_SKIP() << "SQLite has no stored procedures";
  const std::string fn = "oledb_echo_" + suffix_;
  ASSERT_EQ(Run("CREATE OR REPLACE FUNCTION " + fn +
                "(INOUT s text, OUT n integer, OUT gone text) LANGUAGE sql AS 'SELECT s || s, length(s), NULL::text'"),
            S_OK)
      << session_->LastError();
  const std::string sent(10000, 'w');
  auto params = [&](size_t room) {
    std::vector<Parameter> call{Parameter::Text(sent), Parameter::Null(Parameter::Kind::Integer),
                                Parameter::Null(Parameter::Kind::Text)};
    call[0].direction = Parameter::Direction::InputOutput;
    call[0].outputSize = room;
    call[1].direction = call[2].direction = Parameter::Direction::Output;
    return call;
  };

  std::vector<Parameter> call = params(20000);
  std::unique_ptr<Rowset> rows;
  ASSERT_EQ(session_->Execute("{ call " + fn + " (?, ?, ?) }", call, rows), S_OK) << session_->LastError();
  // The call's row is read first; the outputs after every result.
  ASSERT_FALSE(rows->Columns().empty());
  ASSERT_EQ(rows->Next(), S_OK);
  odbc::Value first;
  ASSERT_EQ(rows->Get(0, first), S_OK);
  EXPECT_EQ(first.text, sent + sent);
  EXPECT_EQ(rows->Next(), S_FALSE);
  while (rows->NextResult() == S_OK) {
  }
  ASSERT_EQ(rows->ReadOutputs(call), S_OK) << rows->LastError();
  ASSERT_TRUE(std::holds_alternative<std::string>(call[0].value));
  EXPECT_EQ(std::get<std::string>(call[0].value), sent + sent);
  ASSERT_TRUE(std::holds_alternative<int32_t>(call[1].value));
  EXPECT_EQ(std::get<int32_t>(call[1].value), 10000);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(call[2].value));

  // One character short: the value is refused, never handed on cut.
  call = params(19999);
  ASSERT_EQ(session_->Execute("{ call " + fn + " (?, ?, ?) }", call, rows), S_OK) << session_->LastError();
  while (rows->NextResult() == S_OK) {
  }
  EXPECT_EQ(rows->ReadOutputs(call), DB_E_DATAOVERFLOW);
  EXPECT_NE(rows->LastError().find("longer than its buffer"), std::string::npos) << rows->LastError();
  // The vector must be the one the command ran with.
  std::vector<Parameter> other{Parameter::Int(1)};
  EXPECT_TRUE(FAILED(rows->ReadOutputs(other)));
  rows.reset();
  EXPECT_EQ(Run("DROP FUNCTION " + fn + "(text)"), S_OK) << session_->LastError();
}

TEST_P(OleDbTest, ValueTooLongForItsColumnIsADataOverflow) {
  if (IsSqlite()) GTEST_SKIP() << "SQLite does not enforce text lengths";
  EXPECT_EQ(Insert(1, Parameter::Text(std::string(201, 'x')), Parameter::Text("b")), DB_E_DATAOVERFLOW);
  EXPECT_EQ(Count(*session_), 0);
}

// A large result on PostgreSQL is read as it is fetched, through psqlODBC's
// cursor a batch of rows at a time: rows come before a failure further on,
// which fails the fetch that meets it, and the session runs on. (The SQLite
// driver reads this file's results whole, when the statement runs: it is
// no WAL.)
TEST_P(OleDbTest, RowsOfALargeResultComeBeforeAFailureFurtherOn) {
  if (IsSqlite()) GTEST_SKIP() << "the SQLite driver reads the whole result first outside a WAL";
  const std::string view = table_ + "_v";
  ASSERT_EQ(Run("CREATE VIEW " + view + " AS SELECT i, CASE WHEN i = 5000 THEN 1 / (i - i) ELSE i END AS v "
                "FROM generate_series(1, 20000) AS i"),
            S_OK)
      << session_->LastError();
  std::unique_ptr<Rowset> rows;
  ASSERT_EQ(session_->Execute("SELECT i, v FROM " + view, rows), S_OK) << session_->LastError();
  int read = 0;
  HRESULT hr;
  while ((hr = rows->Fetch()) == S_OK) ++read;
  EXPECT_TRUE(FAILED(hr)) << "the failure at row 5000 was not met";
  EXPECT_GE(read, kCursorFetchRows);
  EXPECT_LT(read, 5000);
  rows.reset();
  EXPECT_EQ(Count(*session_), 0);
}

// ---- Pooled connections ---------------------------------------------------------

class PooledSource {
 public:
  explicit PooledSource(OleDbTest& test);
  DataSource source;
  std::unique_ptr<Session> session;
};

// A value of the first row's first column, as text ("" when there is none).
std::string First(Session& session, const std::string& sql) {
  std::unique_ptr<Rowset> rows;
  if (session.Execute(sql, rows) != S_OK || !rows || rows->Next() != S_OK) return {};
  odbc::Value v;
  if (rows->Get(0, v) != S_OK) return {};
  return v.kind == odbc::Value::Kind::Text ? v.text : std::to_string(v.integer);
}

class OleDbPoolTest : public OleDbTest {
 protected:
  void SetUp() override {
    ConnectionPool::Get().Clear();
    OleDbTest::SetUp();
  }
  void TearDown() override {
    OleDbTest::TearDown();
    ConnectionPool::Get().Clear();
  }
  // Which connection a session has: SQLite's last row put in by it (a
  // rollback keeps it), which the test sets; PostgreSQL's server process.
  std::string Which(Session& session) {
    return First(session, IsSqlite() ? "SELECT last_insert_rowid()" : "SELECT pg_backend_pid()");
  }
  friend class PooledSource;
};

PooledSource::PooledSource(OleDbTest& test) {
  auto& pooled = static_cast<OleDbPoolTest&>(test);
  pooled.SetProperties(source);
  source.PoolConnections();
  EXPECT_EQ(source.Initialize("MSDASQL.1"), S_OK) << source.LastError();
  EXPECT_EQ(source.CreateSession(session), S_OK) << source.LastError();
}

TEST_P(OleDbPoolTest, AConnectionComesBackCleanOrIsClosed) {
  ConnectionPool& pool = ConnectionPool::Get();
  std::string first, seeded;
  {
    PooledSource a(*this);
    ASSERT_TRUE(a.session);
    ASSERT_EQ(Run("INSERT INTO " + table_ + " (id, name) VALUES (41, 'kept')", a.session.get()), S_OK);
    // Let go in a transaction: nothing of it stays.
    ASSERT_EQ(a.session->StartTransaction(), S_OK);
    ASSERT_EQ(Run("INSERT INTO " + table_ + " (id, name) VALUES (42, 'dropped')", a.session.get()), S_OK);
    first = Which(*a.session);
  }
  EXPECT_EQ(pool.IdleCount(), 1u);
  {
    PooledSource b(*this);
    EXPECT_EQ(pool.IdleCount(), 0u);
    EXPECT_EQ(Which(*b.session), first) << "the idle connection was not the one handed out";
    EXPECT_EQ(Count(*b.session), 1);
    EXPECT_EQ(Count(*session_), 1) << "a transaction let go with its connection was kept";
    EXPECT_FALSE(b.session->InTransaction());
    ASSERT_EQ(Run("CREATE TEMP TABLE pool_tmp_" + suffix_ + " (x INTEGER)", b.session.get()), S_OK);
    if (!IsSqlite()) {
      EXPECT_EQ(First(*b.session, "SELECT set_config('search_path', 'nowhere', false)"), "nowhere");
      EXPECT_EQ(First(*b.session, "SELECT set_config('app.tenant', 'one', false)"), "one");
      EXPECT_EQ(Run("SELECT pg_advisory_lock(4242)", b.session.get()), S_OK);
      // The value after a seed its user chose, and the seed chosen again.
      ASSERT_EQ(Run("SELECT setseed(0.5)", b.session.get()), S_OK);
      seeded = First(*b.session, "SELECT random()::text");
      ASSERT_EQ(Run("SELECT setseed(0.5)", b.session.get()), S_OK);
    }
  }
  EXPECT_EQ(pool.IdleCount(), 1u);
  if (!IsSqlite()) {
    // Made new as it went back: nothing of it holds the server meanwhile.
    EXPECT_EQ(First(*session_, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + first +
                                   " AND state <> 'idle'"),
              "0");
    EXPECT_EQ(First(*session_, "SELECT count(*) FROM pg_locks WHERE pid = " + first), "0");
  }
  {
    // SQLite's temporary table shows at the take: it is closed, a new one
    // made. PostgreSQL's session was made new: the same one, as new.
    PooledSource c(*this);
    if (IsSqlite()) EXPECT_NE(Which(*c.session), first);
    else EXPECT_EQ(Which(*c.session), first);
    EXPECT_NE(Run("SELECT * FROM pool_tmp_" + suffix_, c.session.get()), S_OK) << "a temporary table came along";
    EXPECT_EQ(Count(*c.session), 1);
    if (!IsSqlite()) {
      EXPECT_NE(First(*c.session, "SELECT current_setting('search_path')"), "nowhere");
      EXPECT_EQ(First(*c.session, "SELECT coalesce(nullif(current_setting('app.tenant', true), ''), 'none')"),
                "none");
      EXPECT_EQ(First(*c.session, "SELECT pg_try_advisory_lock(4242)::int"), "1") << "a session's lock came along";
      EXPECT_EQ(Run("SELECT pg_advisory_unlock_all()", c.session.get()), S_OK);
      EXPECT_NE(First(*c.session, "SELECT random()::text"), seeded) << "another's seed came along";
      EXPECT_EQ(First(*c.session, "SELECT current_setting('DateStyle')"),
                First(*session_, "SELECT current_setting('DateStyle')"))
          << "the driver's own settings were not made again";
      // One text of several statements, as a Query's condition may make it:
      // a transaction the driver never saw, let go open. Closed, not kept.
      EXPECT_EQ(Run("SELECT 1; BEGIN; INSERT INTO " + table_ + " (id, name) VALUES (43, 'open'); SELECT 1",
                    c.session.get()),
                S_OK)
          << c.session->LastError();
    }
  }
  EXPECT_EQ(pool.IdleCount(), IsSqlite() ? 1u : 0u);
  EXPECT_EQ(Count(*session_), 1) << "another's open transaction was committed";
}

TEST_P(OleDbPoolTest, AConnectionWhoseDatabaseWentIsNotHandedOut) {
  ConnectionPool& pool = ConnectionPool::Get();
  std::string before;
  {
    PooledSource a(*this);
    before = Which(*a.session);
  }
  ASSERT_EQ(pool.IdleCount(), 1u);
  if (IsSqlite()) {
    // Another database, its row 7 named `name`, written to `file` (not pooled).
    const auto another = [&](const std::string& file, const std::string& name) {
      if (!std::filesystem::exists(file)) std::ofstream(file).flush();
      DataSource maker;
      ASSERT_EQ(maker.SetProperty(DBPROP_INIT_PROVIDERSTRING, "DRIVER={SQLite3};Database=" + file), S_OK);
      ASSERT_EQ(maker.Initialize("MSDASQL.1"), S_OK) << maker.LastError();
      std::unique_ptr<Session> making;
      ASSERT_EQ(maker.CreateSession(making), S_OK);
      Run("CREATE TABLE IF NOT EXISTS " + table_ + " (id INTEGER PRIMARY KEY, name TEXT, body TEXT)", making.get());
      ASSERT_EQ(Run("REPLACE INTO " + table_ + " (id, name) VALUES (7, '" + name + "')", making.get()), S_OK);
    };
    const std::string other = dbPath_ + ".other";
    another(other, "copied");
    // Copied over it in place: the same inode, other bytes, and its time of
    // change put back (only its change time tells).
    const auto modified = std::filesystem::last_write_time(dbPath_);
    std::filesystem::copy_file(other, dbPath_, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::last_write_time(dbPath_, modified);
    ASSERT_EQ(std::filesystem::file_size(dbPath_), std::filesystem::file_size(other));
    {
      PooledSource b(*this);
      EXPECT_EQ(Row(7, b.session.get()).first.text, "copied");
    }
    ASSERT_EQ(pool.IdleCount(), 1u);
    // Another file put in its place.
    another(other, "renamed");
    std::filesystem::rename(other, dbPath_);
    PooledSource c(*this);
    EXPECT_EQ(Row(7, c.session.get()).first.text, "renamed");
    return;
  }
  // The server ended the idle connection's process.
  ASSERT_EQ(First(*session_, "SELECT pg_terminate_backend(" + before + ")::int"), "1");
  ASSERT_TRUE(quor::test::WaitUntil([&] {
    return First(*session_, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + before) == "0";
  }));
  PooledSource b(*this);
  ASSERT_TRUE(b.session);
  EXPECT_NE(Which(*b.session), before);
  EXPECT_EQ(Count(*b.session), 0);
}

TEST_P(OleDbPoolTest, AConnectionThatMovedALargeValueIsClosed) {
  {
    PooledSource a(*this);
    std::vector<Parameter> params{Parameter::Int(1), Parameter::Text("large"),
                                  Parameter::Text(std::string(odbc::Connection::kLargeValue, 'x'))};
    std::unique_ptr<Rowset> result;
    ASSERT_EQ(a.session->Execute("INSERT INTO " + table_ + " (id, name, body) VALUES (?, ?, ?)", params, result),
              S_OK);
  }
  // Its driver keeps buffers that large for as long as it lives.
  EXPECT_EQ(ConnectionPool::Get().IdleCount(), 0u);
  {
    PooledSource b(*this);
    EXPECT_EQ(Count(*b.session), 1);
  }
  EXPECT_EQ(ConnectionPool::Get().IdleCount(), 1u);
  {
    PooledSource c(*this);
    EXPECT_EQ(Row(1, c.session.get()).second.text.size(), odbc::Connection::kLargeValue);
  }
  EXPECT_EQ(ConnectionPool::Get().IdleCount(), 0u);
}

TEST_P(OleDbPoolTest, AnSqliteDatabaseInAWalIsNotKept) {
  if (!IsSqlite()) GTEST_SKIP() << "only SQLite has a WAL of its own files";
  ASSERT_EQ(First(*session_, "PRAGMA journal_mode = WAL"), "wal");
  {
    PooledSource a(*this);
    EXPECT_EQ(Count(*a.session), 0);
  }
  EXPECT_EQ(ConnectionPool::Get().IdleCount(), 0u);
}

TEST_P(OleDbPoolTest, ThreadsShareTheIdleConnectionsWithinTheirBound) {
  constexpr int kThreads = 12, kRounds = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        PooledSource pooled(*this);
        if (pooled.session && Count(*pooled.session) == 0) ++answered;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kRounds);
  EXPECT_GE(ConnectionPool::Get().IdleCount(), 1u);
  EXPECT_LE(ConnectionPool::Get().IdleCount(), ConnectionPool::kMostIdlePerString);
}

INSTANTIATE_TEST_SUITE_P(Engines, OleDbPoolTest, ::testing::Values(Engine{"sqlite"}, Engine{"postgresql"}),
                         [](const auto& info) { return info.param.name; });

TEST(OleDbPool, AnSqliteDatabaseInMemoryIsNeverShared) {
  ConnectionPool::Get().Clear();
  for (int round = 0; round < 2; ++round) {
    DataSource source;
    ASSERT_EQ(source.SetProperty(DBPROP_INIT_PROVIDERSTRING, "DRIVER={SQLite3};Database=:memory:"), S_OK);
    source.PoolConnections();
    ASSERT_EQ(source.Initialize("MSDASQL.1"), S_OK) << source.LastError();
    std::unique_ptr<Session> session;
    ASSERT_EQ(source.CreateSession(session), S_OK);
    std::unique_ptr<Rowset> rows;
    EXPECT_EQ(session->Execute("CREATE TABLE mine (x INTEGER)", rows), S_OK) << "round " << round;
  }
  EXPECT_EQ(ConnectionPool::Get().IdleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, OleDbTest, ::testing::Values(Engine{"sqlite"}, Engine{"postgresql"}),
                         [](const auto& info) { return info.param.name; });

TEST(OleDbTypes, SqlTypesMapToOleDbTypes) {
  EXPECT_EQ(DbTypeOfSqlType(4), DBTYPE_I4);     // SQL_INTEGER
  EXPECT_EQ(DbTypeOfSqlType(-5), DBTYPE_I8);    // SQL_BIGINT
  EXPECT_EQ(DbTypeOfSqlType(12), DBTYPE_STR);   // SQL_VARCHAR
  EXPECT_EQ(DbTypeOfSqlType(-9), DBTYPE_WSTR);  // SQL_WVARCHAR
  EXPECT_EQ(DbTypeOfSqlType(93), DBTYPE_DBTIMESTAMP);
  EXPECT_EQ(DbTypeOfSqlType(-4), DBTYPE_BYTES);
  EXPECT_EQ(DbTypeOfSqlType(2), DBTYPE_NUMERIC);
}

}  // namespace

// Only strings that reach psqlODBC ask it to read through a cursor; what a
// string says of it itself stands.
TEST(OleDbCursorFetch, OnlyPsqlOdbcStringsAskForIt) {
  const auto asked = [](std::string odbc) {
    AddCursorFetch(odbc);
    return odbc;
  };
  EXPECT_EQ(asked("DRIVER={PostgreSQL Unicode};Server=h"),
            "DRIVER={PostgreSQL Unicode};Server=h;UseDeclareFetch=1;Fetch=1000");
  EXPECT_EQ(asked("Driver={postgresql ansi};"), "Driver={postgresql ansi};UseDeclareFetch=1;Fetch=1000");
  EXPECT_EQ(asked("DRIVER=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so;usedeclarefetch=0"),
            "DRIVER=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so;usedeclarefetch=0;Fetch=1000");
  EXPECT_EQ(asked("DRIVER={SQLite3};Database=/tmp/x.db"), "DRIVER={SQLite3};Database=/tmp/x.db");
  EXPECT_EQ(asked("DRIVER={No Such Driver};Server=h"), "DRIVER={No Such Driver};Server=h");
  // A data source name: its driver, as the driver manager's list gives it.
  const std::string ini =
      (std::filesystem::temp_directory_path() / ("oledb_dsn_" + std::to_string(::getpid()) + ".ini")).string();
  std::ofstream(ini) << "[pgdsn]\nDriver = PostgreSQL Unicode\n[litedsn]\nDriver = SQLite3\n";
  const char* before = std::getenv("ODBCINI");
  ::setenv("ODBCINI", ini.c_str(), 1);
  EXPECT_EQ(asked("DSN=pgdsn"), "DSN=pgdsn;UseDeclareFetch=1;Fetch=1000");
  EXPECT_EQ(asked("DSN=litedsn"), "DSN=litedsn");
  before ? ::setenv("ODBCINI", before, 1) : ::unsetenv("ODBCINI");
  std::filesystem::remove(ini);
  EXPECT_EQ(odbc::ConnectionValue("A=1;Driver={x;}}y};B= 2 ", "driver"), "x;}y");
  EXPECT_EQ(odbc::ConnectionValue("A=1;B= 2 ", "b"), "2");
  EXPECT_FALSE(odbc::ConnectionValue("A=1", "B"));
}
