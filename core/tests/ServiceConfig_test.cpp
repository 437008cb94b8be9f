#include <gtest/gtest.h>

#include "core/ServiceConfig.h"
#include "core/StatusCodes.h"
#include "core/tests/TestInstance.h"
#include "platform/text/text.h"

using namespace quor;
using namespace quor::core;
using quor::core::testing::TestInstance;

namespace {

std::vector<std::string> Narrow(const std::vector<com::Bstr>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.ToUtf8());
  return out;
}

const char* const kRepository =
    "<?xml version=\"1.0\"?>\n<!-- repository -->\n<OLEDBSetting>\n  <quorservice>VODB</quorservice>\n"
    "  <Provider>MSDASQL.1</Provider>\n  <ExtendedProperties>DRIVER={SQLite3};Database=x.db</ExtendedProperties>\n"
    "</OLEDBSetting>\n";

}  // namespace

TEST(ServiceSettings, RegistryValuesAndTheirDefaults) {
  TestInstance instance;
  CServiceConfig config;
  EXPECT_TRUE(config.HomeDir.IsNull());
  EXPECT_EQ(config.LogLevel, LOGLEVEL_NOT_READ);
  EXPECT_EQ(config.CompressThreshold, -1);
  EXPECT_EQ(config.DefaultAccessorProgID, u"QuorAccessor.LegacyDBAccessor");
  EXPECT_EQ(config.DefaultAccessorMethod, u"Query");

  // Nothing in the registry: defaults, and HomeDir counts as read.
  EXPECT_EQ(config.ReadHomeDir(), u"");
  config.ReadLogLevel();
  EXPECT_EQ(config.LogLevel, LOGLEVEL_NONE);
  config.ReadCompressThreshold();
  EXPECT_EQ(config.CompressThreshold, 0);
  EXPECT_FALSE(config.ReadAdminGroupName());
  EXPECT_TRUE(config.AdminGroupName.IsNull());

  auto key = instance.ServiceKey();
  EXPECT_TRUE(key.SetString("HomeDir", "/srv/\xE6\x97\xA5").ok());
  EXPECT_TRUE(key.SetString("LogLevel", "Detail").ok());
  EXPECT_TRUE(key.SetDword("CompressThreshold", 1).ok());
  EXPECT_TRUE(key.SetString("AdminGroupName", "").ok());
  EXPECT_EQ(config.ReadHomeDir(), u"/srv/\u65e5");
  config.ReadLogLevel();
  EXPECT_EQ(config.LogLevel, LOGLEVEL_DETAIL);
  EXPECT_TRUE(key.SetString("LogLevel", "detail").ok());
  config.ReadLogLevel();
  EXPECT_EQ(config.LogLevel, LOGLEVEL_NONE);
  config.ReadCompressThreshold();
  EXPECT_EQ(config.CompressThreshold, 1);
  EXPECT_TRUE(config.ReadAdminGroupName());
  EXPECT_TRUE(config.AdminGroupName.IsNull());  // empty text: none

  // A threshold stored as text is not a 32-bit number: compression stays off.
  EXPECT_TRUE(key.SetString("CompressThreshold", "1").ok());
  config.ReadCompressThreshold();
  EXPECT_EQ(config.CompressThreshold, 0);

  // A text written without its terminator ends at its real length.
  const uint8_t raw[] = {'/', 'h', 'o', 'm', 'e'};
  EXPECT_TRUE(key.SetValue("HomeDir", reg::Value{reg::ValueType::String, {raw, raw + sizeof raw}}).ok());
  EXPECT_EQ(config.ReadHomeDir(), u"/home");
}

