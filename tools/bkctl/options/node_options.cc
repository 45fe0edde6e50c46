/*
 * Declares the --node, --port and --timeout options shared by commands that call node agents, and
 * starts the gRPC layer those commands use. The numeric options pass through StrictInteger with
 * their ranges, and their current values show as defaults in the help.
 */
#include "tools/bkctl/options/node_options.h"

#include <climits>
#include <iostream>

#include "platform/comm/node_address.h"
#include "tools/bkctl/options/strict_number.h"
#include "tools/bkctl/options/usage_error.h"

namespace bk {
namespace cli {

CLI::Option* AddNodeOption(CLI::App* cmd, std::string* node) {
  return cmd->add_option("--node", *node, "IP address of the node")->required();
}

void CheckNodeAddress(const std::string& node) {
  if (!IsIpAddress(node)) throw UsageError("--node must be an IP address: " + node);
}

CLI::Option* AddPortOption(CLI::App* cmd, int* port, const std::string& help) {
  // Values outside 1..65535 are rejected at parse time. capture_default_str shows *port as it is
  // when the option is added, so the caller sets the default first.
  return cmd->add_option("--port", *port, help)
      ->transform(StrictInteger(1, 65535))
      ->capture_default_str();
}

CLI::Option* AddTimeoutOption(CLI::App* cmd, int* timeoutMs, const std::string& help) {
  return cmd->add_option("--timeout", *timeoutMs, help)
      ->transform(StrictInteger(1, INT_MAX))
      ->capture_default_str();
}

std::unique_ptr<GrpcLayer> MakeNodeLayer(int port, const TlsChoice& tls, GrpcLayerOptions options) {
  options.nodePort = port;
  // ResolveTls fills the TLS settings and may throw UsageError before any layer is made. `options`
  // is taken by value, so only this copy gets the port and TLS.
  options.useTls = ResolveTls(tls, &options.tls);
  StatusOr<std::unique_ptr<GrpcLayer>> layer = GrpcLayer::Create(options);
  // A failed start is reported on stderr and returns null, leaving the exit code to the caller.
  if (!layer.ok()) {
    std::cerr << "bkctl: cannot start the communication layer: " << layer.status().message()
              << "\n";
    return nullptr;
  }
  return std::move(layer).value();
}

}  // namespace cli
}  // namespace bk
