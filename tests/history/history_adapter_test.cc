// The contract every history adapter keeps, on SQLite and on a real
// PostgreSQL server: every secret re-encrypted to the same plain text, batches
// committed one by one and resumed after a stop, a corrupt value rolling back
// its batch, one run at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "history/history_database.h"
#include "history/history_key_status.h"
#include "history/history_schema.h"
#include "history/sqlite_history_adapter.h"
#include "support/promise.h"
#include "tests/reencrypt/key_change_root.h"
#include "tests/support/history_test_db.h"
#include "tests/support/log_capture.h"

namespace {

using bk::test::KeyChangeRoot;

const uint64_t kRecords = 1200;  // three batches of 500: full, full, partial

using bk::HistoryAdapter;
using bk::SqliteHistoryAdapter;
using bk::test::Backend;
using Row = bk::test::HistoryRow;

bool IsSecret(const std::string& field) {
  for (const std::string& s : bk::HistorySecretFields())
    if (s == field) return true;
  return false;
}

class HistoryAdapterTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<bk::test::TestHistoryDb>(GetParam());
    ASSERT_TRUE(db_->ok());
    const bk::Status seeded = bk::SeedHistory(db_->db(), kRecords);
    ASSERT_TRUE(seeded.ok()) << seeded.ToString();
    before_ = ReadAll();
    ASSERT_EQ(before_.size(), kRecords);
    root_.Rotate();  // key 2 current: every secret value is stale
  }

  std::vector<Row> ReadAll() const { return db_->ReadAll(); }

  // The key status of the table (a failure fails the test).
  bk::HistoryKeyStatus KeyStatus() const {
    const bk::StatusOr<bk::HistoryKeyStatus> status = bk::QueryHistoryKeyStatus(db_->db());
    EXPECT_TRUE(status.ok()) << status.status().ToString();
    return status.ok() ? *status : bk::HistoryKeyStatus();
  }

  std::unique_ptr<HistoryAdapter> MakeAdapter(
      HistoryAdapter::ProgressCallback onProgress = nullptr) const {
    return bk::MakeHistoryAdapter(db_->db(), std::move(onProgress));
  }

  // Runs the adapter to its result.
  int32_t Run(HistoryAdapter& adapter) {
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
  std::unique_ptr<bk::test::TestHistoryDb> db_;
  std::vector<Row> before_;
};

TEST_P(HistoryAdapterTest, EverySecretFieldIsReencryptedToTheSamePlainText) {
  bk::HistoryKeyStatus status = KeyStatus();
  EXPECT_EQ(status.currentVersion, 2);
  EXPECT_EQ(status.records, kRecords);
  EXPECT_EQ(status.staleRecords, kRecords);
  EXPECT_EQ(status.valuesByVersion, (std::map<int64_t, uint64_t>{{1, kRecords * 6}}));

  std::vector<std::pair<uint64_t, uint64_t>> reports;
  auto adapter =
      MakeAdapter([&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); });
  ASSERT_EQ(Run(*adapter), HistoryAdapter::kOk);

  const std::vector<Row> after = ReadAll();
  ASSERT_EQ(after.size(), kRecords);
  for (size_t i = 0; i < after.size(); ++i) ExpectRecord(after[i], i, 2);

  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(reports,
            (std::vector<P>{{0, kRecords}, {500, kRecords}, {1000, kRecords}, {1200, kRecords}}));
  EXPECT_EQ(adapter->GetProgress().done, kRecords);
  EXPECT_FALSE(adapter->GetProgress().running);
  EXPECT_EQ(adapter->GetRunStats().reencryptedValues, kRecords * 6);

  status = KeyStatus();
  EXPECT_EQ(status.staleRecords, 0u);
  EXPECT_EQ(status.valuesByVersion, (std::map<int64_t, uint64_t>{{2, kRecords * 6}}));
}

