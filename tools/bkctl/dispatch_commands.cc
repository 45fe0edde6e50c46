// bkctl dispatch: watches a cluster with the ping dispatcher over the gRPC
// layer and prints the node table of every pass.
//
//   bkctl dispatch --nodes IP[,IP...] [--port P] [--period MS] [--timeout MS]
//       [--passes N] [--json] [--tls | --tls-dir DIR] [--root DIR]
//
// The candidate nodes are asked who they are (their "NodeAgent" identify);
// those that answer are the members, and every pass pings each member with
// its current session. A node that stops answering leaves the membership and
// is dropped; a node that restarts comes back with a new session (its first
// ping with the old one is answered with a session mismatch). Runs --passes
// passes, or until SIGINT/SIGTERM when --passes is 0 (the default).
//
// stdout: per pass, the table (node, register name, masked session,
// cmdStatus, nodeStatus) and a closing line saying whether the pass finished;
// with --json one JSON object per pass and line instead. Exit 0 when the
// passes ran, 1 when the communication layer cannot start, 2 on bad arguments.
#include <json/json.h>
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
#include "tools/bkctl/commands.h"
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

void PrintJson(const PingPassReport& report) {
  Json::Value root(Json::objectValue);
  root["pass"] = Json::UInt64(report.pass);
  root["finished"] = report.finished;
  Json::Value nodes(Json::arrayValue);
  for (const PingNodeRow& n : report.nodes) {
    Json::Value row(Json::objectValue);
    row["nodeIP"] = n.nodeIP;
    row["registerName"] = n.registerName;
    row["session"] = n.session;
    row["cmdStatus"] = CmdStatusText(n.cmdStatus);
    row["nodeStatus"] = NodeStatusText(n.nodeStatus);
    nodes.append(row);
  }
  root["nodes"] = nodes;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::cout << Json::writeString(builder, root) << std::endl;
}

void Print(const PingPassReport& report, bool json) {
  if (json) {
    PrintJson(report);
  } else {
    WritePassReport(std::cout, report);
    std::cout << std::endl;
  }
}

void RunDispatch(const DispatchOptions& o, Context& ctx) {
  if (o.nodes.empty()) throw UsageError("--nodes needs at least one IP address");
  for (const std::string& ip : o.nodes) {
    if (!IsIpAddress(ip)) throw UsageError("--nodes: not an IP address: '" + ip + "'");
  }

  // SIGINT and SIGTERM end the run; they are taken with sigtimedwait below,
  // so block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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

  NodeMembership membership(o.nodes, o.timeoutMs);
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
  while (!done) {
    for (const PingPassReport& report : queue.Take()) {
      Print(report, o.json);
      if (passes != 0 && report.pass >= passes) done = true;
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
  for (const PingPassReport& report : queue.Take()) Print(report, o.json);
  std::cerr << "bkctl: " << dispatcher.PassesStarted() << " passes, " << dispatcher.Replies()
            << " replies, " << dispatcher.TimeOuts() << " time-outs\n";
  ctx.exitCode = 0;
}

}  // namespace

void AddDispatchCommands(CLI::App& app, Context& ctx) {
  auto options = std::make_shared<DispatchOptions>();
  CLI::App* cmd = app.add_subcommand(
      "dispatch", "Ping every node of a cluster, pass after pass, and show each pass's node table");
  cmd->add_option("--nodes", options->nodes, "candidate node IP addresses (comma-separated)")
      ->required()
      ->delimiter(',');
  cmd->add_option("--port", options->port, "port of the node agents")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  cmd->add_option("--period", options->periodMs, "delay between passes, in milliseconds")
      ->check(CLI::Range(1, INT_MAX))
      ->capture_default_str();
  cmd->add_option("--timeout", options->timeoutMs, "time-out of each request, in milliseconds")
      ->check(CLI::Range(1, INT_MAX))
      ->capture_default_str();
  cmd->add_option("--passes", options->passes, "number of passes; 0 runs until SIGINT/SIGTERM")
      ->check(CLI::Range(int64_t{0}, int64_t{INT64_MAX}))
      ->capture_default_str();
  cmd->add_flag("--json", options->json, "one JSON object per pass instead of tables");
  AddTlsOptions(cmd, &options->tls);
  cmd->callback([options, &ctx] { RunDispatch(*options, ctx); });
}

}  // namespace cli
}  // namespace bk
