// Many sessions at once against one server, on SQLite and PostgreSQL.
//
// Sixty-four clients (eight accounts, eight sessions each) mix reads and
// writes of share fields, Vesk objects and log rows for a few seconds; every
// answer must validate, and afterwards every acknowledged write is there,
// whole, once. Then: a Query that runs for a few seconds must not hold up the
// GetLogCount calls of other sessions, even on a server of one worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/ServerInstance.h"
#include "testing/Timing.h"

namespace quor::admin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Every session must get this many rounds while all the others keep calling;
// on a slow machine the run stretches up to kStarvedAfter rather than fail.
constexpr int kFewestRounds = 3;
constexpr auto kStarvedAfter = std::chrono::seconds(60);

std::string VOUri(std::string_view user, std::string_view name) {
  return "urn:vocontent:vodb000:" + std::string(user) + "-" + std::string(name);
}

class ConcurrencyRoad : public RoadTest, public ::testing::WithParamInterface<Database> {
 protected:
  void TearDown() override {
    // PostgreSQL's tables are shared: this test's Vesk objects go with it
    // (its log and share-field rows go with the instance).
    if (instance_ && instance_->IsPostgres() && !instance_->Odbc().empty()) {
      core::CSqlServerDBConnect db;
      if (db.Open("MSDASQL.1", com::Bstr(u""), com::Bstr(u""), com::Bstr(u""), com::Bstr(u""),
                  com::Bstr::FromUtf8(instance_->Odbc())).code() == 0)
        for (const std::string& user : users_) {
          const com::Variant like[] = {com::Variant(com::Bstr::FromUtf8(VOUri(user, "%")))};
          db.ExecuteNonQuery("DELETE FROM QUORVESK WHERE VOURI LIKE ?", like).Ignore();
        }
    }
    RoadTest::TearDown();
  }
  // The first few failures of the client threads, reported from the main thread.
  void Failed(std::string what) {
    std::lock_guard lock(mutex_);
    if (++failures_ <= 10) failureTexts_.push_back(std::move(what));
  }
  void ReportFailures() {
    EXPECT_EQ(failures_, 0);
    for (const std::string& text : failureTexts_) ADD_FAILURE() << text;
  }

  std::vector<std::string> users_;
  std::mutex mutex_;
  int failures_ = 0;
  std::vector<std::string> failureTexts_;
};

// A value that shows truncation and interleaving: the writer's mark
// repeated to a length that varies with it.
std::string Value(std::string_view kind, int client, int step) {
  const std::string mark = std::string(kind) + "/" + std::to_string(client) + "/" + std::to_string(step) + ";";
  std::string value;
  const size_t length = 200 + static_cast<size_t>((client * 131 + step * 977) % 3000);
  while (value.size() < length) value += mark;
  return value + " <&>";
}

std::string ContentAnswer(std::string_view text) { return "<root>" + XmlText(text) + "</root>"; }

// The texts of every element named `name` in `answer`.
std::vector<std::string> ElementTexts(const std::string& answer, std::string_view name) {
  return PickedTexts(answer, [&](const xml::Node& node) { return node.nodeName() == name; });
}

// What one client acknowledged, for the checks afterwards.
struct Acknowledged {
  std::map<std::string, std::string> fields;  // URN -> last value
  std::map<std::string, std::string> objects;  // name -> last content
  std::set<std::string> common;                // contents put to the user's shared object
  std::vector<std::string> logs;
  int rounds = 0;
};

