/*
 * Runs one history re-encryption pass at a time on a private thread and hands its Result back
 * through a tavo promise's shared state. UpdateHistoryRecords resets the shared atomic counters
 * and the stored cause, calls PrepareRun on the caller's thread, then starts a thread that runs
 * RunGuarded around the derived Run. Run reports through Started and Committed, which add counts
 * and call Publish to push the fraction done to the key-change metrics and the onProgress
 * callback. Failed logs a cause and keeps it under causeMutex_ for LastRunStatus, and
 * ReencryptRecord re-encrypts the secret values of one record that are not yet under the current
 * key version.
 */
#include "history/history_adapter.h"

#include <exception>
#include <utility>

#include "history/history_schema.h"
#include "history/key_version.h"
#include "platform/fs/file_system.h"
#include "history/key_change_metrics.h"
#include "platform/security/sec_string.h"
#include "platform/security/vault.h"
#include "support/log.h"

namespace bk {
namespace {

// A batch of history records is committed, the next not begun.
const CrashPoint kHistoryBatchCommitted = CrashPoint::Register("history-batch");

}  // namespace

HistoryAdapter::HistoryAdapter(const char* module, ProgressCallback onProgress)
    : module_(module), onProgress_(std::move(onProgress)) {}

// Calling StopAndJoin again after a derived destructor already did is harmless, since a joined
// thread is no longer joinable.
HistoryAdapter::~HistoryAdapter() { StopAndJoin(); }

void HistoryAdapter::StopAndJoin() {
  // The stop flag is set before taking threadMutex_, so a running pass sees it even while another
  // caller holds that lock.
  RequestStop();
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (thread_.joinable()) thread_.join();
}

boost::shared_ptr<tavo::future_shared_state<int32_t>> HistoryAdapter::UpdateHistoryRecords(
    uint64_t& /*progress*/, int32_t /*flags*/) {
  tavo::promise<int32_t> promise;
  boost::shared_ptr<tavo::future_shared_state<int32_t>> state = promise.shared_state();

  // Holding threadMutex_ makes the running_ check and the thread start one step, so of two
  // concurrent callers only one starts a run and the other gets kBusy.
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (running_.load()) {
    // The running pass keeps its own cause: this refusal is not stored.
    BK_LOG(4, module_, 0) << "History re-encryption is already running.";
    promise.set_value(kBusy);
    return state;
  }
  // A thread that has set running_ false may not have returned yet; assigning a new std::thread
  // over a joinable one would call std::terminate.
  if (thread_.joinable()) thread_.join();  // the previous run has finished
  running_ = true;
  stop_ = false;
  // Counters restart at zero each run, so GetRunStats and GetProgress describe only this run.
  done_ = 0;
  total_ = 0;
  reencrypted_ = 0;
  skipped_ = 0;
  {
    std::lock_guard<std::mutex> causeLock(causeMutex_);
    lastCause_ = bk::Status::Ok();
  }
  // PrepareRun runs with threadMutex_ held and before the thread exists, so its setup is done
  // before Run starts.
  PrepareRun();
  try {
    thread_ = std::thread([this, promise]() mutable {
      Result result = RunGuarded();
      // running_ is cleared before the value is set, so a caller woken by the shared state and
      // calling again finds no run going and joins the finished thread.
      running_ = false;
      promise.set_value(result);
    });
  } catch (...) {
    running_ = false;  // no thread: the next call may try again
    throw;
  }
  return state;
}

void HistoryAdapter::RequestStop() { stop_ = true; }

HistoryAdapter::Progress HistoryAdapter::GetProgress() const {
  Progress p;
  p.done = done_.load();
  p.total = total_.load();
  p.running = running_.load();
  return p;
}

HistoryAdapter::RunStats HistoryAdapter::GetRunStats() const {
  RunStats s;
  s.reencryptedValues = reencrypted_.load();
  s.skippedValues = skipped_.load();
  return s;
}

void HistoryAdapter::Publish() {
  if (const KeyChangeSeries* m = KeyChangeMetrics()) {
    const uint64_t total = total_.load();
    // With done 250 of total 1000 the gauge reads 0.25; an empty table, total 0, reads 1.0 instead
    // of dividing by zero.
    m->keyChangeProgress->Set(total == 0 ? 1.0 : static_cast<double>(done_.load()) / total);
  }
  // The callback runs on the adapter's thread, with done and total read as two separate atomic
  // loads.
  if (onProgress_) onProgress_(done_.load(), total_.load());
}

void HistoryAdapter::Started(uint64_t total) {
  total_ = total;
  BK_LOG(2, module_, 0) << "History re-encryption started: " << total << " records.";
  Publish();
}

void HistoryAdapter::Committed(const BatchCounts& batch) {
  reencrypted_ += batch.reencrypted;
  skipped_ += batch.skipped;
  // rows counts records while reencrypted and skipped count values, so one record with three stale
  // secrets adds 1 to done_ and 3 to reencrypted_.
  done_ += batch.rows;
  if (const KeyChangeSeries* m = KeyChangeMetrics()) {
    m->keyChangeRecords->Increment(static_cast<double>(batch.rows));
    m->keyChangeValues->Increment(static_cast<double>(batch.reencrypted));
  }
  // The crash point is reached after the batch's counts are added and before progress is
  // published.
  FileSystem::Current()->Reached(kHistoryBatchCommitted);
  Publish();
}

HistoryAdapter::Result HistoryAdapter::RunGuarded() {
  // The waiter has no time-out: whatever happens here, it must get a value.
  Result result = kInternalError;
  try {
    result = Run();
  } catch (const std::exception& e) {
    Failed(kInternalError,
           bk::Status::Internal(std::string("History re-encryption failed: ") + e.what()));
  } catch (...) {
    Failed(kInternalError, bk::Status::Internal("History re-encryption failed: unknown exception"));
  }
  // Only success is logged here; each failure was already logged by Failed.
  if (result == kOk) {
    BK_LOG(2, module_, 0) << "History re-encryption done: " << reencrypted_.load()
                          << " values re-encrypted, " << skipped_.load()
                          << " already under the current key.";
  }
  return result;
}

bk::Status HistoryAdapter::LastRunStatus() const {
  std::lock_guard<std::mutex> lock(causeMutex_);
  return lastCause_;
}

HistoryAdapter::Result HistoryAdapter::Failed(Result result, bk::Status cause) {
  BK_LOG(result == kStopped ? 3 : 4, module_, 0) << cause.message();
  std::lock_guard<std::mutex> lock(causeMutex_);
  lastCause_ = std::move(cause);
  return result;
}

HistoryAdapter::Result HistoryAdapter::ReencryptRecord(int64_t current, const std::string& record,
                                                       const std::vector<std::string>& ciphers,
                                                       std::vector<std::string>* fresh,
                                                       BatchCounts* batch) {
  const std::vector<std::string>& fields = HistorySecretFields();
  // One empty string per cipher, so any entry left empty tells the caller to keep that value
  // unchanged.
  fresh->assign(ciphers.size(), std::string());
  for (size_t i = 0; i < ciphers.size(); ++i) {
    const std::string& cipher = ciphers[i];
    if (cipher.empty()) continue;
    // With current 0 or below nothing is skipped; with current 3, a value under version 3 is
    // skipped and one under 2 is re-encrypted.
    if (current > 0 && KeyVersionOfCipher(cipher) == current) {
      ++batch->skipped;
      continue;
    }
    std::string plain;
    bk::Status vault;
    // fields[i] names the field, so ciphers must follow HistorySecretFields() order and be no
    // longer than that list.
    if (SecuritySS::VaultDecryptInfo(cipher, plain, &vault) != 0) {
      return Failed(kDecryptFailed,
                    bk::Status(vault.code(), "History record " + record + ": field " + fields[i] +
                                                 " does not decrypt; its batch "
                                                 "is rolled back."));
    }
    const int encrypted = SecuritySS::VaultEncryptInfo(plain, (*fresh)[i], &vault);
    // The plaintext is wiped before the result is checked, so it is cleared on both the success
    // and failure paths.
    wipeString(plain);
    if (encrypted != 0) {
      return Failed(kEncryptFailed,
                    bk::Status(vault.code(), "History record " + record + ": field " + fields[i] +
                                                 " does not encrypt; its batch "
                                                 "is rolled back."));
    }
    ++batch->reencrypted;
  }
  return kOk;
}

}  // namespace bk
