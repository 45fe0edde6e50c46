#include "platform/db/sqlite_history_adapter.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/history_schema.h"
#include "platform/db/key_version.h"
#include "platform/db/sqlite_db.h"
#include "platform/fs/file_system.h"
#include "platform/security/sec_string.h"
#include "platform/security/vault.h"
#include "support/log.h"

namespace bk {

namespace {

const char kModule[] = "SqliteHistoryAdapter";

// One row of a batch: its walk key and the new text of each secret column
// (empty when the column keeps its value).
struct PendingRow {
  SqliteValue key;
  std::vector<std::string> fresh;
};

// The first batch, and every later one after the key of the last row seen.
std::string SelectBatchSql(const std::string& key, bool first) {
  std::string sql = "SELECT " + key;
  for (const std::string& field : HistorySecretFields()) sql += ", " + field;
  sql += " FROM history";
  if (!first) sql += " WHERE " + key + " > ?1";
  return sql + " ORDER BY " + key + " LIMIT ?2";
}

// Sets each secret column to itself unless a new text is bound (NULL keeps it).
std::string UpdateRowSql(const std::string& key) {
  std::string sql = "UPDATE history SET ";
  const std::vector<std::string>& fields = HistorySecretFields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) sql += ", ";
    sql += fields[i] + " = COALESCE(?" + std::to_string(i + 2) + ", " + fields[i] + ")";
  }
  return sql + " WHERE " + key + " = ?1";
}

}  // namespace

SqliteHistoryAdapter::SqliteHistoryAdapter() : SqliteHistoryAdapter(Options()) {}

SqliteHistoryAdapter::SqliteHistoryAdapter(Options options) : options_(std::move(options)) {
  if (options_.batchSize == 0) options_.batchSize = 1;
}

SqliteHistoryAdapter::~SqliteHistoryAdapter() {
  RequestStop();
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (thread_.joinable()) thread_.join();
}

boost::shared_ptr<tavo::future_shared_state<int32_t>> SqliteHistoryAdapter::UpdateHistoryRecords(
    uint64_t& /*progress*/, int32_t /*flags*/) {
  tavo::promise<int32_t> promise;
  boost::shared_ptr<tavo::future_shared_state<int32_t>> state = promise.shared_state();

  std::lock_guard<std::mutex> lock(threadMutex_);
  if (running_.load()) {
    BK_LOG(4, kModule, 0) << "History re-encryption is already running.";
    promise.set_value(kBusy);
    return state;
  }
  if (thread_.joinable()) thread_.join();  // the previous run has finished
  running_ = true;
  stop_ = false;
  done_ = 0;
  total_ = 0;
  reencrypted_ = 0;
  skipped_ = 0;
  // Resolved here, on the caller's thread, where the installation root is set.
  std::string path = options_.path.empty() ? DefaultHistoryDbPath() : options_.path;
  try {
    thread_ = std::thread([this, promise, path]() mutable {
      Result result = RunGuarded(path);
      running_ = false;
      promise.set_value(result);
    });
  } catch (...) {
    running_ = false;  // no thread: the next call may try again
    throw;
  }
  return state;
}

void SqliteHistoryAdapter::RequestStop() { stop_ = true; }

SqliteHistoryAdapter::Progress SqliteHistoryAdapter::GetProgress() const {
  Progress p;
  p.done = done_.load();
  p.total = total_.load();
  p.running = running_.load();
  return p;
}

SqliteHistoryAdapter::RunStats SqliteHistoryAdapter::GetRunStats() const {
  RunStats s;
  s.reencryptedValues = reencrypted_.load();
  s.skippedValues = skipped_.load();
  return s;
}

void SqliteHistoryAdapter::Publish() {
  if (options_.onProgress) options_.onProgress(done_.load(), total_.load());
}

SqliteHistoryAdapter::Result SqliteHistoryAdapter::RunGuarded(const std::string& path) {
  // The waiter has no time-out: whatever happens here, it must get a value.
  try {
    return Run(path);
  } catch (const std::exception& e) {
    BK_LOG(4, kModule, 0) << "History re-encryption failed: " << e.what();
  } catch (...) {
    BK_LOG(4, kModule, 0) << "History re-encryption failed: unknown exception";
  }
  return kInternalError;
}

bool SqliteHistoryAdapter::ScanHistoryKeyVersions(HistoryKeyStatus* status, std::string* error) {
  return QueryHistoryKeyStatus(options_.path.empty() ? DefaultHistoryDbPath() : options_.path,
                               status, error);
}

