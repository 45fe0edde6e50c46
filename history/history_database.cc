/*
 * Chooses the history back end from the configuration file and sends each back-end-neutral
 * operation to its SQLite or PostgreSQL form. LoadHistoryDatabase turns Database/url into a
 * HistoryDatabase value: an empty url gives the default SQLite path, PostgreSQL connection text
 * gives the url, and anything else is refused. MakeHistoryAdapter, SeedHistory and
 * QueryHistoryKeyStatus branch on postgres() of that value. CreateHistoryDatabase writes: a SQLite
 * file and table, or a PostgreSQL table plus the url stored in the configuration and its cache.
 */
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

StatusOr<HistoryDatabase> LoadHistoryDatabase() {
  HistoryDatabase db;
  IniDocument doc;
  const std::string path = ConfigFile::Path();
  const Status loaded = ConfigFile::Load(path, &doc);
  // Only a missing file gets this message; any other load failure is returned unchanged just
  // below.
  if (loaded.code() == StatusCode::kNotFound) {
    return Status::NotFound("cannot tell which history database to use: no configuration file " +
                            path);
  }
  if (!loaded.ok()) return loaded;
  std::string url;
  doc.Get("Database", "url", &url);
  if (url.empty()) {
    // The default path follows the process's current path, so the same configuration can select
    // different files from different working directories.
    db.path = DefaultHistoryDbPath();
    return db;
  }
  if (!IsPostgresConnectionText(url)) {
    return Status::InvalidArgument("Database/url in " + path +
                                   " is neither a postgresql:// URL nor a libpq " +
                                   "keyword/value string: " + MaskDatabaseUrl(url));
  }
  db.url = url;
  return db;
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

Status SeedHistory(const HistoryDatabase& db, uint64_t count,
                   const std::function<void(uint64_t, uint64_t)>& onProgress) {
  return db.postgres() ? SeedPostgresHistoryRecords(db.url, count, onProgress)
                       : SeedHistoryRecords(db.path, count, onProgress);
}

StatusOr<HistoryKeyStatus> QueryHistoryKeyStatus(const HistoryDatabase& db) {
  // db.path is a std::string, so this call resolves to the SQLite overload, not back to this
  // function.
  return db.postgres() ? QueryPostgresHistoryKeyStatus(db.url) : QueryHistoryKeyStatus(db.path);
}

Status CreateHistoryDatabase(const std::string& root, const std::string& url) {
  if (url.empty()) {
    SqliteDb db;
    Status created = db.Open(root + "/data/history.db", 10000, SqliteDb::kCreate);
    if (created.ok()) created = CreateHistorySchema(db);
    // The context is added whether the open or the table creation failed.
    return created.WithContext("cannot create the history database");
  }
  if (!IsPostgresConnectionText(url)) {
    return Status::InvalidArgument(
        "the history database is neither a postgresql:// URL nor a libpq keyword/value string");
  }
  // The table is created before the configuration is written, so a schema failure leaves
  // bkcore.ini untouched.
  BK_RETURN_IF_ERROR(CreatePostgresHistorySchema(url));
  const std::string path = root + "/conf/bkcore.ini";
  auto doc = std::make_shared<IniDocument>();
  if (Status stored = ConfigFile::Update(path, {{"Database", "url", url}}, doc.get());
      !stored.ok()) {
    return stored.WithContext("cannot store Database/url in " + path);
  }
  // The document that Update filled is put in the cache, so later readers of that path get the new
  // url.
  ConfigCache::Put(path, doc);
  return Status::Ok();
}

}  // namespace bk
