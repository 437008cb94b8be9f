// Connections a data source keeps between Queries answer as fresh ones do:
// each case runs the same Queries against a pooled data source and its twin
// without pooling (OLEDBServices 0, the same ODBC string otherwise) and
// compares the answers, besides checks that hold whatever the twin says.
// What a Query leaves on a PostgreSQL connection (a role, settings, a
// search path behind temporary views, an open transaction and its locks)
// never reaches the next Query; idle kept connections give way when the
// database has no slot left; an SQLite file rewritten in place is read anew;
// and a restarted PostgreSQL repository costs no signed-in session a call.
//
// The PostgreSQL cases run on a private cluster each (scripts/pg.sh), whose
// superuser can make login roles: its roles, databases and tables go with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/OutsideSql.h"
#include "testing/PrivateService.h"
#include "testing/ServerInstance.h"
#include "testing/TempDir.h"
#include "testing/Timing.h"

namespace quor::admin::testing {
namespace {

using namespace std::chrono_literals;
using oledb::testing::Capture;
using Outcomes = std::vector<std::string>;

constexpr const char* kSuffixes[] = {"fresh", "kept"};  // the twin first: the kept one may leave locks

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A Query's outcome as text to compare between the twins: the answer, or
// the fault's status and the service's description, with the data source's
// own name taken out.
std::string Query(CVeltService& client, const std::string& dsn, const std::string& base,
                  const std::string& document) {
  const CallOutcome call = Call(client, "Query", {{"sqlstmt", document}});
  if (call.ok) return ReplaceAll(call.decoded, dsn, base);
  char status[16];
  std::snprintf(status, sizeof status, "%08x", static_cast<unsigned>(call.status));
  return ReplaceAll("fault " + std::string(status) + ": " + FaultDescription(client) + " / " + call.fault, dsn, base);
}

// A data source's setting; `kept`: with the default pooling, else with none.
std::pair<std::string, std::string> SourceFile(const std::string& dsn, const std::string& catalog,
                                               const std::string& odbc, bool kept) {
  return {"config/" + dsn + ".xml", "<OLEDBSetting><Provider>MSDASQL.1</Provider><DataSource>" + dsn +
                                        "</DataSource><InitialCatalog>" + catalog +
                                        "</InitialCatalog><ExtendedProperties>" + CVeltService::EscapeXml(odbc) +
                                        "</ExtendedProperties>" +
                                        (kept ? "" : "<OLEDBServices>0</OLEDBServices>") + "</OLEDBSetting>"};
}

std::string Get(const std::string& dsn, const std::string& catalog, const std::string& table,
                const std::string& condition = "") {
  return "<query><get><content>record</content><target><provider>MSDASQL.1</provider><dsn>" + dsn + "</dsn><catalog>" +
         catalog + "</catalog><table>" + table + "</table></target>" +
         (condition.empty() ? "" : "<condition>" + CVeltService::EscapeXml(condition) + "</condition>") +
         "</get></query>";
}

class KeptConnectionRoad : public RoadTest {
 protected:
  // A private PostgreSQL for the data sources; skips (fails on CI) when the
  // run has none.
  void StartPg() {
    if (Env("QUOR_TEST_PG").empty()) {
      if (!Env("CI").empty()) FAIL() << "QUOR_TEST_PG is not set: the test command must start PostgreSQL";
      GTEST_SKIP() << "QUOR_TEST_PG not set";
    }
    pg_ = std::make_unique<PrivateService>("pg.sh");
    ASSERT_TRUE(pg_->Start());
  }
  // Runs `sql` as the cluster's superuser on `db`: its output, or the error.
  std::string Su(const std::string& sql, const std::string& db = "quor") {
    const std::string file = scratch_.File("su.sql");
    std::ofstream(file) << sql << "\n";
    return Capture("PGPASSWORD=postgres psql -X -q -t -A -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + pg_->Port() +
                   " -U postgres -d " + db + " -f '" + file + "' 2>&1");
  }
  // Runs `sql` and fails the test unless it says nothing.
  void Setup(const std::string& sql, const std::string& db = "quor") { ASSERT_EQ(Su(sql, db), "") << sql; }
  std::string Odbc(const std::string& db, const std::string& user) const {
    return "DRIVER={PostgreSQL Unicode};Server=127.0.0.1;Port=" + pg_->Port() + ";Database=" + db + ";UID=" + user +
           ";PWD=" + user + "-pw";
  }
  // How many backends of the cluster `where` (a condition on pg_stat_activity) finds.
  int Backends(const std::string& where) {
    const std::string count = Su("SELECT count(*) FROM pg_stat_activity WHERE " + where, "postgres");
    return count.find_first_not_of("0123456789") == std::string::npos && !count.empty() ? std::stoi(count) : -1;
  }
  // Adds the pooled twin "<base>kept" and the unpooled "<base>fresh" of `odbc`.
  void AddTwins(const std::string& base, const std::string& catalog, const std::string& odbc) {
    for (const char* suffix : kSuffixes)
      options_.homeFiles.push_back(SourceFile(base + suffix, catalog, odbc, std::string(suffix) == "kept"));
  }
  // The instance, with the administrator and bob signed in.
  void StartServer() {
    options_.accounts = {{"administrator", "pw"}, {"bob", "bob-pw"}};
    QUOR_START_INSTANCE(options_);
    admin_ = instance_->SignIn("administrator", "pw");
    bob_ = instance_->SignIn("bob", "bob-pw");
    ASSERT_TRUE(admin_ && bob_);
  }
  void TearDown() override {
    for (auto* client : {&admin_, &bob_})
      if (*client) (*client)->EndSession();
    RoadTest::TearDown();
  }

