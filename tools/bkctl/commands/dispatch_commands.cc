// bkctl dispatch: watches a cluster with the ping dispatcher over the gRPC
// layer and prints the node table of every pass.
//
//   bkctl dispatch --nodes IP[,IP...] | --members etcd://IP:PORT[,...]
//       [--cluster NAME] [--port P] [--period MS] [--timeout MS]
//       [--passes N] [-o table|json | --json] [--tls | --tls-dir DIR] [--root DIR]
//       [--metrics-listen IP:PORT]
//       [--leader-elect [--lease-ttl SECONDS] [--candidate NAME]]
//
// With --leader-elect (and --members) several dispatchers of a cluster
// campaign in etcd and only the leader dispatches; every command carries its
// term, and a pass line of -o json its "term" (dispatch_leadership.h).
//
// With --members (or [Cluster] members in the root's bkcore.ini) the node set
// and the sessions come from the records the agents keep in etcd, followed
// by a watch, instead of --nodes and the identify round; each member is
// reached on the port its record names (--port serves --nodes and records
// without one). When etcd stops
// answering the last view stays in use and a line on stderr says the view
// is stale (once per outage).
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
// one JSON object per pass and line instead (dispatch_view.h); on stderr at
// the end the passes, replies, time-outs and send failures. Exit 0 when
// the passes ran and some candidate answered, 3 when none ever did (wrong
// addresses, nothing listening, a CA the nodes do not share; under --members
// also etcd unreachable or no members in the cluster, the cause on stderr),
// 1 when the
// communication layer cannot start, etcd refuses the TLS handshake (its
// certificate signed by another CA: the first line of stderr names the
// endpoint and the problem) or stdout fails, 2 on bad arguments.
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

#include "membership/etcd_membership.h"
#include "membership/node_membership.h"
#include "membership/ping_dispatcher.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/node_address.h"
#include "platform/comm/scoped_layer_install.h"
#include "tools/bkctl/agent/malloc_arenas.h"
#include "tools/bkctl/agent/metrics_endpoint.h"
#include "tools/bkctl/commands/commands.h"
#include "tools/bkctl/commands/dispatch_leadership.h"
#include "tools/bkctl/options/members_options.h"
#include "tools/bkctl/options/node_options.h"
#include "tools/bkctl/options/strict_number.h"
#include "tools/bkctl/options/tls_options.h"
#include "tools/bkctl/output/checked_output.h"
#include "tools/bkctl/output/dispatch_view.h"
#include "tools/bkctl/output/output_format.h"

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
  MembersChoice members;
  OutputFormat format = OutputFormat::kTable;
  std::string metricsListen;
  LeaderElectChoice leaderElect;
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

// Prints the passes as they come and remembers what the run needs to end
// with: whether stdout still takes the output, whether any candidate ever
// answered, and why the last pass left candidates out.
class PassPrinter {
 public:
  explicit PassPrinter(OutputFormat format) : format_(format) {}
  // False once stdout no longer takes the output.
  bool Print(const PingPassReport& report) {
    answered_ = answered_ || !report.nodes.empty();
    lastLeftOut_ = report.leftOut;
    lastNodes_ = report.nodes;
    for (const PingNodeRow& row : report.nodes) {
      if (row.cmdStatus == NodeCmdStatus::CMD_SEND_FAILED) ++sendFailures_;
    }
    writable_ = writable_ &&
                WriteStdout(format_ == OutputFormat::kJson ? PassJson(report) : PassTable(report));
    return writable_;
  }
  bool writable() const { return writable_; }
  bool answered() const { return answered_; }
  uint64_t sendFailures() const { return sendFailures_; }
  // "127.0.0.2 CMD_SEND_FAILED, 127.0.0.3 CMD_RESPOND_TIMEOUT" for the
  // nodes of the last pass, at most three.
  std::string Outcomes() const {
    std::string text;
    size_t shown = 0;
    for (const PingNodeRow& row : lastNodes_) {
      if (shown++ == 3) return text + ", ...";
      text += (text.empty() ? "" : ", ") + row.nodeIP + " " + CmdStatusText(row.cmdStatus);
    }
    return text;
  }
  // "127.0.0.10 unreachable, 127.0.0.11 refused the TLS handshake", at most three.
  std::string Reasons() const {
    std::string text;
    size_t shown = 0;
    for (const NodeAbsence& a : lastLeftOut_) {
      if (shown++ == 3) return text + ", ...";
      text += (text.empty() ? "" : ", ") + a.address + " " + a.reason;
    }
    return text;
  }

 private:
  OutputFormat format_;
  bool writable_ = true;
  bool answered_ = false;
  uint64_t sendFailures_ = 0;
  std::vector<NodeAbsence> lastLeftOut_;
  std::vector<PingNodeRow> lastNodes_;
};

