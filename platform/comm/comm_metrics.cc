/*
 * Registers the communication layer's four counters in a Prometheus registry, each as a single
 * unlabelled series. CommMetrics exposes whichever set the declaration below has installed.
 */
#include "platform/comm/comm_metrics.h"

namespace bk {

namespace {
// CommMetrics reads this declaration, and Get yields null while no series are installed.
const metrics::SeriesDeclaration<CommSeries> kSeries;
}  // namespace

CommSeries::CommSeries(prometheus::Registry& r) {
  using metrics::Counters;
  // Add({}) takes the series with the empty label set; the field keeps a pointer to that counter.
  channelsOpened = &Counters(r, "bkcore_comm_channels_opened_total",
                             "Channels the communication layer opened to nodes (first contact "
                             "or replacement).")
                        .Add({});
  channelsReplaced = &Counters(r, "bkcore_comm_channels_replaced_total",
                               "Channels to silent or failed nodes replaced by fresh ones.")
                          .Add({});
  keepaliveCloses = &Counters(r, "bkcore_comm_keepalive_closes_total",
                              "Requests the communication layer ended because their "
                              "connection's keepalive probe went unanswered within the answer "
                              "time (the node is taken for silent).")
                         .Add({});
  tlsHandshakesRefused = &Counters(r, "bkcore_comm_tls_handshakes_refused_total",
                                   "TLS handshakes that failed in this process (a peer without "
                                   "an acceptable certificate, on either side).")
                              .Add({});
}

const CommSeries* CommMetrics() { return kSeries.Get(); }

}  // namespace bk