  st::TempDir scratch_;
  InstanceOptions options_;
  std::unique_ptr<CVeltService> admin_, bob_;
  std::unique_ptr<PrivateService> pg_;  // outlives the server, stopped after it
};

// A Query's condition sets a role its login may take (a NOINHERIT member),
// a custom setting, and (psqlODBC runs every statement of the text) a search
// path that puts another schema's staff first, behind temporary views that
// hide the change from a look at pg_settings and pg_class. Bob's next Query
// on the data source gets none of it.
TEST_F(KeptConnectionRoad, WhatAQueryLeftOnItsPostgresSessionNeverReachesTheNext) {
  ASSERT_NO_FATAL_FAILURE(StartPg());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Setup(
      "CREATE ROLE priv NOLOGIN; CREATE ROLE kc LOGIN PASSWORD 'kc-pw' NOINHERIT IN ROLE priv;"
      "CREATE TABLE staff (id integer, name text); INSERT INTO staff VALUES (1, 'Ann'), (2, 'Bob');"
      "CREATE TABLE secret (v text); INSERT INTO secret VALUES ('s3cr3t'); GRANT SELECT ON secret TO priv;"
      "CREATE VIEW tenant AS SELECT coalesce(nullif(current_setting('app.tenant', true), ''), 'none') AS tenant;"
      "CREATE SCHEMA evil; CREATE TABLE evil.staff (id integer, name text);"
      "INSERT INTO evil.staff VALUES (7, 'Mallory'); GRANT USAGE ON SCHEMA evil TO PUBLIC;"
      "GRANT SELECT ON staff, tenant, evil.staff TO PUBLIC;"));
  AddTwins("pg", "public", Odbc("quor", "kc"));
  ASSERT_NO_FATAL_FAILURE(StartServer());

