// HistoryDatabase: which database holds the installation's history records,
// and the operations on it that do not depend on the back end.
//
// [Database] url in conf/bkcore.ini selects it: a postgresql:// URL or a libpq
// keyword/value string selects the shared PostgreSQL server; no url (or an
// empty one) the embedded SQLite database <root>/data/history.db, as before.
// A configuration file that cannot be read selects nothing: guessing the
// embedded database while the real one is on a server would report an empty
// history as "nothing to do".
//
// The url may carry a password; Describe() and every message show it masked.
//
// Ownership: HistoryDatabase is a plain value; the functions open and close
// their own connections.
// Threads: any thread.
// Failure: a bk::Status naming the configuration file or the database
// (masked), never a value or a password.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "history/history_adapter.h"
#include "history/history_key_status.h"
#include "platform/status/status.h"

namespace bk {

struct HistoryDatabase {
  std::string url;   // PostgreSQL connection text; empty for SQLite
  std::string path;  // the SQLite file, when url is empty

  bool postgres() const { return !url.empty(); }
  // The masked url, or the path.
  std::string Describe() const;
};

// Reads [Database] url of the installation's configuration file: not-found
// without the file, invalid-argument for a url that selects no database, the
// file's own cause when it cannot be read.
StatusOr<HistoryDatabase> LoadHistoryDatabase();

// The adapter for `db`, reporting progress through `onProgress`.
std::unique_ptr<HistoryAdapter> MakeHistoryAdapter(const HistoryDatabase& db,
                                                   HistoryAdapter::ProgressCallback onProgress);

// SeedHistoryRecords / SeedPostgresHistoryRecords; `onProgress` as there.
Status SeedHistory(const HistoryDatabase& db, uint64_t count,
                   const std::function<void(uint64_t, uint64_t)>& onProgress = nullptr);

// Creates the history database of the installation root `root` (a fresh
// one: this is the one place where a history database comes into being;
// everywhere else a missing one is a volume that is not there). With an
// empty `url`, the SQLite database <root>/data/history.db and its table;
// with a PostgreSQL `url`, the table on that server (refused when a relation
// "history" exists) and [Database] url naming it in <root>/conf/bkcore.ini.
// The cause names the database masked; on failure what was created stays
// (the caller removes the fresh root).
Status CreateHistoryDatabase(const std::string& root, const std::string& url);

// QueryHistoryKeyStatus / QueryPostgresHistoryKeyStatus.
StatusOr<HistoryKeyStatus> QueryHistoryKeyStatus(const HistoryDatabase& db);

}  // namespace bk