// A run stopped after its first batch keeps that batch; the next run skips
// what is already under the current key and does the rest.
TEST_P(HistoryAdapterTest, InterruptedRunResumesWhereItStopped) {
  std::unique_ptr<HistoryAdapter> adapter;
  adapter = MakeAdapter([&](uint64_t done, uint64_t) {
    if (done >= 500) adapter->RequestStop();
  });
  EXPECT_EQ(Run(*adapter), HistoryAdapter::kStopped);
  const std::vector<Row> stopped = ReadAll();
  for (size_t i = 0; i < stopped.size(); ++i) ExpectRecord(stopped[i], i, i < 500 ? 2 : 1);

  EXPECT_EQ(KeyStatus().staleRecords, kRecords - 500);

  auto resumed = MakeAdapter();
  ASSERT_EQ(Run(*resumed), HistoryAdapter::kOk);
  EXPECT_EQ(resumed->GetRunStats().reencryptedValues, (kRecords - 500) * 6);
  EXPECT_EQ(resumed->GetRunStats().skippedValues, 500u * 6);
  const std::vector<Row> after = ReadAll();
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
TEST_P(HistoryAdapterTest, CorruptValueStopsTheRunAndRollsBackItsBatch) {
  const size_t bad = 699;  // index of record ID 700
  const size_t dek = 2;    // column of DEK in HistoryFields()
  ASSERT_EQ(bk::HistoryFields()[dek], "DEK");
  std::string corrupt = before_[bad].columns[dek];
  corrupt[corrupt.size() / 2] = corrupt[corrupt.size() / 2] == 'A' ? 'B' : 'A';
  db_->SetText(before_[bad].id, "DEK", corrupt);
  before_[bad].columns[dek] = corrupt;

  bk::test::LogCapture log;
  auto adapter = MakeAdapter();
  EXPECT_EQ(Run(*adapter), HistoryAdapter::kDecryptFailed);
  EXPECT_TRUE(
      log.Has(4, "History record 700: field DEK does not decrypt; its batch is rolled back."));
  for (const auto& r : log.Records()) {
    EXPECT_EQ(r.message.find(corrupt), std::string::npos);
  }

  const std::vector<Row> after = ReadAll();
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
TEST_P(HistoryAdapterTest, SecondRunIsRefusedAndStopEndsTheRun) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto adapter = MakeAdapter([&](uint64_t done, uint64_t) {
    if (done != 0) return;
    started.set_value();
    released.wait();
  });
  uint64_t progress = 0;
  auto first = adapter->UpdateHistoryRecords(progress, 0);
  started.get_future().wait();
  EXPECT_TRUE(adapter->GetProgress().running);
  EXPECT_EQ(tavo::wait_and_take(*adapter->UpdateHistoryRecords(progress, 0)),
            HistoryAdapter::kBusy);

  adapter->RequestStop();
  release.set_value();
  adapter.reset();  // joins the thread
  EXPECT_EQ(tavo::wait_and_take(*first), HistoryAdapter::kStopped);
  const std::vector<Row> after = ReadAll();
  for (size_t i = 0; i < after.size(); ++i) ExpectRecord(after[i], i, 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Backends, HistoryAdapterTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) { return bk::test::BackendName(info.param); });
// clang-format on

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
      const bk::Status opened = db.Open(path, 1000, bk::SqliteDb::kCreate);
      ASSERT_TRUE(opened.ok()) << opened.ToString();
      const bk::Status made = db.Exec(c.ddl);
      ASSERT_TRUE(made.ok()) << made.ToString();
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
        const bk::Status inserted = db.Exec(sql + values + ")");
        ASSERT_TRUE(inserted.ok()) << inserted.ToString();
        plains.push_back(row);
      }
    }
    root.Rotate();

    bk::test::LogCapture log;
    SqliteHistoryAdapter adapter;
    uint64_t progress = 0;
    EXPECT_EQ(tavo::wait_and_take(*adapter.UpdateHistoryRecords(progress, 0)),
              c.ok ? SqliteHistoryAdapter::kOk : SqliteHistoryAdapter::kDatabaseError);
    const bk::StatusOr<bk::HistoryKeyStatus> scanned = adapter.ScanHistoryKeyVersions();
    EXPECT_EQ(scanned.ok(), c.ok || !c.ids.empty()) << scanned.status().ToString();
    const bk::HistoryKeyStatus status = scanned.ok() ? *scanned : bk::HistoryKeyStatus();
    if (c.ddl.empty()) {
      EXPECT_EQ(scanned.status().code(), bk::StatusCode::kNotFound);
      EXPECT_FALSE(std::filesystem::exists(path)) << "a missing database was created";
      continue;
    }
    if (!c.ok) {
      EXPECT_NE(adapter.LastRunStatus().message().find("History database"), std::string::npos)
          << adapter.LastRunStatus().ToString();
      EXPECT_TRUE(log.Contains("History database")) << "refused with a record";
      if (!c.ids.empty()) {
        EXPECT_EQ(status.valuesByVersion, (std::map<int64_t, uint64_t>{{1, 6}}));
      }
      continue;
    }
    EXPECT_EQ(status.records, c.ids.size());
    EXPECT_EQ(status.valuesByVersion, (std::map<int64_t, uint64_t>{{2, c.ids.size() * 6}}));
    bk::SqliteDb db;
    ASSERT_TRUE(db.Open(path, 1000).ok());
    std::string sql = "SELECT ";
    for (size_t i = 0; i < bk::HistorySecretFields().size(); ++i)
      sql += (i ? ", " : "") + bk::HistorySecretFields()[i];
    bk::StatusOr<bk::SqliteStatement> prepared = db.Prepare(sql + " FROM history");
    ASSERT_TRUE(prepared.ok()) << prepared.status().ToString();
    bk::SqliteStatement& select = *prepared;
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