TEST(ServiceSettings, AdminUsersAndUserGroupsSplitAsWritten) {
  TestInstance instance;
  auto key = instance.ServiceKey();
  EXPECT_TRUE(key.SetString("AdminUsers", "  alice,bob ,,carol").ok());
  CServiceConfig config;
  EXPECT_TRUE(config.ReadAdminUsers());
  EXPECT_EQ(Narrow(config.AdminUsers), (std::vector<std::string>{"alice", "bob ", "carol"}));
  EXPECT_TRUE(key.SetString("AdminUsers", "").ok());
  config.ReadAdminUsers();
  EXPECT_TRUE(config.AdminUsers.empty());

  reg::Key groups;
  EXPECT_TRUE(groups.Create(reg::Hive::LocalMachine, kUserGroupKey).ok());
  EXPECT_TRUE(groups.SetString("Editors", "dan,  erin").ok());
  EXPECT_TRUE(groups.SetString("Empty", "").ok());
  EXPECT_EQ(config.ReadUserGroups(), 0);
  ASSERT_EQ(config.UserGroups.size(), 2u);
  EXPECT_EQ(config.UserGroups[0].name, u"Editors");
  EXPECT_EQ(Narrow(config.UserGroups[0].members), (std::vector<std::string>{"dan", "erin"}));
  EXPECT_TRUE(config.UserGroups[1].members.empty());
}

TEST(ConfigFolder, RepositoryAndQuerySourcesAreSorted) {
  TestInstance instance;
  instance.SetHomeDir();
  instance.Write("config/b-repository.xml", kRepository);
  instance.Write("config/A-query.XML",
                 "<OLEDBSetting><Provider>MSDASQL</Provider><DataSource>sales</DataSource>"
                 "<CacheAuthentication>False</CacheAuthentication><ConnectTimeout>  30</ConnectTimeout>"
                 "<GeneralTimeout>soon</GeneralTimeout><encoding>EUC_JP</encoding><BindFlags>doc</BindFlags>"
                 "<Location>here</Location><progID>My.Accessor</progID><quorservice/></OLEDBSetting>");
  instance.Write("config/c-other.xml", "<OLEDBSetting><quorservice>vodb</quorservice></OLEDBSetting>");
  instance.Write("config/notes.txt", "not a definition");
  CServiceConfig config;
  config.ReadHomeDir();
  ASSERT_EQ(config.LoadConfigDirectory().code(), S_OK);

  ASSERT_EQ(config.QueryDataSources.size(), 1u);
  const DataSourceDefinition& query = *config.QueryDataSources[0];
  EXPECT_EQ(query.GetDataSource(), u"sales");
  EXPECT_FALSE(query.CacheAuthentication());  // "False" is false too
  EXPECT_EQ(query.ConnectTimeout(), 30);
  EXPECT_EQ(query.GeneralTimeout(), -1);
  EXPECT_EQ(query.GetLocation(), u"here");
  EXPECT_TRUE(query.GetInitialCatalog().IsNull());
  EXPECT_EQ(query.GetProgID(), u"My.Accessor");
  EXPECT_NE(query.GetConfigText().ToUtf8().find("<BindFlags>doc</BindFlags>"), std::string::npos);

  ASSERT_EQ(config.RepositoryDefinitions.size(), 1u);  // "vodb" is discarded
  EXPECT_EQ(config.RepositoryDefinitions[0]->GetProviderAnsi(), "MSDASQL.1");
  EXPECT_EQ(config.RepositoryDefinitions[0]->GetExtendedProperties(), u"DRIVER={SQLite3};Database=x.db");
  ASSERT_TRUE(config.RepositoryDocument);
  EXPECT_EQ(config.RepositoryDocument->documentElement()->nodeName(), "config");

  auto root = config.ConfigDocument->documentElement();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->childNodes().size(), 3u);  // in listing order: A, b, c
  EXPECT_NE(root->firstChild()->xml().find("sales"), std::string::npos);

  // The text changes and transactions go with is made with the document
  // and shared with a call's configuration.
  const std::shared_ptr<const com::Bstr> text = config.ConfigText;
  ASSERT_TRUE(text);
  EXPECT_EQ(text->ToUtf8(), root->xml());
  CServiceConfig call;
  call.ShareQueryParts(config);
  EXPECT_EQ(call.ConfigText, text);

  // Built lists are not built again; a reload starts over.
  EXPECT_EQ(config.BuildDataSourceDefinitions(config.ConfigDocument).code(), S_OK);
  EXPECT_EQ(config.QueryDataSources.size(), 1u);
  std::filesystem::remove(instance.home() + "/config/A-query.XML");
  ASSERT_EQ(config.ReloadConfig().code(), S_OK);
  EXPECT_TRUE(config.QueryDataSources.empty());
  EXPECT_EQ(config.RepositoryDefinitions.size(), 1u);
  ASSERT_TRUE(config.ConfigText);
  EXPECT_EQ(config.ConfigText->ToUtf8(), config.ConfigDocument->documentElement()->xml());
  EXPECT_EQ(config.ConfigText->ToUtf8().find("sales"), std::string::npos);
}

