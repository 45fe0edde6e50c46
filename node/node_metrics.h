// The node agent's Prometheus series (platform/metrics/metrics.h), declared
// here beside the agent code that moves them. Threads: any. Ownership: the
// install owns the series. Failure: none.
#pragma once

#include "platform/metrics/metrics.h"

namespace bk {

struct NodeSeries {
  explicit NodeSeries(prometheus::Registry& registry);

  prometheus::Counter* nodeCommandsTermRefused;
};

// The installed node agent series, or null.
const NodeSeries* NodeMetrics();

}  // namespace bk
