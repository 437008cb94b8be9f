// The row lock writers take against other servers: on PostgreSQL a writer of
// the same row on another connection waits until it ends, the key is the
// row's alone, and what a failed operation left for its caller survives the
// release; on SQLite nothing is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/store/RowLock.h"
#include "core/store/tests/RepositoryFixture.h"
#include "platform/com/errorinfo.h"
#include "testing/Timing.h"

namespace quor::core::testing {
namespace {

using store::RowLock;

class RowLockTest : public RepositoryTest {
 protected:
  // How many sessions wait for the advisory lock `key` (PostgreSQL's view).
  int64_t WaitingFor(int64_t key) {
    CDBConnect::Lease lease(&db_);
    const auto bits = static_cast<uint64_t>(key);
    const com::Variant params[] = {com::Variant(static_cast<int64_t>(bits >> 32)),
                                   com::Variant(static_cast<int64_t>(bits & 0xFFFFFFFFu))};
    CommandHolder command;
    RecordsetHolder rows;
    EXPECT_EQ(db_.ExecuteQuery(command, rows,
                               "SELECT COUNT(*) AS N FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
                               "objsubid = 1 AND classid::bigint = ? AND objid::bigint = ?",
                               params)
                  .code(),
              0);
    int64_t n = -1;
    if (rows && !rows->Eof() && db_.GetFieldString(rows, "N").code() == 0) n = std::stoll(db_.LastFieldValue().ToUtf8());
    db_.ReleaseQuery(command, rows);
    return n;
  }
};

TEST_P(RowLockTest, AWriterOfTheRowOnAnotherConnectionWaits) {
  const com::Bstr key = com::Bstr::FromUtf8(Tagged("urn:row"));
  std::atomic<bool> taken{false}, release{false};
  std::thread first([&] {
    CDBConnect::Lease lease(&db_);
    const RowLock lock(&db_, "QUORVESK", key);
    EXPECT_EQ(lock.Held(), !IsSqlite());
    taken = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!taken) std::this_thread::yield();

  std::atomic<bool> second{false};
  std::thread other([&] {
    CDBConnect::Lease lease(&db_);
    const RowLock lock(&db_, "QUORVESK", key);
    second = true;
  });
  // Another row, or the same key in another table, does not wait.
  {
    CDBConnect::Lease lease(&db_);
    const RowLock row(&db_, "QUORVESK", com::Bstr::FromUtf8(Tagged("urn:other")));
    const RowLock table(&db_, "QUORCOLLAB", key);
    EXPECT_EQ(row.Held(), !IsSqlite());
    EXPECT_EQ(table.Held(), !IsSqlite());
  }
  if (IsSqlite()) {
    EXPECT_TRUE(quor::test::WaitUntil([&] { return second.load(); })) << "nothing is taken on SQLite";
  } else {
    // The other writer waits on the row's lock, in the server.
    const int64_t row = RowLock::KeyOf("QUORVESK", key);
    EXPECT_TRUE(quor::test::WaitUntil([&] { return second.load() || WaitingFor(row) == 1; }));
    EXPECT_FALSE(second.load()) << "the same row on another connection";
    EXPECT_EQ(WaitingFor(row), 1);
  }
  release = true;
  first.join();
  other.join();
  EXPECT_TRUE(second.load());
}

TEST_P(RowLockTest, TheCallersFailureSurvivesTheRelease) {
  CDBConnect::Lease lease(&db_);
  {
    const RowLock lock(&db_, "QUORVESK", com::Bstr::FromUtf8(Tagged("urn:row")));
    // What the operation read, and what it leaves for the component's edge.
    db_.LastFieldValue() = com::Bstr(u"the operation's value");
    com::RaiseError(E_FAIL, com::Bstr(u"test"), com::Bstr(u"the operation's description"));
  }
  EXPECT_EQ(db_.LastFieldValue(), u"the operation's value");
  const auto info = com::GetErrorInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->description, u"the operation's description");
}

TEST(RowLockKey, NamesOneRowOfOneTable) {
  const com::Bstr uri(u"urn:vocontent:vodb000:alice-plan");
  EXPECT_EQ(RowLock::KeyOf("QUORVESK", uri), RowLock::KeyOf("QUORVESK", com::Bstr::FromUtf8(uri.ToUtf8())));
  EXPECT_NE(RowLock::KeyOf("QUORVESK", uri), RowLock::KeyOf("QUORCOLLAB", uri));
  EXPECT_NE(RowLock::KeyOf("QUORVESK", uri), RowLock::KeyOf("QUORVESK", com::Bstr(u"urn:vocontent:vodb000:alice-plan2")));
  // The table and the key stay apart: no pair of them makes another's text.
  EXPECT_NE(RowLock::KeyOf("QUORVESK", com::Bstr(u"Ra")), RowLock::KeyOf("QUORVESKR", com::Bstr(u"a")));
}

QUOR_INSTANTIATE_ENGINES(RowLockTest);

}  // namespace
}  // namespace quor::core::testing