TEST(ConfigFolder, ABadFileIsSkippedAndTheOthersLoad) {
  struct Case {
    const char* name;
    const char* contents;
    HRESULT status;
  };
  const Case cases[] = {
      {"comment among entries", "<OLEDBSetting><Provider>x</Provider><!-- c --></OLEDBSetting>",
       QS_E_CONFIG_UNDEFINED_KEYWORD},
      {"lower-case provider", "<OLEDBSetting><provider>x</provider></OLEDBSetting>", QS_E_CONFIG_UNDEFINED_KEYWORD},
      {"XMLColumn", "<OLEDBSetting><Provider>x</Provider><XMLColumn>true</XMLColumn></OLEDBSetting>",
       QS_E_CONFIG_UNDEFINED_KEYWORD},
      {"other root", "<Settings><Provider>x</Provider></Settings>", QS_E_CONFIG_FORMAT_INVALID},
      {"empty file", "  \n", QS_E_CONFIG_EMPTY},
      {"not XML", "<OLEDBSetting><Provider>x</OLEDBSetting>", QS_E_XML_LOAD_FAILED},
      {"element as value", "<OLEDBSetting><Provider><x/></Provider></OLEDBSetting>", QS_E_CONFIG_PARSE_EXCEPTION},
  };
  for (const auto& c : cases) {
    TestInstance instance;
    instance.SetHomeDir();
    instance.Write("config/a.xml", kRepository);
    instance.Write("config/b.xml", c.contents);
    instance.Write("config/c.xml", "<OLEDBSetting><DataSource>sales</DataSource></OLEDBSetting>");
    CServiceConfig config;
    config.ReadHomeDir();
    EXPECT_EQ(config.LoadConfigDirectory().code(), S_OK) << c.name;
    EXPECT_EQ(config.RepositoryDefinitions.size(), 1u) << c.name;
    ASSERT_EQ(config.QueryDataSources.size(), 1u) << c.name;
    EXPECT_EQ(config.QueryDataSources[0]->GetDataSource(), u"sales") << c.name;
    EXPECT_EQ(config.ConfigDocument->documentElement()->childNodes().size(), 2u) << c.name;
    ASSERT_EQ(config.SkippedConfigFiles.size(), 1u) << c.name;
    EXPECT_EQ(config.SkippedConfigFiles[0].path, instance.home() + "/config/b.xml") << c.name;
    EXPECT_EQ(config.SkippedConfigFiles[0].status, c.status) << c.name;

    // Only bad files: the first one's status, nothing loaded; a reload
    // forgets what the load before skipped.
    std::filesystem::remove(instance.home() + "/config/a.xml");
    instance.Write("config/c.xml", c.contents);
    EXPECT_EQ(config.ReloadConfig().code(), c.status) << c.name;
    EXPECT_TRUE(config.RepositoryDefinitions.empty() && config.QueryDataSources.empty()) << c.name;
    EXPECT_EQ(config.SkippedConfigFiles.size(), 2u) << c.name;
  }

  TestInstance none;
  none.SetHomeDir();
  CServiceConfig config;
  config.ReadHomeDir();
  EXPECT_EQ(config.LoadConfigDirectory().code(), QS_E_CONFIG_NOT_EXIST);
  EXPECT_FALSE(config.ConfigDocument);
  EXPECT_FALSE(config.ConfigText);
}