TEST_P(ConcurrencyRoad, SixtyFourSessionsMixReadsAndWritesAndLoseNothing) {
  constexpr int kUsers = 8, kSessions = 8, kClients = kUsers * kSessions;
  const auto duration = std::chrono::seconds(3);
  std::vector<std::string>& users = users_;
  InstanceOptions options;
  options.database = GetParam();
  for (int u = 0; u < kUsers; ++u) {
    users.push_back(UniqueName("conc"));
    options.accounts.push_back({users.back(), "conc-pw"});
  }
  QUOR_START_INSTANCE(options);

  std::vector<Acknowledged> acked(kClients);
  std::atomic<int> waiting{kClients};
  std::atomic<bool> go{false};
  std::atomic<int> short_{kClients};  // clients still under kFewestRounds
  Clock::time_point deadline, starved;
  const auto client = [&](int c) {
    const std::string& user = users[c % kUsers];
    Acknowledged& mine = acked[c];
    // A client that stops short (a failure) must not keep the others going.
    struct Done {
      std::atomic<int>& short_;
      const int& rounds;
      ~Done() {
        if (rounds < kFewestRounds) --short_;
      }
    } done{short_, mine.rounds};
    CVeltService service;
    const int signedIn = service.Connect(instance_->CoreUrl(), user, "conc-pw");
    --waiting;
    if (signedIn != 0) return Failed("sign-in of client " + std::to_string(c) + ": " + service.FormatFault());
    while (!go) std::this_thread::yield();
    const std::regex count("<root><logcount>([0-9]+)</logcount></root>");
    std::string lastField, lastObject;
    // Everyone keeps calling until the time is up and every session had its
    // rounds, so a starved session is one still short while the rest run on.
    const auto more = [&] {
      const Clock::time_point now = Clock::now();
      return now < starved && (now < deadline || short_ > 0);
    };
    for (int k = 0; more(); ++k, ++mine.rounds) {
      if (mine.rounds == kFewestRounds) --short_;
      const std::string value = Value("c", c, k);
      const std::string what = "client " + std::to_string(c) + " step " + std::to_string(k) + ": ";
      switch (k % 5) {
        case 0: {
          const std::string name = "f" + std::to_string(c) + "-" + std::to_string(k);
          const CallOutcome put = Call(service, "PutShareField", {{"author", user}, {"name", name}, {"field", value}});
          const std::string uri = CollabUri(user, name);
          if (!put.ok || put.decoded != "<root><resultCode>0</resultCode><uri>" + XmlText(uri) + "</uri></root>")
            return Failed(what + "PutShareField: " + put.fault + put.decoded);
          mine.fields[uri] = value;
          lastField = uri;
          break;
        }
        case 1: {
          const CallOutcome update = Call(service, "UpdateShareField", {{"uri", lastField}, {"field", value}});
          if (!update.ok) return Failed(what + "UpdateShareField: " + update.fault);
          mine.fields[lastField] = value;
          break;
        }
        case 2: {
          // Nobody else writes this client's fields: the last value it wrote.
          const CallOutcome get = Call(service, "GetShareField", {{"uri", lastField}});
          if (!get.ok || get.decoded != "<root><field>" + XmlText(mine.fields[lastField]) + "</field></root>")
            return Failed(what + "GetShareField: " + get.fault + get.decoded.substr(0, 200));
          const std::string text = "log " + std::to_string(c) + "-" + std::to_string(k);
          const CallOutcome log = Call(service, "PutLog", {{"log", text}});
          if (!log.ok || log.decoded != kResultOk) return Failed(what + "PutLog: " + log.fault + log.decoded);
          mine.logs.push_back(text);
          break;
        }
        case 3: {
          // Its own object, and every other time the account's one shared object.
          const bool shared = k % 2 == 0;
          const std::string name = shared ? "common" : "v" + std::to_string(c) + "-" + std::to_string(k);
          const CallOutcome put = Call(service, "PutVOContent", {{"name", name}, {"content", value}});
          if (!put.ok || put.decoded != kResultOk) return Failed(what + "PutVOContent: " + put.fault + put.decoded);
          if (shared) {
            mine.common.insert(value);
          } else {
            mine.objects[name] = value;
            lastObject = name;
          }
          break;
        }
        case 4: {
          if (!lastObject.empty()) {
            const CallOutcome get = Call(service, "GetVOContent", {{"name", lastObject}});
            if (!get.ok || get.decoded != ContentAnswer(mine.objects[lastObject]))
              return Failed(what + "GetVOContent: " + get.fault + get.decoded.substr(0, 200));
          }
          const CallOutcome logCount = Call(service, "GetLogCount");
          if (!logCount.ok || !std::regex_match(logCount.decoded, count))
            return Failed(what + "GetLogCount: " + logCount.fault + logCount.decoded);
          break;
        }
      }
    }
    service.EndSession();
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) threads.emplace_back(client, c);
  while (waiting > 0) std::this_thread::yield();
  deadline = Clock::now() + duration;
  starved = Clock::now() + kStarvedAfter;
  go = true;
  for (std::thread& t : threads) t.join();
  ReportFailures();
  ASSERT_TRUE(instance_->Running()) << instance_->Stderr();
  // Every session was served all along, none starved behind the others.
  int rounds = 0, fewest = INT_MAX;
  for (int c = 0; c < kClients; ++c) {
    EXPECT_GE(acked[c].rounds, kFewestRounds) << "client " << c << " hardly got an answer";
    rounds += acked[c].rounds;
    fewest = std::min(fewest, acked[c].rounds);
  }

  // Share fields: one row per acknowledged field, holding its last value whole.
  std::map<std::string, std::vector<CollabRow>> rowsByUri;
  for (CollabRow& row : instance_->CollabRows())
    if (std::find(users.begin(), users.end(), row.author) != users.end()) rowsByUri[row.uri].push_back(row);
  size_t fields = 0;
  for (const Acknowledged& a : acked) {
    fields += a.fields.size();
    for (const auto& [uri, value] : a.fields) {
      const auto found = rowsByUri.find(uri);
      if (found == rowsByUri.end() || found->second.size() != 1) {
        ADD_FAILURE() << uri << ": " << (found == rowsByUri.end() ? 0 : found->second.size()) << " rows";
        continue;
      }
      EXPECT_EQ(found->second.front().field, value) << uri;
    }
  }
  EXPECT_EQ(rowsByUri.size(), fields) << "rows nobody acknowledged";

  // Log rows: each text once, in its user's application rows.
  std::map<std::string, std::multiset<std::string>> logged;
  for (const std::string& user : users)
    for (const LogRow& row : instance_->Rows(user))
      if (row.catalog == "application") logged[user].insert(row.description);
  for (int u = 0; u < kUsers; ++u) {
    std::multiset<std::string> sent;
    for (int c = u; c < kClients; c += kUsers) sent.insert(acked[c].logs.begin(), acked[c].logs.end());
    EXPECT_EQ(logged[users[u]], sent) << users[u];
  }

  // Vesk objects, read back through the service: each listed once, whole.
  std::vector<std::thread> readers;
  for (int u = 0; u < kUsers; ++u) {
    readers.emplace_back([&, u] {
      CVeltService reader;
      if (reader.Connect(instance_->CoreUrl(), users[u], "conc-pw") != 0)
        return Failed("reader sign-in: " + reader.FormatFault());
      std::map<std::string, std::string> objects;
      std::set<std::string> common;
      for (int c = u; c < kClients; c += kUsers) {
        objects.insert(acked[c].objects.begin(), acked[c].objects.end());
        common.insert(acked[c].common.begin(), acked[c].common.end());
      }
      std::vector<std::string> expected;
      for (const auto& [name, content] : objects) expected.push_back(VOUri(users[u], name));
      if (!common.empty()) expected.push_back(VOUri(users[u], "common"));
      const CallOutcome list = Call(reader, "GetVOList");
      std::vector<std::string> listed = ElementTexts(list.decoded, "uri");
      std::sort(listed.begin(), listed.end());
      std::sort(expected.begin(), expected.end());
      if (!list.ok || listed != expected)
        Failed(users[u] + ": " + std::to_string(listed.size()) + " objects listed, " +
               std::to_string(expected.size()) + " acknowledged " + list.fault);
      for (const auto& [name, content] : objects) {
        const CallOutcome get = Call(reader, "GetVOContent", {{"name", name}});
        if (!get.ok || get.decoded != ContentAnswer(content)) Failed(users[u] + " " + name + ": " + get.fault);
      }
      // Raced by the account's eight sessions: one of the values put, whole.
      const CallOutcome shared = Call(reader, "GetVOContent", {{"name", "common"}});
      if (!common.empty() && std::none_of(common.begin(), common.end(), [&](const std::string& v) {
            return ContentAnswer(v) == shared.decoded;
          }))
        Failed(users[u] + " common holds no value put to it: " + shared.decoded.substr(0, 100) + shared.fault);
      reader.EndSession();
    });
  }
  for (std::thread& t : readers) t.join();
  ReportFailures();
  std::printf("[ conc     ] %d sessions, %d rounds in %lld s (fewest %d), %zu fields\n", kClients, rounds,
              static_cast<long long>(duration.count()), fewest, fields);
}

