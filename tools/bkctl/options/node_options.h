// The options of the commands that call node agents (node identify,
// lun-wwn, dispatch; node serve shares --port), and the communication layer
// made from them.
//
//   --node IP      the node to ask (required)
//   --port P       the port of the node agents (default kDefaultNodePort)
//   --timeout MS   how long a request may take, in milliseconds
// with the TLS options of tls_options.h beside them.
//
// Main thread. The options are plain declarations; MakeNodeLayer throws
// UsageError for TLS options that cannot be used (ResolveTls) and says on
// stderr why a layer cannot start, returning null (the command exits 1).
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "platform/comm/grpc_layer.h"
#include "tools/bkctl/options/tls_options.h"

namespace bk {
namespace cli {

// --node IP, required. The command checks the value with CheckNodeAddress.
CLI::Option* AddNodeOption(CLI::App* cmd, std::string* node);

// Throws UsageError unless `node` is an IPv4 or IPv6 address.
void CheckNodeAddress(const std::string& node);

// --port P, from 1 to 65535; `port` holds the default shown in the help.
CLI::Option* AddPortOption(CLI::App* cmd, int* port,
                           const std::string& help = "port of the node agents");

// --timeout MS, at least 1; `timeoutMs` holds the default shown in the help.
CLI::Option* AddTimeoutOption(
    CLI::App* cmd, int* timeoutMs,
    const std::string& help = "time to wait for the answer, in milliseconds");

// A started gRPC layer for node agents on `port`, with TLS as `tls`
// resolves, and the command's own settings taken from `options` (completion
// threads, call observer...). Null after "bkctl: cannot start the
// communication layer: <cause>" on stderr.
std::unique_ptr<GrpcLayer> MakeNodeLayer(int port, const TlsChoice& tls,
                                         GrpcLayerOptions options = GrpcLayerOptions());

}  // namespace cli
}  // namespace bk
