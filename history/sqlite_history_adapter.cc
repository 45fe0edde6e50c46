/*
 * Re-encrypts the secret columns of the SQLite history table in batches, for the HistoryAdapter
 * base, which calls PrepareRun and then Run. PrepareRun fixes the database path for the run. Run
 * opens the database, asks HistoryWalkKey for the column to walk by and reports the row count
 * through Started. It then loops over batches: one IMMEDIATE transaction each, a SELECT of up to
 * batchSize rows after the last key seen, ReencryptRecord on every row, and an UPDATE of only the
 * rows it changed. A batch with no rows ends the walk after its commit, and any early return
 * leaves the rollback guard to undo the open batch.
 */
#include "history/sqlite_history_adapter.h"

#include <string>
#include <utility>
#include <vector>

#include "history/history_schema.h"
#include "history/key_version.h"
#include "platform/db/sqlite_db.h"
#include "platform/fs/file_system.h"
#include "support/log.h"

namespace bk {

namespace {

const char kModule[] = "SqliteHistoryAdapter";

// One row of a batch: its walk key and the new text of each secret column
// (empty when the column keeps its value).
struct PendingRow {
  // The walk key as read from column 0, bound back unchanged as ?1 of the UPDATE.
  SqliteValue key;
  // One entry per HistorySecretFields() column, filled by ReencryptRecord; an empty entry binds
  // NULL, so COALESCE keeps the stored value.
  std::vector<std::string> fresh;
};

// The first batch, and every later one after the key of the last row seen.
std::string SelectBatchSql(const std::string& key, bool first) {
  std::string sql = "SELECT " + key;
  for (const std::string& field : HistorySecretFields()) sql += ", " + field;
  sql += " FROM history";
  // ?1 is the previous batch's last key and ?2 the batch size; e.g. with batchSize 500 after last
  // key 500, the batch reads keys above 500 in order, at most 500 of them.
  if (!first) sql += " WHERE " + key + " > ?1";
  return sql + " ORDER BY " + key + " LIMIT ?2";
}

// Sets each secret column to itself unless a new text is bound (NULL keeps it).
std::string UpdateRowSql(const std::string& key) {
  std::string sql = "UPDATE history SET ";
  const std::vector<std::string>& fields = HistorySecretFields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) sql += ", ";
    // Parameters start at ?2 because ?1 is the key: with two secret fields f0 and f1 the text
    // reads "f0 = COALESCE(?2, f0), f1 = COALESCE(?3, f1)".
    sql += fields[i] + " = COALESCE(?" + std::to_string(i + 2) + ", " + fields[i] + ")";
  }
  return sql + " WHERE " + key + " = ?1";
}

}  // namespace

SqliteHistoryAdapter::SqliteHistoryAdapter() : SqliteHistoryAdapter(Options()) {}

SqliteHistoryAdapter::SqliteHistoryAdapter(Options options)
    : HistoryAdapter(kModule, options.onProgress), options_(std::move(options)) {
  // With LIMIT 0 the first SELECT would return no rows and end the run at once, so zero is raised
  // to one.
  if (options_.batchSize == 0) options_.batchSize = 1;
}

// Runs in the derived destructor, so any run being joined still finds options_ and runPath_ alive.
SqliteHistoryAdapter::~SqliteHistoryAdapter() { StopAndJoin(); }

void SqliteHistoryAdapter::PrepareRun() {
  // An empty option path falls back to DefaultHistoryDbPath() here, at the start of each run, not
  // at construction.
  runPath_ = options_.path.empty() ? DefaultHistoryDbPath() : options_.path;
}

StatusOr<HistoryKeyStatus> SqliteHistoryAdapter::ScanHistoryKeyVersions() {
  // Resolves the path the same way as PrepareRun, but on every call and apart from any run in
  // progress.
  return QueryHistoryKeyStatus(options_.path.empty() ? DefaultHistoryDbPath() : options_.path);
}

