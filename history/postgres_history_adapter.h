// PostgresHistoryAdapter: the history adapter for an installation whose
// history records live on a PostgreSQL server that every node of the cluster
// shares ([Database] url in bkcore.ini). Same records, same secret fields and
// same answers as SqliteHistoryAdapter (see HistoryAdapter for the run, its
// answer through the tavo shared state, progress and stop).
//
// The walk, over one libpq connection on the adapter's thread:
//  - it never creates anything: no table "history" (or a view, or a
//    partitioned table without a single-column primary key) is a clear error
//    before anything is written;
//  - a session advisory lock (kLockKey) is held for the whole run, so runs
//    started on two nodes at once never interleave: the second waits up to
//    `lockWaitMs` and then fails with kLockTimeout and a record naming the
//    lock; a crashed run's lock goes with its connection;
//  - keyset pagination on the table's single-column primary key, or on the
//    row's own identity (ctid) when there is none; each batch of `batchSize`
//    rows is one transaction that locks its rows (SELECT ... FOR UPDATE, so a
//    concurrent writer of a record is never overwritten), re-encrypts the
//    values not yet under the vault's current key with prepared statements,
//    and commits. Values already under the current key are skipped, so a run
//    that was interrupted resumes where the stale values are. On the ctid
//    walk, where a row another writer moves may be passed over, passes repeat
//    until one re-encrypts nothing;
//  - a statement that fails rolls its batch back; a connection that breaks
//    (server stopped or restarted, network cut; TCP keepalives notice a
//    silent one) leaves the batch to the server's rollback; either ends the
//    run with kDatabaseError. Records name the database with its password
//    masked and never show a value.
//
// ScanHistoryKeyVersions (HistoryKeyScanner) counts the key versions of the
// same records in one read-only snapshot, for `key retire` and `rekey
// --status`; a server that cannot be reached or a missing table is a
// bk::Status naming the database masked (QueryPostgresHistoryKeyStatus).
//
// Ownership: the adapter owns its options and its run's thread; each run and
// each scan opens and closes its own connection. Threads and the run's
// failures: see HistoryAdapter (LastRunStatus gives the cause as a value).
#pragma once

#include <cstdint>
#include <string>

#include "history/history_adapter.h"

namespace bk {

class PostgresHistoryAdapter : public HistoryAdapter {
 public:
  // The advisory lock of a history re-encryption ('bkcore' and 1).
  static constexpr int64_t kLockKey = 0x626B636F72650001;

  struct Options {
    std::string url;           // postgresql:// URL or libpq keyword/value string
    uint32_t batchSize = 500;  // rows per transaction (at least 1)
    int lockWaitMs = 30000;    // how long to wait for another node's run
    int connectTimeoutSeconds = 10;
    ProgressCallback onProgress;
  };

  explicit PostgresHistoryAdapter(Options options);
  ~PostgresHistoryAdapter() override;

  StatusOr<HistoryKeyStatus> ScanHistoryKeyVersions() override;

 private:
  Result Run() override;

  Options options_;
};

}  // namespace bk
