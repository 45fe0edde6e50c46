// bkctl members list | watch: the cluster's members as the agents keep them
// in etcd.
//
//   bkctl members list  [--members URL] [--cluster NAME] [-o table|json]
//       [--tls | --tls-dir DIR] [--root DIR] [--insecure]
//   bkctl members watch [--members URL] [--cluster NAME]
//       [--tls | --tls-dir DIR] [--root DIR] [--insecure]
//
// list reads the records once and prints a table (node, register name,
// management IP, port, masked session) in address order, or with -o json one
// object {"cluster":..,"revision":N,"nodes":[{"nodeIP","registerName",
// "managementIP","port","session"}],"leader":{"candidate":..,"term":N}}
// ("leader" null when no dispatcher campaigns; {"error":..} when the lowest
// leader key is not a candidate's); the table ends with "leader: <who> (term
// N)", "leader: none" or "leader: none (<why>)". Exit 1 when no endpoint answers.
// An etcd whose TLS handshake fails (its certificate signed by another CA,
// or this machine's refused) is named on the first line of stderr, with the
// problem, and both commands exit 1.
//
// watch follows the records and prints one line per change as it happens,
// starting with the members present:
//   joined 10.0.0.7 register=nodeA session=********#ab12 revision=42
// (also left, session-changed, updated), until SIGINT or SIGTERM. When etcd
// stops answering it says so on stderr, once per outage, with the time, the
// endpoints and the cause, and goes on; when no endpoint answers its first
// read it ends with exit 1 after the request time-out, as list does.
// Sessions are always masked. Endpoints and cluster as in members_options.h;
// a malformed list or name is a usage error (exit 2).
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "membership/etcd_membership.h"
#include "membership/leader_record.h"
#include "platform/log/safe_output.h"
#include "tools/bkctl/commands/commands.h"
#include "tools/bkctl/options/members_options.h"
#include "tools/bkctl/output/checked_output.h"
#include "tools/bkctl/output/output_format.h"

