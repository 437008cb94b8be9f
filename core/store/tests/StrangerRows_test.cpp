#include "core/StrangerRows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/store/tests/RepositoryFixture.h"
#include "platform/com/callcontext.h"
#include "platform/time/clock.h"

using namespace quor;
using namespace quor::core;
using namespace std::chrono_literals;

namespace {

class StrangerRowsTest : public quor::core::testing::RepositoryTest {
 protected:
  void TearDown() override {
    time::SetFixedTime(std::nullopt);
    RepositoryTest::TearDown();
  }

  // One failure from `address` at `now`: whether it was within the allowance.
  bool Fail(const std::string& address, time::TimePoint now) {
    time::SetFixedTime(now);
    bool heldBack = false;
    com::CallContext context;
    context.clientAddress = address;
    context.holdBack = &heldBack;
    com::CallContextScope scope(std::move(context));
    const bool admitted = strangers_.Admit(&log_);
    EXPECT_EQ(heldBack, !admitted);
    return admitted;
  }

  // The "(left out)" rows: per target, how many rows and the counts they told.
  struct Told {
    size_t rows = 0;
    uint64_t count = 0;
  };
  std::map<std::string, Told> LeftOutRows() {
    std::map<std::string, Told> told;
    CommandHolder command;
    RecordsetHolder rows;
    const com::Variant op[] = {com::Variant(com::Bstr(CStrangerRows::kLeftOut))};
    EXPECT_EQ(db_.ExecuteQuery(command, rows, "SELECT TARGET, LOGDESCRIPTION FROM QUORLOG WHERE OP = ?", op).code(), 0);
    while (rows && !rows->Eof()) {
      const std::string target = db_.GetFieldString(rows, "TARGET").ok() ? db_.LastFieldValue().ToUtf8() : "";
      EXPECT_EQ(db_.GetFieldString(rows, "LOGDESCRIPTION").code(), 0);
      Told& t = told[target];
      ++t.rows;
      t.count += std::strtoull(db_.LastFieldValue().ToUtf8().c_str(), nullptr, 10);
      EXPECT_EQ(db_.MoveNext(rows).code(), 0);
    }
    return told;
  }

  CLogDBConnectImpl log_{&db_};
  CStrangerRows strangers_;
};

// 300 addresses, more than the table counts apart, each failing as a client
// held back a second does: again at once when answered, a second later
// when held. The counts of those left out are gathered, an address's told
// at most once in the time its allowance takes to fill, the shared
// allowance's likewise; once told, they add up to what was left out.
TEST_P(StrangerRowsTest, ManyAddressesTellWhatWasLeftOutInFewRows) {
  if (!IsSqlite()) GTEST_SKIP() << "the table is read whole";
  constexpr int kAddressCount = 300;
  constexpr int kSeconds = 20;
  const time::TimePoint start = time::ParseUtc("2026-01-02T03:04:05Z").value();
  std::vector<std::string> addresses;
  for (int i = 0; i < kAddressCount; ++i) addresses.push_back("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200));

  uint64_t calls = 0, admitted = 0;
  for (int second = 0; second <= kSeconds; ++second)
    for (const std::string& address : addresses) {
      // Each answered failure is followed by the next at once (the same
      // instant, to a clock counting seconds); a held one ends the second.
      for (bool within = true; within;) {
        within = Fail(address, start + std::chrono::seconds(second));
        ++calls;
        admitted += within;
      }
    }
  // Past the telling time one more from each: every count held till then is
  // told. Those past the shared allowance's burst are left out after it
  // told its count: they are still to be told.
  uint64_t untold = 0;
  for (const std::string& address : addresses) {
    const bool within = Fail(address, start + std::chrono::seconds(kSeconds) + CStrangerRows::kTellEvery);
    ++calls;
    admitted += within;
    untold += !within;
  }

  const auto told = LeftOutRows();
  size_t rows = 0;
  uint64_t leftOut = 0;
  for (const auto& [target, t] : told) {
    rows += t.rows;
    leftOut += t.count;
  }
  EXPECT_EQ(admitted + leftOut + untold, calls);
  EXPECT_EQ(untold, kAddressCount - CStrangerRows::kAddresses - eventlog::kBurst);
  EXPECT_GT(leftOut, 0u);
  // Each address is left out once a second; its count is told at most once
  // in kTellEvery, and once more at the end.
  const size_t perKey = kSeconds / CStrangerRows::kTellEvery.count() + 2;
  EXPECT_LE(rows, (CStrangerRows::kAddresses + 1) * perKey);
  ASSERT_TRUE(told.contains("")) << "the addresses past the table share one count";
  EXPECT_LE(told.at("").rows, perKey);
  EXPECT_LE(told.size(), CStrangerRows::kAddresses + 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, StrangerRowsTest, ::testing::Values("sqlite"), quor::core::testing::EngineName);

}  // namespace
