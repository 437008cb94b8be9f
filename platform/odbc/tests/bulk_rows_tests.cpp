// A result read with SetBulkRows (every text column bound; on PostgreSQL,
// rows a block at a time) gives every value as a statement reading row by
// row does: NULLs, empty texts, multi-byte UTF-8, texts longer than a bound
// buffer, numbers, the rows of a last block that is not full; and a failure
// further on comes at the same row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/odbc/odbc.h"
#include "testing/TempDir.h"

namespace quor::odbc {
namespace {

struct Read {
  std::vector<Value> values;  // row after row
  size_t rows = 0;
  Status failure;
};

class BulkRows : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      odbc_ = "DRIVER={SQLite3};Database=" + dir_.File("bulk.db");
    } else {
      const char* pg = std::getenv("QUOR_TEST_PG");
      if (!pg || !*pg) {
        if (std::getenv("CI")) FAIL() << "QUOR_TEST_PG is not set: the test command must start PostgreSQL";
        GTEST_SKIP() << "QUOR_TEST_PG not set";
      }
      odbc_ = pg;
    }
  }

  std::shared_ptr<Connection> Open(const std::string& more = "") const {
    auto connection = std::make_shared<Connection>();
    const Status opened = connection->Open(odbc_ + more, 10);
    EXPECT_TRUE(opened.ok()) << opened.message();
    return opened.ok() ? connection : nullptr;
  }

  static Read ReadAll(const std::shared_ptr<Connection>& connection, const std::string& sql, bool bulk,
                      NarrowText narrow) {
    Read read;
    Statement select(connection);
    select.SetNarrowText(narrow);
    select.SetBulkRows(bulk);
    if (read.failure = select.Execute(sql); !read.failure.ok()) return read;
    for (;;) {
      Result<bool> row = select.Fetch();
      if (!row.ok()) {
        read.failure = row.status();
        return read;
      }
      if (!*row) return read;
      ++read.rows;
      for (size_t c = 0; c < select.columns().size(); ++c) {
        Result<Value> value = select.Get(c);
        if (!value.ok()) {
          read.failure = value.status();
          return read;
        }
        read.values.push_back(std::move(*value));
      }
    }
  }

  test::TempDir dir_{"quor-odbc-bulk"};
  std::string odbc_;
};

TEST_P(BulkRows, EveryValueAsReadRowByRow) {
  const auto connection = Open(GetParam() == "postgres" ? ";UseDeclareFetch=1;Fetch=1000" : "");
  ASSERT_TRUE(connection);
  if (GetParam() == "postgres") {
    EXPECT_GT(connection->BlockRows(64), 1u) << "the block path is what is tested";
    // A result of many wide columns takes fewer rows at a time.
    EXPECT_LT(connection->BlockRows(size_t{64} << 10), connection->BlockRows(64));
  }
  ASSERT_TRUE(Statement(connection)
                  .Execute("CREATE TEMPORARY TABLE b (id INTEGER, n BIGINT, r DOUBLE PRECISION, s VARCHAR(20), "
                           "t TEXT, d DECIMAL(9,2))")
                  .ok());
  // Texts of every UTF-8 length, empty, NULL, and longer than a bound
  // buffer in bytes and in characters; 250 rows, so the last block is short.
  const std::string mixed = "a<b>&'\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";
  const std::string texts[] = {"", mixed, std::string(255, 'x'), std::string(256, 'y'), std::string(300, 'z'),
                               [&] {
                                 std::string many;
                                 while (many.size() < 1000) many += mixed;
                                 return many;
                               }(),
                               std::string(20000, 'w')};
  for (int id = 0; id < 250; ++id) {
    Statement insert(connection);
    const size_t k = static_cast<size_t>(id) % std::size(texts);
    std::vector<Param> params = {Param::Int(id),
                                 id % 4 == 0 ? Param::Null(Param::Kind::BigInt) : Param::Big(int64_t{1} << 40 | id),
                                 id % 5 == 0 ? Param::Null(Param::Kind::Double) : Param::Real(id / 7.0),
                                 id % 6 == 0 ? Param::Null(Param::Kind::Text) : Param::Text(mixed.substr(0, k)),
                                 id % 9 == 0 ? Param::Null(Param::Kind::Text) : Param::Text(texts[k]),
                                 Param::Text(std::to_string(id) + ".25")};
    ASSERT_TRUE(insert.Execute("INSERT INTO b VALUES (?, ?, ?, ?, ?, ?)", params).ok()) << id;
  }
  const std::string query = "SELECT id, n, r, s, t, d FROM b ORDER BY id";
  for (const NarrowText narrow : {NarrowText::None, NarrowText::NarrowTypes}) {
    const Read rowByRow = ReadAll(connection, query, false, narrow);
    const Read bulk = ReadAll(connection, query, true, narrow);
    ASSERT_TRUE(rowByRow.failure.ok()) << rowByRow.failure.message();
    ASSERT_TRUE(bulk.failure.ok()) << bulk.failure.message();
    EXPECT_EQ(bulk.rows, 250u);
    ASSERT_EQ(bulk.values.size(), rowByRow.values.size());
    for (size_t i = 0; i < bulk.values.size(); ++i) {
      const Value& a = bulk.values[i];
      const Value& b = rowByRow.values[i];
      EXPECT_TRUE(a.kind == b.kind && a.integer == b.integer && a.real == b.real && a.text == b.text &&
                  a.narrow == b.narrow)
          << "row " << i / 6 << " column " << i % 6 << ": " << a.text.substr(0, 40) << " / " << b.text.substr(0, 40);
    }
  }
  // The statement reads another result, of other columns, as well.
  const Read after = ReadAll(connection, "SELECT t FROM b WHERE id = 6", true, NarrowText::None);
  ASSERT_TRUE(after.failure.ok()) << after.failure.message();
  ASSERT_EQ(after.values.size(), 1u);
  EXPECT_EQ(after.values[0].text, texts[6]);
}

