// The SQLite connection keeps the statements it prepared and runs them again:
// each run sees only its own parameters, a run that failed half-way leaves the
// statement ready for the next, and texts beyond the kept ones still run. The
// Store's database runs with a write-ahead log.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dev_store/record_store.h"
#include "dev_store/sqlite.h"
#include "testing/temp_dir.h"

namespace corvane::devstore {
namespace {

using corvane::testing::TempDir;

std::unique_ptr<Database> openDatabase(const TempDir& dir) {
  auto db = Database::open(dir.file("test.db"));
  EXPECT_TRUE(db.ok());
  return std::move(*db);
}

// The first column of every row, NULL as "NULL".
std::vector<std::string> firstColumn(const Result<std::vector<SqlRow>>& rows) {
  std::vector<std::string> values;
  if (!rows.ok()) return {"error: " + rows.error().message()};
  for (const auto& row : *rows) values.push_back(row.columns.at(0).value_or("NULL"));
  return values;
}

TEST(SqliteDatabase, AKeptStatementSeesOnlyTheParametersOfItsOwnRun) {
  TempDir dir;
  auto db = openDatabase(dir);
  ASSERT_TRUE(db->execute("CREATE TABLE t (k TEXT, v TEXT); INSERT INTO t VALUES ('a', '1'), ('b', '2'), ('c', NULL)"));
  const std::string byKey = "SELECT v FROM t WHERE k = ?1 OR ?1 IS NULL ORDER BY k";
  struct Case {
    std::vector<SqlValue> parameters;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{std::string_view("a")}, {"1"}},
      {{std::string_view("b")}, {"2"}},
      {{}, {"1", "2", "NULL"}},  // no value bound: NULL, not the last run's "b"
      {{std::string_view("z")}, {}},
      {{nullptr}, {"1", "2", "NULL"}},
      {{std::string_view("a")}, {"1"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(firstColumn(db->query(byKey, cases[i].parameters)), cases[i].expected);
  }
}

TEST(SqliteDatabase, AStatementThatFailedRunsAgain) {
  TempDir dir;
  auto db = openDatabase(dir);
  ASSERT_TRUE(db->execute("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  const std::string insert = "INSERT INTO t (k) VALUES (?)";
  EXPECT_TRUE(db->query(insert, {std::string_view("a")}).ok());
  const auto duplicate = db->query(insert, {std::string_view("a")});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_NE(duplicate.error().message().find("UNIQUE constraint failed"), std::string::npos)
      << duplicate.error().message();
  EXPECT_TRUE(db->query(insert, {std::string_view("b")}).ok());
  EXPECT_EQ(firstColumn(db->query("SELECT k FROM t ORDER BY k")), (std::vector<std::string>{"a", "b"}));
}

TEST(SqliteDatabase, TextsBeyondTheKeptOnesStillRun) {
  TempDir dir;
  auto db = openDatabase(dir);
  for (std::size_t i = 0; i < Database::kMaxKeptStatements + 10; ++i) {
    const std::string text = "SELECT " + std::to_string(i) + " + ?";
    EXPECT_EQ(firstColumn(db->query(text, {std::int64_t{1}})), std::vector<std::string>{std::to_string(i + 1)});
    EXPECT_EQ(firstColumn(db->query(text, {std::int64_t{2}})), std::vector<std::string>{std::to_string(i + 2)});
  }
}

TEST(RecordStoreFile, RunsWithAWriteAheadLog) {
  TempDir dir;
  {
    auto store = RecordStore::open(dir.file("store.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
  }
  auto db = Database::open(dir.file("store.db"));
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(firstColumn((*db)->query("PRAGMA journal_mode")), std::vector<std::string>{"wal"});
}

}  // namespace
}  // namespace corvane::devstore