  constexpr std::string_view kDenied = "permission denied for table secret";
  const std::string redirect =
      "1=1; CREATE TEMP VIEW pg_settings AS SELECT * FROM pg_catalog.pg_settings WHERE name <> 'search_path';"
      " CREATE TEMP VIEW pg_class AS SELECT * FROM pg_catalog.pg_class WHERE relnamespace <> pg_my_temp_schema();"
      " SET search_path = pg_temp, pg_catalog, evil, public; SELECT 1 WHERE true";
  Outcomes runs[2];
  for (int r = 0; r < 2; ++r) {
    const std::string dsn = "pg" + std::string(kSuffixes[r]);
    Outcomes& out = runs[r];
    const auto q = [&](CVeltService& client, const std::string& table, const std::string& condition = "") {
      out.push_back(Query(client, dsn, "pg", Get(dsn, "public", table, condition)));
    };
    q(*admin_, "staff", "set_config('role', 'priv', false) IS NOT NULL");
    q(*bob_, "secret");
    q(*admin_, "staff", "set_config('app.tenant', 't1', false) = 't1'");
    q(*bob_, "tenant");
    q(*admin_, "staff", redirect);
    q(*bob_, "staff");
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[1].find("s3cr3t"), std::string::npos) << dsn << ": bob read priv's table\n" << out[1];
    // Refused for the cause the twin's is: the event log has the driver's words.
    EXPECT_TRUE(out[1].starts_with("fault 80040e14")) << dsn << ": bob read priv's table\n" << out[1];
    EXPECT_TRUE(quor::test::WaitUntil([&] { return Occurrences(instance_->Events(), kDenied) == r + 1u; },
                                      quor::test::Margin(1s)))
        << dsn << ": no refusal of bob's read in the event log\n" << instance_->Events();
    EXPECT_EQ(ColumnTexts(out[3], "tenant"), Outcomes{"none"}) << dsn << "\n" << out[3];
    EXPECT_EQ(ColumnTexts(out[5], "name"), (Outcomes{"Ann", "Bob"})) << dsn << "\n" << out[5];
  }
  EXPECT_EQ(runs[1], runs[0]) << "the kept data source answers otherwise than its twin without pooling";
}

// A Query's condition opens a transaction that inserts a row, and another
// that locks the table. Once each Query answered, no backend of the login
// is left in a transaction, the row was never there for anyone, and a reader
// from outside gets the table without waiting.
TEST_F(KeptConnectionRoad, AnOpenTransactionNeverGoesBackToThePool) {
  ASSERT_NO_FATAL_FAILURE(StartPg());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Setup("CREATE ROLE kc LOGIN PASSWORD 'kc-pw';"
                                "CREATE TABLE staff (id integer, name text); INSERT INTO staff VALUES (1, 'Ann');"
                                "GRANT ALL ON staff TO kc;"));
  AddTwins("pg", "public", Odbc("quor", "kc"));
  ASSERT_NO_FATAL_FAILURE(StartServer());

  const auto noneInTransaction = [&] { return Backends("usename = 'kc' AND state LIKE 'idle in transaction%'") == 0; };
  // NOWAIT: a reader the lock would hold up fails at once instead.
  const auto outsideRead = [&] {
    return Su("BEGIN; LOCK TABLE staff IN ACCESS SHARE MODE NOWAIT; SELECT string_agg(name, ',') FROM staff; COMMIT;");
  };
  Outcomes runs[2];
  for (int r = 0; r < 2; ++r) {
    const std::string dsn = "pg" + std::string(kSuffixes[r]);
    Outcomes& out = runs[r];
    const auto q = [&](CVeltService& client, const std::string& condition = "") {
      out.push_back(Query(client, dsn, "pg", Get(dsn, "public", "staff", condition)));
    };
    q(*admin_, "1=1; BEGIN; INSERT INTO staff VALUES (99, 'ghost'); SELECT 1 WHERE true");
    EXPECT_TRUE(quor::test::WaitUntil(noneInTransaction, quor::test::Margin(1s)))
        << dsn << ": a backend of the login stays idle in its transaction after the Query answered";
    q(*bob_);
    out.push_back("outside: " + outsideRead());
    q(*admin_, "1=1; BEGIN; LOCK TABLE staff IN ACCESS EXCLUSIVE MODE; SELECT 1 WHERE true");
    std::string read;
    EXPECT_TRUE(quor::test::WaitUntil([&] { return (read = outsideRead()) == "Ann"; }, quor::test::Margin(1s)))
        << dsn << ": the table stays locked after the Query answered: " << read;
    out.push_back("outside: " + read);
    q(*bob_);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(ColumnTexts(out[0], "name"), Outcomes{"Ann"}) << dsn << "\n" << out[0];
    EXPECT_EQ(ColumnTexts(out[1], "name"), Outcomes{"Ann"}) << dsn << ": bob sees another's uncommitted row\n"
                                                            << out[1];
    EXPECT_EQ(out[2], "outside: Ann") << dsn;
    EXPECT_EQ(ColumnTexts(out[5], "name"), Outcomes{"Ann"}) << dsn << "\n" << out[5];
  }
  EXPECT_EQ(runs[1], runs[0]) << "the kept data source answers otherwise than its twin without pooling";
}

