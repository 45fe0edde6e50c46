// HistoryAdapter: what every history database adapter shares — the run on
// the adapter's own thread, the answer through the tavo shared state, one run
// at a time, stop requests, progress and counts, and the re-encryption of the
// secret values of one record. The adapters (SqliteHistoryAdapter,
// PostgresHistoryAdapter) supply only their walk over the table and the scan
// of its key versions (HistoryKeyScanner, see history_key_status.h).
//
// UpdateHistoryRecords returns at once the shared state of its result and runs
// the walk on the adapter's thread. Results (the value of the shared state):
// kOk (0), or a non-zero Result. The two arguments of UpdateHistoryRecords are
// not used; progress is observable through GetProgress() or the onProgress
// callback, which runs on the adapter's thread once at the start (done 0) and
// after every committed batch, and must not call back into the adapter except
// RequestStop() and GetProgress().
//
// Threads: any thread may call the public members. A call while a run is
// going answers kBusy at once. A derived destructor calls StopAndJoin() first
// (the walk uses the derived object): it asks a running pass to stop at its
// next batch boundary (its result is then kStopped) and joins the thread; the
// shared state handed out stays valid for whoever holds it.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history/database_adapter_interface.h"
#include "history/history_key_status.h"
#include "support/promise.h"

namespace bk {

class HistoryAdapter : public DatabaseAdapterInterface, public HistoryKeyScanner {
 public:
  enum Result : int32_t {
    kOk = 0,
    kDecryptFailed = 1,  // a stored value does not decrypt; its batch rolled back
    kEncryptFailed = 2,  // the vault refused to encrypt; its batch rolled back
    kDatabaseError = 3,  // the database failed (open, read, write, commit, connection)
    kStopped = 4,        // RequestStop() or destruction; committed batches stay
    kBusy = 5,           // a run of this adapter is still going
    kInternalError = 6,  // an exception on the adapter's thread
    kLockTimeout = 7,    // another node's run held the database's re-encryption lock
  };

  using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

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

  ~HistoryAdapter() override;
  HistoryAdapter(const HistoryAdapter&) = delete;
  HistoryAdapter& operator=(const HistoryAdapter&) = delete;

  boost::shared_ptr<tavo::future_shared_state<int32_t>> UpdateHistoryRecords(uint64_t& progress,
                                                                             int32_t flags) final;

  // The cause of the last run that ended, as a value: OK after success, the
  // reason of its Result otherwise (in the words of its level-4 record, the
  // database masked, never a value). Read it once the run's shared state has
  // its value.
  bk::Status LastRunStatus() const override;

  // Makes a running pass stop after its current batch.
  void RequestStop();
  Progress GetProgress() const;
  RunStats GetRunStats() const;

 protected:
  // Counts of one batch, added to the run's once the batch has committed.
  struct BatchCounts {
    uint64_t rows = 0;
    uint64_t reencrypted = 0;
    uint64_t skipped = 0;
  };

  HistoryAdapter(const char* module, ProgressCallback onProgress);

  void StopAndJoin();
  // On the caller's thread before the walk starts (where the caller's
  // installation root is set).
  virtual void PrepareRun() {}
  // The walk, on the adapter's thread.
  virtual Result Run() = 0;

  bool StopRequested() const { return stop_.load(); }
  // Records the size of the table and reports the start.
  void Started(uint64_t total);
  // Adds a committed batch and reports progress.
  void Committed(const BatchCounts& batch);

  // Ends a run with `result`: writes `cause` as a record (level 3 for
  // kStopped, 4 otherwise) and keeps it for LastRunStatus().
  Result Failed(Result result, bk::Status cause);

  // Re-encrypts the secret values of one record (`ciphers`, one per secret
  // field, empty for none) under the key `current`: `fresh[i]` receives the
  // new text, or stays empty when value i is empty or already under that key.
  // kDecryptFailed / kEncryptFailed after a level-4 record naming `record` and
  // the field, never the value.
  Result ReencryptRecord(int64_t current, const std::string& record,
                         const std::vector<std::string>& ciphers, std::vector<std::string>* fresh,
                         BatchCounts* batch);

  const char* module() const { return module_; }

 private:
  Result RunGuarded();
  void Publish();

  const char* module_;
  ProgressCallback onProgress_;
  std::mutex threadMutex_;  // guards thread_ (start, join)
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> reencrypted_{0};
  std::atomic<uint64_t> skipped_{0};
  mutable std::mutex causeMutex_;
  bk::Status lastCause_;  // guarded by causeMutex_
};

}  // namespace bk