// The identify round paced by the passes: the next round starts once a pass
// has been reported, from the main thread, instead of beside the pass's own
// pings, and it asks only the candidates the pass is not in touch with: a
// member that answered its ping with its session is the same process with
// the same identity, and one whose ping is still out is asked once that ping
// has ended without an answer (a later report shows it); both stay members
// without being asked. A node then carries one request at a time (an
// identify or a ping) also when a pass outlasts the period and the round runs
// beside the next pass (a loaded host), and the first pass's fresh
// connections are not asked twice at once: both are where a run's memory
// peaked. A pass still sees the round that finished before it began.
class PassPacedIdentify : public MembershipSource {
 public:
  explicit PassPacedIdentify(NodeMembership* membership) : membership_(membership) {}
  NodesList Initial() override { return membership_->Probe(); }
  NodesList Latest(std::vector<NodeAbsence>* absent) override {
    return absent ? membership_->Current(absent) : membership_->Current();
  }
  // A pass was reported: ask the candidates again (unless a round still
  // runs), except the members whose ping was answered or is still out.
  void PassReported(const PingPassReport& report) {
    std::vector<std::string> inTouch;
    for (const PingNodeRow& row : report.nodes) {
      if ((row.cmdStatus == NodeCmdStatus::CMD_RECIEVED_RESPONSE ||
           row.cmdStatus == NodeCmdStatus::CMD_WAITING_FOR_RESPONSE) &&
          row.nodeStatus == NodeCmdStatus::NODE_REGULAR) {
        inTouch.push_back(row.nodeIP);
      }
    }
    membership_->StartProbe(inTouch);
  }

 private:
  NodeMembership* const membership_;
};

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
  const ResolvedMembers members = ResolveMembers(o.members, o.tls, false);
  if (members.enabled == !o.nodes.empty()) {
    throw UsageError(members.enabled ? "give either --nodes or --members, not both"
                                     : "--nodes or --members is required");
  }
  if (o.leaderElect.enabled && !members.enabled) throw UsageError("--leader-elect needs --members");
  const std::vector<std::string> candidates =
      members.enabled ? std::vector<std::string>() : SplitNodes(o.nodes);
  const OutputFormat format = o.json ? OutputFormat::kJson : o.format;

  // SIGINT and SIGTERM end the run; they are taken with sigtimedwait below,
  // so block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  UseOneMallocArena();  // before any thread starts, see malloc_arenas.h

  // etcd first: a refused TLS handshake stops the run before anything else is
  // said (an etcd that is merely down is an outage the follower waits out).
  std::shared_ptr<EtcdClient> client;
  if (members.enabled) {
    StatusOr<std::shared_ptr<EtcdClient>> connected = ConnectEtcd(members);
    if (!connected.ok()) {
      std::cerr << "bkctl: cannot use etcd: " << connected.status().message() << "\n";
      ctx.exitCode = 1;
      return;
    }
    client = std::move(connected).value();
    const std::string tls = FirstReadTlsProblem(*client, members);
    if (!tls.empty()) {
      std::cerr << "bkctl: dispatch: " << tls << "\n";
      ctx.exitCode = 1;
      return;
    }
  }

  std::unique_ptr<MetricsEndpoint> metrics;  // outlives the layer and the dispatcher
  if (!o.metricsListen.empty()) {
    metrics = std::make_unique<MetricsEndpoint>(o.metricsListen);
    std::cerr << "bkctl: metrics listening on " << metrics->url() << std::endl;
  }
  std::unique_ptr<EtcdMembership> followed;  // outlives the layer, which asks it for ports
  GrpcLayerOptions layerOptions;
  if (members.enabled) {
    // Each member on the port its record names; --port for one without.
    layerOptions.nodePortOf = [&followed](const std::string& address) {
      return followed ? followed->PortOf(address) : 0;
    };
  }
  std::unique_ptr<GrpcLayer> layer = MakeNodeLayer(o.port, o.tls, layerOptions);
  if (!layer) {
    ctx.exitCode = 1;
    return;
  }
  ScopedLayerInstall installed(layer.get());

  std::unique_ptr<DispatchLeadership> leadership;
  if (o.leaderElect.enabled) {
    StatusOr<std::unique_ptr<DispatchLeadership>> started =
        DispatchLeadership::Start(o.leaderElect, members);
    if (!started.ok()) {
      std::cerr << "bkctl: cannot campaign: " << started.status().message() << "\n";
      ctx.exitCode = 1;
      return;
    }
    leadership = std::move(started).value();
  }

  NodeMembership membership(candidates, o.timeoutMs);
  PassPacedIdentify identify(&membership);
  MembershipSource* source = &identify;
  if (members.enabled) {
    EtcdMembershipOptions follow;
    follow.cluster = members.cluster;
    followed = std::make_unique<EtcdMembership>(client, follow);
    followed->Start().IgnoreError();  // the cluster name was checked with the options
    source = followed.get();
    std::cerr << "bkctl: dispatching to the members of cluster " << members.cluster
              << " in etcd every " << o.periodMs << " ms (time-out " << o.timeoutMs << " ms)\n";
  } else {
    std::cerr << "bkctl: dispatching to "
              << Plural(membership.Candidates().size(), "candidate node", "candidate nodes")
              << " every " << o.periodMs << " ms (time-out " << o.timeoutMs << " ms)\n";
  }
  ReportQueue queue;
  PingDispatcher dispatcher(source, queue.Sink());
  if (leadership) dispatcher.SetLeaderFence(leadership->fence());
  const uint64_t passes = static_cast<uint64_t>(o.passes);
  dispatcher.Start(o.periodMs, o.timeoutMs, passes);

  // Print reports as they come, until the last pass has reported (or could
  // no longer finish in time) or a stop signal arrives.
  using Clock = std::chrono::steady_clock;
  bool haveDeadline = false;
  Clock::time_point deadline;
  bool done = false;
  PassPrinter printer(format);
  bool staleShown = false;
  while (!done) {
    if (leadership) {
      for (const std::string& line : leadership->TakeLines()) std::cerr << line << "\n";
    }
    if (followed) {
      const MembershipFreshness fresh = followed->Freshness();
      if (fresh.stale != staleShown) {
        staleShown = fresh.stale;
        if (staleShown) {
          std::cerr << "bkctl: membership view is stale: etcd has not answered for "
                    << fresh.ageMs / 1000 << " s; keeping the last view (revision "
                    << fresh.revision << ")\n";
        } else {
          std::cerr << "bkctl: etcd answers again; membership view is current\n";
        }
      }
    }
    for (const PingPassReport& report : queue.Take()) {
      if (!printer.Print(report) || (passes != 0 && report.pass >= passes)) done = true;
      if (source == &identify && !done) identify.PassReported(report);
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
  if (leadership) {
    leadership->Stop();  // resigns: a standing-by dispatcher takes over at once
    for (const std::string& line : leadership->TakeLines()) std::cerr << line << "\n";
  }
  if (followed) followed->Stop();
  layer->Shutdown();
  for (const PingPassReport& report : queue.Take()) printer.Print(report);
  std::cerr << "bkctl: " << Plural(dispatcher.PassesStarted(), "pass", "passes") << ", "
            << Plural(dispatcher.Replies(), "reply", "replies") << ", "
            << Plural(dispatcher.TimeOuts(), "time-out", "time-outs") << ", "
            << Plural(printer.sendFailures(), "send failure", "send failures") << "\n";
  if (!printer.writable()) {
    ctx.exitCode = 1;  // main names the failed write
  } else if (followed && dispatcher.Replies() == 0 && (!leadership || leadership->LedEver())) {
    // The same rule as for --nodes: no member answered in any pass (a
    // candidate that never led sent nothing: standing by is no failure).
    const MembershipFreshness fresh = followed->Freshness();
    std::string cause;
    if (!fresh.synced) {
      cause = fresh.error.ok() ? "etcd gave no node set in time"
                               : "etcd is unreachable (" + fresh.error.message() + ")";
    } else if (followed->Current().empty()) {
      cause = "no members in cluster " + members.cluster;
    } else {
      const std::string outcomes = printer.Outcomes();
      cause = "no member answered" + (outcomes.empty() ? std::string() : " (" + outcomes + ")");
    }
    std::cerr << "bkctl: dispatch: " << cause << "\n";
    ctx.exitCode = 3;
  } else if (!printer.answered() && dispatcher.Replies() == 0 &&
             (!leadership || leadership->LedEver())) {
    const std::string reasons = printer.Reasons();
    std::cerr << "bkctl: dispatch: no candidate node answered"
              << (reasons.empty() ? std::string() : " (" + reasons + ")") << "\n";
    ctx.exitCode = 3;
  } else {
    ctx.exitCode = 0;
  }
}

}  // namespace

