// SqliteDb's failures as values: each names the step and SQLite's reason and
// carries the code of SQLite's error class, so that a caller can tell a
// missing database from a damaged, busy or read-only one without a log.
#include "platform/db/sqlite_db.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/status_assert.h"

namespace {

using bk::SqliteDb;
using bk::Status;
using bk::StatusCode;
using bk::test::IsOk;

class SqliteDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bk-sqlite-db-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A database with one table "t", closed again.
  std::string MakeDatabase(const std::string& name) const {
    SqliteDb db;
    EXPECT_TRUE(IsOk(db.Open(Path(name), 1000, SqliteDb::kCreate)));
    EXPECT_TRUE(IsOk(db.Exec("CREATE TABLE t (x INTEGER)")));
    return Path(name);
  }

  std::string dir_;
};

TEST_F(SqliteDbTest, OpenTellsAMissingFromADamagedDatabase) {
  {
    std::ofstream garbage(Path("garbage.db"));
    garbage << std::string(4096, 'x');
  }
  struct Case {
    const char* name;
    std::string path;
    SqliteDb::OpenMode mode;
    StatusCode code;
    std::string message;  // a part of it
  };
  // clang-format off
  const Case cases[] = {
    {"missing file",           Path("none.db"),              SqliteDb::kExisting, StatusCode::kNotFound,   "no database at " + Path("none.db") + ": No such file or directory"},
    {"missing file, read only", Path("none.db"),             SqliteDb::kReadOnly, StatusCode::kNotFound,   "no database at " + Path("none.db")},
    {"not a database",         Path("garbage.db"),           SqliteDb::kExisting, StatusCode::kCorruption, "file is not a database"},
    {"directory under a file", Path("garbage.db") + "/x/h.db", SqliteDb::kCreate, StatusCode::kIoError,    "cannot create the directory of " + Path("garbage.db") + "/x/h.db"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteDb db;
    const Status opened = db.Open(c.path, 1000, c.mode);
    EXPECT_EQ(opened.code(), c.code) << opened.ToString();
    EXPECT_NE(opened.message().find(c.message), std::string::npos) << opened.ToString();
    EXPECT_FALSE(db.is_open());
  }
  EXPECT_FALSE(std::filesystem::exists(Path("none.db"))) << "a missing database was created";
}

TEST_F(SqliteDbTest, StatementFailuresCarryTheirStepAndClass) {
  const std::string path = MakeDatabase("h.db");
  SqliteDb db;
  ASSERT_TRUE(IsOk(db.Open(path, 1000)));

  const Status missing = db.Exec("SELECT * FROM nowhere");
  EXPECT_EQ(missing.code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(missing.message(), "no such table: nowhere");

  const bk::StatusOr<bk::SqliteStatement> prepared = db.Prepare("SELECT * FROM nowhere");
  EXPECT_EQ(prepared.status().code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(prepared.status().message(), "prepare: no such table: nowhere");

  // Another connection holds the write lock; without a busy time-out the
  // second writer is told at once that the database is busy.
  SqliteDb holder;
  ASSERT_TRUE(IsOk(holder.Open(path, 1000)));
  ASSERT_TRUE(IsOk(holder.Exec("BEGIN IMMEDIATE")));
  SqliteDb writer;
  ASSERT_TRUE(IsOk(writer.Open(path, 0)));
  const Status busy = writer.Exec("BEGIN IMMEDIATE");
  EXPECT_EQ(busy.code(), StatusCode::kUnavailable) << busy.ToString();
  ASSERT_TRUE(IsOk(holder.Exec("ROLLBACK")));

  // A read-only connection refuses a write.
  SqliteDb reader;
  ASSERT_TRUE(IsOk(reader.Open(path, 1000, SqliteDb::kReadOnly)));
  bk::StatusOr<bk::SqliteStatement> insert = reader.Prepare("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(IsOk(insert.status()));
  EXPECT_NE(insert->Step(), SQLITE_DONE);
  const Status refused = reader.Cause("insert");
  EXPECT_EQ(refused.code(), StatusCode::kPermissionDenied) << refused.ToString();
  EXPECT_EQ(refused.message().rfind("insert: ", 0), 0u) << refused.ToString();
}

}  // namespace
