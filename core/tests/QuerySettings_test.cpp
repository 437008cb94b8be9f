#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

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
  // No unifier or transform folder: each is looked for until it is there.
  std::filesystem::remove(instance.home() + "/unifier");
  std::filesystem::remove(instance.home() + "/transform");
  CServiceConfig startup;
  startup.ReadHomeDir();
  int reports = 0;
  CQuerySettings settings([&] { return &startup; }, [&](const std::vector<SkippedConfigFile>&) { ++reports; });

  const std::shared_ptr<const QuerySnapshot> first = settings.Current();
  ASSERT_TRUE(first);
  EXPECT_EQ(settings.Current(), first);
  EXPECT_EQ(first->GetHomeDir(), startup.HomeDir);
  EXPECT_EQ(first->GetLogLevel(), LOGLEVEL_NOT_READ);

  const auto query = settings.ForQuery();
  ASSERT_TRUE(query.ok()) << query.status().message();
  const std::shared_ptr<const QuerySnapshot> loaded = *query;
  EXPECT_NE(loaded, first);
  EXPECT_NE(loaded->GetLogLevel(), LOGLEVEL_NOT_READ);
  EXPECT_EQ(settings.Current(), loaded);
  EXPECT_FALSE(loaded->GetUnifyTable());  // no unifier folder yet
  // Nothing new: the snapshot stays.
  EXPECT_EQ(*settings.ForQuery(), loaded);

  // A rule added later is found by the next Query, without a reload.
  std::filesystem::create_directory(instance.home() + "/unifier");
  instance.Write("unifier/big.xml",
                 "<unifyrule><Provider>MSDASQL.1</Provider><Dsn>big</Dsn><Catalog>c</Catalog><unify>full outer join"
                 "</unify><table name=\"mid\"><pattern><lid>label</lid><rid>t</rid></pattern></table></unifyrule>");
  const std::shared_ptr<const QuerySnapshot> ruled = *settings.ForQuery();
  EXPECT_TRUE(ruled->GetUnifyTable());
  EXPECT_FALSE(loaded->GetUnifyTable()) << "the earlier Query's snapshot changed";

  // A reload makes a new snapshot; the one a Query holds stays as it was.
  instance.Write("config/b.xml", "<OLEDBSetting><Provider>x</Provider><!-- c --></OLEDBSetting>");
  std::vector<SkippedConfigFile> skipped;
  const xml::DocumentPtr config = ruled->GetConfigDocument();
  ASSERT_TRUE(config);
  EXPECT_TRUE(settings.Reload(&CServiceConfig::ReloadConfig, &skipped).ok());
  const std::shared_ptr<const QuerySnapshot> reloaded = settings.Current();
  EXPECT_NE(reloaded, ruled);
  EXPECT_EQ(ruled->GetConfigDocument(), config);
  EXPECT_NE(reloaded->GetConfigDocument(), config);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].path.find("b.xml"), std::string::npos);
  EXPECT_EQ(reports, 1);
  ASSERT_TRUE(reloaded->GetConfigDocument());
  EXPECT_EQ(reloaded->GetLogLevel(), loaded->GetLogLevel());  // the reload started from the snapshot in force

  // A transform folder the loader refuses fails the Query; the snapshot in force stays.
  std::filesystem::create_directory(instance.home() + "/transform");
  instance.Write("transform/t.xml", "<Other/>");
  const std::shared_ptr<const QuerySnapshot> before = settings.Current();
  ASSERT_FALSE(before->GetTransformDocument());
  EXPECT_EQ(settings.ForQuery().status().code(), QS_E_TRANSFORM_FORMAT_INVALID);
  EXPECT_EQ(settings.Current(), before);

  settings.Reset();
  const std::shared_ptr<const QuerySnapshot> again = settings.Current();
  EXPECT_NE(again, reloaded);
  EXPECT_FALSE(again->GetConfigDocument());  // made from the start-up settings again
  EXPECT_EQ(again->GetHomeDir(), startup.HomeDir);
}

// Empty unifier and transform folders (as a new instance has them) are read
// by the first Query, which makes the snapshot ready: the Queries after take
// it as it is and read no folder, so a rule written later waits for
// ReLoadUnifyTable. Reloads meanwhile replace it under Queries that hold it.
TEST(QuerySettings, EmptyFoldersAreReadOnceAndLaterQueriesLoadNothing) {
  TestInstance instance;
  instance.SetHomeDir();
  instance.Write("config/a.xml", "<OLEDBSetting><DataSource>sales</DataSource></OLEDBSetting>");
  CServiceConfig startup;
  startup.ReadHomeDir();
  ASSERT_EQ(startup.LoadConfigDirectory().code(), S_OK);
  CQuerySettings settings([&] { return &startup; }, {});

  const auto first = settings.ForQuery();
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE((*first)->ReadyForQuery());
  EXPECT_FALSE((*first)->GetUnifyTable());
  EXPECT_FALSE((*first)->GetTransformDocument());
  EXPECT_EQ(settings.QueryLoads(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*settings.ForQuery(), *first);
  EXPECT_EQ(settings.QueryLoads(), 1u) << "a later Query went to the folders again";

  instance.Write("unifier/big.xml", "<unifyrule><Provider>MSDASQL.1</Provider><Dsn>big</Dsn></unifyrule>");
  EXPECT_EQ(*settings.ForQuery(), *first);
  EXPECT_FALSE((*settings.ForQuery())->GetUnifyTable());

  // Queries on other threads while the unify table is reloaded: each holds
  // a whole snapshot, the old or a new one, and none loads.
  std::vector<std::thread> queries;
  std::atomic<int> whole{0};
  for (int t = 0; t < 4; ++t)
    queries.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (const auto taken = settings.ForQuery(); taken.ok() && (*taken)->GetConfigDocument()) ++whole;
    });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(settings.Reload(&CServiceConfig::ReloadUnifyTable).ok());
  for (auto& query : queries) query.join();
  EXPECT_EQ(whole.load(), 800);
  EXPECT_TRUE(settings.Current()->GetUnifyTable());
  EXPECT_EQ(settings.QueryLoads(), 1u);
}
