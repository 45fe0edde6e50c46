#include "history/postgres_history_table.h"

#include <vector>

#include "history/history_schema.h"
#include "history/history_seed.h"
#include "history/key_version.h"
#include "platform/db/pg_connection.h"

namespace bk {

namespace {

const uint64_t kRecordsPerTransaction = 2000;
const char kFetch[] = "FETCH 2000 FROM history_scan";

bool Fail(PgConnection& db, std::string* error) {
  *error = db.error();
  return false;
}

// Connects and checks whether the table exists.
bool Open(PgConnection& db, const std::string& url, bool* exists, std::string* error) {
  if (!db.Connect(url)) return Fail(db, error);
  PgResult found = db.Query("SELECT to_regclass('history') IS NOT NULL", {}, PGRES_TUPLES_OK,
                            "cannot inspect " + db.described());
  if (!found.Is(PGRES_TUPLES_OK)) return Fail(db, error);
  *exists = found.Text(0, 0) == "t";
  return true;
}

bool OpenExisting(PgConnection& db, const std::string& url, std::string* error) {
  bool exists = false;
  if (!Open(db, url, &exists, error)) return false;
  if (!exists) {
    *error =
        "no table \"history\" in " + db.described() + " (it is created with the installation root)";
    return false;
  }
  return true;
}

}  // namespace

bool CreatePostgresHistorySchema(const std::string& url, std::string* error) {
  PgConnection db;
  bool exists = false;
  if (!Open(db, url, &exists, error)) return false;
  if (exists) {
    *error = db.described() + " already has a relation \"history\"; nothing was changed";
    return false;
  }
  std::string sql = "CREATE TABLE history (ID BIGINT PRIMARY KEY";
  for (const std::string& field : HistoryFields()) sql += ", " + field + " TEXT";
  sql += ")";
  if (!db.Exec(sql, "cannot create the history table in " + db.described())) {
    return Fail(db, error);
  }
  return true;
}

bool SeedPostgresHistoryRecords(const std::string& url, uint64_t count, std::string* error,
                                const std::function<void(uint64_t, uint64_t)>& onProgress) {
  PgConnection db;
  if (!OpenExisting(db, url, error)) return false;
  const std::vector<std::string>& fields = HistoryFields();
  std::string sql = "INSERT INTO history (ID";
  std::string values = "$1";
  for (size_t i = 0; i < fields.size(); ++i) {
    sql += ", " + fields[i];
    values += ", $" + std::to_string(i + 2);
  }
  sql += ") VALUES (" + values + ")";
  if (!db.Prepare("insert", sql, static_cast<int>(fields.size() + 1),
                  "cannot prepare the history insert")) {
    return Fail(db, error);
  }
  std::vector<std::string> record;
  std::vector<const char*> params(fields.size() + 1);
  uint64_t left = count;
  while (left > 0) {
    if (!db.Exec("BEGIN", "cannot begin a transaction")) return Fail(db, error);
    // Under the table lock, so that two seeders never pick the same IDs.
    if (!db.Exec("LOCK TABLE history IN SHARE ROW EXCLUSIVE MODE", "cannot lock the table")) {
      return Fail(db, error);
    }
    PgResult next = db.Query("SELECT COALESCE(MAX(ID), 0) + 1 FROM history", {}, PGRES_TUPLES_OK,
                             "cannot read the next record ID");
    if (!next.Is(PGRES_TUPLES_OK)) return Fail(db, error);
    int64_t id = std::stoll(next.Text(0, 0));
    const uint64_t n = left < kRecordsPerTransaction ? left : kRecordsPerTransaction;
    for (uint64_t r = 0; r < n; ++r, ++id) {
      if (!SampleHistoryRecord(id, &record, error)) return false;  // the server rolls back
      const std::string idText = std::to_string(id);
      params[0] = idText.c_str();
      for (size_t i = 0; i < fields.size(); ++i) params[i + 1] = record[i].c_str();
      if (!db.ExecPrepared("insert", params, PGRES_COMMAND_OK, "cannot insert a history record")
               .Is(PGRES_COMMAND_OK)) {
        return Fail(db, error);
      }
    }
    if (!db.Exec("COMMIT", "cannot commit sample history records")) return Fail(db, error);
    left -= n;
    if (onProgress) onProgress(count - left, count);
  }
  return true;
}

bool QueryPostgresHistoryKeyStatus(const std::string& url, HistoryKeyStatus* status,
                                   std::string* error) {
  *status = HistoryKeyStatus();
  status->currentVersion = CurrentVaultKeyVersion();
  PgConnection db;
  if (!OpenExisting(db, url, error)) return false;
  const std::vector<std::string>& fields = HistorySecretFields();
  std::string sql = "DECLARE history_scan NO SCROLL CURSOR FOR SELECT ID";
  for (const std::string& field : fields) sql += ", " + field;
  sql += " FROM history";
  if (!db.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "cannot begin a snapshot") ||
      !db.Exec(sql, "cannot read the history records")) {
    return Fail(db, error);
  }
  std::vector<std::string> ciphers(fields.size());
  for (;;) {
    PgResult rows = db.Query(kFetch, {}, PGRES_TUPLES_OK, "cannot read the history records");
    if (!rows.Is(PGRES_TUPLES_OK)) return Fail(db, error);
    if (rows.rows() == 0) break;
    for (int r = 0; r < rows.rows(); ++r) {
      for (size_t i = 0; i < fields.size(); ++i) {
        ciphers[i] = rows.Text(r, static_cast<int>(i + 1));
      }
      CountHistoryRecord(ciphers, status);
    }
  }
  db.Exec("COMMIT", "cannot end the snapshot");
  return true;
}

}  // namespace bk