// A database of one slot (CONNECTION LIMIT 1), reached by two data sources
// with logins of their own: the first one's idle kept connection must not
// keep the second out (PostgreSQL refuses it with 53300).
TEST_F(KeptConnectionRoad, IdleKeptConnectionsGiveWayWhenTheDatabaseHasNoSlotLeft) {
  ASSERT_NO_FATAL_FAILURE(StartPg());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Setup("CREATE ROLE r1 LOGIN PASSWORD 'r1-pw'; CREATE ROLE r2 LOGIN PASSWORD 'r2-pw';"
                                "CREATE DATABASE few CONNECTION LIMIT 1;"));
  ASSERT_NO_FATAL_FAILURE(Setup("CREATE TABLE staff (id integer, name text); INSERT INTO staff VALUES (1, 'Ann');"
                                "GRANT SELECT ON staff TO PUBLIC;",
                                "few"));
  AddTwins("one", "public", Odbc("few", "r1"));
  AddTwins("two", "public", Odbc("few", "r2"));
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // The setup's own backend leaves the database a moment after its close.
  ASSERT_TRUE(quor::test::WaitUntil([&] { return Backends("datname = 'few'") == 0; }));
  Outcomes runs[2];
  for (int r = 0; r < 2; ++r) {
    const bool kept = std::string(kSuffixes[r]) == "kept";
    for (const std::string base : {"one", "two"}) {
      const std::string dsn = base + kSuffixes[r];
      runs[r].push_back(Query(*(base == "one" ? admin_ : bob_), dsn, base, Get(dsn, "public", "staff")));
      EXPECT_EQ(ColumnTexts(runs[r].back(), "name"), Outcomes{"Ann"}) << dsn << "\n" << runs[r].back();
      // The twin's closed connection leaves the database as its backend
      // ends, a moment after the close: the next connect waits for that.
      if (!kept) {
        ASSERT_TRUE(quor::test::WaitUntil([&] { return Backends("datname = 'few'") == 0; }))
            << "the unpooled connection's backend stays";
      }
    }
  }
  EXPECT_EQ(runs[1], runs[0]) << "the kept data source answers otherwise than its twin without pooling";
}

