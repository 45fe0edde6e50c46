// bkctl dispatch: watches a cluster with the ping dispatcher over the gRPC
// layer and prints the node table of every pass.
//
//   bkctl dispatch --nodes IP[,IP...] [--port P] [--period MS] [--timeout MS]
//       [--passes N] [-o table|json | --json] [--tls | --tls-dir DIR] [--root DIR]
//       [--metrics-listen IP:PORT]
//
// The candidate nodes are asked who they are (their "NodeAgent" identify);
// those that answer are the members, and every pass pings each member with
// its current session. A node that stops answering leaves the membership and
// is dropped; a node that restarts comes back with a new session (its first
// ping with the old one is answered with a session mismatch). Runs --passes
// passes, or until SIGINT/SIGTERM when --passes is 0 (the default).
//
// --metrics-listen serves the process's metrics at http://IP:PORT/metrics
// (metrics_endpoint.h) and says so on stderr: "bkctl: metrics listening on <url>".
//
// stdout: per pass, the table (node, register name, masked session,
// cmdStatus, nodeStatus) sorted by address, a closing line saying whether the
// pass finished and the candidates left out with their reason; with -o json
// one JSON object per pass and line instead (dispatch_view.h). Exit 0 when
// the passes ran, 1 when the communication layer cannot start or stdout
// fails, 2 on bad arguments.
#include <signal.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/node_membership.h"
#include "dispatch/ping_dispatcher.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/node_address.h"
#include "platform/comm/scoped_layer_install.h"
#include "tools/bkctl/checked_output.h"
#include "tools/bkctl/commands.h"
#include "tools/bkctl/dispatch_view.h"
#include "tools/bkctl/metrics_endpoint.h"
#include "tools/bkctl/output_format.h"
#include "tools/bkctl/strict_number.h"
#include "tools/bkctl/tls_options.h"

