#include "history/history_key_status.h"

#include <string_view>
#include <vector>

#include "history/history_schema.h"
#include "history/key_version.h"
#include "platform/db/sqlite_db.h"

namespace bk {

void CountHistoryRecord(const std::vector<std::string>& ciphers, HistoryKeyStatus* status) {
  ++status->records;
  bool stale = false;
  for (const std::string& cipher : ciphers) {
    if (cipher.empty()) continue;
    const int64_t version = KeyVersionOfCipher(cipher);
    ++status->valuesByVersion[version];
    if (version != status->currentVersion) {
      ++status->staleValues;
      stale = true;
    }
  }
  if (stale) ++status->staleRecords;
}

StatusOr<HistoryKeyStatus> QueryHistoryKeyStatus(const std::string& path) {
  HistoryKeyStatus counted;
  HistoryKeyStatus* status = &counted;
  status->currentVersion = CurrentVaultKeyVersion();
  SqliteDb db;
  BK_RETURN_IF_ERROR(db.Open(path, 10000, SqliteDb::kReadOnly));
  // One read transaction: a consistent snapshot beside a running
  // re-encryption.
  BK_RETURN_IF_ERROR(db.Exec("BEGIN"));
  SqliteRollback rollback(db);
  const std::vector<std::string>& fields = HistorySecretFields();
  std::string sql = "SELECT ";
  for (size_t i = 0; i < fields.size(); ++i) sql += (i ? ", " : "") + fields[i];
  // Counting needs no walk key: a table that cannot be re-encrypted safely
  // is still counted. A missing table fails the prepare.
  StatusOr<SqliteStatement> prepared = db.Prepare(sql + " FROM history");
  if (!prepared.ok()) return prepared.status();
  SqliteStatement& select = *prepared;
  // Counted per version in a small array first: the map is touched once per
  // distinct version, not once per value.
  const int64_t current = status->currentVersion;
  int64_t lastVersion = 0;
  uint64_t lastCount = 0;
  int rc;
  while ((rc = select.Step()) == SQLITE_ROW) {
    ++status->records;
    bool stale = false;
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string_view cipher = select.ColumnView(static_cast<int>(i));
      if (cipher.empty()) continue;
      const int64_t version = KeyVersionOfCipher(cipher);
      if (version != lastVersion) {
        if (lastCount) status->valuesByVersion[lastVersion] += lastCount;
        lastVersion = version;
        lastCount = 0;
      }
      ++lastCount;
      if (version != current) {
        ++status->staleValues;
        stale = true;
      }
    }
    if (stale) ++status->staleRecords;
  }
  if (lastCount) status->valuesByVersion[lastVersion] += lastCount;
  select.Reset();
  if (rc != SQLITE_DONE) return db.Cause("read");
  return counted;
}

}  // namespace bk
