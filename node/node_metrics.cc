/*
 * Declares the node agent's one Prometheus counter, which counts commands refused for an old term.
 * NodeMetrics returns the installed series, or null.
 */
#include "node/node_metrics.h"

namespace bk {

namespace {
const metrics::SeriesDeclaration<NodeSeries> kSeries;
}  // namespace

NodeSeries::NodeSeries(prometheus::Registry& r) {
  nodeCommandsTermRefused =
      &metrics::Counters(r, "bkcore_node_commands_term_refused_total",
                         "Commands the node agent refused because they carried a term older "
                         "than the newest it knows.")
           .Add({});
}

const NodeSeries* NodeMetrics() { return kSeries.Get(); }

}  // namespace bk
