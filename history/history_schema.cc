#include "history/history_schema.h"

#include <algorithm>
#include <cctype>

#include "history/history_fields.h"
#include "platform/db/sqlite_db.h"
#include "support/file_utility.h"

namespace bk {

// Built on first use (not at load time), so that the field name constants of
// another unit are certainly constructed by then.
const std::vector<std::string>& HistoryFields() {
  // clang-format off
  static const std::vector<std::string> fields = {
      CMKID, VK, DEK, ORIGINDATAINFO, STORAGE_TYPE, STORAGE_UNIT_PATH, DATALAYOUT, IMAGE_PATH,
      DATAENCINFO, AK, SK, REGIONIP, REGIONPORT, TENANTID, DOMAINID, IAMUSERNAME, IAMPASSWORD,
      PROTOCOL, QOS, ACCLERATEOPTION, RestoreVMID, RestoreVMName, VolumesRelationship,
      OriginalVolumeID, TargetVolumeID};
  // clang-format on
  return fields;
}

// A subset of HistoryFields in the same order; callers index ciphers by its positions.
const std::vector<std::string>& HistorySecretFields() {
  static const std::vector<std::string> fields = {VK, DEK, DATAENCINFO, AK, SK, IAMPASSWORD};
  return fields;
}

std::string DefaultHistoryDbPath() {
  std::string root;
  FileUtility::getCurrentPath(root);
  return root + "/data/history.db";
}

Status CreateHistorySchema(SqliteDb& db) {
  // IF NOT EXISTS leaves an existing table of any layout unchanged; the result reads "CREATE TABLE
  // IF NOT EXISTS history (ID INTEGER PRIMARY KEY, CMKID TEXT, ..., TargetVolumeID TEXT);".
  std::string sql = "CREATE TABLE IF NOT EXISTS history (ID INTEGER PRIMARY KEY";
  for (const std::string& field : HistoryFields()) sql += ", " + field + " TEXT";
  sql += ");";
  return db.Exec(sql);
}

namespace {

bool SameName(std::string a, std::string b) {
  auto lower = [](std::string s) {
    // std::tolower on unsigned char folds only single-byte letters; other bytes compare as they
    // are.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  return lower(std::move(a)) == lower(std::move(b));
}

}  // namespace

StatusOr<std::string> HistoryWalkKey(SqliteDb& db) {
  StatusOr<SqliteStatement> table =
      db.Prepare("SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = 'history'");
  if (!table.ok()) return table.status();
  const int rc = table->Step();
  // No row means the main schema has no table named history.
  if (rc == SQLITE_DONE) return Status::NotFound("the database has no history table");
  if (rc != SQLITE_ROW) return Status::IoError("cannot read the schema");
  const bool withoutRowid = table->ColumnInt64(0) != 0;
  table->Reset();

  std::vector<std::string> columns;
  std::vector<std::string> keyColumns;
  StatusOr<SqliteStatement> info = db.Prepare("SELECT name, pk FROM pragma_table_info('history')");
  if (!info.ok()) return info.status();
  while (info->Step() == SQLITE_ROW) {
    columns.push_back(info->ColumnText(0));
    // pk is the column's position in the primary key, so a composite key adds several columns
    // here.
    if (info->ColumnInt64(1) > 0) keyColumns.push_back(info->ColumnText(0));
  }
  if (!withoutRowid) {
    // The first alias that no column shadows wins: a table with a column named RowID walks by
    // _rowid_.
    for (const char* alias : {"rowid", "_rowid_", "oid"}) {
      bool shadowed = false;
      for (const std::string& c : columns) shadowed = shadowed || SameName(c, alias);
      if (!shadowed) return std::string(alias);
    }
    return Status::FailedPrecondition(
        "the history table has columns named rowid, _rowid_ and oid; cannot walk it");
  }
  bool secretKey = false;
  for (const std::string& c : keyColumns) {
    for (const std::string& s : HistorySecretFields()) secretKey = secretKey || SameName(c, s);
  }
  // A key of (ID, VK) fails for having two columns; a key of VK alone fails for being a secret
  // field.
  if (keyColumns.size() != 1 || secretKey) {
    return Status::FailedPrecondition(
        "the history table is WITHOUT ROWID and has no single-column primary key outside the "
        "secret fields; its records cannot be walked safely, nothing was changed");
  }
  std::string quoted = "\"";
  // Double quotes inside the name are doubled, so a column my"id becomes "my""id".
  for (char c : keyColumns[0]) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace bk
