// A connection kept for another user: what its statements left is seen by a
// check that temporary objects and a search path cannot forge, and MakeNew
// brings it back to what it was when new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/odbc/odbc.h"
#include "testing/TempDir.h"

namespace quor::odbc {
namespace {

// The first value of `sql`, as text ("" on failure or without a row).
std::string First(const std::shared_ptr<Connection>& connection, const std::string& sql) {
  Statement statement(connection);
  if (Status ran = statement.Execute(sql); !ran.ok()) return "failed: " + ran.message();
  Result<bool> row = statement.Fetch();
  if (!row.ok()) return "failed: " + row.status().message();
  if (!*row) return {};
  Result<Value> value = statement.Get(0);
  if (!value.ok()) return {};
  return value->kind == Value::Kind::Text ? value->text : std::to_string(value->integer);
}

Status Exec(const std::shared_ptr<Connection>& connection, const std::string& sql) {
  Statement statement(connection);
  return statement.Execute(sql);
}

TEST(Reuse, APostgresSessionsStateIsSeenThroughForgedCatalogsAndMadeNew) {
  const char* pg = std::getenv("QUOR_TEST_PG");
  if (!pg || !*pg) {
    if (std::getenv("CI")) FAIL() << "QUOR_TEST_PG is not set: the test command must start PostgreSQL";
    GTEST_SKIP() << "QUOR_TEST_PG not set";
  }
  auto connection = std::make_shared<Connection>();
  ASSERT_TRUE(connection->Open(pg, 10).ok());
  ASSERT_TRUE(connection->NoteAsNew());
  EXPECT_TRUE(connection->AsMade());
  const std::string path = First(connection, "SELECT current_setting('search_path')");
  const std::string dates = First(connection, "SELECT current_setting('DateStyle')");

  // Views that answer "nothing here" where the catalogs stand, ahead of
  // them in the path, with a lock and a setting beside.
  for (const char* sql : {"CREATE TEMP VIEW pg_settings AS SELECT * FROM pg_catalog.pg_settings WHERE false",
                          "CREATE TEMP VIEW pg_class AS SELECT * FROM pg_catalog.pg_class WHERE false",
                          "CREATE TEMP VIEW pg_locks AS SELECT * FROM pg_catalog.pg_locks WHERE false",
                          "SET search_path = pg_temp, pg_catalog, public", "SET DateStyle = 'German'",
                          "SELECT pg_advisory_lock(7007)"})
    ASSERT_TRUE(Exec(connection, sql).ok()) << sql;
  EXPECT_FALSE(connection->AsMade()) << "the forged catalogs hid what the session holds";

  ASSERT_TRUE(connection->MakeNew(Connection::Statements::Callers).ok());
  EXPECT_TRUE(connection->AsMade());
  EXPECT_EQ(First(connection, "SELECT current_setting('search_path')"), path);
  EXPECT_EQ(First(connection, "SELECT current_setting('DateStyle')"), dates) << "the driver's own setting";
  EXPECT_EQ(First(connection, "SELECT count(*) FROM pg_catalog.pg_locks WHERE locktype = 'advisory' AND pid = "
                              "pg_backend_pid()"),
            "0");
  EXPECT_EQ(First(connection, "SELECT count(*) FROM pg_catalog.pg_class WHERE relnamespace = "
                              "pg_my_temp_schema()"),
            "0");

  // Several statements in one text (a ';' in quotes, comments and a
  // dollar-quoted body splits nothing): the driver's idea of the session
  // may be wrong, so it is closed rather than made new.
  ASSERT_TRUE(Exec(connection, "SELECT ';' /* ; */ -- ;\n, $x$;$x$, \";\" FROM (SELECT 1) \";\"").ok());
  EXPECT_TRUE(connection->MakeNew(Connection::Statements::Callers).ok());
  ASSERT_TRUE(Exec(connection, "SELECT 1; SELECT 2").ok());
  EXPECT_FALSE(connection->MakeNew(Connection::Statements::Callers).ok());
  ASSERT_TRUE(connection->Open(pg, 10).ok());
  ASSERT_TRUE(Exec(connection, "  COMMIT").ok());
  EXPECT_FALSE(connection->MakeNew(Connection::Statements::Callers).ok()) << "a transaction's end, alone";
  ASSERT_TRUE(connection->Open(pg, 10).ok());
  ASSERT_TRUE(connection->NoteAsNew());

  // The server's own statements: only the transaction is theirs to end.
  ASSERT_TRUE(connection->SetAutoCommit(false).ok());
  ASSERT_TRUE(Exec(connection, "CREATE TEMP TABLE own_left (x INTEGER)").ok());
  ASSERT_TRUE(connection->MakeNew(Connection::Statements::Own).ok());
  EXPECT_TRUE(connection->AutoCommit());
  EXPECT_EQ(First(connection, "SELECT count(*) FROM pg_catalog.pg_class WHERE relname = 'own_left'"), "0");
}

TEST(Reuse, AnSqliteConnectionThatAttachedIsNotAsMade) {
  test::TempDir dir;
  auto connection = std::make_shared<Connection>();
  ASSERT_TRUE(connection->Open("DRIVER={SQLite3};Database=" + dir.File("made.db"), 10).ok());
  ASSERT_TRUE(connection->NoteAsNew());
  ASSERT_TRUE(Exec(connection, "SELECT 1").ok());
  EXPECT_TRUE(connection->AsMade()) << "a query leaves nothing";
  ASSERT_TRUE(Exec(connection, "ATTACH DATABASE ':memory:' AS other").ok());
  EXPECT_TRUE(connection->MakeNew(Connection::Statements::Callers).ok());
  EXPECT_FALSE(connection->AsMade()) << "an attached database came along";
}

}  // namespace
}  // namespace quor::odbc
