/*
 * Creates, fills and scans the history table on a PostgreSQL server, and each public function
 * opens its own PgConnection. Open connects and asks whether any relation named history exists.
 * Creation refuses when one does, while seeding and scanning refuse when none does. Seeding
 * inserts through one prepared statement, in transactions that each lock the table and read the
 * next free ID. The scan walks a server-side cursor inside a read-only repeatable-read snapshot
 * and hands each row's ciphertexts to CountHistoryRecord.
 */
#include "history/postgres_history_table.h"

#include <vector>

#include "history/history_schema.h"
#include "history/history_seed.h"
#include "history/key_version.h"
#include "platform/db/pg_connection.h"

namespace bk {

namespace {

const uint64_t kRecordsPerTransaction = 2000;
// Each fetch brings at most 2000 rows, so memory stays bounded however large the table is.
const char kFetch[] = "FETCH 2000 FROM history_scan";

// Connects and tells whether the table exists.
StatusOr<bool> Open(PgConnection& db, const std::string& url) {
  BK_RETURN_IF_ERROR(db.Connect(url));
  StatusOr<PgResult> found = db.Query("SELECT to_regclass('history') IS NOT NULL", {},
                                      PGRES_TUPLES_OK, "cannot inspect " + db.described());
  if (!found.ok()) return found.status();
  // PostgreSQL returns booleans as the text t or f.
  return found->Text(0, 0) == "t";
}

Status OpenExisting(PgConnection& db, const std::string& url) {
  StatusOr<bool> exists = Open(db, url);
  if (!exists.ok()) return exists.status();
  if (!*exists) {
    return Status::NotFound("no table \"history\" in " + db.described() +
                            " (it is created with the installation root)");
  }
  return Status::Ok();
}

}  // namespace

Status CreatePostgresHistorySchema(const std::string& url) {
  PgConnection db;
  StatusOr<bool> exists = Open(db, url);
  if (!exists.ok()) return exists.status();
  if (*exists) {
    return Status::AlreadyExists(db.described() +
                                 " already has a relation \"history\"; nothing was changed");
  }
  std::string sql = "CREATE TABLE history (ID BIGINT PRIMARY KEY";
  for (const std::string& field : HistoryFields()) sql += ", " + field + " TEXT";
  sql += ")";
  return db.Exec(sql, "cannot create the history table in " + db.described());
}

Status SeedPostgresHistoryRecords(const std::string& url, uint64_t count,
                                  const std::function<void(uint64_t, uint64_t)>& onProgress) {
  PgConnection db;
  BK_RETURN_IF_ERROR(OpenExisting(db, url));
  const std::vector<std::string>& fields = HistoryFields();
  // ID takes $1, so field i binds to $(i + 2); with fields A and B the values are ($1, $2, $3).
  std::string sql = "INSERT INTO history (ID";
  std::string values = "$1";
  for (size_t i = 0; i < fields.size(); ++i) {
    sql += ", " + fields[i];
    values += ", $" + std::to_string(i + 2);
  }
  sql += ") VALUES (" + values + ")";
  BK_RETURN_IF_ERROR(db.Prepare("insert", sql, static_cast<int>(fields.size() + 1),
                                "cannot prepare the history insert"));
  std::vector<std::string> record;
  std::vector<const char*> params(fields.size() + 1);
  uint64_t left = count;
  // A failure leaves its transaction open: closing the connection rolls it back.
  while (left > 0) {
    BK_RETURN_IF_ERROR(db.Exec("BEGIN", "cannot begin a transaction"));
    // Under the table lock, so that two seeders never pick the same IDs.
    BK_RETURN_IF_ERROR(
        db.Exec("LOCK TABLE history IN SHARE ROW EXCLUSIVE MODE", "cannot lock the table"));
    // Read after the lock is taken, so the maximum includes every row a previous seeder committed.
    // An empty table starts at ID 1.
    StatusOr<PgResult> next = db.Query("SELECT COALESCE(MAX(ID), 0) + 1 FROM history", {},
                                       PGRES_TUPLES_OK, "cannot read the next record ID");
    if (!next.ok()) return next.status();
    int64_t id = std::stoll(next->Text(0, 0));
    const uint64_t n = left < kRecordsPerTransaction ? left : kRecordsPerTransaction;
    // IDs are consecutive within a transaction. The next transaction reads the maximum again
    // rather than carrying id over.
    for (uint64_t r = 0; r < n; ++r, ++id) {
      BK_RETURN_IF_ERROR(SampleHistoryRecord(id, &record));
      const std::string idText = std::to_string(id);
      params[0] = idText.c_str();
      // params points into idText and record, which stay unchanged until the statement has run.
      for (size_t i = 0; i < fields.size(); ++i) params[i + 1] = record[i].c_str();
      BK_RETURN_IF_ERROR(
          db.ExecPrepared("insert", params, PGRES_COMMAND_OK, "cannot insert a history record")
              .status());
    }
    BK_RETURN_IF_ERROR(db.Exec("COMMIT", "cannot commit sample history records"));
    left -= n;
    // Cumulative count: seeding 4500 reports 2000, 4000 and 4500 of 4500.
    if (onProgress) onProgress(count - left, count);
  }
  return Status::Ok();
}

StatusOr<HistoryKeyStatus> QueryPostgresHistoryKeyStatus(const std::string& url) {
  HistoryKeyStatus status;
  status.currentVersion = CurrentVaultKeyVersion();
  PgConnection db;
  BK_RETURN_IF_ERROR(OpenExisting(db, url));
  const std::vector<std::string>& fields = HistorySecretFields();
  std::string sql = "DECLARE history_scan NO SCROLL CURSOR FOR SELECT ID";
  for (const std::string& field : fields) sql += ", " + field;
  sql += " FROM history";
  // The transaction must begin before DECLARE, because a cursor without WITH HOLD exists only
  // inside a transaction. REPEATABLE READ keeps every fetch on the same snapshot.
  BK_RETURN_IF_ERROR(
      db.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "cannot begin a snapshot"));
  BK_RETURN_IF_ERROR(db.Exec(sql, "cannot read the history records"));
  std::vector<std::string> ciphers(fields.size());
  for (;;) {
    StatusOr<PgResult> rows =
        db.Query(kFetch, {}, PGRES_TUPLES_OK, "cannot read the history records");
    if (!rows.ok()) return rows.status();
    // An empty fetch means the cursor is exhausted.
    if (rows->rows() == 0) break;
    for (int r = 0; r < rows->rows(); ++r) {
      for (size_t i = 0; i < fields.size(); ++i) {
        // Column 0 is ID, so secret field i is column i + 1.
        ciphers[i] = rows->Text(r, static_cast<int>(i + 1));
      }
      CountHistoryRecord(ciphers, &status);
    }
  }
  // A read-only snapshot: how it ends changes nothing.
  db.Exec("COMMIT", "cannot end the snapshot").IgnoreError();
  return status;
}

}  // namespace bk
