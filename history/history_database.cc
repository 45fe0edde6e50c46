#include "history/history_database.h"

#include "history/history_schema.h"
#include "history/history_seed.h"
#include "history/postgres_history_adapter.h"
#include "history/postgres_history_table.h"
#include "history/sqlite_history_adapter.h"
#include "platform/config/config_cache.h"
#include "platform/config/config_file.h"
#include "platform/config/ini_document.h"
#include "platform/db/database_url.h"
#include "platform/db/sqlite_db.h"

namespace bk {

std::string HistoryDatabase::Describe() const { return postgres() ? MaskDatabaseUrl(url) : path; }

bool LoadHistoryDatabase(HistoryDatabase* db, std::string* error) {
  *db = HistoryDatabase();
  IniDocument doc;
  const std::string path = ConfigFile::Path();
  const Status loaded = ConfigFile::Load(path, &doc);
  if (loaded.code() == StatusCode::kNotFound) {
    *error = "cannot tell which history database to use: no configuration file " + path;
    return false;
  }
  if (!loaded.ok()) {
    *error = loaded.message();
    return false;
  }
  std::string url;
  doc.Get("Database", "url", &url);
  if (url.empty()) {
    db->path = DefaultHistoryDbPath();
    return true;
  }
  if (!IsPostgresConnectionText(url)) {
    *error = "Database/url in " + path + " is neither a postgresql:// URL nor a libpq " +
             "keyword/value string: " + MaskDatabaseUrl(url);
    return false;
  }
  db->url = url;
  return true;
}

std::unique_ptr<HistoryAdapter> MakeHistoryAdapter(const HistoryDatabase& db,
                                                   HistoryAdapter::ProgressCallback onProgress) {
  if (db.postgres()) {
    PostgresHistoryAdapter::Options options;
    options.url = db.url;
    options.onProgress = std::move(onProgress);
    return std::make_unique<PostgresHistoryAdapter>(options);
  }
  SqliteHistoryAdapter::Options options;
  options.path = db.path;
  options.onProgress = std::move(onProgress);
  return std::make_unique<SqliteHistoryAdapter>(options);
}

bool SeedHistory(const HistoryDatabase& db, uint64_t count, std::string* error,
                 const std::function<void(uint64_t, uint64_t)>& onProgress) {
  return db.postgres() ? SeedPostgresHistoryRecords(db.url, count, error, onProgress)
                       : SeedHistoryRecords(db.path, count, error, onProgress);
}

bool QueryHistoryKeyStatus(const HistoryDatabase& db, HistoryKeyStatus* status,
                           std::string* error) {
  return db.postgres() ? QueryPostgresHistoryKeyStatus(db.url, status, error)
                       : QueryHistoryKeyStatus(db.path, status, error);
}

Status CreateHistoryDatabase(const std::string& root, const std::string& url) {
  if (url.empty()) {
    SqliteDb db;
    if (!db.Open(root + "/data/history.db", 10000, SqliteDb::kCreate) || !CreateHistorySchema(db)) {
      return Status::IoError("cannot create the history database: " + db.error());
    }
    return Status::Ok();
  }
  if (!IsPostgresConnectionText(url)) {
    return Status::InvalidArgument(
        "the history database is neither a postgresql:// URL nor a libpq keyword/value string");
  }
  std::string error;
  if (!CreatePostgresHistorySchema(url, &error)) return Status::FailedPrecondition(error);
  const std::string path = root + "/conf/bkcore.ini";
  auto doc = std::make_shared<IniDocument>();
  if (Status stored = ConfigFile::Update(path, {{"Database", "url", url}}, doc.get());
      !stored.ok()) {
    return stored.WithContext("cannot store Database/url in " + path);
  }
  ConfigCache::Put(path, doc);
  return Status::Ok();
}

}  // namespace bk