TEST(TransformFolder, NestedAndFlatFilesAreNumberedInOrder) {
  TestInstance instance;
  instance.SetHomeDir();
  instance.Write("transform/a.xml",
                 "<?xml version=\"1.0\"?><!-- csv --><QuorTransform><transform><ProgID>FlatConvert.TransCSV</ProgID>"
                 "</transform><transform><ProgID>Second</ProgID></transform></QuorTransform>");
  instance.Write("transform/B.xml",
                 "<?xml version=\"1.0\"?><QuorTransform><transform/><ProgID>GridPage.TransXHTML</ProgID>"
                 "<Method>Convert</Method><Source/><Rule>r</Rule><Result/><Description>table</Description>"
                 "</QuorTransform>");
  instance.Write("transform/c.xml", "<QuorTransform/>");
  CServiceConfig config;
  config.ReadHomeDir();
  ASSERT_EQ(config.LoadTransformDirectory().code(), S_OK);
  ASSERT_TRUE(config.TransformDocument);
  EXPECT_EQ(config.TransformDocument->documentElement()->xml(),
            "<QuorTransform>"
            "<transform><ProgID>FlatConvert.TransCSV</ProgID><transID>trans:0</transID></transform>"
            "<transform><ProgID>Second</ProgID></transform>"
            "<transform><ProgID>GridPage.TransXHTML</ProgID><Method>Convert</Method><Source/><Rule>r</Rule>"
            "<Result/><Description>table</Description><transID>trans:1</transID></transform>"
            "</QuorTransform>");

  instance.Write("transform/d.xml", "<Other/>");
  EXPECT_EQ(config.ReloadTransform().code(), QS_E_TRANSFORM_FORMAT_INVALID);
  ASSERT_TRUE(config.TransformDocument);
  EXPECT_FALSE(config.TransformDocument->documentElement());

  TestInstance empty;
  empty.SetHomeDir();
  CServiceConfig none;
  none.ReadHomeDir();
  EXPECT_EQ(none.LoadTransformDirectory().code(), S_OK);
  EXPECT_FALSE(none.TransformDocument);
}

