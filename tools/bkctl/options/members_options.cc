#include "tools/bkctl/options/members_options.h"

#include <grpcpp/support/status_code_enum.h>

#include "membership/node_record.h"
#include "platform/comm/transport_failure.h"
#include "platform/config/config_file.h"
#include "platform/config/ini_document.h"
#include "tools/bkctl/options/usage_error.h"

namespace bk {
namespace cli {

void AddMembersOptions(CLI::App* cmd, MembersChoice* members, bool withInsecure) {
  cmd->add_option("--members", members->url,
                  "etcd endpoints of the membership (etcd://IP:PORT[,IP:PORT...])");
  cmd->add_option("--cluster", members->cluster, "cluster name in etcd (default bkcore)");
  if (withInsecure) {
    cmd->add_flag("--insecure", members->insecure,
                  "allow plaintext to etcd endpoints outside loopback");
  }
}

ResolvedMembers ResolveMembers(const MembersChoice& members, const TlsChoice& tls, bool insecure) {
  ResolvedMembers out;
  // First: it selects the installation root that bkcore.ini is read from.
  out.etcd.useTls = ResolveTls(tls, &out.etcd.tls);
  std::string url = members.url;
  std::string cluster = members.cluster;
  std::string urlFrom = "--members";
  std::string clusterFrom = "--cluster";
  if (!tls.root.empty() && (url.empty() || cluster.empty())) {
    IniDocument doc;
    const std::string path = tls.root + "/conf/bkcore.ini";
    const bk::Status loaded = ConfigFile::Load(path, &doc);
    if (!loaded.ok() && loaded.code() != bk::StatusCode::kNotFound) {
      throw UsageError("cannot read " + path + ": " + loaded.message());
    }
    std::string value;
    if (url.empty() && doc.Get("Cluster", "members", &value)) {
      url = value;
      urlFrom = "[Cluster] members";
    }
    if (cluster.empty() && doc.Get("Cluster", "name", &value)) {
      cluster = value;
      clusterFrom = "[Cluster] name";
    }
  }
  if (cluster.empty()) cluster = kDefaultClusterName;
  if (!IsValidClusterName(cluster)) {
    throw UsageError(clusterFrom + ": '" + cluster +
                     "' is not a cluster name (1..64 of letters, digits, '_', '-', '.')");
  }
  out.cluster = cluster;
  if (url.empty()) return out;
  std::string error;
  if (!ParseEtcdEndpoints(url, &out.etcd.endpoints, &error)) {
    throw UsageError(urlFrom + ": " + error);
  }
  out.enabled = true;
  out.etcd.allowInsecure = insecure || members.insecure;
  if (!out.etcd.useTls && !out.etcd.allowInsecure && !AllLoopback(out.etcd.endpoints)) {
    throw UsageError(urlFrom +
                     ": refusing plaintext to etcd outside loopback (node records carry "
                     "sessions): use --tls or --tls-dir, or --insecure");
  }
  return out;
}

std::shared_ptr<EtcdClient> ConnectEtcd(const ResolvedMembers& resolved, std::string* error) {
  return std::shared_ptr<EtcdClient>(EtcdClient::Create(resolved.etcd, error));
}

std::string EtcdTlsProblem(const ResolvedMembers& resolved) {
  if (!resolved.etcd.useTls) return std::string();
  for (const EtcdEndpoint& endpoint : resolved.etcd.endpoints) {
    EtcdOptions one = resolved.etcd;
    one.endpoints = {endpoint};
    std::string error;
    std::unique_ptr<EtcdClient> client = EtcdClient::Create(one, &error);
    if (!client || client->CountPrefix("/", nullptr, nullptr, &error)) continue;
    // gRPC reports a failed handshake as an unavailable endpoint; its
    // message carries the TLS library's words.
    if (ClassifyTransportFailure(grpc::StatusCode::UNAVAILABLE, error) == TransportFailure::kTls) {
      return DescribeTlsFailure(error, "etcd " + endpoint.HostPort(), endpoint.ip);
    }
  }
  return std::string();
}

std::string FirstReadTlsProblem(EtcdClient& client, const ResolvedMembers& resolved) {
  std::string error;
  if (client.CountPrefix(NodesPrefix(resolved.cluster), nullptr, nullptr, &error)) {
    return std::string();
  }
  return EtcdTlsProblem(resolved);
}

}  // namespace cli
}  // namespace bk
