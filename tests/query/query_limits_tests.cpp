// Query documents within bounds: a deep or wide document is refused with its
// limit named, a long one is answered whole; and a malformed unifier file,
// or one the memory budget cannot hold, costs only itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/OutsideSql.h"
#include "testing/ServerInstance.h"

namespace quor::admin::testing {
namespace {

constexpr HRESULT kXmlLoadFailed = static_cast<HRESULT>(0x81000085u);

class QueryLimitsRoad : public RoadTest {
 protected:
  void AddSource(const std::string& dsn, const std::string& sql) {
    const std::string file = (data_.Path() / (dsn + ".db")).string();
    ASSERT_EQ(oledb::testing::Capture("sqlite3 -batch '" + file + "' \"" + sql + "\" 2>&1"), "") << dsn;
    options_.homeFiles.push_back(
        {"config/" + dsn + ".xml", "<OLEDBSetting><Provider>MSDASQL.1</Provider><DataSource>" + dsn +
                                       "</DataSource><InitialCatalog>main</InitialCatalog><ExtendedProperties>"
                                       "DRIVER={SQLite3};Database=" + CVeltService::EscapeXml(file) +
                                       "</ExtendedProperties></OLEDBSetting>"});
  }
  static std::string Target(const std::string& dsn) {
    return "<target><provider>MSDASQL.1</provider><dsn>" + dsn +
           "</dsn><catalog>main</catalog><table>staff</table></target>";
  }
  static std::string Get(const std::string& dsn) { return "<get><content>record</content>" + Target(dsn) + "</get>"; }
  CallOutcome Query(const std::string& document) { return Call(*client_, "Query", {{"sqlstmt", document}}); }
  void StartServer() {
    QUOR_START_INSTANCE(options_);
    client_ = instance_->SignIn("administrator", "pw");
    ASSERT_TRUE(client_);
    client_->SetTimeout(std::chrono::seconds(120) * test::kSanitizerFactor);
  }

