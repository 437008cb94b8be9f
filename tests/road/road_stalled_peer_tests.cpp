// A server stopped while it holds a row (a debugger, a paused machine), and
// more writers of that row through the other server than its workers and
// the calls that may stand aside from them together: no writer's wait holds
// a worker. Each writer is refused as locked within the row lock's bound,
// those that cannot stand aside at once, and meanwhile small calls and the
// service's description (a balancer's health check) are answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/store/DBConnect.h"
#include "testing/Loopback.h"
#include "testing/OutsideSql.h"
#include "testing/RawHttp.h"
#include "testing/SignedSession.h"
#include "tests/road/two_servers.h"

namespace quor::admin::testing {
namespace {

using Clock = std::chrono::steady_clock;
using core::store::RowLock;
namespace outside = oledb::testing;

constexpr HRESULT kLockedByOther = static_cast<HRESULT>(0x81000071);
// The other server's workers (--threads), and how many calls may stand aside
// from them at once (the listener's rule: four times the workers, 64 at least).
constexpr int kWorkers = 4;
constexpr int kAside = std::max(64, 4 * kWorkers);
constexpr int kWriters = 4 * (kWorkers + kAside);

class StalledPeer : public TwoServers {
 protected:
  void SetUp() override {
    alice_ = UniqueName("alice");
    InstanceOptions options;
    options.accounts = {{alice_, "pw"}};
    // The servers' own connections carry an application name of their own
    // (libpq takes it from the environment), so that only they are counted.
    ::setenv("PGAPPNAME", app_.c_str(), 1);
    StartBoth(options, {{}, {"--threads", std::to_string(kWorkers)}});
    ::unsetenv("PGAPPNAME");
  }

  // The two servers' connections to PostgreSQL now.
  int Backends() const {
    return std::atoi(outside::Capture(outside::PsqlCommand(servers_[0]->Odbc()) +
                                      " -Atc \"SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                                      app_ + "'\" 2>&1")
                         .c_str());
  }

  std::string alice_;
  const std::string app_ = "quor-stalled-" + std::to_string(::getpid());
};

// The status of a raw call's answer: its fault's, or 0 when it answered.
HRESULT AnswerStatus(const std::string& answer) {
  const size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return E_FAIL;
  const Result<soap::Answer> parsed = soap::ParseAnswer(answer.substr(body + 4));
  if (!parsed.ok()) return E_FAIL;
  return parsed->isFault ? parsed->fault.status : S_OK;
}

TEST_F(StalledPeer, WritersOfTheHeldRowHoldNoWorker) {
  const std::string held = CollabUri(alice_, "held");
  const std::string other = CollabUri(alice_, "other");
  CVeltService& small = Client(1, alice_);
  for (const char* name : {"held", "other"})
    ASSERT_TRUE(Call(small, "PutShareField", {{"author", alice_}, {"name", name}, {"field", "start"}}).ok);
  ASSERT_TRUE(Call(small, "UpdateShareField", {{"uri", other}, {"field", "frame"}}).ok);
  soap::HttpClient http;
  const std::string wsdlUrl = servers_[1]->CoreUrl() + "?wsdl";
  const Result<soap::HttpReply> description = http.Get(wsdlUrl);
  ASSERT_TRUE(description.ok() && description->status == 200);

  // Each writer has a session of its own, and its request is made before
  // the stall: what is measured is the writes.
  const bench::Frame frame = bench::FrameOf(small, "UpdateShareField");
  std::vector<std::string> requests;
  for (int i = 0; i < kWriters; ++i) {
    bench::Session session;
    std::string error;
    ASSERT_TRUE(bench::OpenSession(http, servers_[1]->CoreUrl(), small.Ticket(), session, error)) << error;
    requests.push_back(test::RequestText(
        "POST", soap::kCorePath,
        bench::SignedRequest(session.handler.get(), frame, "UpdateShareField",
                             {{"uri", held}, {"field", "w" + std::to_string(i)}}),
        "Connection: close\r\n"));
  }

  StoppedHolder stall(*this);
  ASSERT_NO_FATAL_FAILURE(stall.Catch(0, Client(0, alice_), held, "from-stopped"));

  std::vector<UniqueFd> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(test::ConnectLoopback(servers_[1]->Port()));
    ASSERT_TRUE(writers.back().valid());
  }
  const Clock::time_point sent = Clock::now();
  for (int i = 0; i < kWriters; ++i)
    ASSERT_EQ(::send(writers[i].get(), requests[i].data(), requests[i].size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests[i].size()));

  // Every request read by the server, so that a call sent from now on
  // comes after them all.
  ASSERT_TRUE(quor::test::WaitUntil([&] {
    const auto ends = test::ServerEnds(servers_[1]->Port());
    return std::all_of(writers.begin(), writers.end(), [&](const UniqueFd& fd) {
      const auto end = ends.find(test::LocalPort(fd.get()));
      return end != ends.end() && end->second.receiveQueue == 0;
    });
  }));

