// The LUN WWN query's Prometheus series (platform/metrics/metrics.h),
// declared here beside the query that moves them. Threads: any. Ownership:
// the install owns the series. Failure: none.
#pragma once

#include "platform/metrics/metrics.h"

namespace bk {

struct LunQuerySeries {
  explicit LunQuerySeries(prometheus::Registry& registry);

  prometheus::Histogram* lunQueryDuration;
  prometheus::Counter* lunQueryAnswered;  // a WWN came back
  prometheus::Counter* lunQueryEmpty;     // an answer without a WWN
  prometheus::Counter* lunQueryTimeout;   // no (readable) answer in time
  prometheus::Counter* lunQueryNotSent;   // no layer, no connection, refused
};

// The installed LUN query series, or null.
const LunQuerySeries* LunQueryMetrics();

}  // namespace bk
