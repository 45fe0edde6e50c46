#include "platform/db/sqlite_history_adapter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/db/history_key_status.h"
#include "platform/db/history_schema.h"
#include "platform/db/history_seed.h"
#include "platform/db/sqlite_db.h"
#include "query/promise.h"
#include "tests/reencrypt/key_change_root.h"
#include "tests/support/log_capture.h"

namespace {

using bk::SqliteHistoryAdapter;
using bk::test::KeyChangeRoot;

const uint64_t kRecords = 1200;  // three batches of 500: full, full, partial

// One stored record: every column's text, in HistoryFields() order.
struct Row {
  int64_t id;
  std::vector<std::string> columns;
};

std::vector<Row> ReadAll(const std::string& path) {
  bk::SqliteDb db;
  EXPECT_TRUE(db.Open(path, 1000)) << db.error();
  std::string sql = "SELECT ID";
  for (const std::string& f : bk::HistoryFields()) sql += ", " + f;
  bk::SqliteStatement select = db.Prepare(sql + " FROM history ORDER BY ID");
  std::vector<Row> rows;
  while (select.Step() == SQLITE_ROW) {
    Row row{select.ColumnInt64(0), {}};
    for (size_t i = 0; i < bk::HistoryFields().size(); ++i)
      row.columns.push_back(select.ColumnText(static_cast<int>(i + 1)));
    rows.push_back(std::move(row));
  }
  return rows;
}

bool IsSecret(const std::string& field) {
  for (const std::string& s : bk::HistorySecretFields())
    if (s == field) return true;
  return false;
}

class SqliteHistoryAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = bk::DefaultHistoryDbPath();
    std::string error;
    ASSERT_TRUE(bk::SeedHistoryRecords(path_, kRecords, &error)) << error;
    before_ = ReadAll(path_);
    ASSERT_EQ(before_.size(), kRecords);
    root_.Rotate();  // key 2 current: every secret value is stale
  }

  // Runs the adapter to its result.
  int32_t Run(SqliteHistoryAdapter& adapter) {
    uint64_t progress = 0;
    auto state = adapter.UpdateHistoryRecords(progress, 0);
    return tavo::wait_and_take(*state);
  }

  // Checks record `index` of the table against its seeded content: secret
  // fields decrypt to the same plain text, under `version`; the other fields
  // are unchanged.
  void ExpectRecord(const Row& now, size_t index, int64_t version) {
    const Row& old = before_[index];
    ASSERT_EQ(now.id, old.id);
    for (size_t i = 0; i < now.columns.size(); ++i) {
      const std::string& field = bk::HistoryFields()[i];
      SCOPED_TRACE("record " + std::to_string(now.id) + " field " + field);
      if (!IsSecret(field)) {
        EXPECT_EQ(now.columns[i], old.columns[i]);
        continue;
      }
      EXPECT_EQ(KeyChangeRoot::Version(now.columns[i]), version);
      EXPECT_EQ(KeyChangeRoot::Decrypt(now.columns[i]), KeyChangeRoot::Decrypt(old.columns[i]));
      if (version == 1) {
        EXPECT_EQ(now.columns[i], old.columns[i]);  // left alone, byte for byte
      }
    }
  }

  KeyChangeRoot root_;
  std::string path_;
  std::vector<Row> before_;
};

TEST_F(SqliteHistoryAdapterTest, EverySecretFieldIsReencryptedToTheSamePlainText) {
  bk::HistoryKeyStatus status;
  std::string error;
  ASSERT_TRUE(bk::QueryHistoryKeyStatus(path_, &status, &error)) << error;
  EXPECT_EQ(status.currentVersion, 2);
  EXPECT_EQ(status.records, kRecords);
  EXPECT_EQ(status.staleRecords, kRecords);
  EXPECT_EQ(status.valuesByVersion, (std::map<int64_t, uint64_t>{{1, kRecords * 6}}));

  std::vector<std::pair<uint64_t, uint64_t>> reports;
  SqliteHistoryAdapter::Options options;
  options.onProgress = [&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); };
  SqliteHistoryAdapter adapter(options);
  ASSERT_EQ(Run(adapter), SqliteHistoryAdapter::kOk);

  const std::vector<Row> after = ReadAll(path_);
  ASSERT_EQ(after.size(), kRecords);
  for (size_t i = 0; i < after.size(); ++i) ExpectRecord(after[i], i, 2);

  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(reports,
            (std::vector<P>{{0, kRecords}, {500, kRecords}, {1000, kRecords}, {1200, kRecords}}));
  EXPECT_EQ(adapter.GetProgress().done, kRecords);
  EXPECT_FALSE(adapter.GetProgress().running);
  EXPECT_EQ(adapter.GetRunStats().reencryptedValues, kRecords * 6);

  ASSERT_TRUE(bk::QueryHistoryKeyStatus(path_, &status, &error)) << error;
  EXPECT_EQ(status.staleRecords, 0u);
  EXPECT_EQ(status.valuesByVersion, (std::map<int64_t, uint64_t>{{2, kRecords * 6}}));
}

