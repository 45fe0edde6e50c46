/*
 * Parses the metrics listen address and serves a new Prometheus registry on it. The constructor
 * builds the registry, installs it into the library's metrics through install_, and binds the
 * exposer. It then registers the registry with the exposer and records the URL with the port that
 * was actually bound.
 */
#include "tools/bkctl/agent/metrics_endpoint.h"

#include <prometheus/exposer.h>

#include <exception>
#include <vector>

#include "platform/comm/node_address.h"
#include "tools/bkctl/options/usage_error.h"

namespace bk {
namespace cli {
namespace {

// Serving threads of the exposer: scrapes are rare and small.
const std::size_t kServingThreads = 2;

}  // namespace

bool ParseListenAddress(const std::string& listen, std::string* ip, int* port) {
  std::string host;
  std::string digits;
  // Bracketed form: the host lies between '[' and ']', and ']' must be followed directly by ':'.
  // For example, "[::1]:9100" gives host "::1" and digits "9100", while "[::1]" or "[::1]x" is
  // refused.
  if (!listen.empty() && listen[0] == '[') {
    const std::size_t close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return false;
    }
    host = listen.substr(1, close - 1);
    digits = listen.substr(close + 2);
    if (host.find(':') == std::string::npos) return false;  // brackets are for IPv6 only
  } else {
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return false;
    host = listen.substr(0, colon);
    digits = listen.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;  // IPv6 needs its brackets
  }
  if (!IsIpAddress(host) || digits.empty() || digits.size() > 5) return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  *ip = host;
  *port = value;
  return true;
}

MetricsEndpoint::MetricsEndpoint(const std::string& listen)
    : registry_(std::make_shared<prometheus::Registry>()), install_(registry_) {
  std::string ip;
  int port = 0;
  if (!ParseListenAddress(listen, &ip, &port)) {
    throw UsageError("--metrics-listen must be IP:PORT ([IPv6]:PORT for IPv6): " + listen);
  }
  const std::string bind = HostPort(ip, port);
  try {
    exposer_ = std::make_unique<prometheus::Exposer>(bind, kServingThreads);
  } catch (const std::exception&) {
    throw UsageError("cannot serve metrics on " + bind +
                     ": the address is in use or not an address of this host");
  }
  exposer_->RegisterCollectable(registry_);
  // With port 0 the real port comes from the exposer; the parsed port is used only when the
  // exposer reports none.
  const std::vector<int> ports = exposer_->GetListeningPorts();
  url_ = "http://" + HostPort(ip, ports.empty() ? port : ports.front()) + "/metrics";
}

MetricsEndpoint::~MetricsEndpoint() = default;

CLI::Option* AddMetricsListenOption(CLI::App* cmd, std::string* listen) {
  return cmd->add_option("--metrics-listen", *listen,
                         "serve Prometheus metrics at http://IP:PORT/metrics (off by default)");
}

}  // namespace cli
}  // namespace bk
