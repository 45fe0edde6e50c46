#include "history/postgres_history_adapter.h"

#include <string>
#include <utility>
#include <vector>

#include "history/history_schema.h"
#include "history/key_version.h"
#include "history/postgres_history_table.h"
#include "platform/db/pg_connection.h"
#include "support/log.h"

namespace bk {

namespace {

const char kModule[] = "PostgresHistoryAdapter";

// How a run walks the table: by its primary key, or by row identity.
struct Walk {
  std::string key;  // quoted column name, or "ctid"
  bool byRowIdentity = false;
};

// One row of a batch: its key (as text) and the new text of each secret
// column (empty when the column keeps its value).
struct PendingRow {
  std::string key;
  std::vector<std::string> fresh;
};

std::string SecretColumns() {
  std::string columns;
  for (const std::string& field : HistorySecretFields()) columns += ", " + field;
  return columns;
}

// Finds how the table can be walked; the cause when it is missing or cannot
// be walked safely.
StatusOr<Walk> FindWalk(PgConnection& db) {
  StatusOr<PgResult> table = db.Query(
      "SELECT c.relkind::text, (SELECT a.attname FROM pg_index i JOIN pg_attribute a"
      " ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0]"
      " WHERE i.indrelid = c.oid AND i.indisprimary AND i.indnkeyatts = 1)"
      " FROM pg_class c WHERE c.oid = to_regclass('history')",
      {}, PGRES_TUPLES_OK, "cannot inspect the history table");
  if (!table.ok()) return table.status();
  if (table->rows() == 0) {
    return Status::NotFound("no table \"history\" in " + db.described() +
                            " (it is created with the installation root; nothing is created here)");
  }
  Walk walk;
  const std::string kind = table->Text(0, 0);
  if (!table->IsNull(0, 1)) {
    const std::string column = table->Text(0, 1);
    char* quoted = PQescapeIdentifier(db.get(), column.c_str(), column.size());
    if (quoted == nullptr) {
      return Status::Internal("cannot quote the key column of the history table");
    }
    walk.key = quoted;
    PQfreemem(quoted);
    walk.byRowIdentity = false;
    return walk;
  }
  if (kind != "r") {
    return Status::FailedPrecondition(
        "the history relation (kind '" + kind +
        "') has no single-column primary key and no stable row identity; it cannot be "
        "walked safely, nothing was written");
  }
  walk.key = "ctid";
  walk.byRowIdentity = true;
  return walk;
}

// The key is selected as text under its own name: ORDER BY "id" would
// otherwise sort by the text of an output column called "id".
std::string SelectSql(const Walk& walk, bool first) {
  const std::string key = "history." + walk.key;
  std::string sql = "SELECT " + key + "::text AS walk_key" + SecretColumns() + " FROM history";
  if (!first) sql += " WHERE " + key + (walk.byRowIdentity ? " > $1::tid" : " > $1");
  return sql + " ORDER BY " + key + (first ? " LIMIT $1" : " LIMIT $2") + " FOR UPDATE";
}

// Sets each secret column to itself unless a new text is bound (NULL keeps it).
std::string UpdateSql(const Walk& walk) {
  std::string sql = "UPDATE history SET ";
  const std::vector<std::string>& fields = HistorySecretFields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) sql += ", ";
    sql += fields[i] + " = COALESCE($" + std::to_string(i + 2) + ", " + fields[i] + ")";
  }
  return sql + " WHERE " + walk.key + (walk.byRowIdentity ? " = $1::tid" : " = $1");
}

}  // namespace

PostgresHistoryAdapter::PostgresHistoryAdapter(Options options)
    : HistoryAdapter(kModule, options.onProgress), options_(std::move(options)) {
  if (options_.batchSize == 0) options_.batchSize = 1;
}

PostgresHistoryAdapter::~PostgresHistoryAdapter() { StopAndJoin(); }

StatusOr<HistoryKeyStatus> PostgresHistoryAdapter::ScanHistoryKeyVersions() {
  return QueryPostgresHistoryKeyStatus(options_.url);
}

