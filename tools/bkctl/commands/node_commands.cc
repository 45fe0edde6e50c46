// bkctl node serve | identify: run a node agent, or ask one who it is.
//
//   bkctl node serve --listen IP [--port P] [--register-name N]
//       [--management-ip IP] [--wwn-table FILE] [--delay-ms N] [--drop]
//       [--tls | --tls-dir DIR] [--root DIR] [--threads N] [--insecure]
//       [--members etcd://IP:PORT[,...] [--cluster NAME] [--lease-ttl S]]
//       [--metrics-listen IP:PORT] [--term-journal FILE]
//       [--config FILE]
//   bkctl node identify --node IP [--port P] [--timeout MS]
//       [--tls | --tls-dir DIR] [--root DIR] [-o json]
//
// serve runs an agent (services "NodeAgent" and "BackupNodeManager") until
// SIGINT or SIGTERM, then stops it and exits 0. --config FILE takes the
// options from FILE's [Agent] section (agent_config.h; the command line
// wins); SIGHUP re-reads its log level and the TLS files, and under systemd
// the agent reports readiness and feeds the watchdog (serve_loop.h). Once it listens it prints one
// line and flushes it, so scripts can wait for it:
//   node agent listening on 127.0.0.2:47700 register=nodeA session=********#ab12
// The session is always masked. The default port is kDefaultNodePort (47700),
// the port every node of a cluster shares; the default register name is
// "node@<listen IP>" and the default management IP the listen IP.
//
// identify asks a node's "NodeAgent" service for its identity and prints
//   nodeIP=127.0.0.2 registerName=nodeA managementIP=127.0.0.2 session=********#ab12
// (-o json: {"nodeIP":..,"registerName":..,"managementIP":..,"session":..}),
// exiting 1 with the cause (refused, silent, TLS, unreadable answer) when
// there is no identity. A malformed --wwn-table and TLS files that are not
// regular files are usage errors (exit 2).
//
// serve refuses (exit 2) a listen address other than loopback (127.0.0.0/8,
// ::1) without TLS, unless --insecure is given, which it warns about.
//
// With --members (or [Cluster] members in the root's bkcore.ini) the agent
// also keeps its record in etcd under a lease of --lease-ttl seconds
// (default 5), see membership/etcd_registration.h: it serves even while etcd
// is unreachable, and SIGTERM revokes the lease (a clean leave). The record
// is this agent's alone: an address registered by a running agent on
// another port is refused (said on stderr, naming that agent; the agent
// serves unregistered and tries again every TTL), and a record deleted or
// taken while the agent runs is said on stderr and put back. The same
// TLS files secure the etcd connection. It also follows the dispatchers'
// leader key and refuses commands of an older term than the leader's.
// --metrics-listen serves the process's metrics at http://IP:PORT/metrics
// (metrics_endpoint.h) and says so on stderr: "bkctl: metrics listening on
// <url>". The agent also answers the standard gRPC health check
// (grpc.health.v1.Health) on its own port.
// --term-journal FILE appends a line for every command that carries a
// dispatcher leader's term: obeyed or refused, and each newer term learned
// from etcd (node/term_journal.h); off by default.
//
// --tls uses the installation's certificates (<root>/conf/cert), --tls-dir DIR
// the files ca.crt, node.crt and node.key of DIR.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "membership/etcd_registration.h"
#include "membership/leader_observer.h"
#include "node/node_agent.h"
#include "node/node_agent_service.h"
#include "node/term_journal.h"
#include "node/wwn_table.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/node_address.h"
#include "platform/log/log_proxy.h"
#include "platform/log/safe_output.h"
#include "query/call_diagnosis.h"
#include "query/identify_node.h"
#include "tools/bkctl/agent/agent_config.h"
#include "tools/bkctl/agent/metrics_endpoint.h"
#include "tools/bkctl/agent/serve_loop.h"
#include "tools/bkctl/agent/service_notifier.h"
#include "tools/bkctl/commands/commands.h"
#include "tools/bkctl/options/input_file.h"
#include "tools/bkctl/options/members_options.h"
#include "tools/bkctl/options/node_options.h"
#include "tools/bkctl/options/strict_number.h"
#include "tools/bkctl/options/tls_options.h"
#include "tools/bkctl/output/output_format.h"