TEST(UnifierFolder, RulesPatternsAndDestinations) {
  TestInstance instance;
  instance.SetHomeDir();
  instance.Write("unifier/a.xml",
                 "<unifyrule><Provider>MSDASQL</Provider><Dsn>sales</Dsn>"
                 "<pattern><lid>A</lid><rid>B</rid></pattern>"
                 "<table name=\"T\"><pattern><lid>C</lid><rid>D</rid></pattern><pattern><lid>E</lid></pattern></table>"
                 "<destination><Provider>P2</Provider><Dsn>hr</Dsn><schema>dbo</schema>"
                 "<table name=\"U\"><pattern><lid>x</lid><rid>y</rid></pattern></table></destination>"
                 "<Catalog>late</Catalog>"
                 "<destination><Dsn>third</Dsn><schema>s</schema></destination>"
                 "</unifyrule><!-- after the rule: ignored -->");
  instance.Write("unifier/b.xml", "<unifyrule><unify>u</unify></unifyrule>");
  CServiceConfig config;
  config.ReadHomeDir();
  ASSERT_EQ(config.ReloadUnifyTable().code(), S_OK);
  const UnifyTableEntry* rule = config.UnifyTable.get();
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->GetDataSource(), u"sales");
  EXPECT_EQ(rule->GetCatalog(), u"late");
  ASSERT_EQ(rule->Patterns().size(), 3u);
  EXPECT_TRUE(rule->Patterns()[0].tableName.IsNull());
  EXPECT_EQ(rule->Patterns()[1].tableName, u"T");
  EXPECT_EQ(rule->Patterns()[2].lid, u"E");
  EXPECT_TRUE(rule->Patterns()[2].rid.IsNull());
  EXPECT_TRUE(rule->GetPattern().IsNull());

  const UnifyTableEntry* first = rule->GetNextDestination();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetDestinationProvider(), u"P2");
  EXPECT_EQ(first->GetDestinationSchema(), u"dbo");
  EXPECT_EQ(first->GetDestinationTable(), u"U");
  EXPECT_EQ(first->GetProvider(), u"MSDASQL");
  EXPECT_TRUE(first->GetCatalog().IsNull());  // the rule's catalog came later
  ASSERT_EQ(first->Patterns().size(), 1u);
  // Filed under the rule's table; the destination's own is its destination table.
  EXPECT_EQ(first->Patterns()[0].tableName, u"T");
  const UnifyTableEntry* second = first->GetNextDestination();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetCatalog(), u"late");
  EXPECT_EQ(second->GetDestinationSchema(), u"s");
  EXPECT_FALSE(second->GetNextDestination());

  ASSERT_TRUE(rule->GetNextRule());  // one rule per file, in folder order
  EXPECT_EQ(rule->GetNextRule()->GetUnify(), u"u");
  EXPECT_FALSE(rule->GetNextRule()->GetNextRule());
}

