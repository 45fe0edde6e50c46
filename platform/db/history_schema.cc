#include "platform/db/history_schema.h"

#include "platform/db/sqlite_db.h"
#include "reencrypt/history_fields.h"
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

const std::vector<std::string>& HistorySecretFields() {
  static const std::vector<std::string> fields = {VK, DEK, DATAENCINFO, AK, SK, IAMPASSWORD};
  return fields;
}

std::string DefaultHistoryDbPath() {
  std::string root;
  FileUtility::getCurrentPath(root);
  return root + "/data/history.db";
}

bool EnsureHistorySchema(SqliteDb& db) {
  std::string sql = "CREATE TABLE IF NOT EXISTS history (ID INTEGER PRIMARY KEY";
  for (const std::string& field : HistoryFields()) sql += ", " + field + " TEXT";
  sql += ");";
  return db.Exec(sql);
}

}  // namespace bk
