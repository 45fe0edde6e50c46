/*
 * Counts history records by the vault key version of their secret values. QueryHistoryKeyStatus
 * reads the ID and secret columns of every row inside one transaction and passes each row to
 * CountHistoryRecord. That function tallies values per version and marks values and records not
 * under currentVersion.
 */
#include "platform/db/history_key_status.h"

#include <sys/stat.h>

#include <vector>

#include "platform/db/history_schema.h"
#include "platform/db/key_version.h"
#include "platform/db/sqlite_db.h"

namespace bk {

void CountHistoryRecord(const std::vector<std::string>& ciphers, HistoryKeyStatus* status) {
  ++status->records;
  bool stale = false;
  for (const std::string& cipher : ciphers) {
    // An empty string stands for an absent secret and counts toward no version.
    if (cipher.empty()) continue;
    const int64_t version = KeyVersionOfCipher(cipher);
    ++status->valuesByVersion[version];
    if (version != status->currentVersion) {
      ++status->staleValues;
      stale = true;
    }
  }
  // A record counts as stale once, however many of its values are stale.
  if (stale) ++status->staleRecords;
}

bool QueryHistoryKeyStatus(const std::string& path, HistoryKeyStatus* status, std::string* error) {
  *status = HistoryKeyStatus();
  status->currentVersion = CurrentVaultKeyVersion();
  struct stat st;
  // When stat fails, status stays zeroed apart from currentVersion, and the call succeeds.
  if (::stat(path.c_str(), &st) != 0) return true;  // no database yet: no records

  SqliteDb db;
  if (!db.Open(path, 10000) || !EnsureHistorySchema(db)) {
    *error = db.error();
    return false;
  }
  const std::vector<std::string>& fields = HistorySecretFields();
  std::string sql = "SELECT ID";
  for (const std::string& field : fields) sql += ", " + field;
  sql += " FROM history ORDER BY ID";
  // After BEGIN, every path below ends with ROLLBACK, since the transaction only reads.
  if (!db.Exec("BEGIN")) {
    *error = db.error();
    return false;
  }
  SqliteStatement select = db.Prepare(sql);
  if (!select.valid()) {
    *error = db.error();
    db.Exec("ROLLBACK");
    return false;
  }
  int rc;
  std::vector<std::string> ciphers(fields.size());
  while ((rc = select.Step()) == SQLITE_ROW) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // Column 0 is ID, so secret field i is column i + 1.
      ciphers[i] = select.ColumnText(static_cast<int>(i + 1));
    }
    CountHistoryRecord(ciphers, status);
  }
  bool ok = rc == SQLITE_DONE;
  if (!ok) db.SetError("read");
  if (!ok) *error = db.error();
  select.Reset();
  db.Exec("ROLLBACK");
  return ok;
}

}  // namespace bk