namespace bk {
namespace cli {
namespace {

struct MembersCommandOptions {
  MembersChoice members;
  TlsChoice tls;
  OutputFormat format = OutputFormat::kTable;
};

// The wall-clock time for an outage line, "2026-12-13T23:10:04Z".
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::shared_ptr<EtcdClient> Connect(const MembersCommandOptions& o, ResolvedMembers* resolved,
                                    Context& ctx) {
  *resolved = ResolveMembers(o.members, o.tls, false);
  if (!resolved->enabled) {
    throw UsageError("--members is required (or [Cluster] members in the root's bkcore.ini)");
  }
  StatusOr<std::shared_ptr<EtcdClient>> client = ConnectEtcd(*resolved);
  if (!client.ok()) {
    std::cerr << "bkctl: cannot use etcd: " << client.status().message() << "\n";
    ctx.exitCode = 1;
    return nullptr;
  }
  return std::move(client).value();
}

void RunList(const MembersCommandOptions& o, Context& ctx) {
  ResolvedMembers resolved;
  std::shared_ptr<EtcdClient> client = Connect(o, &resolved, ctx);
  if (!client) return;
  std::vector<EtcdKeyValue> kvs;
  int64_t revision = 0;
  const Status read = client->RangePrefix(NodesPrefix(resolved.cluster), &kvs, &revision);
  if (!read.ok()) {
    const std::string tls = EtcdTlsProblem(resolved);
    std::cerr << "bkctl: members list: " << (tls.empty() ? read.message() : tls) << "\n";
    ctx.exitCode = 1;
    return;
  }
  std::vector<NodeRecord> records;  // in key order, which is address order per family
  for (const EtcdKeyValue& kv : kvs) {
    NodeRecord record;
    const Status decoded = DecodeNodeRecord(kv.value, &record);
    if (decoded.ok()) {
      records.push_back(record);
    } else {
      std::cerr << "bkctl: record " << kv.key << " left out: " << decoded.message() << "\n";
    }
  }
  LeaderView leader;
  const Status leaderRead = ReadLeader(*client, resolved.cluster, &leader);
  if (!leaderRead.ok()) {
    std::cerr << "bkctl: members list: " << leaderRead.message() << "\n";
    ctx.exitCode = 1;
    return;
  }
  std::ostringstream out;
  if (o.format == OutputFormat::kJson) {
    Json::Value root(Json::objectValue);
    root["cluster"] = resolved.cluster;
    root["revision"] = Json::Int64(revision);
    root["nodes"] = Json::Value(Json::arrayValue);
    for (const NodeRecord& r : records) {
      Json::Value node(Json::objectValue);
      node["nodeIP"] = r.nodeIP;
      node["registerName"] = r.registerName;
      node["managementIP"] = r.managementIP;
      node["port"] = r.port;
      node["session"] = GetSafeOutputString(r.session, '*', 8);
      root["nodes"].append(node);
    }
    root["leader"] = Json::Value(Json::nullValue);
    if (leader.present) {
      root["leader"] = Json::Value(Json::objectValue);
      if (leader.Leads()) {
        root["leader"]["candidate"] = leader.candidate;
        root["leader"]["term"] = Json::UInt64(leader.term);
      } else {
        root["leader"]["error"] = leader.error;
      }
    }
    out << JsonLine(root);
  } else {
    std::vector<std::vector<std::string>> rows = {
        {"NODE", "REGISTER NAME", "MANAGEMENT IP", "PORT", "SESSION"}};
    for (const NodeRecord& r : records) {
      rows.push_back({r.nodeIP, r.registerName, r.managementIP, std::to_string(r.port),
                      GetSafeOutputString(r.session, '*', 8)});
    }
    std::vector<size_t> width(5, 0);
    for (const auto& row : rows) {
      for (size_t c = 0; c < 5; ++c) width[c] = std::max(width[c], row[c].size());
    }
    for (const auto& row : rows) {
      for (size_t c = 0; c < 5; ++c) {
        out << std::left << std::setw(c < 4 ? static_cast<int>(width[c] + 2) : 0) << row[c];
      }
      out << "\n";
    }
    out << records.size() << (records.size() == 1 ? " member" : " members") << " of cluster "
        << resolved.cluster << " at revision " << revision << "\n";
    if (leader.Leads()) {
      out << "leader: " << leader.candidate << " (term " << leader.term << ")\n";
    } else {
      out << "leader: none" << (leader.present ? " (" + leader.error + ")" : std::string()) << "\n";
    }
  }
  ctx.exitCode = WriteStdout(out.str()) ? 0 : 1;
}

void RunWatch(const MembersCommandOptions& o, Context& ctx) {
  ResolvedMembers resolved;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::shared_ptr<EtcdClient> client = Connect(o, &resolved, ctx);
  if (!client) return;
  // A refused TLS handshake is a configuration error, not an outage to wait
  // out; nor is an etcd that never answered: as `members list`, the command
  // ends once every endpoint had its request time-out. Once it has a view it
  // runs through outages.
  const Status count = client->CountPrefix(NodesPrefix(resolved.cluster), nullptr, nullptr);
  if (!count.ok()) {
    const std::string tls = EtcdTlsProblem(resolved);
    std::cerr << "bkctl: members watch: " << (tls.empty() ? count.message() : tls) << "\n";
    ctx.exitCode = 1;
    return;
  }
  EtcdMembershipOptions follow;
  follow.cluster = resolved.cluster;
  EtcdMembership membership(client, follow);
  // Lines travel from the follower's thread to this one, which prints them.
  std::mutex mu;
  std::deque<std::string> lines;
  membership.SetListener([&](const MembershipChange& c) {
    std::ostringstream line;
    line << MembershipChangeText(c.kind) << " " << c.record.nodeIP
         << " register=" << c.record.registerName
         << " session=" << GetSafeOutputString(c.record.session, '*', 8)
         << " revision=" << c.revision << "\n";
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line.str());
  });
  membership.Start().IgnoreError();  // the cluster name was checked with the options
  bool writable = true;
  bool staleShown = false;
  while (writable) {
    std::deque<std::string> ready;
    {
      std::lock_guard<std::mutex> lock(mu);
      ready.swap(lines);
    }
    for (const std::string& line : ready) writable = writable && WriteStdout(line);
    const struct timespec tick = {0, 20 * 1000 * 1000};
    siginfo_t info;
    if (sigtimedwait(&stopSignals, &info, &tick) > 0) break;
    const MembershipFreshness fresh = membership.Freshness();
    if (fresh.stale != staleShown) {
      staleShown = fresh.stale;
      if (staleShown) {
        std::cerr << "bkctl: " << UtcNow() << " etcd has not answered for " << fresh.ageMs / 1000
                  << " s (" << fresh.error.message() << "); the view may be stale (revision "
                  << fresh.revision << ")\n";
      } else {
        std::cerr << "bkctl: " << UtcNow() << " etcd answers again (" << client->CurrentEndpoint()
                  << ")\n";
      }
    }
  }
  membership.Stop();
  for (const std::string& line : lines) writable = writable && WriteStdout(line);
  ctx.exitCode = writable ? 0 : 1;
}

}  // namespace

void AddMembersCommands(CLI::App& app, Context& ctx) {
  CLI::App* members = app.add_subcommand("members", "List or watch the cluster's members in etcd");
  members->require_subcommand(1);

  auto list = std::make_shared<MembersCommandOptions>();
  CLI::App* l = members->add_subcommand("list", "Print the members recorded in etcd");
  AddMembersOptions(l, &list->members, true);
  AddTlsOptions(l, &list->tls);
  AddOutputOption(l, &list->format);
  l->callback([list, &ctx] { RunList(*list, ctx); });

  auto watch = std::make_shared<MembersCommandOptions>();
  CLI::App* w = members->add_subcommand("watch", "Print one line per membership change");
  AddMembersOptions(w, &watch->members, true);
  AddTlsOptions(w, &watch->tls);
  w->callback([watch, &ctx] { RunWatch(*watch, ctx); });
}

}  // namespace cli
}  // namespace bk
