// Three quor-server processes on a PostgreSQL of the test's own, stopped for
// longer than a lease while two of them run with a field shared and resume
// entries queued, and the third is killed meanwhile. What the live servers
// made outlives the outage on both; what the dead one made goes once the
// others have renewed for a lease after it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/store/ServerLease.h"
#include "testing/OutsideSql.h"
#include "testing/PrivateService.h"
#include "testing/ServerInstance.h"
#include "testing/Timing.h"

namespace quor::admin::testing {
namespace {

using namespace collab;
using core::CServerLease;

constexpr int kServers = 3;

std::vector<std::string> Named(const std::string& answer, std::string_view name) {
  return PickedTexts(answer, [&](const xml::Node& node) { return node.nodeName() == name; });
}

class LeaseOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("QUOR_TEST_PG").empty()) GTEST_SKIP() << "no PostgreSQL";
    ASSERT_TRUE(pg_.Start());
    odbc_ = "DRIVER={PostgreSQL Unicode};Server=127.0.0.1;Port=" + pg_.Port() + ";Database=quor;UID=quor;PWD=quor";
    ASSERT_EQ(Shell(oledb::testing::PsqlCommand(odbc_) + " -v ON_ERROR_STOP=1 -f " + QUOR_SOURCE_DIR +
                    "/sql/postgresql.sql"),
              0);
    env_ = std::make_unique<ScopedEnv>("QUOR_TEST_PG", odbc_);
    resources_ = shared_.Path() / "resource";
    fs::create_directories(resources_);
    InstanceOptions options;
    options.database = Database::Postgres;
    options.accounts = {{"alice", "pw"}, {"bob", "pw"}};
    options.resourceUrl = "http://127.0.0.1/QuorService/resource";
    options.resourceDir = resources_.string();
    for (auto& server : servers_) {
      server = std::make_unique<ServerInstance>();
      server->Start(options);
      if (HasFatalFailure() || IsSkipped()) return;
    }
  }

  void TearDown() override {
    for (auto& client : clients_) client->EndSession();
    clients_.clear();
    for (auto& server : servers_) {
      if (!server || !server->Started() || !server->Running()) continue;
      EXPECT_EQ(server->Stop(), 0) << "quor-server did not stop cleanly:\n" << server->Stderr();
    }
    // Later instances first: each gives QUOR_REGISTRY back as it found it.
    for (int s = kServers - 1; s >= 0; --s) servers_[s].reset();
  }

  CVeltService& Client(int s, const std::string& user) {
    auto client = servers_[s]->SignIn(user, "pw");
    if (!client) {
      ADD_FAILURE() << "no sign-in of " << user << " on server " << s;
      client = std::make_unique<CVeltService>();
    }
    clients_.push_back(std::move(client));
    return *clients_.back();
  }

  // The first field of each row of `sql`, run by psql on the repository.
  std::vector<std::string> Psql(const std::string& sql) {
    std::vector<std::string> rows;
    const std::string command =
        "printf '%s\\n' \"" + sql + ";\" | " + oledb::testing::PsqlCommand(odbc_) + " 2>&1";
    for (const std::string& line : text::Split(oledb::testing::Capture(command), '\n'))
      if (!line.empty()) rows.push_back(text::Split(line, '|').front());
    return rows;
  }
  std::string ServerOf(const std::string& table, const std::string& where) {
    const std::vector<std::string> rows = Psql("SELECT SERVERID FROM " + table + " WHERE " + where);
    EXPECT_EQ(rows.size(), 1u) << table << " " << where;
    return rows.empty() ? std::string() : rows.front();
  }
  bool Placed(const std::string& server) {
    return Psql("SELECT COUNT(*) FROM QUORSERVER WHERE SERVERID = '" + server + "'") ==
           std::vector<std::string>{"1"};
  }

  // Starts sharing field `name` of alice's on server `s`, writable by bob.
  void Share(int s, const std::string& name) {
    CVeltService& alice = Client(s, "alice");
    const std::string uri = CollabUri("alice", name);
    ASSERT_TRUE(Call(alice, "PutShareField", {{"author", "alice"}, {"name", name}, {"field", "v"}}).ok);
    ASSERT_TRUE(Call(alice, "PutACLEntry", {{"uri", uri}, {"acluser", "bob"}, {"accright", "rw"}}).ok);
    ASSERT_TRUE(Call(alice, "StartSharing", {{"ipaddress", "10.1.2.3"}, {"uri", uri}}).ok);
  }
  // Queues a put of field `name` on server `s`: its resume ID.
  std::string Queue(int s, const std::string& name) {
    CVeltService& alice = Client(s, "alice");
    EXPECT_TRUE(Call(alice, "PutShareField", {{"author", "alice"}, {"name", name}, {"field", "v1"}}).ok);
    const CallOutcome put = Call(alice, "PutShareField", {{"author", "alice"}, {"name", name}, {"field", "v2"}});
    const std::vector<std::string> ids = Named(put.decoded, "resumeID");
    EXPECT_EQ(ids.size(), 1u) << put.decoded << put.fault;
    return ids.empty() ? std::string() : ids.front();
  }

  quor::test::TempDir shared_{"quor-e2e-lease"};
  PrivateService pg_{"pg.sh"};
  std::string odbc_;
  std::unique_ptr<ScopedEnv> env_;
  fs::path resources_;
  std::unique_ptr<ServerInstance> servers_[kServers];
  std::vector<std::unique_ptr<CVeltService>> clients_;
};

