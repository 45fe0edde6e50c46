// MetricsEndpoint: the Prometheus endpoint of a bkctl process (node serve,
// dispatch). It installs a registry into the library (platform/metrics) and
// serves it at http://IP:PORT/metrics with prometheus-cpp's exposer, from
// construction until destruction.
//
// The endpoint shows counters, gauges and histograms only: the library puts
// no address, session, key or secret into a label, so it may listen on any
// address the operator chooses.
//
// Ownership: the endpoint must outlive everything that may still update the
// library's metrics (construct it before the node agent or the layer, so it is
// destroyed after them). Threads: the exposer serves on two threads of its own.
// Failure: the constructor throws UsageError for a malformed IP:PORT and for
// an address that cannot be bound (in use, not local).
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "platform/metrics/metrics.h"

namespace prometheus {
class Exposer;
}  // namespace prometheus

namespace bk {
namespace cli {

class MetricsEndpoint {
 public:
  // `listen`: IPv4:PORT or [IPv6]:PORT; port 0 takes any free port.
  explicit MetricsEndpoint(const std::string& listen);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // http://IP:PORT/metrics with the bound port.
  const std::string& url() const { return url_; }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  metrics::ScopedMetricsInstall install_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  std::string url_;
};

// Adds --metrics-listen IP:PORT (the endpoint's `listen`; off when empty)
// to `cmd`, stored in `listen`.
CLI::Option* AddMetricsListenOption(CLI::App* cmd, std::string* listen);

// Splits "IP:PORT" / "[IPv6]:PORT" into an IP literal and a port 0..65535;
// false when `listen` is not of that form.
bool ParseListenAddress(const std::string& listen, std::string* ip, int* port);

}  // namespace cli
}  // namespace bk