  st::TempDir data_;
  InstanceOptions options_;
  std::unique_ptr<CVeltService> client_;
};

TEST_F(QueryLimitsRoad, DeepOrWideDocumentsAreRefusedAndLongOnesAnswered) {
  AddSource("sales", "CREATE TABLE staff (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO staff VALUES (1, 'Ann');");
  ASSERT_NO_FATAL_FAILURE(StartServer());

  std::string deep = Get("sales");
  for (int i = 0; i < 100; ++i) deep = "<a>" + deep + "</a>";
  const CallOutcome tooDeep = Query("<query>" + deep + "</query>");
  EXPECT_FALSE(tooDeep.ok);
  EXPECT_EQ(tooDeep.status, kXmlLoadFailed) << tooDeep.fault;
  EXPECT_NE(FaultDescription(*client_).find("deeper than 64"), std::string::npos) << FaultDescription(*client_);

  std::string wide = "<get";
  for (int i = 0; i < 100; ++i) wide += " a" + std::to_string(i) + "=\"x\"";
  const CallOutcome tooWide = Query("<query>" + wide + "><content>record</content>" + Target("sales") + "</get></query>");
  EXPECT_FALSE(tooWide.ok);
  EXPECT_EQ(tooWide.status, kXmlLoadFailed) << tooWide.fault;
  EXPECT_NE(FaultDescription(*client_).find("more than 64 attributes"), std::string::npos)
      << FaultDescription(*client_);

  // Twenty thousand statements, a read first and last and listings between
  // (a read each would take minutes under the sanitizers): every answer, in
  // order.
  constexpr size_t kStatements = 20000;
  const std::string listing = "<get><content>transform</content>" + Target("sales") + "</get>";
  const CallOutcome one = Query("<query>" + listing + "</query>");
  ASSERT_TRUE(one.ok) << one.fault;
  const std::string inner = one.decoded.substr(6, one.decoded.size() - 13);  // without <root>, </root>
  std::string many = "<query>" + Get("sales"), expected = "<root>";
  const CallOutcome read = Query("<query>" + Get("sales") + "</query>");
  ASSERT_TRUE(read.ok) << read.fault;
  const std::string readInner = read.decoded.substr(6, read.decoded.size() - 13);
  expected += readInner;
  for (size_t i = 2; i < kStatements; ++i) {
    many += listing;
    expected += inner;
  }
  const CallOutcome answered = Query(many + Get("sales") + "</query>");
  ASSERT_TRUE(answered.ok) << answered.fault;
  EXPECT_TRUE(answered.decoded == expected + readInner + "</root>") << answered.decoded.substr(0, 2000);
}

TEST_F(QueryLimitsRoad, AMalformedUnifierFileIsSkippedAndReported) {
  AddSource("sales", "CREATE TABLE staff (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO staff VALUES (1, 'Ann');");
  AddSource("hr", "CREATE TABLE staff (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO staff VALUES (2, 'Hal');");
  options_.homeFiles.push_back(
      {"unifier/staff.xml",
       "<unifyrule><Provider>MSDASQL.1</Provider><Dsn>sales</Dsn><Catalog>main</Catalog><unify>full outer join"
       "</unify><table name=\"staff\"><pattern><lid>person</lid><rid>name</rid></pattern></table></unifyrule>"});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string both =
      "<query><get><content>record</content>" + Target("sales") + Target("hr") + "</get></query>";
  const CallOutcome before = Query(both);
  ASSERT_TRUE(before.ok) << before.fault;
  const std::filesystem::path junk = instance_->Home() / "unifier" / "junk.xml";
  std::ofstream(junk) << "junk\n";

  const CallOutcome reload = Call(*client_, "ReLoadUnifyTable");
  EXPECT_FALSE(reload.ok);
  EXPECT_EQ(reload.status, kXmlLoadFailed) << reload.fault;
  EXPECT_EQ(FaultDescription(*client_), "XML Loading was failed. Skipped: junk.xml (0x81000085).");
  EXPECT_NE(instance_->Events().find("The unifier file " + junk.string() + " is skipped"), std::string::npos)
      << instance_->Events();

  const CallOutcome single = Query("<query>" + Get("hr") + "</query>");
  ASSERT_TRUE(single.ok) << single.fault;
  EXPECT_EQ(ColumnTexts(single.decoded, "name"), std::vector<std::string>{"Hal"}) << single.decoded;

  // The valid rule still unifies the two sources as it did before.
  const CallOutcome unified = Query(both);
  ASSERT_TRUE(unified.ok) << unified.fault;
  EXPECT_EQ(unified.decoded, before.decoded);
  EXPECT_EQ(ColumnTexts(unified.decoded, "person"), (std::vector<std::string>{"Ann", ""})) << unified.decoded;
}

// Reading a unifier file takes memory from the calls' budget: one whose
// reading the budget cannot hold is left out, named, and the rules of the
// others, read under the same budget, stay in force.
TEST_F(QueryLimitsRoad, AUnifierFileTheBudgetCannotHoldIsSkippedAndReported) {
  AddSource("sales", "CREATE TABLE staff (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO staff VALUES (1, 'Ann');");
  AddSource("hr", "CREATE TABLE staff (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO staff VALUES (2, 'Hal');");
  const std::string rule =
      "<unifyrule><Provider>MSDASQL.1</Provider><Dsn>sales</Dsn><Catalog>main</Catalog><unify>full outer join"
      "</unify><table name=\"staff\"><pattern><lid>person</lid><rid>name</rid></pattern>";
  options_.homeFiles.push_back({"unifier/staff.xml", rule + "</table></unifyrule>"});
  options_.serviceDwords.push_back({"AllAnswersMemoryMB", 4});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string both =
      "<query><get><content>record</content>" + Target("sales") + Target("hr") + "</get></query>";
  const CallOutcome before = Query(both);
  ASSERT_TRUE(before.ok) << before.fault;

  // 1 MB of text whose tree would take about 25.
  std::string large = rule;
  for (int i = 0; large.size() < (1u << 20); ++i)
    large += "<pattern><lid>l" + std::to_string(i) + "</lid><rid>r" + std::to_string(i) + "</rid></pattern>";
  const std::filesystem::path file = instance_->Home() / "unifier" / "large.xml";
  std::ofstream(file) << large << "</table></unifyrule>";

  const CallOutcome reload = Call(*client_, "ReLoadUnifyTable");
  EXPECT_FALSE(reload.ok);
  EXPECT_EQ(reload.status, E_OUTOFMEMORY) << reload.fault;
  EXPECT_EQ(FaultDescription(*client_), "Out of memory Skipped: large.xml (0x8007000E).");
  EXPECT_NE(instance_->Events().find("The unifier file " + file.string() + " is skipped"), std::string::npos)
      << instance_->Events();

  const CallOutcome unified = Query(both);
  ASSERT_TRUE(unified.ok) << unified.fault;
  EXPECT_EQ(unified.decoded, before.decoded);
  EXPECT_EQ(ColumnTexts(unified.decoded, "person"), (std::vector<std::string>{"Ann", ""})) << unified.decoded;

  std::filesystem::remove(file);
  EXPECT_TRUE(Call(*client_, "ReLoadUnifyTable").ok);
}

}  // namespace
}  // namespace quor::admin::testing
