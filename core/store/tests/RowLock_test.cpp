// The row lock writers take against other servers: on PostgreSQL a writer of
// the same row on another connection is refused while it is held and takes
// it once it is let go, the key is the row's alone, and what a failed
// operation left for its caller survives the release; on SQLite nothing is
// taken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/store/RowLock.h"
#include "core/store/tests/RepositoryFixture.h"
#include "platform/com/callcontext.h"
#include "platform/com/errorinfo.h"
#include "platform/com/memory_budget.h"

namespace quor::core::testing {
namespace {

using store::RowLock;

class RowLockTest : public RepositoryTest {};

TEST_P(RowLockTest, AWriterOfTheRowOnAnotherConnectionIsRefusedWhileItIsHeld) {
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

  // The same row on another connection: refused once the wait is over, as
  // the holder keeps it throughout (a stalled server would).
  std::thread other([&] {
    CDBConnect::Lease lease(&db_);
    const RowLock lock(&db_, "QUORVESK", key);
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(lock.Refused(), !IsSqlite()) << "nothing is taken on SQLite";
  });
  // Another row, or the same key in another table, is free meanwhile.
  {
    CDBConnect::Lease lease(&db_);
    const RowLock row(&db_, "QUORVESK", com::Bstr::FromUtf8(Tagged("urn:other")));
    const RowLock table(&db_, "QUORCOLLAB", key);
    EXPECT_EQ(row.Held(), !IsSqlite());
    EXPECT_EQ(table.Held(), !IsSqlite());
  }
  other.join();
  release = true;
  first.join();
  // Released with its holder: the next writer takes it.
  std::thread next([&] {
    CDBConnect::Lease lease(&db_);
    const RowLock lock(&db_, "QUORVESK", key);
    EXPECT_EQ(lock.Held(), !IsSqlite());
    EXPECT_FALSE(lock.Refused());
  });
  next.join();
}

// A writer that finds the row held and cannot leave the workers does not
// wait on its worker: it is refused at once, even when the row is let go
// the moment it asks to leave.
TEST_P(RowLockTest, AWaiterThatCannotLeaveTheWorkersIsRefusedAtOnce) {
  if (IsSqlite()) GTEST_SKIP() << "nothing is taken on SQLite";
  const com::Bstr key = com::Bstr::FromUtf8(Tagged("urn:busy"));
  std::atomic<bool> taken{false}, release{false}, released{false};
  std::thread holder([&] {
    {
      CDBConnect::Lease lease(&db_);
      const RowLock lock(&db_, "QUORVESK", key);
      EXPECT_TRUE(lock.Held());
      taken = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    released = true;
  });
  while (!taken) std::this_thread::yield();

  int asked = 0;
  std::thread writer([&] {
    auto memory = std::make_shared<com::CallMemory>();
    memory->OnLarge([&] {
      ++asked;
      release = true;
      while (!released) std::this_thread::yield();
      return false;  // too many stand aside already
    });
    com::CallContext context;
    context.memory = memory;
    com::CallContextScope scope(std::move(context));
    CDBConnect::Lease lease(&db_);
    const RowLock lock(&db_, "QUORVESK", key);
    EXPECT_TRUE(lock.Refused());
    EXPECT_FALSE(lock.Held()) << "the writer waited on its worker for the row";
  });
  writer.join();
  release = true;
  holder.join();
  EXPECT_EQ(asked, 1);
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