namespace bk {
namespace cli {
namespace {

struct ServeOptions {
  std::string listen;
  int port = kDefaultNodePort;
  std::string registerName;
  std::string managementIp;
  std::string wwnTable;
  int delayMs = 0;
  bool drop = false;
  int threads = 2;
  bool insecure = false;
  TlsChoice tls;
  MembersChoice members;
  int leaseTtl = 5;
  std::string metricsListen;
  std::string config;
  std::string termJournal;
};

struct IdentifyOptions {
  std::string node;
  int port = kDefaultNodePort;
  int timeoutMs = 3000;
  TlsChoice tls;
  OutputFormat format = OutputFormat::kTable;
};

// `given` with the settings of its --config file filled in where the
// command line gave no value; sets the log level the file names.
ServeOptions WithConfig(const ServeOptions& given, const CLI::App& cmd) {
  ServeOptions o = given;
  if (o.config.empty()) return o;
  AgentSettings file;
  try {
    file = ReadAgentSettings(o.config);
  } catch (const AgentConfigError& e) {
    throw UsageError(e.what());
  }
  auto fill = [&cmd](const char* option, auto& target, const auto& value) {
    if (value && cmd.count(option) == 0) target = *value;
  };
  fill("--listen", o.listen, file.listen);
  fill("--port", o.port, file.port);
  fill("--register-name", o.registerName, file.registerName);
  fill("--management-ip", o.managementIp, file.managementIp);
  fill("--threads", o.threads, file.threads);
  fill("--wwn-table", o.wwnTable, file.wwnTable);
  fill("--insecure", o.insecure, file.insecure);
  fill("--metrics-listen", o.metricsListen, file.metricsListen);
  fill("--members", o.members.url, file.members);
  fill("--cluster", o.members.cluster, file.cluster);
  fill("--lease-ttl", o.leaseTtl, file.leaseTtl);
  fill("--term-journal", o.termJournal, file.termJournal);
  if (cmd.count("--tls") == 0 && cmd.count("--tls-dir") == 0) {
    fill("--tls-dir", o.tls.dir, file.tlsDir);
    if (file.tls && !file.tlsDir) o.tls.useDefault = *file.tls;
  }
  if (file.logLevel) log::SetLevel(*file.logLevel);
  return o;
}

void RunServe(const ServeOptions& given, const CLI::App& cmd, Context& ctx) {
  const int startLogLevel = log::Level();
  const ServeOptions o = WithConfig(given, cmd);
  if (o.listen.empty()) throw UsageError("--listen is required (or listen in the --config file)");
  if (!IsIpAddress(o.listen)) throw UsageError("--listen must be an IP address: " + o.listen);
  if (!o.managementIp.empty() && !IsIpAddress(o.managementIp)) {
    throw UsageError("--management-ip must be an IP address: " + o.managementIp);
  }
  if (!o.wwnTable.empty()) {
    // Checked here, so that a malformed table is a usage error (exit 2);
    // the agent reads it again when it starts.
    std::istringstream table(ReadInputFile(o.wwnTable, "--wwn-table", 64u << 20));
    try {
      WwnTable::Parse(table, o.wwnTable);
    } catch (const WwnTableError& e) {
      throw UsageError(e.what());
    }
  }
  NodeAgentOptions options;
  options.listenIp = o.listen;
  options.port = o.port;
  options.registerName = o.registerName.empty() ? "node@" + o.listen : o.registerName;
  options.managementIp = o.managementIp.empty() ? o.listen : o.managementIp;
  options.hostLunService = true;
  options.wwnTableFile = o.wwnTable;
  options.replyDelayMs = o.delayMs;
  options.dropReplies = o.drop;
  options.threads = o.threads;
  options.useTls = ResolveTls(o.tls, &options.tls, o.listen);
  if (!options.useTls && !IsLoopbackAddress(o.listen)) {
    // Without TLS any host that reaches the address may call the agent.
    if (!o.insecure) {
      throw UsageError("refusing to serve " + o.listen +
                       " without TLS: use --tls or --tls-dir (see bkctl tls), or --insecure");
    }
    std::cerr << "bkctl: warning: serving " << o.listen
              << " without TLS (--insecure): any host that reaches it can call this node\n";
  }

  const ResolvedMembers members = ResolveMembers(o.members, o.tls, o.insecure);

  ServiceNotifier notifier;
  const auto watchdog =
      std::chrono::duration_cast<std::chrono::milliseconds>(notifier.watchdogInterval());
  if (watchdog.count() > 0) {
    // Fresh beats of every serving thread at each watchdog round.
    options.heartbeatMs = static_cast<int>(std::clamp<int64_t>(watchdog.count() / 4, 1, 1000));
  }
  const sigset_t signals = BlockServeSignals();

  std::unique_ptr<MetricsEndpoint> metrics;  // outlives the agent
  if (!o.metricsListen.empty()) metrics = std::make_unique<MetricsEndpoint>(o.metricsListen);
  std::unique_ptr<TermJournal> journal;  // outlives the agent
  if (!o.termJournal.empty()) {
    StatusOr<std::unique_ptr<TermJournal>> opened = TermJournal::Open(o.termJournal);
    if (!opened.ok()) throw UsageError(opened.status().message());
    journal = std::move(opened.value());
  }
  NodeAgent agent(options);
  if (journal) agent.termFence().SetJournal(journal.get());
  std::string error;
  if (const Status started = agent.Start(); !started.ok()) {
    std::cerr << "bkctl: cannot start the node agent: " << started.message() << "\n";
    ctx.exitCode = 1;
    return;
  }
  std::cout << "node agent listening on " << HostPort(o.listen, agent.port())
            << " register=" << options.registerName
            << " session=" << GetSafeOutputString(agent.sessionId(), '*', 8) << std::endl;
  std::unique_ptr<EtcdRegistration> registration;
  std::unique_ptr<LeaderObserver> leader;  // raises the agent's term fence
  if (members.enabled) {
    StatusOr<std::shared_ptr<EtcdClient>> connected = ConnectEtcd(members);
    if (!connected.ok()) {
      std::cerr << "bkctl: cannot use etcd: " << connected.status().message() << "\n";
      agent.Stop();
      ctx.exitCode = 1;
      return;
    }
    const std::shared_ptr<EtcdClient> client = std::move(connected).value();
    NodeRecord record{o.listen, options.managementIp, options.registerName, agent.port(),
                      agent.sessionId()};
    registration = std::make_unique<EtcdRegistration>(client, members.cluster, record, o.leaseTtl);
    // A refused registration, or a record taken or deleted, is said at once.
    registration->SetNotice(
        [](const std::string& message) { std::cerr << "bkctl: " << message << std::endl; });
    registration->Start();
    // Commands of a term older than the current leader's are refused even
    // before the new leader's first command reaches this node.
    leader = std::make_unique<LeaderObserver>(client, members.cluster);
    leader->SetListener([&agent](const LeaderView& view) {
      if (view.Leads()) agent.termFence().Raise(view.term);
    });
    leader->Start();
    std::cerr << "bkctl: registering in etcd as " << NodeKey(members.cluster, o.listen)
              << " (lease " << o.leaseTtl << " s)\n";
  }
  if (metrics) std::cerr << "bkctl: metrics listening on " << metrics->url() << std::endl;
  // The agent accepts calls from here on.
  notifier.Ready("serving on " + HostPort(o.listen, agent.port()));
  const int signal =
      RunServeLoop(agent, signals, ServeLoopOptions{o.config, startLogLevel}, notifier);
  if (leader) leader->Stop();
  if (registration) registration->Stop();  // revokes the lease: a clean leave
  agent.Stop();
  std::cerr << "bkctl: node agent stopped (signal " << signal << ")\n";
  ctx.exitCode = 0;
}

void RunIdentify(const IdentifyOptions& o, Context& ctx) {
  CheckNodeAddress(o.node);
  GrpcLayerOptions layerOptions;
  layerOptions.completionThreads = 1;
  layerOptions.firstContactBudgetMs = o.timeoutMs;
  std::unique_ptr<GrpcLayer> layer = MakeNodeLayer(o.port, o.tls, layerOptions);
  if (!layer) {
    ctx.exitCode = 1;
    return;
  }
  StatusOr<NodeIdentity> identity = IdentifyNode(layer.get(), o.node, o.timeoutMs);
  if (!identity.ok()) {
    std::cerr << "bkctl: node identify: "
              << (CauseOf(identity.status()) == FailureCause::kNotSent
                      ? "cannot send to node " + o.node
                      : Describe(identity.status(), o.node, o.port, o.timeoutMs))
              << "\n";
    ctx.exitCode = 1;
    return;
  }
  const NodeIdentity& id = *identity;
  const std::string session = GetSafeOutputString(id.upsessionid(), '*', 8);
  if (o.format == OutputFormat::kJson) {
    Json::Value out(Json::objectValue);
    out["nodeIP"] = id.nodeip();
    out["registerName"] = id.registername();
    out["managementIP"] = id.managementip();
    out["session"] = session;
    std::cout << JsonLine(out);
  } else {
    std::cout << "nodeIP=" << id.nodeip() << " registerName=" << id.registername()
              << " managementIP=" << id.managementip() << " session=" << session << "\n";
  }
  ctx.exitCode = 0;
}

}  // namespace

void AddNodeCommands(CLI::App& app, Context& ctx) {
  CLI::App* node = app.add_subcommand("node", "Run a node agent or ask one who it is");
  node->require_subcommand(1);

  auto serve = std::make_shared<ServeOptions>();
  CLI::App* s = node->add_subcommand("serve", "Run a node agent until SIGINT or SIGTERM");
  s->add_option("--listen", serve->listen, "IP address to listen on (e.g. 127.0.0.2)");
  AddPortOption(s, &serve->port, "port (the one port of every node)");
  s->add_option("--register-name", serve->registerName, "name reported by identify");
  s->add_option("--management-ip", serve->managementIp, "management IP reported by identify");
  s->add_option("--wwn-table", serve->wwnTable, "WWN table file of the LUN service");
  s->add_option("--delay-ms", serve->delayMs, "delay every answer by this many ms (tests)")
      ->transform(StrictInteger(0, INT_MAX));
  s->add_flag("--drop", serve->drop, "never answer (tests)");
  s->add_option("--threads", serve->threads, "serving threads")
      ->transform(StrictInteger(1, 64))
      ->capture_default_str();
  s->add_flag("--insecure", serve->insecure,
              "allow a non-loopback address without TLS (warned about)");
  AddTlsOptions(s, &serve->tls);
  AddMembersOptions(s, &serve->members, false);
  s->add_option("--lease-ttl", serve->leaseTtl, "TTL of the etcd lease, in seconds")
      ->transform(StrictInteger(1, 3600))
      ->capture_default_str();
  AddMetricsListenOption(s, &serve->metricsListen);
  s->add_option("--term-journal", serve->termJournal,
                "append what the agent did with each command of a leader's term to FILE "
                "(off by default)");
  s->add_option("--config", serve->config,
                "agent configuration file: options from its [Agent] section; SIGHUP re-reads "
                "its log_level");
  s->callback([serve, s, &ctx] { RunServe(*serve, *s, ctx); });

  auto identify = std::make_shared<IdentifyOptions>();
  CLI::App* i = node->add_subcommand("identify", "Print a node agent's identity");
  AddNodeOption(i, &identify->node);
  AddPortOption(i, &identify->port);
  AddTimeoutOption(i, &identify->timeoutMs);
  AddOutputOption(i, &identify->format);
  AddTlsOptions(i, &identify->tls);
  i->callback([identify, &ctx] { RunIdentify(*identify, ctx); });
}

}  // namespace cli
}  // namespace bk