TEST_F(LeaseOutage, SharingAndResumeEntriesOutliveARepositoryOutageAndTheDeadServerGoes) {
  const std::string names[kServers] = {"first", "second", "dead"};
  std::string ids[kServers], places[kServers];
  for (int s = 0; s < kServers; ++s) {
    ASSERT_NO_FATAL_FAILURE(Share(s, names[s]));
    ids[s] = Queue(s, names[s] + "-draft");
    places[s] = ServerOf("QUORSHARING", "VOURI = '" + CollabUri("alice", names[s]) + "'");
    ASSERT_FALSE(ids[s].empty());
    ASSERT_FALSE(places[s].empty());
  }
  CVeltService& bob = Client(1, "bob");
  const auto refused = [&](int s) {
    return Call(bob, "UpdateShareField", {{"uri", CollabUri("alice", names[s])}, {"field", "bob's"}}).status;
  };
  for (int s = 0; s < kServers; ++s) EXPECT_EQ(refused(s), kActive) << names[s];
  CVeltService& alice0 = Client(0, "alice");
  CVeltService& alice1 = Client(1, "alice");

  // Longer than a lease without the repository; the third server dies in it.
  pg_.Stop();
  servers_[2]->Kill();
  std::this_thread::sleep_for(CServerLease::kLease + std::chrono::seconds(3));
  ASSERT_TRUE(pg_.Start());

  // The dead server's place goes; neither live one's does, though each
  // found the other's renewal older than a lease when it came back.
  EXPECT_TRUE(quor::test::WaitUntil([&] { return !Placed(places[2]); },
                                    quor::test::Margin(CServerLease::kLease + CServerLease::kRenewal)))
      << servers_[0]->Events();
  for (int s = 0; s < 2; ++s) EXPECT_TRUE(Placed(places[s])) << names[s];

  // The first call on a connection PostgreSQL ended may still fail; each
  // client is served again before what it sees counts.
  const std::string uri0 = CollabUri("alice", names[0]);
  for (CVeltService* client : {&bob, &alice0, &alice1})
    EXPECT_TRUE(quor::test::WaitUntil([&] { return Call(*client, "GetShareField", {{"uri", uri0}}).ok; }));

  // Both sharings hold on both servers and end only with their owner; the
  // dead server's is over.
  EXPECT_EQ(refused(0), kActive);
  EXPECT_EQ(refused(1), kActive);
  EXPECT_TRUE(Call(bob, "UpdateShareField", {{"uri", CollabUri("alice", names[2])}, {"field", "bob's"}}).ok);
  for (int s = 0; s < 2; ++s)
    EXPECT_EQ(Named(Call(alice0, "GetAttendeesList", {{"uri", CollabUri("alice", names[s])}}).decoded, "attendee"),
              std::vector<std::string>{"alice"})
        << names[s];
  EXPECT_EQ(Psql("SELECT COUNT(*) FROM QUORSHARING WHERE SERVERID = '" + places[2] + "'"),
            std::vector<std::string>{"0"});

  // Each live server's queued entry settles, through the other server; the
  // dead server's names nothing.
  EXPECT_EQ(Call(alice1, "ResumeServiceProcess", {{"resumeID", ids[0]}, {"flag", "TRUE"}}).decoded, kResultOk);
  EXPECT_EQ(Call(alice0, "ResumeServiceProcess", {{"resumeID", ids[1]}, {"flag", "TRUE"}}).decoded, kResultOk);
  EXPECT_EQ(Call(alice0, "ResumeServiceProcess", {{"resumeID", ids[2]}, {"flag", "TRUE"}}).status, kResumeUnknown);
  EXPECT_EQ(Named(Call(alice0, "GetShareField", {{"uri", CollabUri("alice", names[1] + "-draft")}}).decoded, "field"),
            std::vector<std::string>{"v2"});
}

// The survivors are never called: each takes its place and renews from its
// start, and so ends a killed peer's sharing and queued entries by itself.
TEST_F(LeaseOutage, IdleServersEndAKilledServersSharingAndEntriesOnTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(Share(0, "crashed"));
  const std::string id = Queue(0, "crashed-draft");
  ASSERT_FALSE(id.empty());
  const std::string dead = ServerOf("QUORSHARING", "VOURI = '" + CollabUri("alice", "crashed") + "'");
  ASSERT_EQ(ServerOf("QUORRESUME", "TRUE"), dead);
  const auto count = [&](const std::string& table) { return Psql("SELECT COUNT(*) FROM " + table); };
  EXPECT_TRUE(quor::test::WaitUntil([&] { return count("QUORSERVER") == std::vector<std::string>{"3"}; },
                                    quor::test::Margin(CServerLease::kRenewal)))
      << "the idle servers took no place";

  servers_[0]->Kill();
  EXPECT_TRUE(quor::test::WaitUntil([&] { return !Placed(dead); },
                                    quor::test::Margin(CServerLease::kLease + CServerLease::kRenewal)));
  EXPECT_TRUE(quor::test::WaitUntil([&] { return count("QUORRESUME") == std::vector<std::string>{"0"}; }));
  EXPECT_EQ(count("QUORSHARING"), std::vector<std::string>{"0"});
  EXPECT_EQ(count("QUORSERVER"), std::vector<std::string>{"2"});
  CVeltService& alice = Client(1, "alice");
  EXPECT_EQ(Call(alice, "ResumeServiceProcess", {{"resumeID", id}, {"flag", "TRUE"}}).status, kResumeUnknown);
  EXPECT_EQ(Call(alice, "GetAttendeesList", {{"uri", CollabUri("alice", "crashed")}}).status, kNotActive);
}

}  // namespace
}  // namespace quor::admin::testing
