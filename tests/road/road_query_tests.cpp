// Query answers end to end over SQLite sources: a unify of three sources
// gives each column once, a rule's destination joins two tables as the
// console's editor mapped them (and a rule file whose destination names a
// schema is skipped and reported), values reach the answer byte for byte through
// the CSV transformer, a large answer stays as it was recorded, and a unify
// the call's memory cannot hold is refused while other calls run on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/OutsideSql.h"
#include "testing/ServerInstance.h"
#include "testing/Timing.h"

namespace quor::admin::testing {
namespace {

class QueryAnswerRoad : public RoadTest {
 protected:
  // A SQLite source `dsn` made with `sql`, and its config file.
  // `wal`: the database in WAL mode, whose rows the driver steps through.
  void AddSource(const std::string& dsn, const std::string& sql, bool wal = false) {
    const std::string file = (data_.Path() / (dsn + ".db")).string();
    ASSERT_EQ(oledb::testing::Capture("sqlite3 -batch '" + file + "' \"" + (wal ? "PRAGMA journal_mode=WAL; " : "") +
                                      sql + "\" 2>&1"),
              wal ? "wal" : "")
        << dsn;
    options_.homeFiles.push_back(
        {"config/" + dsn + ".xml", "<OLEDBSetting><Provider>MSDASQL.1</Provider><DataSource>" + dsn +
                                       "</DataSource><InitialCatalog>main</InitialCatalog><ExtendedProperties>"
                                       "DRIVER={SQLite3};Database=" + CVeltService::EscapeXml(file) +
                                       "</ExtendedProperties></OLEDBSetting>"});
  }
  static std::string Target(const std::string& dsn, const std::string& table = "staff") {
    return "<target><provider>MSDASQL.1</provider><dsn>" + dsn + "</dsn><catalog>main</catalog><table>" + table +
           "</table></target>";
  }
  CallOutcome Query(const std::string& document) { return Call(*client_, "Query", {{"sqlstmt", document}}); }
  void StartServer() {
    QUOR_START_INSTANCE(options_);
    client_ = instance_->SignIn("administrator", "pw");
    ASSERT_TRUE(client_);
    // Unifies of many rows run long under a sanitizer on a busy machine: the
    // client waits for an answer as long as only a hung server makes it.
    client_->SetTimeout(std::chrono::seconds(60) * test::kSanitizerFactor);
  }