// A destination's records carry the name of the
// most recent rule-level "table" that had a name (none before any), while
// the destination holds its own table's name. So a destination's mapping
// renames the columns of the rule's table (the first target's result).
TEST(UnifierFolder, ADestinationsRecordsCarryTheRulesTableName) {
  TestInstance instance;
  instance.SetHomeDir();
  // As the console's editor writes it (on one line), laid out as
  // docs/operations.md shows it: the source, then a destination whose rows
  // are the source's columns (rid) with the destination table's names (lid).
  instance.Write("unifier/customers.xml",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                 "<unifyrule>\n"
                 "  <Provider>MSDASQL.1</Provider>\n"
                 "  <Dsn>shop</Dsn>\n"
                 "  <Catalog>main</Catalog>\n"
                 "  <unify>Full Outer Join</unify>\n"
                 "  <table name=\"customers\">\n"
                 "    <pattern><lid type=\"DBTYPE_I4\">cust_id</lid><rid type=\"DBTYPE_I4\">cust_id</rid></pattern>\n"
                 "  </table>\n"
                 "  <destination>\n"
                 "    <Provider>MSDASQL.1</Provider>\n"
                 "    <Dsn>crm</Dsn>\n"
                 "    <Catalog>main</Catalog>\n"
                 "    <unify>Left Inner Join</unify>\n"
                 "    <table name=\"contacts\">\n"
                 "      <pattern><lid type=\"DBTYPE_I4\">id</lid><rid type=\"DBTYPE_I4\">cust_id</rid></pattern>\n"
                 "    </table>\n"
                 "  </destination>\n"
                 "</unifyrule>\n");
  // Destinations before any named table, between two, and after a table
  // without a name (which does not count).
  instance.Write("unifier/order.xml",
                 "<unifyrule><Provider>P</Provider><Dsn>D</Dsn>"
                 "<destination><Dsn>d0</Dsn><table name=\"X0\"><pattern><lid>a</lid><rid>b</rid></pattern></table>"
                 "</destination>"
                 "<table name=\"first\"><pattern><lid>c</lid><rid>d</rid></pattern></table>"
                 "<destination><Dsn>d1</Dsn><table name=\"X1\"><pattern><lid>e</lid><rid>f</rid></pattern>"
                 "<pattern><lid>g</lid><rid>h</rid></pattern></table></destination>"
                 "<table name=\"second\"/><table><pattern><lid>i</lid><rid>j</rid></pattern></table>"
                 "<destination><Dsn>d2</Dsn><table><pattern><lid>k</lid><rid>l</rid></pattern></table></destination>"
                 "</unifyrule>");
  CServiceConfig config;
  config.ReadHomeDir();
  ASSERT_EQ(config.ReloadUnifyTable().code(), S_OK);
  ASSERT_TRUE(config.UnifyTable);

  // Folder order is the directory's: find each rule by its data source.
  const UnifyTableEntry* shop = nullptr;
  const UnifyTableEntry* ordered = nullptr;
  for (const UnifyTableEntry* rule = config.UnifyTable.get(); rule; rule = rule->GetNextRule())
    (rule->GetDataSource() == u"shop" ? shop : ordered) = rule;
  ASSERT_TRUE(shop && ordered);

  EXPECT_EQ(shop->GetPattern(), u"customers");
  const UnifyTableEntry* contacts = shop->GetNextDestination();
  ASSERT_TRUE(contacts);
  EXPECT_EQ(contacts->GetDestinationDsn(), u"crm");
  EXPECT_EQ(contacts->GetDestinationCatalog(), u"main");
  EXPECT_EQ(contacts->GetDestinationTable(), u"contacts");
  EXPECT_EQ(contacts->GetUnify(), u"Left Inner Join");
  ASSERT_EQ(contacts->Patterns().size(), 1u);
  EXPECT_EQ(contacts->Patterns()[0].tableName, u"customers");
  EXPECT_EQ(contacts->Patterns()[0].rid, u"cust_id");
  EXPECT_EQ(contacts->Patterns()[0].lid, u"id");
  EXPECT_EQ(contacts->GetPattern(), u"customers");
  EXPECT_FALSE(contacts->GetNextDestination());

  // The rule's own records are as before: each under its own table.
  ASSERT_EQ(ordered->Patterns().size(), 2u);
  EXPECT_EQ(ordered->Patterns()[0].tableName, u"first");
  EXPECT_TRUE(ordered->Patterns()[1].tableName.IsNull());
  EXPECT_EQ(ordered->GetPattern(), u"first");
  const UnifyTableEntry* d0 = ordered->GetNextDestination();
  ASSERT_TRUE(d0);
  EXPECT_EQ(d0->GetDestinationTable(), u"X0");
  ASSERT_EQ(d0->Patterns().size(), 1u);
  EXPECT_TRUE(d0->Patterns()[0].tableName.IsNull());  // no named table before it
  const UnifyTableEntry* d1 = d0->GetNextDestination();
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->GetDestinationTable(), u"X1");
  ASSERT_EQ(d1->Patterns().size(), 2u);
  EXPECT_EQ(d1->Patterns()[0].tableName, u"first");
  EXPECT_EQ(d1->Patterns()[1].tableName, u"first");
  const UnifyTableEntry* d2 = d1->GetNextDestination();
  ASSERT_TRUE(d2);
  EXPECT_TRUE(d2->GetDestinationTable().IsNull());
  ASSERT_EQ(d2->Patterns().size(), 1u);
  EXPECT_EQ(d2->Patterns()[0].tableName, u"second");  // the nameless table does not count
  EXPECT_EQ(d2->Patterns()[0].lid, u"k");
  EXPECT_FALSE(d2->GetNextDestination());
}

