// SqliteHistoryAdapter: the product's embedded database adapter. It keeps the
// history records in SQLite (<root>/data/history.db by default; schema in
// history_schema.h) and re-encrypts their secret fields after a key change.
//
// The walk (on the adapter's thread, see HistoryAdapter for the run, its
// answer, progress and stop): the records by SQLite's own row identity
// (HistoryWalkKey: the rowid, whatever the ID column holds - zero, negative,
// duplicate or text IDs - so every row keeps its own secrets and the walk
// always ends) in batches of `batchSize` rows, one transaction each,
// decrypting every secret value that is not yet under the vault's current key
// and encrypting it again. Values already under the current key are skipped,
// so a run that was interrupted (killed, stopped, failed) resumes where it
// stopped. Memory does not depend on the number of records: one batch is held
// at a time. The database must exist: a missing file or history table is
// kDatabaseError, never a new empty database; a table that cannot be walked
// safely is refused before anything is written. A value that does not decrypt
// rolls back its batch and stops the run with kDecryptFailed.
//
// ScanHistoryKeyVersions (HistoryKeyScanner) counts the key versions of the
// same records, for `key retire` and `rekey --status`; a missing or unreadable
// database is a bk::Status naming it (QueryHistoryKeyStatus).
//
// Ownership: the adapter owns its options and its run's thread; each run and
// each scan opens and closes its own connection. Threads and the run's
// failures: see HistoryAdapter (LastRunStatus gives the cause as a value).
#pragma once

#include <cstdint>
#include <string>

#include "history/history_adapter.h"

namespace bk {

class SqliteHistoryAdapter : public HistoryAdapter {
 public:
  struct Options {
    std::string path;          // empty: DefaultHistoryDbPath() when a run is started
    uint32_t batchSize = 500;  // rows per transaction (at least 1)
    int busyTimeoutMs = 10000;
    ProgressCallback onProgress;
  };

  SqliteHistoryAdapter();
  explicit SqliteHistoryAdapter(Options options);
  ~SqliteHistoryAdapter() override;

  StatusOr<HistoryKeyStatus> ScanHistoryKeyVersions() override;

 private:
  void PrepareRun() override;
  Result Run() override;

  Options options_;
  std::string runPath_;  // the database of the current run
};

}  // namespace bk