TEST_P(ConcurrencyRoad, SlowQueryDoesNotHoldUpOtherSessions) {
  constexpr int kPollers = 4, kRounds = 2;
  // A data source whose one-row table is read under a condition that costs
  // what we make it cost: a recursive count of `n` steps.
  st::TempDir data;
  const fs::path file = data.Path() / "slow.db";
  ASSERT_EQ(std::system(("sqlite3 '" + file.string() + "' 'CREATE TABLE one (id INTEGER); INSERT INTO one VALUES (1);'")
                            .c_str()),
            0);
  const std::string user = UniqueName("slow");
  InstanceOptions options;
  options.database = GetParam();
  options.accounts = {{user, "slow-pw"}};
  // One worker: the query stands aside from it, or the pollers wait. The
  // data source keeps no idle connection (OLEDBServices without pooling), so
  // its file is open while a query runs and only then.
  options.serverArgs = {"--threads", "1"};
  options.homeFiles = {{"config/slow.xml",
                        "<OLEDBSetting><Provider>MSDASQL.1</Provider><DataSource>slow</DataSource><InitialCatalog>"
                        "main</InitialCatalog><ExtendedProperties>DRIVER={SQLite3};Database=" +
                            CVeltService::EscapeXml(file.string()) +
                            "</ExtendedProperties><OLEDBServices>0</OLEDBServices></OLEDBSetting>"}};
  QUOR_START_INSTANCE(options);
  const auto query = [](long n) {
    return "<query><get><content>record</content><target><provider>MSDASQL.1</provider><dsn>slow</dsn><catalog>main"
           "</catalog><table>one</table></target><condition>(WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
           "FROM n WHERE x &lt; " +
           std::to_string(n) + ") SELECT count(*) FROM n) &gt; 0</condition></get></query>";
  };
  auto querier = instance_->SignIn(user, "slow-pw");
  ASSERT_TRUE(querier);
  std::vector<std::unique_ptr<CVeltService>> pollers;
  for (int p = 0; p < kPollers; ++p) {
    pollers.push_back(instance_->SignIn(user, "slow-pw"));
    ASSERT_TRUE(pollers.back());
  }
  // The server has the data source open from the query's connect to its
  // end, and only then: a call answered while it is open was served while
  // the query ran, whatever the machine's speed.
  const pid_t server = instance_->Pid();
  const fs::path source = fs::canonical(file);
  const auto queryRuns = [&] { return st::HasOpen(server, source); };
  ASSERT_FALSE(queryRuns()) << "the data source is open before any query";

  // A couple of seconds of query, whatever this machine's speed, so that
  // every poller has its turns on the one worker meanwhile. It grows at most
  // twentyfold a step, so that one quick look on a busy machine cannot make
  // it last minutes, and until it is slow enough, however slow a look was.
  using Ms = std::chrono::duration<double, std::milli>;
  constexpr long kMostSteps = 400000000L;
  long steps = 200000;
  double alone = 0;
  for (;;) {
    const auto start = Clock::now();
    const CallOutcome run = Call(*querier, "Query", {{"sqlstmt", query(steps)}});
    alone = Ms(Clock::now() - start).count();
    ASSERT_TRUE(run.ok) << run.fault;
    ASSERT_EQ(ColumnTexts(run.decoded, "id"), std::vector<std::string>{"1"}) << run.decoded;
    if (alone >= 2000 || steps >= kMostSteps) break;
    steps = std::min({kMostSteps, steps * 20, static_cast<long>(steps * 2500 / std::max(alone, 20.0))});
  }
  ASSERT_GE(alone, 1000) << "the query cannot be made slow enough";
  ASSERT_TRUE(quor::test::WaitUntil([&] { return !queryRuns(); })) << "the data source stays open after the query";

  // Polls that began once the query was in the database and were answered
  // while it still was. Were the one worker held by the query, none could
  // be: it would serve them only after the query's end.
  std::vector<std::atomic<int>> served(kPollers);
  std::atomic<bool> inDatabase{false}, queryDone{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPollers; ++p) {
    threads.emplace_back([&, p] {
      while (!queryDone) {
        const bool began = inDatabase;
        const CallOutcome count = Call(*pollers[p], "GetLogCount");
        if (!count.ok) return Failed("GetLogCount: " + count.fault);
        if (began && queryRuns()) ++served[p];
      }
    });
  }
  CallOutcome slow;
  std::thread queryThread([&] {
    slow = Call(*querier, "Query", {{"sqlstmt", query(steps)}});
    queryDone = true;
  });
  inDatabase = quor::test::WaitUntil([&] { return queryDone || queryRuns(); }) && !queryDone;
  queryThread.join();
  for (std::thread& t : threads) t.join();
  ReportFailures();
  ASSERT_TRUE(slow.ok) << slow.fault;
  EXPECT_EQ(ColumnTexts(slow.decoded, "id"), std::vector<std::string>{"1"});
  EXPECT_TRUE(inDatabase) << "the query was never seen in the database";
  int calls = 0;
  for (int p = 0; p < kPollers; ++p) {
    EXPECT_GE(served[p], kRounds) << "poller " << p << " was hardly served while the query ran";
    calls += served[p];
  }
  std::printf("[ slow     ] %d calls of %d sessions answered while the query ran (%.0f ms alone)\n", calls,
              kPollers, alone);
  for (auto& client : pollers) client->EndSession();
  querier->EndSession();
}

INSTANTIATE_TEST_SUITE_P(Engines, ConcurrencyRoad, ::testing::Values(Database::Sqlite, Database::Postgres),
                         EngineName);

}  // namespace
}  // namespace quor::admin::testing