SqliteHistoryAdapter::Result SqliteHistoryAdapter::Run(const std::string& path) {
  SqliteDb db;
  std::string key;
  std::string error;
  if (!db.Open(path, options_.busyTimeoutMs)) {
    BK_LOG(4, kModule, 0) << "History database unavailable: " << db.error();
    return kDatabaseError;
  }
  if (!HistoryWalkKey(db, &key, &error)) {
    BK_LOG(4, kModule, 0) << "History database " << path << " refused: " << error;
    return kDatabaseError;
  }
  {
    SqliteStatement count = db.Prepare("SELECT COUNT(*) FROM history");
    if (!count.valid() || count.Step() != SQLITE_ROW) {
      BK_LOG(4, kModule, 0) << "Cannot count the history records: " << db.error();
      return kDatabaseError;
    }
    total_ = static_cast<uint64_t>(count.ColumnInt64(0));
  }
  BK_LOG(2, kModule, 0) << "History re-encryption started: " << total_.load() << " records.";
  Publish();

  SqliteStatement selectFirst = db.Prepare(SelectBatchSql(key, true));
  SqliteStatement selectNext = db.Prepare(SelectBatchSql(key, false));
  SqliteStatement update = db.Prepare(UpdateRowSql(key));
  if (!selectFirst.valid() || !selectNext.valid() || !update.valid()) {
    BK_LOG(4, kModule, 0) << "Cannot prepare the history statements: " << db.error();
    return kDatabaseError;
  }
  const std::vector<std::string>& fields = HistorySecretFields();
  std::vector<PendingRow> batch;
  batch.reserve(options_.batchSize);
  SqliteValue cursor;  // key of the last row seen; none before the first batch

  for (;;) {
    if (stop_.load()) {
      BK_LOG(3, kModule, 0) << "History re-encryption stopped after record " << cursor.Text()
                            << ".";
      return kStopped;
    }
    // Asked once per batch: a key rotated meanwhile is picked up at the next
    // batch (and its pending flag makes the procedure run again anyway).
    const int64_t current = CurrentVaultKeyVersion();
    if (!db.Exec("BEGIN IMMEDIATE")) {
      BK_LOG(4, kModule, 0) << "Cannot begin a history transaction: " << db.error();
      return kDatabaseError;
    }
    // Everything below until COMMIT either commits the whole batch or rolls
    // it back; the guard rolls back on every early return.
    struct Rollback {
      SqliteDb& db;
      bool armed = true;
      ~Rollback() {
        if (armed) db.Exec("ROLLBACK");
      }
    } rollback{db};

    batch.clear();
    uint64_t rows = 0;
    uint64_t reencrypted = 0;
    uint64_t skipped = 0;
    SqliteStatement& select = cursor.valid() ? selectNext : selectFirst;
    if (cursor.valid()) select.BindValue(1, cursor);
    select.BindInt64(2, options_.batchSize);
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
      ++rows;
      PendingRow row{select.ColumnValue(0), std::vector<std::string>(fields.size())};
      cursor = select.ColumnValue(0);
      bool changed = false;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (select.ColumnIsNull(static_cast<int>(i + 1))) continue;
        std::string cipher = select.ColumnText(static_cast<int>(i + 1));
        if (cipher.empty()) continue;
        if (current > 0 && KeyVersionOfCipher(cipher) == current) {
          ++skipped;
          continue;
        }
        std::string plain;
        if (SecuritySS::VaultDecryptInfo(cipher, plain) != 0) {
          select.Reset();
          BK_LOG(4, kModule, 0) << "History record " << row.key.Text() << ": field " << fields[i]
                                << " does not decrypt; its batch is rolled back.";
          return kDecryptFailed;
        }
        int encrypted = SecuritySS::VaultEncryptInfo(plain, row.fresh[i]);
        wipeString(plain);
        if (encrypted != 0) {
          select.Reset();
          BK_LOG(4, kModule, 0) << "History record " << row.key.Text() << ": field " << fields[i]
                                << " does not encrypt; its batch is rolled back.";
          return kEncryptFailed;
        }
        ++reencrypted;
        changed = true;
      }
      if (changed) batch.push_back(std::move(row));
    }
    select.Reset();
    if (rc != SQLITE_DONE) {
      db.SetError("read");
      BK_LOG(4, kModule, 0) << "Cannot read the history records: " << db.error();
      return kDatabaseError;
    }

    for (const PendingRow& row : batch) {
      update.BindValue(1, row.key);
      for (size_t i = 0; i < fields.size(); ++i) {
        if (row.fresh[i].empty()) {
          update.BindNull(static_cast<int>(i + 2));
        } else {
          update.BindText(static_cast<int>(i + 2), row.fresh[i]);
        }
      }
      rc = update.Step();
      update.Reset();
      if (rc != SQLITE_DONE) {
        db.SetError("update");
        BK_LOG(4, kModule, 0) << "Cannot update history record " << row.key.Text() << ": "
                              << db.error();
        return kDatabaseError;
      }
    }
    if (!db.Exec("COMMIT")) {
      BK_LOG(4, kModule, 0) << "Cannot commit a history batch: " << db.error();
      return kDatabaseError;
    }
    rollback.armed = false;
    if (rows == 0) break;

    reencrypted_ += reencrypted;
    skipped_ += skipped;
    done_ += rows;
    FileSystem::Current()->Reached(CrashPoint::kHistoryBatchCommitted);
    Publish();
  }
  BK_LOG(2, kModule, 0) << "History re-encryption done: " << reencrypted_.load()
                        << " values re-encrypted, " << skipped_.load()
                        << " already under the current key.";
  return kOk;
}

}  // namespace bk