  st::TempDir data_;
  InstanceOptions options_;
  std::unique_ptr<CVeltService> client_;
};

TEST_F(QueryAnswerRoad, AUnifyOfThreeSourcesGivesEachColumnOnce) {
  AddSource("sales", "CREATE TABLE staff (id INTEGER PRIMARY KEY, name TEXT);"
                     "INSERT INTO staff VALUES (1, 'Ann'); INSERT INTO staff VALUES (2, 'Bob');");
  AddSource("hr", "CREATE TABLE staff (id INTEGER PRIMARY KEY, dept TEXT);"
                  "INSERT INTO staff VALUES (1, 'x'); INSERT INTO staff VALUES (3, 'z');");
  AddSource("site", "CREATE TABLE staff (id INTEGER PRIMARY KEY, city TEXT);"
                    "INSERT INTO staff VALUES (2, 'Oslo'); INSERT INTO staff VALUES (3, 'Rome');");
  // sales' "name" is "person" in the unified answer; the three tables join
  // on their key.
  options_.homeFiles.push_back(
      {"unifier/staff.xml",
       "<unifyrule><Provider>MSDASQL.1</Provider><Dsn>sales</Dsn><Catalog>main</Catalog><unify>full outer join"
       "</unify><table name=\"staff\"><pattern><lid>person</lid><rid>name</rid></pattern></table><destination>"
       "<Provider>MSDASQL.1</Provider><Dsn>hr</Dsn><Catalog>main</Catalog><table name=\"staff\"><pattern><lid>"
       "person</lid><rid>name</rid></pattern></table></destination></unifyrule>"});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  if (!client_) return;

  const CallOutcome unified = Query("<query><get><content>record</content>" + Target("sales") + Target("hr") +
                                    Target("site") + "</get></query>");
  ASSERT_TRUE(unified.ok) << unified.fault;
  // Three records, each with the four columns once: every id once, with
  // what each source holds for it.
  const auto columns = PickedTexts(unified.decoded, [](const xml::Node& node) { return node.nodeName() == "column"; });
  EXPECT_EQ(columns.size(), 12u) << unified.decoded;
  using Texts = std::vector<std::string>;
  EXPECT_EQ(ColumnTexts(unified.decoded, "id"), (Texts{"1", "2", "3"})) << unified.decoded;
  EXPECT_EQ(ColumnTexts(unified.decoded, "person"), (Texts{"Ann", "Bob", ""})) << unified.decoded;
  EXPECT_EQ(ColumnTexts(unified.decoded, "dept"), (Texts{"x", "", "z"})) << unified.decoded;
  EXPECT_EQ(ColumnTexts(unified.decoded, "city"), (Texts{"", "Oslo", "Rome"})) << unified.decoded;
}

// A rule in the form the console's unify-rule editor writes it:
// the Default page for shop.customers, and a destination page for
// crm.contacts whose rows are the customers' columns (rid) with the
// contacts' names (lid). The destination's mapping renames the first
// target's columns, so the join finds its key by the name "id".
TEST_F(QueryAnswerRoad, ADestinationJoinsTheSourceToTheDestinationAsMapped) {
  AddSource("shop", "CREATE TABLE customers (cust_id INTEGER PRIMARY KEY, name TEXT);"
                    "INSERT INTO customers VALUES (1, 'Ann'); INSERT INTO customers VALUES (2, 'Bo');"
                    "INSERT INTO customers VALUES (3, 'Cy');");
  AddSource("crm", "CREATE TABLE contacts (id INTEGER PRIMARY KEY, email TEXT);"
                   "INSERT INTO contacts VALUES (1, 'ann@example.com'); INSERT INTO contacts VALUES (3, "
                   "'cy@example.com'); INSERT INTO contacts VALUES (4, 'dee@example.com');");
  const std::string rule =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><unifyrule><Provider>MSDASQL.1</Provider><Dsn>shop</Dsn>"
      "<Catalog>main</Catalog><unify>Full Outer Join</unify><table name=\"customers\"><pattern>"
      "<lid type=\"DBTYPE_I4\">cust_id</lid><rid type=\"DBTYPE_I4\">cust_id</rid></pattern></table>"
      "<destination><Provider>MSDASQL.1</Provider><Dsn>crm</Dsn><Catalog>main</Catalog>"
      "<unify>Left Inner Join</unify><table name=\"contacts\"><pattern><lid type=\"DBTYPE_I4\">id</lid>"
      "<rid type=\"DBTYPE_I4\">cust_id</rid></pattern></table></destination></unifyrule>";
  options_.homeFiles.push_back({"unifier/customers.xml", rule});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  if (!client_) return;

  // As docs/operations.md lays it out.
  const CallOutcome joined = Query("<query><get><content>record</content>\n  " + Target("shop", "customers") +
                                   "\n  " + Target("crm", "contacts") + "\n</get></query>\n");
  ASSERT_TRUE(joined.ok) << joined.fault;
  using Texts = std::vector<std::string>;
  // Exactly the customers with a contact, each with the contact's e-mail:
  // one table of two records of three columns.
  EXPECT_EQ(PickedTexts(joined.decoded, [](const xml::Node& node) { return node.nodeName() == "table"; }).size(), 1u)
      << joined.decoded;
  EXPECT_EQ(PickedTexts(joined.decoded, [](const xml::Node& node) { return node.nodeName() == "record"; }).size(), 2u)
      << joined.decoded;
  EXPECT_EQ(PickedTexts(joined.decoded, [](const xml::Node& node) { return node.nodeName() == "column"; }).size(), 6u)
      << joined.decoded;
  EXPECT_EQ(ColumnTexts(joined.decoded, "id"), (Texts{"1", "3"})) << joined.decoded;
  EXPECT_EQ(ColumnTexts(joined.decoded, "name"), (Texts{"Ann", "Cy"})) << joined.decoded;
  EXPECT_EQ(ColumnTexts(joined.decoded, "email"), (Texts{"ann@example.com", "cy@example.com"})) << joined.decoded;
  EXPECT_TRUE(ColumnTexts(joined.decoded, "cust_id").empty()) << joined.decoded;
  // The answer docs/operations.md shows.
  EXPECT_EQ(joined.decoded,
            "<root><response><table name=\"customers &amp; contacts\" unify=\"Left Inner Join\"><record><column "
            "name=\"id\" type=\"DBTYPE_I4\" orginalname=\"cust_id\">1</column><column name=\"name\" "
            "type=\"DBTYPE_STR\">Ann</column><column name=\"email\" type=\"DBTYPE_STR\">ann@example.com</column>"
            "</record><record><column name=\"id\" type=\"DBTYPE_I4\" orginalname=\"cust_id\">3</column><column "
            "name=\"name\" type=\"DBTYPE_STR\">Cy</column><column name=\"email\" type=\"DBTYPE_STR\">"
            "cy@example.com</column></record></table></response></root>");

  // The rule acts on its own table as the first target only: the other way
  // round no rule is found for contacts, nothing is renamed, and the two
  // tables, which share no column, are merged by a full outer join without
  // a key (every record unpaired).
  const CallOutcome reversed = Query("<query><get><content>record</content>" + Target("crm", "contacts") +
                                     Target("shop", "customers") + "</get></query>");
  ASSERT_TRUE(reversed.ok) << reversed.fault;
  EXPECT_EQ(PickedTexts(reversed.decoded, [](const xml::Node& node) { return node.nodeName() == "record"; }).size(),
            6u)
      << reversed.decoded;
  EXPECT_EQ(ColumnTexts(reversed.decoded, "id"), (Texts{"1", "3", "4", "", "", ""})) << reversed.decoded;
  EXPECT_EQ(ColumnTexts(reversed.decoded, "cust_id"), (Texts{"", "", "", "1", "2", "3"})) << reversed.decoded;
}

// The same over PostgreSQL, the destination a table of a schema that is not
// on the login's search path, in a connection saved as the console saves
// one: its schema, and no catalog. The service runs the table in that schema
// and finds the destination by it, whether the query names the table alone
// or with its schema.
TEST_F(QueryAnswerRoad, ADestinationInAPostgresSchemaJoinsAsMapped) {
  const std::string pg = Env("QUOR_TEST_PG");
  if (pg.empty()) {
    if (std::getenv("CI")) FAIL() << "QUOR_TEST_PG is not set: the test command must start PostgreSQL";
    GTEST_SKIP() << "QUOR_TEST_PG not set";
  }
  const std::string schema = "sales_" + std::to_string(::getpid());
  const auto psql = [&](const std::string& sql) {
    return oledb::testing::Capture(oledb::testing::PsqlCommand(pg) + " -c \"" + sql + "\" 2>&1");
  };
  struct DropSchema {
    std::function<std::string(const std::string&)> run;
    std::string name;
    ~DropSchema() { run("DROP SCHEMA IF EXISTS " + name + " CASCADE"); }
  } drop{psql, schema};
  ASSERT_EQ(psql("SET client_min_messages TO warning; DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " +
                 schema + "; CREATE TABLE " + schema + ".regions (id INTEGER PRIMARY KEY, region TEXT); INSERT INTO " +
                 schema + ".regions VALUES (1, 'North'), (3, 'South'), (4, 'West')"),
            "");
  AddSource("shop", "CREATE TABLE customers (cust_id INTEGER PRIMARY KEY, name TEXT);"
                    "INSERT INTO customers VALUES (1, 'Ann'); INSERT INTO customers VALUES (2, 'Bo');"
                    "INSERT INTO customers VALUES (3, 'Cy');");
  const auto item = [&](std::string_view key) { return oledb::testing::OdbcItem(pg, key); };
  options_.homeFiles.push_back(
      {"config/areas.xml",
       "<OLEDBSetting><Provider>MSDASQL.1</Provider><DataSource>areas</DataSource><ExtendedProperties>" +
           CVeltService::EscapeXml("DRIVER=" + item("DRIVER") + ";Server=" + item("Server") + ";Port=" +
                                   item("Port") + ";Database=" + item("Database")) +
           "</ExtendedProperties><UserName>" + item("UID") + "</UserName><Password>" + item("PWD") +
           "</Password><Schema>" + schema + "</Schema></OLEDBSetting>"});
  options_.homeFiles.push_back(
      {"unifier/customers.xml",
       "<unifyrule><Provider>MSDASQL.1</Provider><Dsn>shop</Dsn><Catalog>main</Catalog><unify>Full Outer Join"
       "</unify><table name=\"customers\"><pattern><lid type=\"DBTYPE_I4\">cust_id</lid><rid type=\"DBTYPE_I4\">"
       "cust_id</rid></pattern></table><destination><Provider>MSDASQL.1</Provider><Dsn>areas</Dsn><schema>" +
           schema + "</schema><unify>Left Inner Join</unify><table name=\"regions\"><pattern><lid "
                    "type=\"DBTYPE_I4\">id</lid><rid type=\"DBTYPE_I4\">cust_id</rid></pattern></table>"
                    "</destination></unifyrule>"});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  if (!client_) return;

  // The schema's tables and their columns, as the console lists them.
  const auto areas = [&](const std::string& table) {
    return "<target><provider>MSDASQL.1</provider><dsn>areas</dsn><catalog>" + schema + "</catalog><table>" + table +
           "</table></target>";
  };
  const CallOutcome catalogs = Query("<query><get><content>column</content>" + areas("") + "</get></query>");
  ASSERT_TRUE(catalogs.ok) << catalogs.fault;
  EXPECT_NE(catalogs.decoded.find("<table name=\"regions\"/>"), std::string::npos) << catalogs.decoded;
  const CallOutcome columns = Query("<query><get><content>column</content>" + areas("regions") + "</get></query>");
  ASSERT_TRUE(columns.ok) << columns.fault;
  EXPECT_NE(columns.decoded.find("name=\"region\""), std::string::npos) << columns.decoded;

  using Texts = std::vector<std::string>;
  for (const std::string& table : {std::string("regions"), schema + ".regions"}) {
    const CallOutcome joined =
        Query("<query><get><content>record</content>" + Target("shop", "customers") + areas(table) + "</get></query>");
    ASSERT_TRUE(joined.ok) << table << ": " << joined.fault;
    // The destination's kind: only the customers with a region.
    EXPECT_NE(joined.decoded.find("unify=\"Left Inner Join\""), std::string::npos) << joined.decoded;
    EXPECT_EQ(ColumnTexts(joined.decoded, "id"), (Texts{"1", "3"})) << joined.decoded;
    EXPECT_EQ(ColumnTexts(joined.decoded, "name"), (Texts{"Ann", "Cy"})) << joined.decoded;
    EXPECT_EQ(ColumnTexts(joined.decoded, "region"), (Texts{"North", "South"})) << joined.decoded;
  }
}

// A destination names its schema "schema": a rule file whose destination
// says "Schema" is refused as invalid files are, and the valid rule beside
// it joins as before.
TEST_F(QueryAnswerRoad, ARuleFileWhoseDestinationNamesASchemaIsSkippedAndReported) {
  AddSource("shop", "CREATE TABLE customers (cust_id INTEGER PRIMARY KEY, name TEXT);"
                    "INSERT INTO customers VALUES (1, 'Ann'); INSERT INTO customers VALUES (2, 'Bo');");
  AddSource("crm", "CREATE TABLE contacts (id INTEGER PRIMARY KEY, email TEXT);"
                   "INSERT INTO contacts VALUES (1, 'ann@example.com'); INSERT INTO contacts VALUES (3, 'c@x');");
  const auto rule = [](const std::string& table, const std::string& place, const std::string& other) {
    return "<unifyrule><Provider>MSDASQL.1</Provider><Dsn>shop</Dsn><Catalog>main</Catalog><unify>Full Outer Join"
           "</unify><table name=\"" + table + "\"><pattern><lid>cust_id</lid><rid>cust_id</rid></pattern></table>"
           "<destination><Provider>MSDASQL.1</Provider><Dsn>crm</Dsn>" + place + "<unify>Left Inner Join</unify>"
           "<table name=\"" + other + "\"><pattern><lid>id</lid><rid>cust_id</rid></pattern></table></destination>"
           "</unifyrule>";
  };
  options_.homeFiles.push_back({"unifier/customers.xml", rule("customers", "<Catalog>main</Catalog>", "contacts")});
  options_.homeFiles.push_back({"unifier/orders.xml", rule("orders", "<Schema>main</Schema>", "lines")});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  if (!client_) return;

  const CallOutcome joined = Query("<query><get><content>record</content>" + Target("shop", "customers") +
                                   Target("crm", "contacts") + "</get></query>");
  ASSERT_TRUE(joined.ok) << joined.fault;
  EXPECT_NE(joined.decoded.find("unify=\"Left Inner Join\""), std::string::npos) << joined.decoded;
  EXPECT_EQ(ColumnTexts(joined.decoded, "email"), std::vector<std::string>{"ann@example.com"}) << joined.decoded;
  const std::string orders = (instance_->Home() / "unifier" / "orders.xml").string();
  EXPECT_NE(instance_->Events().find("The unifier file " + orders + " is skipped"), std::string::npos)
      << instance_->Events();
  EXPECT_EQ(instance_->Events().find("customers.xml"), std::string::npos) << instance_->Events();
}

TEST_F(QueryAnswerRoad, LineEndsInValuesPassTheCsvTransformerUnchanged) {
  AddSource("sales", "CREATE TABLE staff (id INTEGER PRIMARY KEY, note TEXT);"
                     "INSERT INTO staff VALUES (1, 'a' || char(13) || 'b');"
                     "INSERT INTO staff VALUES (2, 'c' || char(13, 10) || 'd');"
                     "INSERT INTO staff VALUES (3, 'e' || char(10) || 'f' || char(13));");
  options_.homeFiles.push_back(
      {"transform/csv.xml", "<QuorTransform><transform><ProgID>FlatConvert.TransCSV</ProgID></transform>"
                            "</QuorTransform>"});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  if (!client_) return;

  // Without a transformer the values come as they are stored.
  const CallOutcome plain = Query("<query><get><content>record</content>" + Target("sales") + "</get></query>");
  ASSERT_TRUE(plain.ok) << plain.fault;
  const std::vector<std::string> notes{"a\rb", "c\r\nd", "e\nf\r"};
  EXPECT_EQ(ColumnTexts(plain.decoded, "note"), notes);

  const CallOutcome csv = Query("<query><get><content>record</content>" + Target("sales") +
                                "<transform>trans:0</transform></get></query>");
  ASSERT_TRUE(csv.ok) << csv.fault;
  const std::vector<std::string> texts =
      PickedTexts(csv.decoded, [](const xml::Node& node) { return node.nodeName() == "csv"; });
  ASSERT_EQ(texts.size(), 1u) << csv.decoded;
  EXPECT_EQ(texts[0], "id,note\n1,\"" + notes[0] + "\"\n2,\"" + notes[1] + "\"\n3,\"" + notes[2] + "\"\n");
}

// FNV-1a, 64 bits: enough to tell a changed answer.
std::string Fingerprint(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

TEST_F(QueryAnswerRoad, LargeAnswersStayAsRecorded) {
  // Values the writer escapes, characters outside ASCII, NULL and empty
  // texts; a value of blanks alone is dropped by the parser.
  AddSource("big", "CREATE TABLE staff (id INTEGER PRIMARY KEY, name TEXT, amount REAL, note TEXT);"
                   "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 10000)"
                   " INSERT INTO staff SELECT x, 'name ' || x, x * 0.25, CASE WHEN x % 7 = 0 THEN NULL"
                   " WHEN x % 11 = 0 THEN '' ELSE 'a&b<' || x || '>' || char(34) || 'q' || char(39) ||"
                   " ' \u00e9\u65e5' || char(13) || char(9) END FROM n;");
  AddSource("blank", "CREATE TABLE staff (id INTEGER PRIMARY KEY, note TEXT);"
                     "INSERT INTO staff VALUES (1, '  '); INSERT INTO staff VALUES (2, ' x ');");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  if (!client_) return;

  // Recorded from the engine that parsed every answer and wrote it again.
  const CallOutcome big = Query("<query><get><content>record</content>" + Target("big") + "</get></query>");
  ASSERT_TRUE(big.ok) << big.fault;
  const std::string firstRecord =
      "<root><response><table name=\"staff\"><record><column name=\"id\" type=\"DBTYPE_I4\">1</column><column "
      "name=\"name\" type=\"DBTYPE_STR\">name 1</column><column name=\"amount\" type=\"DBTYPE_R8\">0.25</column>"
      "<column name=\"note\" type=\"DBTYPE_STR\">a&amp;b&lt;1&gt;\"q' \u00e9\u65e5&#xD;\t</column></record>";
  EXPECT_EQ(big.decoded.substr(0, firstRecord.size()), firstRecord);
  EXPECT_EQ(big.decoded.size(), 2459814u);
  EXPECT_EQ(Fingerprint(big.decoded), "cdfbb3d5deb02635");

  const CallOutcome blank = Query("<query><get><content>record</content>" + Target("blank") + "</get></query>");
  ASSERT_TRUE(blank.ok) << blank.fault;
  EXPECT_EQ(blank.decoded,
            "<root><response><table name=\"staff\"><record><column name=\"id\" type=\"DBTYPE_I4\">1</column><column "
            "name=\"note\" type=\"DBTYPE_STR\"/></record><record><column name=\"id\" type=\"DBTYPE_I4\">2</column>"
            "<column name=\"note\" type=\"DBTYPE_STR\"> x </column></record></table></response></root>");
}

TEST_F(QueryAnswerRoad, AUnifyOverTheCallsMemoryIsRefusedWhileOtherCallsRunOn) {
  // Two sources of 100000 rows (some 11 MB held of each) with half their
  // keys shared, joined on the key. In WAL mode the driver steps through
  // the rows: what the call holds is what it unifies.
  const std::string rows = "CREATE TABLE staff (id INTEGER PRIMARY KEY, name TEXT); WITH RECURSIVE n(x) AS "
                           "(SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) INSERT INTO staff SELECT ";
  AddSource("sales", rows + "x, printf('%0100d', x) FROM n;", true);
  AddSource("hr", rows + "x + 50000, printf('%0100d', x) FROM n;", true);
  options_.homeFiles.push_back(
      {"unifier/staff.xml",
       "<unifyrule><Provider>MSDASQL.1</Provider><Dsn>sales</Dsn><Catalog>main</Catalog><unify>full outer join"
       "</unify><table name=\"staff\"><pattern><lid>person</lid><rid>name</rid></pattern></table></unifyrule>"});
  options_.serviceDwords = {{"AnswerMemoryMB", 16}};
  ASSERT_NO_FATAL_FAILURE(StartServer());
  if (!client_) return;
  std::unique_ptr<CVeltService> other = instance_->SignIn("administrator", "pw");
  ASSERT_TRUE(other);
  const auto unify = [&](const std::string& condition) {
    // A condition belongs to the target before it.
    const std::string where = "<condition>" + condition + "</condition>";
    return Query("<query><get><content>record</content>" + Target("sales") + where + Target("hr") + where +
                 "</get></query>");
  };

  std::atomic<bool> done{false};
  std::atomic<int> smallCalls{0}, smallFailures{0};
  std::thread beside([&] {
    while (!done) {
      if (!Call(*other, "GetLogCount").ok) ++smallFailures;
      ++smallCalls;
    }
  });
  for (int round = 0; round < 2; ++round) {
    const CallOutcome refused = unify("id > 0");
    EXPECT_EQ(refused.status, E_OUTOFMEMORY) << refused.fault;
    EXPECT_NE(refused.fault.find("AnswerMemoryMB"), std::string::npos) << refused.fault;
    EXPECT_NE(refused.fault.find("the answers it unifies"), std::string::npos) << refused.fault;
  }
  done = true;
  beside.join();
  EXPECT_GT(smallCalls.load(), 0);
  EXPECT_EQ(smallFailures.load(), 0);

  // A unify the call can hold is answered in full afterwards.
  const CallOutcome few = unify("id BETWEEN 49990 AND 50010");
  ASSERT_TRUE(few.ok) << few.fault;
  const std::vector<std::string> ids = ColumnTexts(few.decoded, "id");
  ASSERT_EQ(ids.size(), 21u) << few.decoded.substr(0, 400);
  EXPECT_EQ(ids.front(), "49990");
  EXPECT_EQ(ids.back(), "50010");
  EXPECT_NE(instance_->Events().find("the answers it unifies"), std::string::npos) << instance_->Events();
}

}  // namespace
}  // namespace quor::admin::testing
