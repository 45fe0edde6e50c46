/*
 * Registers the LUN WWN query's duration histogram and one counter family labelled by outcome, and
 * hands out the installed set.
 */
#include "query/lun_query_metrics.h"

namespace bk {

namespace {
const metrics::SeriesDeclaration<LunQuerySeries> kSeries;
}  // namespace

LunQuerySeries::LunQuerySeries(prometheus::Registry& r) {
  lunQueryDuration = metrics::Durations(r, "bkcore_lun_query_duration_seconds",
                                        "Time a LUN WWN query takes, from the call to its answer.");
  // All four outcome counters are children of this one family and differ only in their outcome
  // label.
  auto& lun = metrics::Counters(r, "bkcore_lun_queries_total", "LUN WWN queries by outcome.");
  lunQueryAnswered = &lun.Add({{"outcome", "answered"}});
  lunQueryEmpty = &lun.Add({{"outcome", "empty"}});
  lunQueryTimeout = &lun.Add({{"outcome", "timeout"}});
  lunQueryNotSent = &lun.Add({{"outcome", "not_sent"}});
}

const LunQuerySeries* LunQueryMetrics() { return kSeries.Get(); }

}  // namespace bk
