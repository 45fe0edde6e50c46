// The --members / --cluster / --lease-ttl options of the commands that use
// etcd membership (node serve, dispatch, members list|watch), and what they
// resolve to.
//
//   --members etcd://IP:PORT[,IP:PORT...]   the etcd endpoints
//   --cluster NAME                          the cluster (default "bkcore")
// Without --members, and with --root, the items [Cluster] members and
// [Cluster] name of <root>/conf/bkcore.ini are used. A malformed endpoint
// list or cluster name, from either place, is a usage error (exit 2) that
// names where it came from. TLS to etcd follows the command's --tls /
// --tls-dir (the node's certificates); without TLS, endpoints outside
// loopback are refused unless --insecure is given.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "platform/etcd/etcd_client.h"
#include "tools/bkctl/tls_options.h"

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

// The client of `resolved`; exit-1 failures (unreadable TLS files) come back
// as nullptr with `error`.
std::shared_ptr<EtcdClient> ConnectEtcd(const ResolvedMembers& resolved, std::string* error);

}  // namespace cli
}  // namespace bk