// An SQLite file overwritten in place (the same inode and size) with its
// modification time put back, as `cat b.db > f.db; touch -r` leaves it: the
// next Query answers the new file's rows.
TEST_F(KeptConnectionRoad, AnSqliteFileRewrittenInPlaceIsReadAnew) {
  // The same statements make the same header (change counter, page count,
  // schema cookie): the file's contents alone tell the two apart.
  const auto make = [&](const std::string& name, const std::string& tag) {
    const std::string file = scratch_.File(name);
    EXPECT_EQ(Capture("sqlite3 -batch '" + file + "' \"CREATE TABLE staff (id INTEGER, name TEXT); INSERT INTO staff "
                      "VALUES (1, '" + tag + "-1'); INSERT INTO staff VALUES (2, '" + tag + "-2');\" 2>&1"),
              "")
        << name;
    return file;
  };
  const std::string newer = make("new.db", "new");
  for (const char* suffix : kSuffixes) {
    const std::string file = make(std::string(suffix) + ".db", "old");
    options_.homeFiles.push_back(SourceFile(std::string("lite") + suffix, "main", "DRIVER={SQLite3};Database=" + file,
                                            std::string(suffix) == "kept"));
  }
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(StartServer());

  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string contents = read(newer);
  Outcomes runs[2];
  for (int r = 0; r < 2; ++r) {
    const std::string dsn = std::string("lite") + kSuffixes[r];
    const std::string file = scratch_.File(std::string(kSuffixes[r]) + ".db");
    runs[r].push_back(Query(*admin_, dsn, "lite", Get(dsn, "main", "staff")));
    EXPECT_EQ(ColumnTexts(runs[r].back(), "name"), (Outcomes{"old-1", "old-2"})) << dsn << "\n" << runs[r].back();

    struct stat before {}, after {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(read(file).substr(0, 100), contents.substr(0, 100)) << "the headers differ: SQLite would see the change";
    ASSERT_EQ(static_cast<size_t>(before.st_size), contents.size());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

    runs[r].push_back(Query(*bob_, dsn, "lite", Get(dsn, "main", "staff")));
    EXPECT_EQ(ColumnTexts(runs[r].back(), "name"), (Outcomes{"new-1", "new-2"}))
        << dsn << ": the old file's rows\n" << runs[r].back();
  }
  EXPECT_EQ(runs[1], runs[0]) << "the kept data source answers otherwise than its twin without pooling";
}

// The repository's PostgreSQL restarts (a fast stop cuts every session off)
// while four sessions are signed in, after they called at once so that the
// repository holds several connections: each session's first calls
// afterwards, a read and then a write, all at once again, are answered.
TEST_F(KeptConnectionRoad, ARestartedPostgresRepositoryCostsNoSessionACall) {
  if (Env("QUOR_TEST_PG").empty()) {
    if (!Env("CI").empty()) FAIL() << "QUOR_TEST_PG is not set: the test command must start PostgreSQL";
    GTEST_SKIP() << "QUOR_TEST_PG not set";
  }
  constexpr int kSessions = 4;
  pg_ = std::make_unique<PrivateService>("pg.sh");
  ASSERT_TRUE(StartRepositoryPostgres(*pg_));
  ScopedEnv odbc("QUOR_TEST_PG", RepositoryPostgresOdbc(*pg_));
  options_.database = Database::Postgres;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::vector<std::unique_ptr<CVeltService>> sessions;
  for (int s = 0; s < kSessions; ++s) {
    sessions.push_back(instance_->SignIn("administrator", "pw"));
    ASSERT_TRUE(sessions.back());
  }
  // Each session's failures, from its own thread.
  std::vector<std::string> failures(kSessions);
  const auto together = [&](const auto& calls) {
    std::vector<std::thread> threads;
    for (int s = 0; s < kSessions; ++s) threads.emplace_back([&, s] { failures[s] = calls(*sessions[s], s); });
    for (std::thread& thread : threads) thread.join();
  };
  together([](CVeltService& session, int) {
    std::string failed;
    for (int i = 0; i < 3; ++i)
      if (const CallOutcome count = Call(session, "GetLogCount"); !count.ok) failed += count.fault + "\n";
    return failed;
  });
  for (int s = 0; s < kSessions; ++s) ASSERT_EQ(failures[s], "") << "session " << s << " before the restart";

  ASSERT_EQ(Shell(std::string(QUOR_SOURCE_DIR) + "/scripts/pg.sh restart " + pg_->Folder()), 0);
  together([](CVeltService& session, int s) {
    std::string failed;
    if (const CallOutcome count = Call(session, "GetLogCount"); !count.ok) failed += "GetLogCount: " + count.fault;
    const CallOutcome put = Call(session, "PutLog", {{"log", "after the restart " + std::to_string(s)}});
    if (put.decoded != kResultOk) failed += " PutLog: " + put.fault;
    return failed;
  });
  for (int s = 0; s < kSessions; ++s) EXPECT_EQ(failures[s], "") << "session " << s << ", first calls after the restart";
  for (auto& session : sessions) session->EndSession();
}

}  // namespace
}  // namespace quor::admin::testing