// A run stopped after its first batch keeps that batch; the next run skips
// what is already under the current key and does the rest.
TEST_F(SqliteHistoryAdapterTest, InterruptedRunResumesWhereItStopped) {
  std::unique_ptr<SqliteHistoryAdapter> adapter;
  SqliteHistoryAdapter::Options options;
  options.onProgress = [&](uint64_t done, uint64_t) {
    if (done >= 500) adapter->RequestStop();
  };
  adapter = std::make_unique<SqliteHistoryAdapter>(options);
  EXPECT_EQ(Run(*adapter), SqliteHistoryAdapter::kStopped);
  const std::vector<Row> stopped = ReadAll(path_);
  for (size_t i = 0; i < stopped.size(); ++i) ExpectRecord(stopped[i], i, i < 500 ? 2 : 1);

  bk::HistoryKeyStatus status;
  std::string error;
  ASSERT_TRUE(bk::QueryHistoryKeyStatus(path_, &status, &error)) << error;
  EXPECT_EQ(status.staleRecords, kRecords - 500);

  SqliteHistoryAdapter resumed;
  ASSERT_EQ(Run(resumed), SqliteHistoryAdapter::kOk);
  EXPECT_EQ(resumed.GetRunStats().reencryptedValues, (kRecords - 500) * 6);
  EXPECT_EQ(resumed.GetRunStats().skippedValues, 500u * 6);
  const std::vector<Row> after = ReadAll(path_);
  for (size_t i = 0; i < after.size(); ++i) {
    ExpectRecord(after[i], i, 2);
    if (i < 500) {
      EXPECT_EQ(after[i].columns, stopped[i].columns);  // not touched again
    }
  }
}

// A value that does not decrypt (record 700, in the second batch) stops the
// run: the first batch stays done, the second is rolled back as a whole
// (records 501..699 were handled before the bad one), the third not reached.
TEST_F(SqliteHistoryAdapterTest, CorruptValueStopsTheRunAndRollsBackItsBatch) {
  const size_t bad = 699;  // index of record ID 700
  const size_t dek = 2;    // column of DEK in HistoryFields()
  ASSERT_EQ(bk::HistoryFields()[dek], "DEK");
  std::string corrupt = before_[bad].columns[dek];
  corrupt[corrupt.size() / 2] = corrupt[corrupt.size() / 2] == 'A' ? 'B' : 'A';
  {
    bk::SqliteDb db;
    ASSERT_TRUE(db.Open(path_, 1000));
    bk::SqliteStatement update = db.Prepare("UPDATE history SET DEK = ?1 WHERE ID = ?2");
    update.BindText(1, corrupt);
    update.BindInt64(2, before_[bad].id);
    ASSERT_EQ(update.Step(), SQLITE_DONE);
  }
  before_[bad].columns[dek] = corrupt;

  bk::test::LogCapture log;
  SqliteHistoryAdapter adapter;
  EXPECT_EQ(Run(adapter), SqliteHistoryAdapter::kDecryptFailed);
  EXPECT_TRUE(
      log.Has(4, "History record 700: field DEK does not decrypt; its batch is rolled back."));
  for (const auto& r : log.Records()) {
    EXPECT_EQ(r.message.find(corrupt), std::string::npos);
  }

  const std::vector<Row> after = ReadAll(path_);
  for (size_t i = 0; i < after.size(); ++i) {
    if (i == bad) {
      EXPECT_EQ(after[i].columns, before_[i].columns);
      continue;
    }
    ExpectRecord(after[i], i, i < 500 ? 2 : 1);
  }
}

// One run at a time; a stop request (also the destructor's) ends the run at
// the next batch boundary, and the handed-out state stays valid.
TEST_F(SqliteHistoryAdapterTest, SecondRunIsRefusedAndStopEndsTheRun) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SqliteHistoryAdapter::Options options;
  options.onProgress = [&](uint64_t done, uint64_t) {
    if (done != 0) return;
    started.set_value();
    released.wait();
  };
  auto adapter = std::make_unique<SqliteHistoryAdapter>(options);
  uint64_t progress = 0;
  auto first = adapter->UpdateHistoryRecords(progress, 0);
  started.get_future().wait();
  EXPECT_TRUE(adapter->GetProgress().running);
  EXPECT_EQ(tavo::wait_and_take(*adapter->UpdateHistoryRecords(progress, 0)),
            SqliteHistoryAdapter::kBusy);

  adapter->RequestStop();
  release.set_value();
  adapter.reset();  // joins the thread
  EXPECT_EQ(tavo::wait_and_take(*first), SqliteHistoryAdapter::kStopped);
  const std::vector<Row> after = ReadAll(path_);
  for (size_t i = 0; i < after.size(); ++i) ExpectRecord(after[i], i, 1);
}

}  // namespace

