// bkctl lun-wwn: asks one node's "BackupNodeManager" service for the WWN of a
// LUN over the gRPC layer and prints it.
//
//   bkctl lun-wwn --node IP --lun ID [--port P] [--timeout MS] [-o json]
//       [--tls | --tls-dir DIR] [--root DIR]
//
// Prints the first WWN on stdout and exits 0 (with -o json:
// {"node":IP,"lun":ID,"wwn":WWN}). When there is none, exits 1 with one line
// on stderr naming the cause: refused connection, unreachable or silent node,
// failed TLS handshake, unreadable answer, a LUN the node does not know, or a
// known LUN without a WWN. Bad arguments exit 2.
#include <iostream>
#include <memory>
#include <string>

#include "dispatch/cluster_node_id.h"
#include "platform/comm/scoped_layer_install.h"
#include "query/call_diagnosis.h"
#include "query/generate_lun.h"
#include "query/lun_wwn_command.h"
#include "tools/bkctl/commands/commands.h"
#include "tools/bkctl/options/node_options.h"
#include "tools/bkctl/output/output_format.h"

namespace bk {
namespace cli {
namespace {

struct LunWwnOptions {
  std::string node;
  std::string lun;
  int port = kDefaultNodePort;
  int timeoutMs = 5000;
  TlsChoice tls;
  OutputFormat format = OutputFormat::kTable;
};

void RunLunWwn(const LunWwnOptions& options, Context& ctx) {
  CheckNodeAddress(options.node);
  if (options.lun.empty()) throw UsageError("--lun must not be empty");

  std::unique_ptr<GrpcLayer> layer = MakeNodeLayer(options.port, options.tls);
  if (!layer) {
    ctx.exitCode = 1;
    return;
  }
  ScopedLayerInstall installed(layer.get());

  ClusterNodeID node;
  node.nodeIP = options.node;
  BasicCommand command = MakeLunWwnCommand(options.lun);
  GenerateLUN query;
  Status why;
  const std::string wwn =
      query.sendCommand(command, node, static_cast<unsigned int>(options.timeoutMs), &why);
  if (wwn.empty()) {
    std::cerr << "bkctl: lun-wwn: " << Describe(why, options.node, options.port, options.timeoutMs)
              << "\n";
    ctx.exitCode = 1;
    return;
  }
  if (options.format == OutputFormat::kJson) {
    Json::Value out(Json::objectValue);
    out["node"] = options.node;
    out["lun"] = options.lun;
    out["wwn"] = wwn;
    std::cout << JsonLine(out);
  } else {
    std::cout << wwn << "\n";
  }
  ctx.exitCode = 0;
}

}  // namespace

void AddLunCommands(CLI::App& app, Context& ctx) {
  auto options = std::make_shared<LunWwnOptions>();
  CLI::App* cmd = app.add_subcommand("lun-wwn", "Ask a node for the world-wide name of a LUN");
  AddNodeOption(cmd, &options->node);
  cmd->add_option("--lun", options->lun,
                  "the LUN: SCSI address host:channel:target:lun, or device name (sdb, /dev/sdb)")
      ->required();
  AddPortOption(cmd, &options->port);
  AddTimeoutOption(cmd, &options->timeoutMs);
  AddTlsOptions(cmd, &options->tls);
  AddOutputOption(cmd, &options->format);
  cmd->callback([options, &ctx] { RunLunWwn(*options, ctx); });
}

}  // namespace cli
}  // namespace bk