void AddDispatchCommands(CLI::App& app, Context& ctx) {
  auto options = std::make_shared<DispatchOptions>();
  CLI::App* cmd = app.add_subcommand(
      "dispatch", "Ping every node of a cluster, pass after pass, and show each pass's node table");
  // One value per --nodes (so ",," cannot swallow the next flag); each a
  // comma-separated list, split and checked by the command.
  cmd->add_option("--nodes", options->nodes, "candidate node IP addresses (comma-separated)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddPortOption(cmd, &options->port);
  cmd->add_option("--period", options->periodMs, "delay between passes, in milliseconds")
      ->transform(StrictInteger(1, INT_MAX))
      ->capture_default_str();
  AddTimeoutOption(cmd, &options->timeoutMs, "time-out of each request, in milliseconds");
  cmd->add_option("--passes", options->passes, "number of passes; 0 runs until SIGINT/SIGTERM")
      ->transform(StrictInteger(0, INT64_MAX))
      ->capture_default_str();
  AddTlsOptions(cmd, &options->tls);
  AddMembersOptions(cmd, &options->members, true);
  AddLeaderElectOptions(cmd, &options->leaderElect);
  AddMetricsListenOption(cmd, &options->metricsListen);
  auto* json = cmd->add_flag("--json", options->json, "same as -o json");
  AddOutputOption(cmd, &options->format)->excludes(json);
  cmd->callback([options, &ctx] { RunDispatch(*options, ctx); });
}

}  // namespace cli
}  // namespace bk
