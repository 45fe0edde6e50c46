/*
 * Builds sample history rows and appends them to a SQLite database. SampleHistoryRecord fills one
 * row in HistoryFields order: each secret field gets a fresh random value encrypted through the
 * vault, and every other field gets text derived from the record ID. SeedHistoryRecords creates
 * the schema, prepares one INSERT and feeds it rows in transactions, calling onProgress after each
 * commit.
 */
#include "history/history_seed.h"

#include <vector>

#include "history/history_fields.h"
#include "history/history_schema.h"
#include "platform/db/sqlite_db.h"
#include "platform/security/sec_string.h"
#include "platform/security/vault.h"
#include "platform/text/random_hex.h"

namespace bk {

namespace {

// Rows per transaction; a count of 4500 commits as 2000, 2000 and 500.
const uint64_t kRecordsPerTransaction = 2000;

// 24 random bytes as 48 hexadecimal characters.
bool RandomSecret(std::string* secret) { return RandomHex(24, secret).ok(); }

// Descriptive (non-secret) text of a sample record.
std::string SampleText(const std::string& field, int64_t id) {
  // Several fields cycle with the ID, so ID 21 gets storage unit5 (21 % 8), tenant-5 (21 % 16) and
  // domain-1 (21 % 4). Any field not listed gets an empty string.
  const std::string n = std::to_string(id);
  if (field == CMKID) return "cmk-" + n;
  if (field == ORIGINDATAINFO) return "{\"copy\":" + n + "}";
  if (field == STORAGE_TYPE) return "S3";
  if (field == STORAGE_UNIT_PATH) return "/storage/unit" + std::to_string(id % 8);
  if (field == DATALAYOUT) return "chunked";
  if (field == IMAGE_PATH) return "/images/copy-" + n + ".img";
  if (field == REGIONIP) return "192.0.2." + std::to_string(id % 250 + 1);
  if (field == REGIONPORT) return "443";
  if (field == TENANTID) return "tenant-" + std::to_string(id % 16);
  if (field == DOMAINID) return "domain-" + std::to_string(id % 4);
  if (field == IAMUSERNAME) return "backup-user-" + std::to_string(id % 16);
  if (field == PROTOCOL) return "https";
  if (field == QOS) return "standard";
  if (field == ACCLERATEOPTION) return "0";
  if (field == RestoreVMID) return "vm-" + n;
  if (field == RestoreVMName) return "restore-" + n;
  if (field == VolumesRelationship) return "[]";
  if (field == OriginalVolumeID) return "vol-" + n;
  if (field == TargetVolumeID) return "vol-" + n + "-r";
  return std::string();
}

}  // namespace

Status SampleHistoryRecord(int64_t id, std::vector<std::string>* values) {
  const std::vector<std::string>& fields = HistoryFields();
  const std::vector<std::string>& secrets = HistorySecretFields();
  values->resize(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    bool secret = false;
    for (const std::string& s : secrets) secret = secret || s == fields[i];
    if (!secret) {
      (*values)[i] = SampleText(fields[i], id);
      continue;
    }
    std::string plain;
    Status vault;
    const bool ok =
        RandomSecret(&plain) && SecuritySS::VaultEncryptInfo(plain, (*values)[i], &vault) == 0;
    // Wiped on success and failure alike, before any return.
    wipeString(plain);
    if (!ok) {
      // The vault's code when it refused, internal when no random secret came.
      return Status(vault.ok() ? StatusCode::kInternal : vault.code(),
                    "the vault cannot encrypt a sample secret");
    }
  }
  return Status::Ok();
}

Status SeedHistoryRecords(const std::string& path, uint64_t count,
                          const std::function<void(uint64_t, uint64_t)>& onProgress) {
  SqliteDb db;
  BK_RETURN_IF_ERROR(db.Open(path, 10000, SqliteDb::kCreate));
  BK_RETURN_IF_ERROR(CreateHistorySchema(db));
  const std::vector<std::string>& fields = HistoryFields();
  std::string sql = "INSERT INTO history (";
  std::string values;
  for (size_t i = 0; i < fields.size(); ++i) {
    // For fields A and B this builds INSERT INTO history (A, B) VALUES (?1, ?2). ID is not a
    // listed column, so the computed id only shapes the sample text.
    sql += (i ? ", " : "") + fields[i];
    values += (i ? ", ?" : "?") + std::to_string(i + 1);
  }
  sql += ") VALUES (" + values + ")";
  StatusOr<SqliteStatement> insert = db.Prepare(sql);
  if (!insert.ok()) return insert.status();
  StatusOr<SqliteStatement> nextId = db.Prepare("SELECT COALESCE(MAX(ID), 0) + 1 FROM history");
  if (!nextId.ok()) return nextId.status();
  // The aggregate yields one row on success; anything else is a read failure. An empty table
  // starts at 1.
  if (nextId->Step() != SQLITE_ROW) return db.Cause("read");
  int64_t id = nextId->ColumnInt64(0);
  nextId->Reset();

  std::vector<std::string> record;
  uint64_t left = count;
  while (left > 0) {
    BK_RETURN_IF_ERROR(db.Exec("BEGIN IMMEDIATE"));
    SqliteRollback rollback(db);  // on every early return below
    uint64_t n = left < kRecordsPerTransaction ? left : kRecordsPerTransaction;
    for (uint64_t r = 0; r < n; ++r, ++id) {
      BK_RETURN_IF_ERROR(SampleHistoryRecord(id, &record));
      for (size_t i = 0; i < fields.size(); ++i) {
        insert->BindText(static_cast<int>(i + 1), record[i]);
      }
      int rc = insert->Step();
      // Reset before the result is checked, so the statement can be bound again for the next row.
      insert->Reset();
      if (rc != SQLITE_DONE) return db.Cause("insert");
    }
    BK_RETURN_IF_ERROR(db.Exec("COMMIT"));
    // Disarmed only after COMMIT succeeds, so a failed COMMIT still rolls back.
    rollback.Release();
    left -= n;
    // Reports cumulative rows: 2000 of 4500, then 4000, then 4500. A count of 0 skips the loop but
    // has still created the schema.
    if (onProgress) onProgress(count - left, count);
  }
  return Status::Ok();
}

}  // namespace bk