  // Small writes of another field and the description, one after another,
  // until every writer is answered. One answered while half as many writers
  // as stand aside at once are still waiting was not queued behind them.
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  struct Stream {
    int calls = 0, failed = 0, whileWaiting = 0;
    std::thread thread;
  } writes, descriptions;
  const auto run = [&](Stream& stream, auto call) {
    stream.thread = std::thread([&stream, &answered, &done, call] {
      for (int k = 0; !done; ++k) {
        const bool ok = call(k);
        ++stream.calls;
        stream.failed += ok ? 0 : 1;
        if (ok && kWriters - answered.load() >= kAside / 2) ++stream.whileWaiting;
      }
    });
  };
  // What the servers hold of the database's slots while the writers wait:
  // each at most its repository connections, the first one and the lease's.
  std::atomic<int> mostBackends{0};
  Stream backends;
  struct Joined {
    std::atomic<bool>& done;
    Stream* streams[3];
    ~Joined() {
      done = true;
      for (Stream* s : streams)
        if (s->thread.joinable()) s->thread.join();
    }
  } joined{done, {&writes, &descriptions, &backends}};
  backends.thread = std::thread([&] {
    while (!done) mostBackends = std::max(mostBackends.load(), Backends());
  });
  run(writes, [&](int k) {
    return Call(small, "UpdateShareField", {{"uri", other}, {"field", "s" + std::to_string(k)}}).ok;
  });
  soap::HttpClient wsdlClient;
  run(descriptions, [&](int) {
    const Result<soap::HttpReply> got = wsdlClient.Get(wsdlUrl);
    return got.ok() && got->status == 200 && got->body == description->body;
  });

  // Every writer's answer, read as it comes.
  std::vector<std::string> answers(kWriters);
  std::vector<bool> closed(kWriters, false);
  const Clock::time_point giveUp = sent + RowLock::kWait + std::chrono::seconds(30);
  Clock::time_point last = sent;
  while (answered < kWriters && Clock::now() < giveUp) {
    std::vector<pollfd> open;
    std::vector<int> which;
    for (int i = 0; i < kWriters; ++i)
      if (!closed[i]) {
        open.push_back({writers[i].get(), POLLIN, 0});
        which.push_back(i);
      }
    if (::poll(open.data(), open.size(), 50) <= 0) continue;
    for (size_t j = 0; j < open.size(); ++j) {
      if (!open[j].revents) continue;
      char buffer[16384];
      const ssize_t n = ::recv(open[j].fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        answers[which[j]].append(buffer, static_cast<size_t>(n));
        continue;
      }
      closed[which[j]] = true;
      last = Clock::now();
      ++answered;
    }
  }
  done = true;
  for (Stream* s : joined.streams) s->thread.join();

  // Every writer refused as locked, none later than the bound with a margin
  // far above what the refusal costs.
  EXPECT_EQ(answered, kWriters);
  EXPECT_LT(last - sent, RowLock::kWait + std::chrono::seconds(30));
  int refused = 0;
  for (const std::string& answer : answers) refused += AnswerStatus(answer) == kLockedByOther ? 1 : 0;
  EXPECT_EQ(refused, kWriters) << "a writer's answer: " << answers.front().substr(0, 600);
  EXPECT_TRUE(stall.Held()) << "the stopped server let the row go";

  // The other calls were all answered, the description while the writers
  // waited. A small write needs a repository connection of its own, and
  // connections are made one at a time in the process: with the sanitizers
  // the waiters' take about as long as their wait, so that small writes
  // may come only as the waits end.
  EXPECT_GT(writes.calls, 0);
  EXPECT_EQ(writes.failed, 0) << "of " << writes.calls;
  EXPECT_EQ(descriptions.failed, 0) << "of " << descriptions.calls;
  EXPECT_GT(descriptions.whileWaiting, 0) << descriptions.calls << " descriptions, none while the writers waited";
  EXPECT_GT(mostBackends.load(), 0);
  const int bound = RepositoryConnectionsForTests() > 0 ? RepositoryConnectionsForTests()
                                                        : static_cast<int>(core::CDBConnect::kDefaultConnections);
  EXPECT_LE(mostBackends.load(), 2 * (bound + 2));

  // The stopped server's write stands once it goes on.
  const CallOutcome& written = stall.Continue();
  EXPECT_TRUE(written.ok) << written.fault;
  EXPECT_EQ(Call(small, "GetShareField", {{"uri", held}}).decoded, "<root><field>from-stopped</field></root>");
}

}  // namespace
}  // namespace quor::admin::testing
