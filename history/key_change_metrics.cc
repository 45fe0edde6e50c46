/*
 * Registers the key-change counters and gauges on a Prometheus registry and records one run's
 * outcome in them. KeyChangeSeries builds each series with an empty label set and keeps pointers
 * to the resulting children. KeyChangeRun marks the change pending when it is constructed. When it
 * is destroyed, it records success, the end time and whether the change is still pending. It does
 * all this only when KeyChangeMetrics returns series.
 */
#include "history/key_change_metrics.h"

#include <ctime>

namespace bk {

namespace {
const metrics::SeriesDeclaration<KeyChangeSeries> kSeries;
}  // namespace

KeyChangeSeries::KeyChangeSeries(prometheus::Registry& r) {
  using metrics::Counters;
  using metrics::Gauges;
  keyChangeRecords = &Counters(r, "bkcore_key_change_records_total",
                               "History records walked and committed by key-change runs.")
                          .Add({});
  keyChangeValues = &Counters(r, "bkcore_key_change_values_reencrypted_total",
                              "Secret values of history records decrypted and encrypted again "
                              "under the current key.")
                         .Add({});
  keyChangeProgress = &Gauges(r, "bkcore_key_change_progress_ratio",
                              "Share of the history records the running (or last) key-change "
                              "run has walked, 0 to 1.")
                           .Add({});
  keyChangePending = &Gauges(r, "bkcore_key_change_pending",
                             "1 while a key change found pending has not completed (the pending "
                             "flag is still set), else 0.")
                          .Add({});
  keyChangeLastSuccess = &Gauges(r, "bkcore_key_change_last_success",
                                 "1 when the last key-change run succeeded, 0 when it failed.")
                              .Add({});
  keyChangeLastEnd = &Gauges(r, "bkcore_key_change_last_end_timestamp_seconds",
                             "When the last key-change run ended, in seconds since the epoch.")
                          .Add({});
}

const KeyChangeSeries* KeyChangeMetrics() { return kSeries.Get(); }

// Each run restarts progress at 0; the counters are left untouched here and keep accumulating
// across runs.
KeyChangeRun::KeyChangeRun() : series_(KeyChangeMetrics()) {
  if (series_) {
    series_->keyChangePending->Set(1);
    series_->keyChangeProgress->Set(0);
  }
}

KeyChangeRun::~KeyChangeRun() {
  if (!series_) return;
  series_->keyChangeLastSuccess->Set(succeeded_ ? 1 : 0);
  series_->keyChangeLastEnd->Set(static_cast<double>(std::time(nullptr)));
  // Pending drops to 0 only when the run succeeded and cleared the flag. Succeeded(false) leaves
  // success at 1 and pending at 1. A run that never called Succeeded records success 0 and pending
  // 1.
  series_->keyChangePending->Set(succeeded_ && flagCleared_ ? 0 : 1);
}

}  // namespace bk
