// What the PostgreSQL adapter adds to the shared contract, on a real server
// the suite starts itself: it refuses (and creates nothing) where it cannot
// walk safely, walks tables without a usable key by row identity, never
// interleaves two runs (a node's advisory lock), and survives a connection
// lost in the middle of a batch: that batch is rolled back and a rerun
// completes.
#include "history/postgres_history_adapter.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "history/history_database.h"
#include "history/history_key_status.h"
#include "history/history_schema.h"
#include "support/promise.h"
#include "tests/reencrypt/key_change_root.h"
#include "tests/support/history_test_db.h"
#include "tests/support/log_capture.h"
#include "tests/support/postgres_server.h"

namespace {

using bk::HistoryAdapter;
using bk::PostgresHistoryAdapter;
using bk::test::Backend;
using bk::test::KeyChangeRoot;

const uint64_t kRecords = 1200;

class PostgresHistoryAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<bk::test::TestHistoryDb>(Backend::kPostgres);
    ASSERT_TRUE(db_->ok());
    const bk::Status seeded = bk::SeedHistory(db_->db(), kRecords);
    ASSERT_TRUE(seeded.ok()) << seeded.ToString();
    before_ = db_->ReadPlainSecrets();
    root_.Rotate();  // key 2 current: every value is stale
  }

  const std::string& url() const { return db_->db().url; }

  PostgresHistoryAdapter::Options Options(HistoryAdapter::ProgressCallback onProgress = nullptr) {
    PostgresHistoryAdapter::Options options;
    options.url = url();
    options.onProgress = std::move(onProgress);
    return options;
  }

  static int32_t Run(HistoryAdapter& adapter) {
    uint64_t progress = 0;
    return tavo::wait_and_take(*adapter.UpdateHistoryRecords(progress, 0));
  }

  // The vault's current key version.
  static int64_t Current() { return KeyChangeRoot::Version(KeyChangeRoot::Encrypt("x")); }

  // Every secret decrypts to its seeded plain text, all under `version`.
  void ExpectAllUnder(int64_t version) {
    const bk::test::PlainSecrets now = db_->ReadPlainSecrets();
    EXPECT_EQ(now.plains, before_.plains);
    EXPECT_EQ(now.versions, (std::map<int64_t, uint64_t>{{version, kRecords * 6}}));
  }

  KeyChangeRoot root_;
  std::unique_ptr<bk::test::TestHistoryDb> db_;
  bk::test::PlainSecrets before_;
};

