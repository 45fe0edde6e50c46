// SqliteHistoryAdapter: the product's embedded database adapter. It keeps the
// history records in SQLite (<root>/data/history.db by default; schema in
// history_schema.h) and re-encrypts their secret fields after a key change.
//
// UpdateHistoryRecords returns at once the shared state of its result and
// re-encrypts on the adapter's own thread: it walks the records by SQLite's
// own row identity (HistoryWalkKey: the rowid, whatever the ID column holds -
// zero, negative, duplicate or text IDs - so every row keeps its own secrets
// and the walk always ends) in batches of `batchSize` rows, one transaction
// each, decrypting every secret value that is not yet under the vault's
// current key and encrypting it again. Values already under the current key
// are skipped, so a run that was interrupted (killed, stopped, failed) resumes
// where it stopped. Memory does not depend on the number of records: one batch
// is held at a time. The database must exist: a missing file or history table
// is kDatabaseError, never a new empty database; a table that cannot be walked
// safely is refused before anything is written. After every committed batch
// the file-system seam's crash point kHistoryBatchCommitted is reached.
//
// ScanHistoryKeyVersions (HistoryKeyScanner) counts the key versions of the
// same records, for `key retire` and `rekey --status`.
//
// Results (the value of the shared state): kOk (0), or a non-zero Result. A
// value that does not decrypt rolls back its batch and stops the run with
// kDecryptFailed after a level-4 record naming the record ID and the field
// (never the value). The two arguments of UpdateHistoryRecords are not used;
// progress is observable through GetProgress() or the onProgress callback.
//
// Threads: any thread may call the public members. One run at a time: a call
// while a run is going answers kBusy at once. The destructor asks a running
// pass to stop at its next batch boundary (its result is then kStopped) and
// joins the thread; the shared state it handed out stays valid for whoever
// holds it.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/db/database_adapter_interface.h"
#include "platform/db/history_key_status.h"
#include "query/promise.h"

namespace bk {

class SqliteHistoryAdapter : public DatabaseAdapterInterface, public HistoryKeyScanner {
 public:
  enum Result : int32_t {
    kOk = 0,
    kDecryptFailed = 1,  // a stored value does not decrypt; its batch rolled back
    kEncryptFailed = 2,  // the vault refused to encrypt; its batch rolled back
    kDatabaseError = 3,  // SQLite failed (open, read, write, commit)
    kStopped = 4,        // RequestStop() or destruction; committed batches stay
    kBusy = 5,           // a run of this adapter is still going
    kInternalError = 6,  // an exception on the adapter's thread
  };

  struct Options {
    std::string path;          // empty: DefaultHistoryDbPath() when a run is started
    uint32_t batchSize = 500;  // rows per transaction (at least 1)
    int busyTimeoutMs = 10000;
    // Called on the adapter's thread after every committed batch and once at
    // the start (done 0). Must not call back into the adapter except
    // RequestStop() and GetProgress().
    std::function<void(uint64_t done, uint64_t total)> onProgress;
  };

  struct Progress {
    uint64_t done = 0;   // records examined in this run
    uint64_t total = 0;  // records when the run started
    bool running = false;
  };

  // Counts of the last (or current) run.
  struct RunStats {
    uint64_t reencryptedValues = 0;  // decrypted and encrypted again
    uint64_t skippedValues = 0;      // already under the current key
  };

  SqliteHistoryAdapter();
  explicit SqliteHistoryAdapter(Options options);
  ~SqliteHistoryAdapter() override;
  SqliteHistoryAdapter(const SqliteHistoryAdapter&) = delete;
  SqliteHistoryAdapter& operator=(const SqliteHistoryAdapter&) = delete;

  boost::shared_ptr<tavo::future_shared_state<int32_t>> UpdateHistoryRecords(
      uint64_t& progress, int32_t flags) override;

  bool ScanHistoryKeyVersions(HistoryKeyStatus* status, std::string* error) override;

  // Makes a running pass stop after its current batch.
  void RequestStop();
  Progress GetProgress() const;
  RunStats GetRunStats() const;

 private:
  Result Run(const std::string& path);
  Result RunGuarded(const std::string& path);
  void Publish();

  Options options_;
  std::mutex threadMutex_;  // guards thread_ (start, join)
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> reencrypted_{0};
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace bk
