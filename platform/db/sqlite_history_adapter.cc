/*
 * Re-encrypts the secret columns of the history table in batches. Run opens the database, ensures
 * the schema and counts the rows for progress. It then loops: each pass reads up to batchSize rows
 * with IDs above a cursor, passes each row's values to ReencryptRecord, and writes back only the
 * rows it changed, all inside one IMMEDIATE transaction. The select and update statements are
 * prepared once and reset after every use so they can be bound again. PrepareRun fixes runPath_,
 * so a default path is resolved once per run.
 */
#include "platform/db/sqlite_history_adapter.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/db/history_schema.h"
#include "platform/db/key_version.h"
#include "platform/db/sqlite_db.h"
#include "support/log.h"

namespace bk {

namespace {

const char kModule[] = "SqliteHistoryAdapter";

// One row of a batch: its ID and the new text of each secret column (empty
// when the column keeps its value).
struct PendingRow {
  int64_t id;
  std::vector<std::string> fresh;
};

// Column i+1 of the result is secret field i; ?1 is the cursor and ?2 the batch limit. With fields
// A and B the text is "SELECT ID, A, B FROM history WHERE ID > ?1 ORDER BY ID LIMIT ?2".
std::string SelectBatchSql() {
  std::string sql = "SELECT ID";
  for (const std::string& field : HistorySecretFields()) sql += ", " + field;
  return sql + " FROM history WHERE ID > ?1 ORDER BY ID LIMIT ?2";
}

// Sets each secret column to itself unless a new text is bound (NULL keeps it).
std::string UpdateRowSql() {
  std::string sql = "UPDATE history SET ";
  const std::vector<std::string>& fields = HistorySecretFields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) sql += ", ";
    sql += fields[i] + " = COALESCE(?" + std::to_string(i + 2) + ", " + fields[i] + ")";
  }
  return sql + " WHERE ID = ?1";
}

}  // namespace

SqliteHistoryAdapter::SqliteHistoryAdapter() : SqliteHistoryAdapter(Options()) {}

SqliteHistoryAdapter::SqliteHistoryAdapter(Options options)
    : HistoryAdapter(kModule, options.onProgress), options_(std::move(options)) {
  // A batch size of zero would select no rows and end the first pass as if the walk were complete,
  // so it is raised to one.
  if (options_.batchSize == 0) options_.batchSize = 1;
}

SqliteHistoryAdapter::~SqliteHistoryAdapter() { StopAndJoin(); }

void SqliteHistoryAdapter::PrepareRun() {
  runPath_ = options_.path.empty() ? DefaultHistoryDbPath() : options_.path;
}

SqliteHistoryAdapter::Result SqliteHistoryAdapter::Run() {
  const std::string& path = runPath_;
  SqliteDb db;
  if (!db.Open(path, options_.busyTimeoutMs) || !EnsureHistorySchema(db)) {
    BK_LOG(4, kModule, 0) << "History database unavailable: " << db.error();
    return kDatabaseError;
  }
  {
    SqliteStatement count = db.Prepare("SELECT COUNT(*) FROM history");
    if (!count.valid() || count.Step() != SQLITE_ROW) {
      BK_LOG(4, kModule, 0) << "Cannot count the history records: " << db.error();
      return kDatabaseError;
    }
    // The count is taken once, before any batch, as the progress total.
    Started(static_cast<uint64_t>(count.ColumnInt64(0)));
  }

  SqliteStatement select = db.Prepare(SelectBatchSql());
  SqliteStatement update = db.Prepare(UpdateRowSql());
  if (!select.valid() || !update.valid()) {
    BK_LOG(4, kModule, 0) << "Cannot prepare the history statements: " << db.error();
    return kDatabaseError;
  }
  const std::vector<std::string>& fields = HistorySecretFields();
  // The same vector is refilled for every row instead of allocating one per record.
  std::vector<std::string> ciphers(fields.size());
  std::vector<PendingRow> batch;
  batch.reserve(options_.batchSize);
  int64_t cursor = 0;

  for (;;) {
    if (StopRequested()) {
      BK_LOG(3, kModule, 0) << "History re-encryption stopped after record " << cursor << ".";
      return kStopped;
    }
    // Asked once per batch: a key rotated meanwhile is picked up at the next
    // batch (and its pending flag makes the procedure run again anyway).
    const int64_t current = CurrentVaultKeyVersion();
    // BEGIN IMMEDIATE takes the write lock up front, so a concurrent writer makes this wait up to
    // busyTimeoutMs rather than fail at the first UPDATE.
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
    BatchCounts counts;
    select.BindInt64(1, cursor);
    select.BindInt64(2, options_.batchSize);
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
      ++counts.rows;
      PendingRow row{select.ColumnInt64(0), {}};
      // The cursor also advances past rows that need no change, so the next batch starts after
      // them.
      cursor = row.id;
      for (size_t i = 0; i < fields.size(); ++i) {
        ciphers[i] = select.ColumnText(static_cast<int>(i + 1));
      }
      // A row is queued only when ReencryptRecord raised counts.reencrypted, so rows whose values
      // were already current cost no UPDATE.
      const size_t before = counts.reencrypted;
      const Result result =
          ReencryptRecord(current, std::to_string(row.id), ciphers, &row.fresh, &counts);
      if (result != kOk) {
        // The select is reset before returning so it no longer holds its read; the guard then
        // rolls the batch back.
        select.Reset();
        return result;
      }
      if (counts.reencrypted != before) batch.push_back(std::move(row));
    }
    select.Reset();
    if (rc != SQLITE_DONE) {
      db.SetError("read");
      BK_LOG(4, kModule, 0) << "Cannot read the history records: " << db.error();
      return kDatabaseError;
    }

    for (const PendingRow& row : batch) {
      update.BindInt64(1, row.id);
      for (size_t i = 0; i < fields.size(); ++i) {
        // An empty text binds NULL, which COALESCE turns back into the column's current value.
        if (row.fresh[i].empty()) {
          update.BindNull(static_cast<int>(i + 2));
        } else {
          update.BindText(static_cast<int>(i + 2), row.fresh[i]);
        }
      }
      rc = update.Step();
      // The update is reset at once so it can be bound for the next row; rc keeps this step's
      // outcome.
      update.Reset();
      if (rc != SQLITE_DONE) {
        db.SetError("update");
        BK_LOG(4, kModule, 0) << "Cannot update history record " << row.id << ": " << db.error();
        return kDatabaseError;
      }
    }
    if (!db.Exec("COMMIT")) {
      BK_LOG(4, kModule, 0) << "Cannot commit a history batch: " << db.error();
      return kDatabaseError;
    }
    rollback.armed = false;
    // A pass that read no rows ends the walk, and Committed is not called for it.
    if (counts.rows == 0) break;
    Committed(counts);
  }
  return kOk;
}

}  // namespace bk
