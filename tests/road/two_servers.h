// Two quor-server processes on one PostgreSQL repository (the private one of
// the tests) and one resource folder, each with its own instance folder,
// registry, keys and port; and a server caught holding a row's lock and
// stopped there (SIGSTOP), as a debugger or a paused machine would leave it.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/store/RowLock.h"
#include "testing/OutsideSql.h"
#include "testing/ServerInstance.h"
#include "testing/TempDir.h"
#include "testing/Timing.h"

namespace quor::admin::testing {

class TwoServers : public ::testing::Test {
 public:
  static constexpr int kServers = 2;
  using Rows = std::vector<std::vector<std::string>>;

 protected:
  // Starts both servers on `options` (made PostgreSQL's), server s with
  // `more[s]` added to its arguments.
  void StartBoth(InstanceOptions options, const std::vector<std::string> (&more)[kServers] = {}) {
    options.database = Database::Postgres;
    for (int s = 0; s < kServers; ++s) {
      InstanceOptions own = options;
      own.serverArgs.insert(own.serverArgs.end(), more[s].begin(), more[s].end());
      servers_[s] = std::make_unique<ServerInstance>();
      servers_[s]->Start(own);
      if (HasFatalFailure() || IsSkipped()) return;
    }
  }

  void TearDown() override {
    for (auto& client : clients_) client->EndSession();
    clients_.clear();
    for (auto& server : servers_) {
      if (!server || !server->Started()) continue;
      EXPECT_EQ(server->Stop(), 0) << "quor-server did not stop cleanly:\n" << server->Stderr();
    }
    // The tables are shared with other tests: this test's rows go.
    if (servers_[0] && !servers_[0]->Odbc().empty()) DeleteRows();
    // Later instances first: each gives QUOR_REGISTRY back as it found it.
    servers_[1].reset();
    servers_[0].reset();
  }

  // The test's rows that its instances do not take with them.
  virtual void DeleteRows() {}

  // A client of `user` signed in to server `s`, ended with the test.
  CVeltService& Client(int s, const std::string& user, const std::string& password = "pw") {
    auto client = servers_[s]->SignIn(user, password);
    if (!client) {
      ADD_FAILURE() << "no sign-in of " << user << " on server " << s;
      client = std::make_unique<CVeltService>();
    }
    clients_.push_back(std::move(client));
    return *clients_.back();
  }

  // The rows of a query run by psql on the repository, `user` bound to :'u',
  // each row's fields split at '|'.
  Rows Psql(const std::string& sql, const std::string& user) {
    const std::string command = "printf '%s\\n' \"" + sql + ";\" | " +
                                oledb::testing::PsqlCommand(servers_[0]->Odbc()) + " -v u='" + user + "' 2>&1";
    Rows rows;
    for (const std::string& line : text::Split(oledb::testing::Capture(command), '\n'))
      if (!line.empty()) rows.push_back(text::Split(line, '|'));
    return rows;
  }

  quor::test::TempDir shared_{"quor-e2e-multi"};
  std::unique_ptr<ServerInstance> servers_[kServers];
  std::vector<std::unique_ptr<CVeltService>> clients_;

  friend class StoppedHolder;
};

// A server caught holding a share field's row lock and stopped there. The
// test holds the field's row in a transaction of its own, so that the
// server's write of it takes the row's advisory lock and then waits inside
// it; the server is stopped there, and then the test lets the row go, so
// that the stopped server keeps only the advisory lock. Whatever way the test
// ends, the server goes on again and its write is waited for.
class StoppedHolder {
 public:
  explicit StoppedHolder(TwoServers& servers) : servers_(servers) {}
  ~StoppedHolder() {
    Release();
    Continue();
    if (writer_.joinable()) writer_.join();
  }
  StoppedHolder(const StoppedHolder&) = delete;
  StoppedHolder& operator=(const StoppedHolder&) = delete;

  // Server `s` writes `text` into the field `uri` through `writer` (a client
  // signed in to it) and is stopped holding the field's row lock.
  void Catch(int s, CVeltService& writer, const std::string& uri, const std::string& text) {
    ServerInstance& server = *servers_.servers_[s];
    ASSERT_TRUE(holder_
                    .Open("MSDASQL.1", com::Bstr(u""), com::Bstr(u""), com::Bstr(u""), com::Bstr(u""),
                          com::Bstr::FromUtf8(server.Odbc()))
                    .ok());
    ASSERT_TRUE(holder_.BeginTrans().ok());
    open_ = true;
    {
      const com::Variant params[] = {com::Variant(com::Bstr::FromUtf8(uri))};
      core::CommandHolder command;
      core::RecordsetHolder rows;
      ASSERT_TRUE(
          holder_.ExecuteQuery(command, rows, "SELECT VOURI FROM QUORCOLLAB WHERE VOURI = ? FOR UPDATE", params).ok());
      holder_.ReleaseQuery(command, rows);
    }
    writer_ = std::thread([this, &writer, uri, text] {
      written_ = Call(writer, "UpdateShareField", {{"uri", uri}, {"field", text}});
    });
    const uint64_t bits = static_cast<uint64_t>(core::store::RowLock::KeyOf("QUORCOLLAB", com::Bstr::FromUtf8(uri)));
    granted_ = "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 "
               "AND classid::bigint = " + std::to_string(bits >> 32) +
               " AND objid::bigint = " + std::to_string(bits & 0xFFFFFFFFu);
    ASSERT_TRUE(quor::test::WaitUntil([&] { return Held(); })) << "server " << s << " never took the row";
    pid_ = server.Pid();
    stopped_ = ::kill(pid_, SIGSTOP) == 0;
    ASSERT_TRUE(stopped_);
    // Until each of its threads has stopped, the server may still end its
    // statement and let the row go.
    ASSERT_TRUE(quor::test::WaitUntil([&] { return soap::testing::AllThreadsStopped(pid_); }))
        << "server " << s << " never stopped";
    // Its statement now ends in the database; the stopped server keeps the row.
    Release();
  }

  // Whether the row's advisory lock is granted (to the stopped server).
  bool Held() { return servers_.Psql(granted_, "") == TwoServers::Rows{{"1"}}; }

  // The stopped server goes on; what its write was answered.
  const CallOutcome& Continue() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
    if (writer_.joinable()) writer_.join();
    return written_;
  }

 private:
  void Release() {
    if (open_) holder_.CommitTrans().Ignore();
    open_ = false;
  }

  TwoServers& servers_;
  core::CSqlServerDBConnect holder_;
  bool open_ = false;
  pid_t pid_ = -1;
  bool stopped_ = false;
  std::thread writer_;
  CallOutcome written_;
  std::string granted_;
};

}  // namespace quor::admin::testing