namespace bk {
namespace cli {
namespace {

struct DispatchOptions {
  std::vector<std::string> nodes;
  int port = kDefaultNodePort;
  int periodMs = 1000;
  int timeoutMs = 500;
  int64_t passes = 0;
  bool json = false;
  TlsChoice tls;
  OutputFormat format = OutputFormat::kTable;
  std::string metricsListen;
};

// Reports travel from the layer threads (where the sink runs, under the
// dispatcher's lock) to the main thread, which prints them.
class ReportQueue {
 public:
  PingDispatcher::ReportSink Sink() {
    return [this](const PingPassReport& report) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back(report);
    };
  }
  std::deque<PingPassReport> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::deque<PingPassReport> out;
    out.swap(reports_);
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<PingPassReport> reports_;
};

// Prints one pass; false once stdout no longer takes the output.
bool Print(const PingPassReport& report, OutputFormat format) {
  return WriteStdout(format == OutputFormat::kJson ? PassJson(report) : PassTable(report));
}

// The --nodes arguments, each a comma-separated list, as addresses.
std::vector<std::string> SplitNodes(const std::vector<std::string>& args) {
  std::vector<std::string> nodes;
  for (const std::string& arg : args) {
    size_t start = 0;
    for (;;) {
      const size_t comma = arg.find(',', start);
      const std::string ip = arg.substr(start, comma == std::string::npos ? comma : comma - start);
      if (ip.empty()) throw UsageError("--nodes: empty address in '" + arg + "'");
      if (!IsIpAddress(ip)) throw UsageError("--nodes: not an IP address: '" + ip + "'");
      nodes.push_back(ip);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (nodes.empty()) throw UsageError("--nodes needs at least one IP address");
  return nodes;
}

void RunDispatch(const DispatchOptions& o, Context& ctx) {
  const std::vector<std::string> candidates = SplitNodes(o.nodes);
  const OutputFormat format = o.json ? OutputFormat::kJson : o.format;

  // SIGINT and SIGTERM end the run; they are taken with sigtimedwait below,
  // so block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::unique_ptr<MetricsEndpoint> metrics;  // outlives the layer and the dispatcher
  if (!o.metricsListen.empty()) {
    metrics = std::make_unique<MetricsEndpoint>(o.metricsListen);
    std::cerr << "bkctl: metrics listening on " << metrics->url() << std::endl;
  }
  GrpcLayerOptions layerOptions;
  layerOptions.nodePort = o.port;
  layerOptions.useTls = ResolveTls(o.tls, &layerOptions.tls);
  std::string error;
  std::unique_ptr<GrpcLayer> layer = GrpcLayer::Create(layerOptions, &error);
  if (!layer) {
    std::cerr << "bkctl: cannot start the communication layer: " << error << "\n";
    ctx.exitCode = 1;
    return;
  }
  ScopedLayerInstall installed(layer.get());

  NodeMembership membership(candidates, o.timeoutMs);
  ReportQueue queue;
  PingDispatcher dispatcher(&membership, queue.Sink());
  std::cerr << "bkctl: dispatching to " << membership.Candidates().size()
            << " candidate nodes every " << o.periodMs << " ms (time-out " << o.timeoutMs
            << " ms)\n";
  const uint64_t passes = static_cast<uint64_t>(o.passes);
  dispatcher.Start(o.periodMs, o.timeoutMs, passes);

  // Print reports as they come, until the last pass has reported (or could
  // no longer finish in time) or a stop signal arrives.
  using Clock = std::chrono::steady_clock;
  bool haveDeadline = false;
  Clock::time_point deadline;
  bool done = false;
  bool writable = true;
  while (!done) {
    for (const PingPassReport& report : queue.Take()) {
      writable = writable && Print(report, format);
      if (!writable || (passes != 0 && report.pass >= passes)) done = true;
    }
    if (done) break;
    if (passes != 0 && dispatcher.PassesStarted() >= passes && !haveDeadline) {
      // Every request of the last pass ends within its time-out; a pass that
      // still has not finished then never will (a node replaced after it
      // sent waits for a next pass).
      haveDeadline = true;
      deadline = Clock::now() + std::chrono::milliseconds(o.timeoutMs) + std::chrono::seconds(2);
    }
    if (haveDeadline && Clock::now() >= deadline) break;
    const struct timespec tick = {0, 50 * 1000 * 1000};
    siginfo_t info;
    if (sigtimedwait(&stopSignals, &info, &tick) > 0) {
      std::cerr << "bkctl: stopping (signal " << info.si_signo << ")\n";
      break;
    }
  }

  // The pass under way is reported as it stands before the layer ends its
  // outstanding requests (which would otherwise read as time-outs).
  dispatcher.Stop();
  dispatcher.Flush();
  layer->Shutdown();
  for (const PingPassReport& report : queue.Take()) {
    writable = writable && Print(report, format);
  }
  std::cerr << "bkctl: " << dispatcher.PassesStarted() << " passes, " << dispatcher.Replies()
            << " replies, " << dispatcher.TimeOuts() << " time-outs\n";
  ctx.exitCode = writable ? 0 : 1;  // main names the failed write
}

}  // namespace

void AddDispatchCommands(CLI::App& app, Context& ctx) {
  auto options = std::make_shared<DispatchOptions>();
  CLI::App* cmd = app.add_subcommand(
      "dispatch", "Ping every node of a cluster, pass after pass, and show each pass's node table");
  // One value per --nodes (so ",," cannot swallow the next flag); each a
  // comma-separated list, split and checked by the command.
  cmd->add_option("--nodes", options->nodes, "candidate node IP addresses (comma-separated)")
      ->required()
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cmd->add_option("--port", options->port, "port of the node agents")
      ->transform(StrictInteger(1, 65535))
      ->capture_default_str();
  cmd->add_option("--period", options->periodMs, "delay between passes, in milliseconds")
      ->transform(StrictInteger(1, INT_MAX))
      ->capture_default_str();
  cmd->add_option("--timeout", options->timeoutMs, "time-out of each request, in milliseconds")
      ->transform(StrictInteger(1, INT_MAX))
      ->capture_default_str();
  cmd->add_option("--passes", options->passes, "number of passes; 0 runs until SIGINT/SIGTERM")
      ->transform(StrictInteger(0, INT64_MAX))
      ->capture_default_str();
  AddTlsOptions(cmd, &options->tls);
  cmd->add_option("--metrics-listen", options->metricsListen,
                  "serve Prometheus metrics at http://IP:PORT/metrics (off by default)");
  auto* json = cmd->add_flag("--json", options->json, "same as -o json");
  AddOutputOption(cmd, &options->format)->excludes(json);
  cmd->callback([options, &ctx] { RunDispatch(*options, ctx); });
}

}  // namespace cli
}  // namespace bk
