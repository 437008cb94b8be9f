// quor-instance as run.sh runs it: a fresh folder becomes an instance that
// quor-server serves and the administrator signs in to with the password it
// printed; a second run keeps the accounts, the password and later edits of
// the registry, and writes the new endpoint. On PostgreSQL it makes the
// repository's tables from the schema it is given, and leaves them as they
// are on a second run. A run that fails, or is stopped, leaves nothing half
// made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "testing/OutsideSql.h"
#include "testing/ServerInstance.h"

namespace quor::admin::testing {
namespace {

std::string Bin(const char* program) { return std::string(QUOR_BIN_DIR) + "/" + program; }

std::string ServiceValue(const fs::path& registry, std::string_view key, std::string_view name) {
  reg::Registry file(registry);
  reg::Key k(file);
  if (!k.Open(reg::Hive::LocalMachine, key).ok()) return "(no key)";
  const Result<std::string> value = k.GetString(name);
  return value.ok() ? *value : "(no value)";
}

// Points QUOR_REGISTRY at a file while it lives; the earlier value comes back.
class RegistryNamed {
 public:
  explicit RegistryNamed(const fs::path& file) {
    if (const char* value = std::getenv("QUOR_REGISTRY")) previous_ = value;
    ::setenv("QUOR_REGISTRY", file.c_str(), 1);
  }
  ~RegistryNamed() {
    if (previous_)
      ::setenv("QUOR_REGISTRY", previous_->c_str(), 1);
    else
      ::unsetenv("QUOR_REGISTRY");
  }
  RegistryNamed(const RegistryNamed&) = delete;
  RegistryNamed& operator=(const RegistryNamed&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Serves the instance in `instance` and makes a call that reads the
// repository, as the administrator with `password`.
void ExpectServedAndRead(const st::TempDir& dir, const fs::path& instance, const std::string& password) {
  const fs::path registry = instance / "registry.reg";
  const RegistryNamed named(registry);
  st::ServerChild server;
  std::string why;
  ASSERT_TRUE(server.Start(Bin("quor-server"),
                           {"--resource-url", "/QuorService/resource", "--resource-dir", (instance / "resource").string()},
                           st::Environment({"QUOR_REGISTRY=" + registry.string(),
                                            "QUOR_EVENTLOG=" + (instance / "logs" / "events.log").string()}),
                           dir.Path() / "server.err", st::kStartLimit, why))
      << why << st::ReadFile(dir.Path() / "server.err");
  {
    CVeltService client;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + std::string(soap::kCorePath);
    EXPECT_EQ(client.Connect(url, "administrator", password), 0) << client.FormatFault();
    const CallOutcome count = Call(client, "GetLogCount");
    EXPECT_TRUE(count.ok) << count.fault;
    client.EndSession();
  }
  EXPECT_EQ(server.Stop(SIGTERM, st::kStopLimit), 0) << st::ReadFile(dir.Path() / "server.err");
}

TEST(InstanceProgram, MakesAnInstanceThatServesAndASecondRunKeepsIt) {
  st::TempDir dir;
  const fs::path instance = dir.Path() / "instance";
  const fs::path registry = instance / "registry.reg";
  const auto run = [&](const std::string& locator) {
    return st::RunProgram(Bin("quor-instance"),
                          {"--dir", instance.string(), "--schema", std::string(QUOR_SOURCE_DIR) + "/sql/sqlite.sql",
                           "--bin", QUOR_BIN_DIR, "--lib", QUOR_LIB_DIR, "--console-service", locator, "--locator",
                           locator},
                          st::Environment({"QUOR_EVENTLOG=" + (dir.Path() / "events.log").string()}), dir.Path());
  };

  const st::RunResult first = run("http://127.0.0.1:1/QuorService/QuorServiceCore.sod");
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string password = st::ReadFile(instance / "administrator.password");
  ASSERT_EQ(password.size(), 17u) << password;
  EXPECT_EQ(first.output, password);
  struct stat info {};
  ASSERT_EQ(::stat((instance / "administrator.password").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string accounts = st::ReadFile(instance / "registry.reg.accounts");

  {
    reg::Registry file(registry);
    reg::Key service(file);
    ASSERT_TRUE(service.Open(reg::Hive::LocalMachine, "Software\\Velt\\QuorService").ok());
    ASSERT_TRUE(service.SetString("LogLevel", "Debug").ok());
  }
  const std::string endpoint = "http://127.0.0.1:2/QuorService/QuorServiceCore.sod";
  const st::RunResult second = run(endpoint);
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(second.output, "");
  EXPECT_EQ(st::ReadFile(instance / "administrator.password"), password);
  EXPECT_EQ(st::ReadFile(instance / "registry.reg.accounts"), accounts);
  EXPECT_EQ(ServiceValue(registry, "Software\\Velt\\QuorService", "LogLevel"), "Debug");
  EXPECT_EQ(ServiceValue(registry, "Software\\Velt\\Services", "qsc"), endpoint);
  EXPECT_EQ(ServiceValue(registry, "Software\\Velt\\QuorService\\ServiceInfo\\local", "Service"), endpoint);

  // Served as run.sh serves it; the console's client reads the same registry.
  ExpectServedAndRead(dir, instance, password.substr(0, 16));
}

// A schema of the test run's database of its own, dropped at the end.
class PgSchema {
 public:
  explicit PgSchema(std::string name) : name_(std::move(name)) { Sql("DROP SCHEMA IF EXISTS " + name_ + " CASCADE"); }
  ~PgSchema() { Sql("DROP SCHEMA IF EXISTS " + name_ + " CASCADE"); }
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;
  std::string Sql(const std::string& sql) const {
    return oledb::testing::Capture(oledb::testing::PsqlCommand(oledb::testing::PgOdbc()) + " -c \"" + sql +
                                   "\" 2>&1");
  }
  // The repository in this schema alone.
  std::string Odbc() const { return oledb::testing::PgOdbc() + ";ConnSettings=SET search_path TO " + name_; }
  std::string Tables() const {
    return Sql("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables"
               " WHERE table_schema = '" + name_ + "'");
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

TEST(InstanceProgram, MakesTheRepositoryTablesOnPostgreSQL) {
  if (oledb::testing::PgOdbc().empty()) {
    if (std::getenv("CI")) FAIL() << "QUOR_TEST_PG is not set: the test command must start PostgreSQL";
    GTEST_SKIP() << "QUOR_TEST_PG not set";
  }
  const PgSchema schema("qi_" + std::to_string(::getpid()));
  ASSERT_EQ(schema.Sql("CREATE SCHEMA " + schema.name()), "");
  st::TempDir dir;
  const fs::path instance = dir.Path() / "instance";
  const std::string sql = std::string(QUOR_SOURCE_DIR) + "/sql/postgresql.sql";
  const auto run = [&](std::vector<std::string> more) {
    std::vector<std::string> args{"--dir", instance.string(), "--repository", schema.Odbc(), "--bin", QUOR_BIN_DIR,
                                  "--lib", QUOR_LIB_DIR};
    args.insert(args.end(), more.begin(), more.end());
    return st::RunProgram(Bin("quor-instance"), args,
                          st::Environment({"QUOR_EVENTLOG=" + (dir.Path() / "events.log").string()}), dir.Path());
  };

  // Without the schema it says what to give, and makes nothing.
  const st::RunResult bare = run({});
  EXPECT_EQ(bare.status, 2) << bare.output;
  EXPECT_NE(bare.output.find("sql/postgresql.sql"), std::string::npos) << bare.output;
  EXPECT_FALSE(fs::exists(instance));

  const st::RunResult first = run({"--schema", sql});
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string password = st::ReadFile(instance / "administrator.password");
  EXPECT_EQ(schema.Tables(), "quorcollab,quorlog,quorresume,quorserver,quorsharing,quorsignin,quorvesk,quorveskres");

  // A second run leaves the tables and what they hold as they are.
  ASSERT_EQ(schema.Sql("INSERT INTO " + schema.name() + ".quorlog (opuser) VALUES ('kept')"), "");
  const st::RunResult second = run({"--schema", sql});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(schema.Sql("SELECT opuser FROM " + schema.name() + ".quorlog"), "kept");

  ExpectServedAndRead(dir, instance, password.substr(0, 16));
}

// A run that fails leaves nothing half made: no folder it made, nothing new
// in a folder that was there, and no table of a schema that failed midway.
TEST(InstanceProgram, AFailedRunLeavesNothingHalfMade) {
  if (oledb::testing::PgOdbc().empty()) {
    if (std::getenv("CI")) FAIL() << "QUOR_TEST_PG is not set: the test command must start PostgreSQL";
    GTEST_SKIP() << "QUOR_TEST_PG not set";
  }
  const PgSchema schema("qf_" + std::to_string(::getpid()));
  ASSERT_EQ(schema.Sql("CREATE SCHEMA " + schema.name()), "");
  st::TempDir dir;
  const fs::path instance = dir.Path() / "srv" / "instance";
  const auto run = [&](const std::string& odbc, const fs::path& sql) {
    return st::RunProgram(Bin("quor-instance"),
                          {"--dir", instance.string(), "--repository", odbc, "--schema", sql.string(), "--bin",
                           QUOR_BIN_DIR, "--lib", QUOR_LIB_DIR},
                          st::Environment({"QUOR_EVENTLOG=" + (dir.Path() / "events.log").string()}), dir.Path());
  };
  const fs::path good = std::string(QUOR_SOURCE_DIR) + "/sql/postgresql.sql";
  // Nothing listens on port 1.
  std::string unreachable = schema.Odbc();
  const size_t port = unreachable.find("Port=");
  ASSERT_NE(port, std::string::npos) << unreachable;
  unreachable.replace(port, unreachable.find(';', port) - port, "Port=1");

  const st::RunResult away = run(unreachable, good);
  EXPECT_EQ(away.status, 1) << away.output;
  EXPECT_NE(away.output.find("cannot reach the repository"), std::string::npos) << away.output;
  EXPECT_FALSE(fs::exists(dir.Path() / "srv"));

  const fs::path broken = dir.Path() / "broken.sql";
  std::ofstream(broken) << "CREATE TABLE first_made (a INTEGER);\nCREATE TABLE second_made (a NOSUCHTYPE);\n";
  const st::RunResult half = run(schema.Odbc(), broken);
  EXPECT_EQ(half.status, 1) << half.output;
  EXPECT_NE(half.output.find("second_made"), std::string::npos) << half.output;
  EXPECT_EQ(schema.Tables(), "");
  EXPECT_FALSE(fs::exists(dir.Path() / "srv"));

  // A folder that was there stays, with what it held and nothing more.
  fs::create_directories(instance / "resource");
  std::ofstream(instance / "resource" / "kept.txt") << "kept";
  const st::RunResult into = run(unreachable, good);
  EXPECT_EQ(into.status, 1) << into.output;
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(instance))
    left.push_back(fs::relative(entry.path(), instance).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"resource", "resource/kept.txt"}));
}

// Whether the process `pid` has ended (gone, or a zombie no one reaped yet).
bool Ended(pid_t pid) {
  const std::string stat = st::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Stopped while it works, it removes what it made: held at a registration
// (a quor-regsvr that says it started, then waits to be ended), each stop
// signal finds the folder half made and leaves none of it, nor the
// registration's process.
TEST(InstanceProgram, AStoppedRunLeavesNothingHalfMade) {
  st::TempDir dir;
  const fs::path bin = dir.Path() / "bin", started = dir.Path() / "registering";
  fs::create_directories(bin);
  std::ofstream(bin / "quor-regsvr") << "#!/bin/sh\necho $$ > '" << started.string() << ".tmp'\nmv '" << started.string()
                                     << ".tmp' '" << started.string() << "'\nexec sleep infinity\n";
  fs::permissions(bin / "quor-regsvr", fs::perms::owner_all);
  const fs::path instance = dir.Path() / "srv" / "instance";
  for (const int signal : {SIGTERM, SIGINT}) {
    fs::remove(started);
    const st::Spawned run = st::Spawn(Bin("quor-instance"),
                                      {"--dir", instance.string(), "--schema", std::string(QUOR_SOURCE_DIR) + "/sql/sqlite.sql",
                                       "--bin", bin.string(), "--lib", QUOR_LIB_DIR},
                                      st::Environment({"QUOR_EVENTLOG=" + (dir.Path() / "events.log").string()}),
                                      dir.Path() / "run.err");
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(quor::test::WaitUntil([&] { return fs::exists(started); })) << st::ReadFile(dir.Path() / "run.err");
    EXPECT_TRUE(fs::exists(instance / "registry.reg"));
    const pid_t registering = std::stoi(st::ReadFile(started));
    ASSERT_EQ(::kill(run.pid, signal), 0);
    EXPECT_EQ(st::WaitFor(run.pid, st::kStopLimit), 128 + signal) << st::ReadFile(dir.Path() / "run.err");
    ::close(run.stdoutFd);
    EXPECT_FALSE(fs::exists(dir.Path() / "srv"));
    EXPECT_TRUE(quor::test::WaitUntil([&] { return Ended(registering); }));
  }
}

}  // namespace
}  // namespace quor::admin::testing
