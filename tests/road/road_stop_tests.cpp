// A stop that stops: SIGTERM ends a Query that would run for many minutes,
// and the server exits within the stop limit; an SQLite repository is
// served by one server at a time, and a second one is refused while the
// first lives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "testing/ServerInstance.h"
#include "testing/Timing.h"

namespace quor::admin::testing {
namespace {

class StopRoad : public RoadTest {};

// Whether process `pid` has `file` open.
bool HasOpen(pid_t pid, const fs::path& file) {
  std::error_code error;
  for (fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", error), end; !error && fd != end;
       fd.increment(error))
    if (fs::read_symlink(fd->path(), error) == file) return true;
  return false;
}

TEST_F(StopRoad, SigtermEndsAQueryOfMinutesAndTheServerExits) {
  st::TempDir data;
  const fs::path file = data.Path() / "slow.db";
  const auto source = SqliteSource(file, "slow", "CREATE TABLE one (id INTEGER); INSERT INTO one VALUES (1);");
  ASSERT_FALSE(source.first.empty());
  InstanceOptions options;
  options.homeFiles = {source};
  QUOR_START_INSTANCE(options);
  auto client = instance_->SignIn("administrator", "pw");
  ASSERT_TRUE(client);
  client->SetTimeout(st::kStopLimit * 2);
  // A count to 10^10 in SQLite: hours of one statement.
  const std::string query =
      "<query><get><content>record</content><target><provider>MSDASQL.1</provider><dsn>slow</dsn><catalog>main"
      "</catalog><table>one</table></target><condition>(WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
      "FROM n WHERE x &lt; 10000000000) SELECT count(*) FROM n) &gt; 0</condition></get></query>";
  CallOutcome slow;
  std::thread caller([&] { slow = Call(*client, "Query", {{"sqlstmt", query}}); });
  const pid_t server = instance_->Pid();
  const fs::path opened = fs::canonical(file);
  const bool running = test::WaitUntil([&] { return HasOpen(server, opened); });
  // Whatever came of the wait, the server is stopped before the caller is
  // joined, so a failure cannot hang the test.
  const int status = instance_->Stop();
  caller.join();
  ASSERT_TRUE(running) << "the query never reached its data source";
  EXPECT_EQ(status, 0) << "quor-server did not stop within the stop limit:\n" << instance_->Stderr();
  EXPECT_FALSE(slow.ok) << slow.decoded;
  // The call was ended by the stop, not abandoned: serving ended normally.
  const std::string events = instance_->Events();
  EXPECT_NE(events.find("The server is stopping: the call was ended."), std::string::npos) << events;
  EXPECT_NE(events.find("stopped (normally)"), std::string::npos) << events;
  EXPECT_EQ(events.find("abandoning"), std::string::npos) << events;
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