namespace {

// Tables of older releases: whatever the ID column holds, every row is
// re-encrypted to its own plain text and the walk ends; a table that cannot
// be walked safely, a missing table or a missing database is refused before
// anything is written, and no database is ever created.
TEST(SqliteHistoryAdapterSchemas, EveryRowWhateverItsIdOrARefusalBeforeWriting) {
  struct Case {
    const char* name;
    std::string ddl;               // empty: no database file at all
    std::vector<std::string> ids;  // SQL literals; one row each
    bool ok;
  };
  const std::string cols =
      "VK TEXT, DEK TEXT, DATAENCINFO TEXT, AK TEXT, SK TEXT, IAMPASSWORD TEXT";
  // clang-format off
  const Case cases[] = {
      {"zero and negative IDs",    "CREATE TABLE history (ID INTEGER PRIMARY KEY, " + cols + ")", {"0", "-5", "-1", "7"}, true},
      {"IDs that are not unique",  "CREATE TABLE history (ID INTEGER, " + cols + ")", {"1", "1", "1", "2", "2"}, true},
      {"text IDs",                 "CREATE TABLE history (ID TEXT, " + cols + ")", {"'a'", "'b'", "'a'", "NULL", "3"}, true},
      {"without rowid, text key",  "CREATE TABLE history (ID TEXT PRIMARY KEY, " + cols + ") WITHOUT ROWID", {"'x'", "'y'", "'10'"}, true},
      {"without rowid, composite", "CREATE TABLE history (ID TEXT, N INT, " + cols + ", PRIMARY KEY (ID, N)) WITHOUT ROWID", {"'x'"}, false},
      {"without rowid, secret key","CREATE TABLE history (VK TEXT PRIMARY KEY, DEK TEXT, DATAENCINFO TEXT, AK TEXT, SK TEXT, IAMPASSWORD TEXT, ID TEXT) WITHOUT ROWID", {"'x'"}, false},
      {"no history table",         "CREATE TABLE other (ID INTEGER)", {}, false},
      {"no database",              "", {}, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyChangeRoot root;
    const std::string path = bk::DefaultHistoryDbPath();
    std::vector<std::vector<std::string>> plains;  // per row, per secret field
    if (!c.ddl.empty()) {
      bk::SqliteDb db;
      ASSERT_TRUE(db.Open(path, 1000, bk::SqliteDb::kCreate)) << db.error();
      ASSERT_TRUE(db.Exec(c.ddl)) << db.error();
      for (size_t r = 0; r < c.ids.size(); ++r) {
        std::vector<std::string> row;
        std::string sql = "INSERT INTO history (ID";
        std::string values = ") VALUES (" + c.ids[r];
        for (const std::string& f : bk::HistorySecretFields()) {
          row.push_back("row " + std::to_string(r) + " " + f);
          sql += ", " + f;
          values += ", '" + KeyChangeRoot::Encrypt(row.back()) + "'";
        }
        if (c.ddl.find(" N INT") != std::string::npos) {
          sql += ", N";
          values += ", 1";
        }
        ASSERT_TRUE(db.Exec(sql + values + ")")) << db.error();
        plains.push_back(row);
      }
    }
    root.Rotate();

    bk::test::LogCapture log;
    SqliteHistoryAdapter adapter;
    uint64_t progress = 0;
    EXPECT_EQ(tavo::wait_and_take(*adapter.UpdateHistoryRecords(progress, 0)),
              c.ok ? SqliteHistoryAdapter::kOk : SqliteHistoryAdapter::kDatabaseError);
    bk::HistoryKeyStatus status;
    std::string error;
    EXPECT_EQ(adapter.ScanHistoryKeyVersions(&status, &error), c.ok || !c.ids.empty()) << error;
    if (c.ddl.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path)) << "a missing database was created";
      continue;
    }
    if (!c.ok) {
      EXPECT_TRUE(log.Contains("History database")) << "refused with a record";
      if (!c.ids.empty()) {
        EXPECT_EQ(status.valuesByVersion, (std::map<int64_t, uint64_t>{{1, 6}}));
      }
      continue;
    }
    EXPECT_EQ(status.records, c.ids.size());
    EXPECT_EQ(status.valuesByVersion, (std::map<int64_t, uint64_t>{{2, c.ids.size() * 6}}));
    bk::SqliteDb db;
    ASSERT_TRUE(db.Open(path, 1000));
    std::string sql = "SELECT ";
    for (size_t i = 0; i < bk::HistorySecretFields().size(); ++i)
      sql += (i ? ", " : "") + bk::HistorySecretFields()[i];
    bk::SqliteStatement select = db.Prepare(sql + " FROM history");
    std::multiset<std::vector<std::string>> got;
    while (select.Step() == SQLITE_ROW) {
      std::vector<std::string> row;
      for (size_t i = 0; i < bk::HistorySecretFields().size(); ++i)
        row.push_back(KeyChangeRoot::Decrypt(select.ColumnText(static_cast<int>(i))));
      got.insert(row);
    }
    EXPECT_EQ(got, std::multiset<std::vector<std::string>>(plains.begin(), plains.end()));
  }
}

}  // namespace