// A rule names its schema in either spelling, a destination in lower case.
TEST(UnifierFolder, TheSchemaIsReadInEitherSpellingOnRules) {
  for (const char* name : {"Schema", "schema"}) {
    TestInstance instance;
    instance.SetHomeDir();
    const std::string element = name;
    instance.Write("unifier/a.xml", "<unifyrule><Provider>P</Provider><Dsn>D</Dsn><" + element + ">src</" + element +
                                        "><destination><Provider>P</Provider><Dsn>E</Dsn><schema>dst</schema>"
                                        "<unify>u</unify><table name=\"T\"/></destination></unifyrule>");
    CServiceConfig config;
    config.ReadHomeDir();
    ASSERT_EQ(config.ReloadUnifyTable().code(), S_OK) << name;
    const UnifyTableEntry* rule = config.UnifyTable.get();
    ASSERT_TRUE(rule) << name;
    EXPECT_EQ(rule->GetSchema(), u"src") << name;
    EXPECT_TRUE(rule->GetCatalog().IsNull()) << name;
    ASSERT_TRUE(rule->GetNextDestination()) << name;
    EXPECT_EQ(rule->GetNextDestination()->GetDestinationSchema(), u"dst") << name;
    EXPECT_EQ(rule->GetNextDestination()->GetSchema(), u"src") << name;
  }
}

// A file in UTF-16 or in an encoding its declaration names is read as
// before: its memory counted from a scan of its text in a form of its own.
TEST(UnifierFolder, RulesInOtherEncodingsLoad) {
  const std::string rule = "<unifyrule><Dsn>caf\xE9</Dsn><table name=\"T\"><pattern><lid>a</lid></pattern></table></unifyrule>";
  std::string utf16 = "\xFF\xFE";
  for (const char c : rule) utf16 += std::string{c == '\xE9' ? '\xE9' : c, '\0'};
  const std::string files[] = {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + rule, utf16};
  for (const std::string& file : files) {
    TestInstance instance;
    instance.SetHomeDir();
    instance.Write("unifier/a.xml", file);
    CServiceConfig config;
    config.ReadHomeDir();
    ASSERT_EQ(config.ReloadUnifyTable().code(), S_OK);
    EXPECT_TRUE(config.SkippedUnifierFiles.empty());
    ASSERT_TRUE(config.UnifyTable);
    EXPECT_EQ(config.UnifyTable->GetDataSource(), u"caf\u00E9");
    ASSERT_EQ(config.UnifyTable->Patterns().size(), 1u);
    EXPECT_EQ(config.UnifyTable->Patterns()[0].tableName, u"T");
  }
}

TEST(UnifierFolder, ABrokenRuleFileIsSkippedAndTheOthersLoad) {
  const std::pair<const char*, HRESULT> cases[] = {
      {"<unifyrule><table name=\"T\"><!-- no --></table></unifyrule>", QS_E_UNIFYTABLE_STRUCTURE},
      {"<unifyrule><Other/></unifyrule>", QS_E_UNIFYTABLE_FORMAT},
      {"<unifyrule><destination><Table/></destination></unifyrule>", QS_E_UNIFYTABLE_FORMAT},
      {"<unifyrule><destination><Dsn>d</Dsn><Schema>s</Schema></destination></unifyrule>", QS_E_UNIFYTABLE_FORMAT},
      {"<rules/>", QS_E_UNIFYTABLE_FORMAT},
  };
  for (const auto& [contents, status] : cases) {
    TestInstance instance;
    instance.SetHomeDir();
    instance.Write("unifier/a.xml", "<unifyrule><Dsn>good</Dsn></unifyrule>");
    instance.Write("unifier/b.xml", contents);
    CServiceConfig config;
    config.ReadHomeDir();
    EXPECT_EQ(config.ReloadUnifyTable().code(), S_OK) << contents;
    EXPECT_TRUE(config.UnifyTable) << contents;
    ASSERT_EQ(config.SkippedUnifierFiles.size(), 1u) << contents;
    EXPECT_TRUE(config.SkippedUnifierFiles[0].path.ends_with("b.xml")) << contents;
    EXPECT_EQ(config.SkippedUnifierFiles[0].status, status) << contents;
  }

  TestInstance empty;
  empty.SetHomeDir();
  CServiceConfig config;
  config.ReadHomeDir();
  EXPECT_EQ(config.ReloadUnifyTable().code(), S_OK);
  EXPECT_FALSE(config.UnifyTable);
}