PostgresHistoryAdapter::Result PostgresHistoryAdapter::Run() {
  PgConnection db;
  if (const Status connected = db.Connect(options_.url, options_.connectTimeoutSeconds);
      !connected.ok()) {
    return Failed(kDatabaseError,
                  Status::Unavailable("History database unavailable: " + connected.message()));
  }
  // Every failure below ends here: a broken connection has lost the batch in
  // flight with it (the server rolls back what was not committed).
  auto failed = [this, &db](const char* what, const Status& cause) {
    const std::string message =
        std::string(what) + ": " + cause.message() +
        (db.lost() ? " (connection lost; the server rolls back the batch that was not committed)"
                   : "");
    return Failed(kDatabaseError,
                  db.lost() ? Status::Unavailable(message) : Status::IoError(message));
  };

  // A failed statement aborts its transaction: the reason is logged, then
  // ROLLBACK ends it (and fails harmlessly on a lost connection).
  auto rollBack = [&db, &failed](const char* what, const Status& cause) {
    const Result result = failed(what, cause);
    db.Exec("ROLLBACK", "rollback").IgnoreError();
    return result;
  };

  const StatusOr<Walk> found = FindWalk(db);
  if (!found.ok()) return failed("History table unusable", found.status());
  const Walk& walk = *found;

  // Held until the connection closes: another node's run waits for it.
  const std::string lockKey = std::to_string(kLockKey);
  const std::string lockWait = "SET lock_timeout = " + std::to_string(options_.lockWaitMs);
  if (const Status set = db.Exec(lockWait, "cannot set the lock time-out"); !set.ok()) {
    return failed("History lock", set);
  }
  const StatusOr<PgResult> locked =
      db.Query("SELECT pg_advisory_lock($1::bigint)", {lockKey.c_str()}, PGRES_TUPLES_OK,
               "cannot take the history re-encryption lock");
  if (!locked.ok()) {
    // lock_timeout ran out: another node's run holds the lock.
    if (locked.status().code() == StatusCode::kDeadlineExceeded) {
      return Failed(
          kLockTimeout,
          Status::DeadlineExceeded(
              "Another history re-encryption holds the PostgreSQL advisory lock " +
              std::to_string(kLockKey) + " (bkcore history re-encryption) on " + db.described() +
              "; gave up after " + std::to_string(options_.lockWaitMs) + " ms."));
    }
    return failed("History lock", locked.status());
  }
  if (const Status reset = db.Exec("SET lock_timeout = 0", "cannot reset the lock time-out");
      !reset.ok()) {
    return failed("History lock", reset);
  }

  {
    const StatusOr<PgResult> count = db.Query("SELECT count(*) FROM history", {}, PGRES_TUPLES_OK,
                                              "cannot count the history records");
    if (!count.ok()) return failed("History count", count.status());
    Started(std::stoull(count->Text(0, 0)));
  }
  {
    const char* what = "cannot prepare the history statements";
    Status prepared =
        walk.byRowIdentity ? Status::Ok() : db.Prepare("first", SelectSql(walk, true), 1, what);
    if (prepared.ok()) prepared = db.Prepare("next", SelectSql(walk, false), 2, what);
    if (prepared.ok()) {
      prepared = db.Prepare("update", UpdateSql(walk),
                            1 + static_cast<int>(HistorySecretFields().size()), what);
    }
    if (!prepared.ok()) return failed("History statements", prepared);
  }

  const size_t fields = HistorySecretFields().size();
  const std::string limit = std::to_string(options_.batchSize);
  std::vector<std::string> ciphers(fields);
  std::vector<PendingRow> batch;
  batch.reserve(options_.batchSize);
  std::vector<const char*> params(1 + fields);
  for (;;) {  // passes (one, unless walking by row identity)
    std::string cursor = walk.byRowIdentity ? "(0,0)" : "";
    bool first = !walk.byRowIdentity;
    uint64_t passReencrypted = 0;
    for (;;) {  // batches
      if (StopRequested()) {
        return Failed(kStopped, Status::Aborted("History re-encryption stopped after record " +
                                                cursor + "."));
      }
      // Asked once per batch, as the SQLite adapter does.
      const int64_t current = CurrentVaultKeyVersion();
      if (const Status begun = db.Exec("BEGIN", "cannot begin a history transaction");
          !begun.ok()) {
        return failed("History batch", begun);
      }
      const StatusOr<PgResult> rows =
          first ? db.ExecPrepared("first", {limit.c_str()}, PGRES_TUPLES_OK,
                                  "cannot read the history records")
                : db.ExecPrepared("next", {cursor.c_str(), limit.c_str()}, PGRES_TUPLES_OK,
                                  "cannot read the history records");
      if (!rows.ok()) return rollBack("History batch", rows.status());
      first = false;

      batch.clear();
      BatchCounts counts;
      for (int r = 0; r < rows->rows(); ++r) {
        ++counts.rows;
        PendingRow row{rows->Text(r, 0), {}};
        cursor = row.key;
        for (size_t i = 0; i < fields; ++i) ciphers[i] = rows->Text(r, static_cast<int>(i + 1));
        const uint64_t before = counts.reencrypted;
        const Result result = ReencryptRecord(current, row.key, ciphers, &row.fresh, &counts);
        if (result != kOk) {
          db.Exec("ROLLBACK", "rollback").IgnoreError();
          return result;
        }
        if (counts.reencrypted != before) batch.push_back(std::move(row));
      }
      for (const PendingRow& row : batch) {
        params[0] = row.key.c_str();
        for (size_t i = 0; i < fields; ++i) {
          params[i + 1] = row.fresh[i].empty() ? nullptr : row.fresh[i].c_str();
        }
        const StatusOr<PgResult> updated =
            db.ExecPrepared("update", params, PGRES_COMMAND_OK, "cannot update a history record");
        if (!updated.ok()) return rollBack("History batch", updated.status());
        if (std::string(PQcmdTuples(updated->get())) != "1") {
          return rollBack("History batch",
                          Status::Aborted("history record " + row.key +
                                          " was not found again in its own batch"));
        }
      }
      // A transaction the server had to abort answers COMMIT with ROLLBACK.
      const StatusOr<PgResult> committed =
          db.Query("COMMIT", {}, PGRES_COMMAND_OK, "cannot commit a history batch");
      if (!committed.ok()) return rollBack("History batch", committed.status());
      if (std::string(PQcmdStatus(committed->get())) != "COMMIT") {
        return failed(
            "History batch",
            Status::Aborted("the server rolled back a history batch instead of committing it"));
      }
      if (counts.rows == 0) break;
      passReencrypted += counts.reencrypted;
      Committed(counts);
    }
    if (!walk.byRowIdentity || passReencrypted == 0) break;
  }
  db.Query("SELECT pg_advisory_unlock($1::bigint)", {lockKey.c_str()}, PGRES_TUPLES_OK, "unlock")
      .status()
      .IgnoreError();
  return kOk;
}

}  // namespace bk
