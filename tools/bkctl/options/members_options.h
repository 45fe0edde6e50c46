// The --members / --cluster / --lease-ttl options of the commands that use
// etcd membership (node serve, dispatch, members list|watch), and what they
// resolve to.
//
//   --members etcd://IP:PORT[,IP:PORT...]   the etcd endpoints
//   --cluster NAME                          the cluster (default "bkcore")
// Without --members, and with --root, the items [Cluster] members and
// [Cluster] name of <root>/conf/bkcore.ini are used (ReadClusterSettings in
// membership/cluster_settings.h). A malformed endpoint
// list or cluster name, from either place, is a usage error (exit 2) that
// names where it came from. TLS to etcd follows the command's --tls /
// --tls-dir (the node's certificates); without TLS, endpoints outside
// loopback are refused unless --insecure is given.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "platform/etcd/etcd_client.h"
#include "platform/status/status.h"
#include "tools/bkctl/options/tls_options.h"

namespace bk {
namespace cli {

struct MembersChoice {
  std::string url;
  std::string cluster;
  bool insecure = false;
};

// `withInsecure`: also adds --insecure (commands that have none of their own).
void AddMembersOptions(CLI::App* cmd, MembersChoice* members, bool withInsecure);

struct ResolvedMembers {
  bool enabled = false;  // an endpoint list was given (here or in bkcore.ini)
  std::string cluster;
  EtcdOptions etcd;
};

// Resolves the choice (call after ResolveTls, which selects the root); throws
// UsageError on malformed values.
ResolvedMembers ResolveMembers(const MembersChoice& members, const TlsChoice& tls, bool insecure);

// The client of `resolved`, or the cause of an exit-1 failure (unreadable TLS
// files).
StatusOr<std::shared_ptr<EtcdClient>> ConnectEtcd(const ResolvedMembers& resolved);

// After a call to etcd failed: asks each endpoint once on its own and names
// the first whose TLS handshake failed, and why, in one line ("etcd
// 10.0.0.21:2379 presented a certificate not signed by this cluster's CA
// ..."). Empty when no endpoint failed on TLS: etcd down or unreachable is
// an outage, a refused handshake a configuration error the command stops on.
std::string EtcdTlsProblem(const ResolvedMembers& resolved);
// A first read through `client` before a command follows etcd; when it
// fails, EtcdTlsProblem's line (empty when etcd answered or is only down).
std::string FirstReadTlsProblem(EtcdClient& client, const ResolvedMembers& resolved);

}  // namespace cli
}  // namespace bk
