// A stop that stops: SIGTERM ends a Query whose statement would run for
// minutes or hours, in SQLite or PostgreSQL, and the server exits within
// the stop limit; an SQLite repository is
// served by one server at a time, and a second one is refused while the
// first lives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "testing/OutsideSql.h"
#include "testing/ServerInstance.h"
#include "testing/Timing.h"

namespace quor::admin::testing {
namespace {

class StopRoad : public RoadTest {
 protected:
  // Stops the server while `query` runs on the data source (once
  // `running()` holds): the server exits within the stop limit, and the
  // call was ended by the stop, not abandoned.
  void StopDuring(const std::string& query, const std::function<bool()>& running) {
    auto client = instance_->SignIn("administrator", "pw");
    ASSERT_TRUE(client);
    client->SetTimeout(st::kStopLimit * 2);
    CallOutcome slow;
    std::thread caller([&] { slow = Call(*client, "Query", {{"sqlstmt", query}}); });
    const bool ran = test::WaitUntil(running);
    // Whatever came of the wait, the server is stopped before the caller is
    // joined, so a failure cannot hang the test.
    const int status = instance_->Stop();
    caller.join();
    ASSERT_TRUE(ran) << "the query never reached its data source";
    EXPECT_EQ(status, 0) << "quor-server did not stop within the stop limit:\n" << instance_->Stderr();
    EXPECT_FALSE(slow.ok) << slow.decoded;
    const std::string events = instance_->Events();
    EXPECT_NE(events.find("The server is stopping: the call was ended."), std::string::npos) << events;
    EXPECT_NE(events.find("stopped (normally)"), std::string::npos) << events;
    EXPECT_EQ(events.find("abandoning"), std::string::npos) << events;
  }
};

TEST_F(StopRoad, SigtermEndsASqliteStatementOfHours) {
  st::TempDir data;
  const fs::path file = data.Path() / "slow.db";
  const auto source = SqliteSource(file, "slow", "CREATE TABLE one (id INTEGER); INSERT INTO one VALUES (1);");
  ASSERT_FALSE(source.first.empty());
  InstanceOptions options;
  options.homeFiles = {source};
  QUOR_START_INSTANCE(options);
  // A count to 10^10: hours of one statement.
  const std::string query =
      "<query><get><content>record</content><target><provider>MSDASQL.1</provider><dsn>slow</dsn><catalog>main"
      "</catalog><table>one</table></target><condition>(WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
      "FROM n WHERE x &lt; 10000000000) SELECT count(*) FROM n) &gt; 0</condition></get></query>";
  const pid_t server = instance_->Pid();
  const fs::path opened = fs::canonical(file);
  StopDuring(query, [&] { return st::HasOpen(server, opened); });
}

TEST_F(StopRoad, SigtermCancelsAPostgresStatementOfMinutes) {
  const std::string pg = Env("QUOR_TEST_PG");
  if (pg.empty()) {
    if (std::getenv("CI")) FAIL() << "QUOR_TEST_PG is not set: the test command must start PostgreSQL";
    GTEST_SKIP() << "QUOR_TEST_PG not set";
  }
  InstanceOptions options;
  options.homeFiles = {{"config/pgslow.xml",
                        "<OLEDBSetting><Provider>MSDASQL.1</Provider><DataSource>pgslow</DataSource><InitialCatalog>"
                        "quor</InitialCatalog><ExtendedProperties>" + CVeltService::EscapeXml(pg) +
                            "</ExtendedProperties></OLEDBSetting>"}};
  QUOR_START_INSTANCE(options);
  // Ten minutes of sleep, told apart from other tests' statements by its length.
  const std::string sleep = std::to_string(600 + ::getpid() % 1000);
  const std::string query =
      "<query><get><content>record</content><target><provider>MSDASQL.1</provider><dsn>pgslow</dsn><catalog>quor"
      "</catalog><table>pg_database</table></target><condition>(SELECT 1 FROM pg_sleep(" + sleep +
      ")) = 1</condition></get></query>";
  const std::string sleeping = oledb::testing::PsqlCommand(pg) +
                               " -c \"SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(" + sleep +
                               ")%' AND pid <> pg_backend_pid()\" 2>&1";
  StopDuring(query, [&] { return oledb::testing::Capture(sleeping) == "1"; });
}

TEST_F(StopRoad, ASecondServerOnAHeldSqliteRepositoryIsRefusedUntilTheFirstExits) {
  QUOR_START_INSTANCE(InstanceOptions{});
  const fs::path events = instance_->Dir() / "second-events.log";
  const auto env = st::Environment(
      {"QUOR_REGISTRY=" + instance_->RegistryFile().string(), "QUOR_EVENTLOG=" + events.string()});
  const fs::path errFile = instance_->Dir() / "second.err";
  const std::string repository = (instance_->Dir() / "repository.db").string();
  {
    st::ServerChild second;
    std::string why;
    ASSERT_FALSE(second.Start(std::string(QUOR_BIN_DIR) + "/quor-server", {}, env, errFile, st::kStartLimit, why))
        << "a second server started on the held repository";
    EXPECT_EQ(second.Stop(SIGKILL, st::kStopLimit), 1);
    const std::string printed = st::ReadFile(errFile);
    EXPECT_NE(printed.find("The SQLite repository " + repository + " is in use by another quor-server"),
              std::string::npos)
        << printed;
    EXPECT_NE(st::ReadFile(events).find("is in use by another quor-server"), std::string::npos);
  }
  // The first still serves; once it has exited, a server starts there.
  auto client = instance_->SignIn("administrator", "pw");
  ASSERT_TRUE(client);
  EXPECT_TRUE(Call(*client, "GetLogCount").ok);
  ASSERT_EQ(instance_->Stop(), 0) << instance_->Stderr();
  st::ServerChild next;
  std::string why;
  ASSERT_TRUE(next.Start(std::string(QUOR_BIN_DIR) + "/quor-server", {}, env, errFile, st::kStartLimit, why)) << why;
  EXPECT_EQ(next.Stop(SIGTERM, st::kStopLimit), 0) << st::ReadFile(errFile);
}

}  // namespace
}  // namespace quor::admin::testing