// Nothing to walk, or nothing it can walk safely: a clear failure, nothing
// written and nothing created; a wrong password never shows in the records.
TEST_F(PostgresHistoryAdapterTest, RefusesWhatItCannotWalkAndCreatesNothing) {
  struct Case {
    const char* name;
    const char* sql;      // reshapes the database
    bool wrongPassword;   // connect with a wrong password
    const char* message;  // in the level-4 record
  };
  // clang-format off
  const Case cases[] = {
    {"no table",       "ALTER TABLE history RENAME TO h0",                                        false, "no table \"history\""},
    {"view, no key",   "ALTER TABLE history RENAME TO h0; CREATE VIEW history AS SELECT * FROM h0", false, "cannot be walked safely"},
    {"wrong password", "",                                                                          true,  "password authentication failed"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = std::make_unique<bk::test::TestHistoryDb>(Backend::kPostgres);
    const bk::Status seeded = bk::SeedHistory(db->db(), 10);
    ASSERT_TRUE(seeded.ok()) << seeded.ToString();
    if (*c.sql) db->Exec(c.sql);
    const std::string badPassword = "Wr0ng-" + bk::test::PostgresServer::Shared()->password();
    std::string adapterUrl = db->db().url;
    if (c.wrongPassword) {
      const std::string& pw = bk::test::PostgresServer::Shared()->password();
      adapterUrl.replace(adapterUrl.find(pw), pw.size(), badPassword);
    }
    bk::test::LogCapture log;
    PostgresHistoryAdapter::Options options;
    options.url = adapterUrl;
    PostgresHistoryAdapter adapter(options);
    EXPECT_EQ(Run(adapter), HistoryAdapter::kDatabaseError);
    bool named = false;
    for (const auto& r : log.Records()) {
      named = named || (r.level == 4 && r.message.find(c.message) != std::string::npos);
      EXPECT_EQ(r.message.find(badPassword), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find(bk::test::PostgresServer::Shared()->password()), std::string::npos);
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(db->QueryOne("SELECT count(*) FROM pg_class WHERE relname = 'history'"),
              *c.sql && std::string(c.sql).find("VIEW") == std::string::npos ? "0" : "1");
    if (std::string(c.sql).find("h0") != std::string::npos) {
      // The records behind it are untouched (seeded under the current key).
      EXPECT_EQ(
          db->QueryOne("SELECT bool_and(VK LIKE 'v" + std::to_string(Current()) + ".%') FROM h0"),
          "t");
    }
  }
}

// Keys the SQLite adapter's ID walk would stumble over: a text primary key,
// and no primary key at all with duplicate, zero and negative IDs (walked by
// ctid). Every row is re-encrypted and keeps its own secrets.
TEST_F(PostgresHistoryAdapterTest, WalksEveryRowWhateverItsKey) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // clang-format off
  const Case cases[] = {
    {"text primary key",        "ALTER TABLE history ALTER COLUMN ID TYPE text USING 'r' || ID"},
    {"no key, duplicate and non-positive IDs",
     "ALTER TABLE history DROP CONSTRAINT history_pkey; UPDATE history SET ID = 0 WHERE ID <= 3;"
     " UPDATE history SET ID = -ID WHERE ID BETWEEN 4 AND 600; UPDATE history SET ID = 7 WHERE ID > 1100"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh database each time (the first one stays unused)
    db_->Exec(c.sql);
    PostgresHistoryAdapter adapter(Options());
    ASSERT_EQ(Run(adapter), HistoryAdapter::kOk);
    ExpectAllUnder(Current());
  }
}

// Two nodes start a re-encryption of one database at once: the second waits
// for the first's advisory lock and then finds nothing left to do, or gives up
// after its bounded wait with a record naming the lock. Never both at once.
TEST_F(PostgresHistoryAdapterTest, TwoRunsNeverInterleave) {
  for (const int secondWaitMs : {60000, 300}) {
    SCOPED_TRACE(secondWaitMs);
    SetUp();
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    PostgresHistoryAdapter first(Options([&](uint64_t done, uint64_t) {
      if (done != 0) return;
      started.set_value();  // the lock is held from here on
      released.wait();
    }));
    uint64_t progress = 0;
    auto firstResult = first.UpdateHistoryRecords(progress, 0);
    started.get_future().wait();

    bk::test::LogCapture log;
    PostgresHistoryAdapter::Options options = Options();
    options.lockWaitMs = secondWaitMs;
    PostgresHistoryAdapter second(options);
    auto secondResult = second.UpdateHistoryRecords(progress, 0);
    if (secondWaitMs > 1000) {
      // The second is waiting for the lock before the first goes on.
      ASSERT_TRUE(
          db_->WaitUntil("SELECT count(*) > 0 FROM pg_locks WHERE locktype = 'advisory'"
                         " AND NOT granted"));
      release.set_value();
      EXPECT_EQ(tavo::wait_and_take(*firstResult), HistoryAdapter::kOk);
      EXPECT_EQ(tavo::wait_and_take(*secondResult), HistoryAdapter::kOk);
      EXPECT_EQ(first.GetRunStats().reencryptedValues, kRecords * 6);
      EXPECT_EQ(second.GetRunStats().reencryptedValues, 0u);
      EXPECT_EQ(second.GetRunStats().skippedValues, kRecords * 6);
    } else {
      EXPECT_EQ(tavo::wait_and_take(*secondResult), HistoryAdapter::kLockTimeout);
      EXPECT_TRUE(log.Contains("Another history re-encryption holds the PostgreSQL advisory lock " +
                               std::to_string(PostgresHistoryAdapter::kLockKey) +
                               " (bkcore history re-encryption)"));
      EXPECT_EQ(second.GetProgress().total, 0u);  // never started
      release.set_value();
      EXPECT_EQ(tavo::wait_and_take(*firstResult), HistoryAdapter::kOk);
    }
    ExpectAllUnder(Current());
  }
}

// The connection breaks while the second batch is half written (the update of
// record 700 is held on the server): the run fails, records 501..699 are
// rolled back with their batch, and a rerun completes.
TEST_F(PostgresHistoryAdapterTest, ConnectionLostMidBatchRollsItBackAndARerunCompletes) {
  for (const bool restartServer : {false, true}) {
    SCOPED_TRACE(restartServer ? "server restart" : "backend terminated");
    SetUp();
    db_->Exec(
        "CREATE FUNCTION hold_700() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " IF NEW.ID = 700 THEN PERFORM pg_sleep(120); END IF; RETURN NEW; END $$;"
        " CREATE TRIGGER hold BEFORE UPDATE ON history FOR EACH ROW EXECUTE FUNCTION hold_700()");
    bk::test::LogCapture log;
    PostgresHistoryAdapter adapter(Options());
    uint64_t progress = 0;
    auto result = adapter.UpdateHistoryRecords(progress, 0);
    ASSERT_TRUE(
        db_->WaitUntil("SELECT count(*) > 0 FROM pg_stat_activity WHERE"
                       " application_name = 'bkcore' AND wait_event = 'PgSleep'"));
    if (restartServer) {
      std::string error;
      ASSERT_TRUE(bk::test::PostgresServer::Shared()->Restart(&error)) << error;
    } else {
      db_->QueryOne(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
          " WHERE application_name = 'bkcore' AND wait_event = 'PgSleep'");
    }
    EXPECT_EQ(tavo::wait_and_take(*result), HistoryAdapter::kDatabaseError);
    EXPECT_TRUE(log.Contains("connection lost"));

    const bk::test::PlainSecrets now = db_->ReadPlainSecrets();
    EXPECT_EQ(now.plains, before_.plains);
    EXPECT_EQ(now.versions, (std::map<int64_t, uint64_t>{{Current() - 1, (kRecords - 500) * 6},
                                                         {Current(), 500 * 6}}));

    db_->Exec("DROP TRIGGER hold ON history");
    PostgresHistoryAdapter rerun(Options());
    ASSERT_EQ(Run(rerun), HistoryAdapter::kOk);
    EXPECT_EQ(rerun.GetRunStats().reencryptedValues, (kRecords - 500) * 6);
    ExpectAllUnder(Current());
  }
}

}  // namespace
