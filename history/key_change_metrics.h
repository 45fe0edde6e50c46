// The key change's Prometheus series (platform/metrics/metrics.h), declared
// here beside the history re-encryption that moves most of them, and
// KeyChangeRun, the gauges of one run of the procedure around it
// (reencrypt/). Threads: any for the series; a KeyChangeRun belongs to the
// run's thread. Ownership: the install owns the series. Failure: none.
#pragma once

#include "platform/metrics/metrics.h"

namespace bk {

struct KeyChangeSeries {
  explicit KeyChangeSeries(prometheus::Registry& registry);

  prometheus::Counter* keyChangeRecords;
  prometheus::Counter* keyChangeValues;
  prometheus::Gauge* keyChangeProgress;  // 0..1 of the run under way or last
  prometheus::Gauge* keyChangePending;   // 1 while a run found the flag set and has not cleared it
  prometheus::Gauge* keyChangeLastSuccess;
  prometheus::Gauge* keyChangeLastEnd;  // seconds since the epoch
};

// The installed key-change series, or null.
const KeyChangeSeries* KeyChangeMetrics();

// One key-change run, for the key-change gauges: pending from construction,
// then the result, the end time and whether the change is still pending
// when it goes out of scope (a run that never called Succeeded failed).
// Does nothing when no metrics are installed.
class KeyChangeRun {
 public:
  KeyChangeRun();
  ~KeyChangeRun();
  KeyChangeRun(const KeyChangeRun&) = delete;
  KeyChangeRun& operator=(const KeyChangeRun&) = delete;

  // The run succeeded; `flagCleared`: the pending flag was cleared as well.
  void Succeeded(bool flagCleared) {
    succeeded_ = true;
    flagCleared_ = flagCleared;
  }

 private:
  const KeyChangeSeries* series_;
  bool succeeded_ = false;
  bool flagCleared_ = false;
};

}  // namespace bk
