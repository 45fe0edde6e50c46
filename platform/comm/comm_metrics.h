// The communication layer's Prometheus series (platform/metrics/metrics.h),
// declared here beside the gRPC layer that moves them. Threads: any.
// Ownership: the install owns the series. Failure: none.
#pragma once

#include "platform/metrics/metrics.h"

namespace bk {

struct CommSeries {
  explicit CommSeries(prometheus::Registry& registry);

  prometheus::Counter* channelsOpened;
  prometheus::Counter* channelsReplaced;
  prometheus::Counter* keepaliveCloses;
  prometheus::Counter* tlsHandshakesRefused;
};

// The installed communication series, or null.
const CommSeries* CommMetrics();

}  // namespace bk