SqliteHistoryAdapter::Result SqliteHistoryAdapter::Run() {
  const std::string& path = runPath_;
  SqliteDb db;
  if (const Status opened = db.Open(path, options_.busyTimeoutMs); !opened.ok()) {
    return Failed(kDatabaseError,
                  Status::Unavailable("History database unavailable: " + opened.message()));
  }
  const StatusOr<std::string> walkKey = HistoryWalkKey(db);
  if (!walkKey.ok()) {
    return Failed(kDatabaseError, Status::IoError("History database " + path +
                                                  " refused: " + walkKey.status().message()));
  }
  const std::string& key = *walkKey;
  {
    StatusOr<SqliteStatement> count = db.Prepare("SELECT COUNT(*) FROM history");
    Status counted = count.status();
    // A COUNT that yields no row becomes an error through db.Cause, so the message carries
    // SQLite's cause.
    if (counted.ok() && count->Step() != SQLITE_ROW) counted = db.Cause("count");
    if (!counted.ok()) {
      return Failed(kDatabaseError,
                    Status::IoError("Cannot count the history records: " + counted.message()));
    }
    // The total is taken once, before any batch; rows added or removed later in the run are not
    // reflected in it.
    Started(static_cast<uint64_t>(count->ColumnInt64(0)));
  }

  // Two SELECTs are needed because the first batch has no key to compare with; all three
  // statements are prepared once and reset after each use.
  StatusOr<SqliteStatement> selectFirst = db.Prepare(SelectBatchSql(key, true));
  StatusOr<SqliteStatement> selectNext = db.Prepare(SelectBatchSql(key, false));
  StatusOr<SqliteStatement> update = db.Prepare(UpdateRowSql(key));
  // Any failed preparation ends the run before a transaction is opened, so nothing is written.
  for (const Status* prepared : {&selectFirst.status(), &selectNext.status(), &update.status()}) {
    if (!prepared->ok()) {
      return Failed(kDatabaseError, Status::IoError("Cannot prepare the history statements: " +
                                                    prepared->message()));
    }
  }
  const std::vector<std::string>& fields = HistorySecretFields();
  std::vector<std::string> ciphers(fields.size());
  std::vector<PendingRow> batch;
  batch.reserve(options_.batchSize);
  SqliteValue cursor;  // key of the last row seen; none before the first batch

  for (;;) {
    // The check sits before BEGIN, so a stop never interrupts a batch; the message names the last
    // key of the last committed batch.
    if (StopRequested()) {
      return Failed(kStopped, Status::Aborted("History re-encryption stopped after record " +
                                              cursor.Text() + "."));
    }
    // Asked once per batch: a key rotated meanwhile is picked up at the next
    // batch (and its pending flag makes the procedure run again anyway).
    const int64_t current = CurrentVaultKeyVersion();
    // IMMEDIATE takes the write lock at BEGIN, so a batch's SELECT and UPDATEs see no other writer
    // in between; a busy database waits up to busyTimeoutMs, given at Open, before failing here.
    if (const Status begun = db.Exec("BEGIN IMMEDIATE"); !begun.ok()) {
      return Failed(kDatabaseError,
                    Status::IoError("Cannot begin a history transaction: " + begun.message()));
    }
    // Everything below until COMMIT either commits the whole batch or rolls
    // it back; the guard rolls back on every early return.
    SqliteRollback rollback(db);

    batch.clear();
    BatchCounts counts;
    // cursor is invalid only before the first batch has read a row.
    SqliteStatement& select = cursor.valid() ? *selectNext : *selectFirst;
    if (cursor.valid()) select.BindValue(1, cursor);
    select.BindInt64(2, options_.batchSize);
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
      ++counts.rows;
      PendingRow row{select.ColumnValue(0), {}};
      // cursor advances on every row read, re-encrypted or not, so the next batch starts after it.
      cursor = select.ColumnValue(0);
      for (size_t i = 0; i < fields.size(); ++i) {
        ciphers[i] = select.ColumnText(static_cast<int>(i + 1));
      }
      const size_t before = counts.reencrypted;
      const Result result = ReencryptRecord(current, row.key.Text(), ciphers, &row.fresh, &counts);
      if (result != kOk) {
        // The select is reset before returning so it does not stay active; the guard then ends the
        // transaction with a rollback.
        select.Reset();
        return result;
      }
      // A row joins the update list only when ReencryptRecord raised counts.reencrypted; rows it
      // left alone are never written.
      if (counts.reencrypted != before) batch.push_back(std::move(row));
    }
    select.Reset();
    // Any code other than SQLITE_DONE is a read error, and the rollback drops the whole batch.
    if (rc != SQLITE_DONE) {
      return Failed(kDatabaseError, Status::IoError("Cannot read the history records: " +
                                                    db.Cause("read").message()));
    }

    for (const PendingRow& row : batch) {
      update->BindValue(1, row.key);
      for (size_t i = 0; i < fields.size(); ++i) {
        // An empty new text binds NULL, which COALESCE in UpdateRowSql turns back into the stored
        // value.
        if (row.fresh[i].empty()) {
          update->BindNull(static_cast<int>(i + 2));
        } else {
          update->BindText(static_cast<int>(i + 2), row.fresh[i]);
        }
      }
      rc = update->Step();
      update->Reset();
      if (rc != SQLITE_DONE) {
        return Failed(kDatabaseError,
                      Status::IoError("Cannot update history record " + row.key.Text() + ": " +
                                      db.Cause("update").message()));
      }
    }
    if (const Status committed = db.Exec("COMMIT"); !committed.ok()) {
      return Failed(kDatabaseError,
                    Status::IoError("Cannot commit a history batch: " + committed.message()));
    }
    rollback.Release();
    // The loop ends only on an empty batch, which is committed but not passed to Committed; e.g.
    // 1200 rows at batchSize 500 take batches of 500, 500, 200 and a fourth empty one.
    if (counts.rows == 0) break;
    Committed(counts);
  }
  return kOk;
}

}  // namespace bk
