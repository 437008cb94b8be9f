#include <gtest/gtest.h>

#include "core/QuerySettings.h"
#include "core/StatusCodes.h"
#include "core/tests/TestInstance.h"

using namespace quor;
using namespace quor::core;
using quor::core::testing::TestInstance;

// A Query runs on a snapshot holding what it reads, which nothing changes
// under it: the first Query's loads go in force for the calls after, a
// folder still absent is looked for again by the next Query, a reload makes
// a new snapshot, and a load that fails fails the Query and changes nothing.
TEST(QuerySettings, AQueryRunsOnASnapshotNothingChangesUnderIt) {
  TestInstance instance;
  instance.SetHomeDir();
  instance.Write("config/a.xml", "<OLEDBSetting><DataSource>sales</DataSource></OLEDBSetting>");
  CServiceConfig startup;
  startup.ReadHomeDir();
  int reports = 0;
  CQuerySettings settings([&] { return &startup; }, [&](const std::vector<SkippedConfigFile>&) { ++reports; });

  const std::shared_ptr<const CServiceConfig> first = settings.Current();
  ASSERT_TRUE(first);
  EXPECT_EQ(settings.Current(), first);
  EXPECT_EQ(first->HomeDir, startup.HomeDir);
  EXPECT_EQ(first->LogLevel, LOGLEVEL_NOT_READ);

  const auto query = settings.ForQuery();
  ASSERT_TRUE(query.ok()) << query.status().message();
  const std::shared_ptr<const CServiceConfig> loaded = *query;
  EXPECT_NE(loaded, first);
  EXPECT_NE(loaded->LogLevel, LOGLEVEL_NOT_READ);
  EXPECT_EQ(settings.Current(), loaded);
  EXPECT_FALSE(loaded->UnifyTable);  // no unifier folder yet
  // Nothing new: the snapshot stays.
  EXPECT_EQ(*settings.ForQuery(), loaded);

  // A rule added later is found by the next Query, without a reload.
  instance.Write("unifier/big.xml",
                 "<unifyrule><Provider>MSDASQL.1</Provider><Dsn>big</Dsn><Catalog>c</Catalog><unify>full outer join"
                 "</unify><table name=\"mid\"><pattern><lid>label</lid><rid>t</rid></pattern></table></unifyrule>");
  const std::shared_ptr<const CServiceConfig> ruled = *settings.ForQuery();
  EXPECT_TRUE(ruled->UnifyTable);
  EXPECT_FALSE(loaded->UnifyTable) << "the earlier Query's snapshot changed";

  // A reload makes a new snapshot; the one a Query holds stays as it was.
  instance.Write("config/b.xml", "<OLEDBSetting><Provider>x</Provider><!-- c --></OLEDBSetting>");
  std::vector<SkippedConfigFile> skipped;
  const xml::DocumentPtr config = ruled->ConfigDocument;
  ASSERT_TRUE(config);
  EXPECT_TRUE(settings.Reload(&CServiceConfig::ReloadConfig, &skipped).ok());
  const std::shared_ptr<const CServiceConfig> reloaded = settings.Current();
  EXPECT_NE(reloaded, ruled);
  EXPECT_EQ(ruled->ConfigDocument, config);
  EXPECT_NE(reloaded->ConfigDocument, config);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].path.find("b.xml"), std::string::npos);
  EXPECT_EQ(reports, 1);
  ASSERT_TRUE(reloaded->ConfigDocument);
  EXPECT_EQ(reloaded->LogLevel, loaded->LogLevel);  // the reload started from the snapshot in force

  // A transform folder the loader refuses fails the Query; the snapshot in force stays.
  instance.Write("transform/t.xml", "<Other/>");
  const std::shared_ptr<const CServiceConfig> before = settings.Current();
  ASSERT_FALSE(before->TransformDocument);
  EXPECT_EQ(settings.ForQuery().status().code(), QS_E_TRANSFORM_FORMAT_INVALID);
  EXPECT_EQ(settings.Current(), before);

  settings.Reset();
  const std::shared_ptr<const CServiceConfig> again = settings.Current();
  EXPECT_NE(again, reloaded);
  EXPECT_FALSE(again->ConfigDocument);  // made from the start-up settings again
  EXPECT_EQ(again->HomeDir, startup.HomeDir);
}