// psqlODBC takes its cursor's rows from the server a batch at a time, and a
// batch that fails gives none: blocks that divide the batches meet the
// failure at the row a row-by-row read meets it, whatever the batch's size.
TEST_P(BulkRows, AFailureFurtherOnComesAtTheSameRow) {
  if (GetParam() != "postgres") GTEST_SKIP() << "SQLite's rows come one at a time";
  for (const char* fetch : {"7", "1000"}) {
    const auto connection = Open(std::string(";UseDeclareFetch=1;Fetch=") + fetch);
    ASSERT_TRUE(connection);
    EXPECT_GT(connection->BlockRows(64), 1u);
    const std::string query =
        "SELECT i, CASE WHEN i = 2345 THEN (1 / (i - i))::text ELSE 'v' || i END FROM generate_series(1, 3000) AS i";
    const Read rowByRow = ReadAll(connection, query, false, NarrowText::NarrowTypes);
    const Read bulk = ReadAll(connection, query, true, NarrowText::NarrowTypes);
    EXPECT_FALSE(rowByRow.failure.ok()) << fetch;
    EXPECT_FALSE(bulk.failure.ok()) << fetch;
    EXPECT_EQ(bulk.failure.message(), rowByRow.failure.message()) << fetch;
    EXPECT_EQ(bulk.rows, rowByRow.rows) << fetch;
    EXPECT_LT(bulk.rows, 2345u) << fetch;
    // The connection goes on.
    EXPECT_TRUE(ReadAll(connection, "SELECT 1", true, NarrowText::None).failure.ok()) << fetch;
  }
}

// SQLite's driver holds numbers as text, and a bulk read binds them as text:
// every number, and anything else a number column may hold (SQLite keeps a
// text or a real where it cannot convert it), reads in bulk as it does a row
// at a time, failure included.
TEST_P(BulkRows, NumbersReadInBulkAsRowByRow) {
  if (GetParam() != "sqlite") GTEST_SKIP() << "psqlODBC gives numbers as numbers";
  const auto connection = Open();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(Statement(connection).Execute("CREATE TABLE n (id INTEGER PRIMARY KEY, i INTEGER, r REAL)").ok());
  const std::string odd[] = {"0", "-0", "7", "'007'", "' 7'", "'+5'", "'12abc'", "'abc'", "''", "1.5", "-1.5e-7",
                             "'0x10'", "9223372036854775807", "-9223372036854775808", "'99999999999999999999'",
                             "1e300", "-1e-300", "4.9e-324", "1.7976931348623157e308", "'1e999'", "'inf'", "'nan'",
                             "'-'", "'1e'", "'.5'", "'" + std::string(100, '9') + "'", "x'3132'", "NULL"};
  int id = 0;
  for (const std::string& v : odd)
    ASSERT_TRUE(Statement(connection)
                    .Execute("INSERT INTO n VALUES (" + std::to_string(++id) + ", " + v + ", " + v + ")")
                    .ok())
        << v;
  // Reals of every size and precision.
  uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int k = 0; k < 2000; ++k) {
    bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::vector<Param> params = {Param::Int(++id), Param::Big(static_cast<int64_t>(bits)), Param::Real(d)};
    ASSERT_TRUE(Statement(connection).Execute("INSERT INTO n VALUES (?, ?, ?)", params).ok());
  }
  // A row at a time, so that one whose value the driver refuses fails alone.
  for (int row = 1; row <= id; ++row) {
    const std::string query = "SELECT i, r FROM n WHERE id = " + std::to_string(row);
    const Read rowByRow = ReadAll(connection, query, false, NarrowText::NarrowTypes);
    const Read bulk = ReadAll(connection, query, true, NarrowText::NarrowTypes);
    ASSERT_EQ(bulk.failure.message(), rowByRow.failure.message()) << row;
    ASSERT_EQ(bulk.values.size(), rowByRow.values.size()) << row;
    for (size_t i = 0; i < bulk.values.size(); ++i) {
      const Value& a = bulk.values[i];
      const Value& b = rowByRow.values[i];
      EXPECT_TRUE(a.kind == b.kind && a.integer == b.integer &&
                  std::memcmp(&a.real, &b.real, sizeof a.real) == 0 && a.text == b.text)
          << "row " << row << " column " << i << ": " << a.integer << " " << a.real << " / " << b.integer << " "
          << b.real;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, BulkRows, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quor::odbc
