// What PrepareDriverLibraries settles for the process: SQLite, loaded by its
// driver afterwards, keeps no memory statistics, whose lock every allocation
// of every statement took.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/odbc/odbc.h"
#include "testing/TempDir.h"

namespace quor::odbc {
namespace {

TEST(DriverLibraries, SqliteKeepsNoMemoryStatisticsOnceSettled) {
  if (const Status prepared = PrepareDriverLibraries(); !prepared.ok())
    GTEST_SKIP() << prepared.Text() << " (a test before this one in the process used SQLite)";
  void* sqlite = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(sqlite, nullptr) << "SQLite is installed with its ODBC driver";
  const auto used = reinterpret_cast<int64_t (*)()>(::dlsym(sqlite, "sqlite3_memory_used"));
  ASSERT_NE(used, nullptr);

  test::TempDir dir{"quor-odbc-libraries"};
  auto connection = std::make_shared<Connection>();
  ASSERT_TRUE(connection->Open("DRIVER={SQLite3};Database=" + dir.File("settled.db"), 5).ok());
  {
    Statement statement(connection);
    ASSERT_TRUE(statement.Execute("CREATE TABLE t (x TEXT)").ok());
    ASSERT_TRUE(statement.Execute("INSERT INTO t VALUES ('some text')").ok());
    // With the statistics kept, every allocation since the first connect counts.
    EXPECT_EQ(used(), 0);
  }
  connection->Close();
  ::dlclose(sqlite);
}

// A statement's handle is kept for the connection's next statement: what the
// driver read for it goes with the statement, and the next runs on it as on
// a new one (parameters once bound included).
TEST(DriverLibraries, AStatementLetGoLeavesNoneOfItsRowsWithTheDriver) {
  if (const Status prepared = PrepareDriverLibraries(); !prepared.ok())
    GTEST_SKIP() << prepared.Text() << " (a test before this one in the process used SQLite)";
  test::TempDir dir{"quor-odbc-libraries"};
  auto connection = std::make_shared<Connection>();
  ASSERT_TRUE(connection->Open("DRIVER={SQLite3};Database=" + dir.File("kept.db"), 5).ok());
  {
    Statement statement(connection);
    ASSERT_TRUE(statement.Execute("CREATE TABLE t (x TEXT)").ok());
    ASSERT_TRUE(statement
                    .Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                             "INSERT INTO t SELECT printf('%0100d', i) FROM n")
                    .ok());
  }
  const int64_t before = SqliteHeldByThread();
  {
    Statement statement(connection);
    std::vector<Param> params{Param::Text("0")};
    ASSERT_TRUE(statement.Execute("SELECT x FROM t WHERE x > ?", params).ok());
    ASSERT_TRUE(*statement.Fetch());
    EXPECT_GT(SqliteHeldByThread() - before, 2'000'000) << "the driver reads this result whole";
  }
  EXPECT_LT(SqliteHeldByThread() - before, 200'000);
  Statement next(connection);
  ASSERT_TRUE(next.Execute("SELECT count(*) FROM t").ok());
  ASSERT_TRUE(*next.Fetch());
  const Result<Value> count = next.Get(0);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->kind == Value::Kind::Text ? std::stoll(count->text) : count->integer, 20000);
}

}  // namespace
}  // namespace quor::odbc
