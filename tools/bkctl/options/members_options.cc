/*
 * Declares the etcd membership options and resolves them, with the TLS choice, into the cluster
 * name and etcd client settings. Reading the [Cluster] items of bkcore.ini and validating them is
 * left to ReadClusterSettings. ResolveMembers calls ResolveTls first, because the root it selects
 * names the ini file. ConnectEtcd wraps the created client in a shared_ptr. After a failed read,
 * FirstReadTlsProblem and EtcdTlsProblem probe each endpoint alone to tell a refused TLS handshake
 * from an outage.
 */
#include "tools/bkctl/options/members_options.h"

#include <grpcpp/support/status_code_enum.h>

#include "membership/cluster_settings.h"
#include "membership/node_record.h"
#include "platform/comm/transport_failure.h"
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
  ClusterChoice choice;
  choice.members = members.url;
  choice.name = members.cluster;
  choice.membersFrom = "--members";
  choice.nameFrom = "--cluster";
  // Without a root no ini path is passed, so only the command-line values apply. The From labels
  // let ReadClusterSettings' errors name the option or the ini item that a bad value came from.
  const std::string ini = tls.root.empty() ? std::string() : tls.root + "/conf/bkcore.ini";
  StatusOr<ClusterSettings> settings = ReadClusterSettings(choice, ini);
  if (!settings.ok()) throw UsageError(settings.status().message());
  out.cluster = settings->name;
  // With no endpoint list from either source, membership stays disabled and only the cluster name
  // is set.
  if (!settings->enabled()) return out;
  out.etcd.endpoints = settings->endpoints;
  out.enabled = true;
  out.etcd.allowInsecure = insecure || members.insecure;
  // Plaintext beyond loopback is refused unless insecure comes from the caller or from this
  // command's flag. The error names where the endpoint list came from.
  if (!out.etcd.useTls && !out.etcd.allowInsecure && !AllLoopback(out.etcd.endpoints)) {
    throw UsageError(settings->membersFrom +
                     ": refusing plaintext to etcd outside loopback (node records carry "
                     "sessions): use --tls or --tls-dir, or --insecure");
  }
  return out;
}

StatusOr<std::shared_ptr<EtcdClient>> ConnectEtcd(const ResolvedMembers& resolved) {
  StatusOr<std::unique_ptr<EtcdClient>> client = EtcdClient::Create(resolved.etcd);
  // A failure to create the client, such as unreadable TLS files, is passed back as the status.
  if (!client.ok()) return client.status();
  return std::shared_ptr<EtcdClient>(std::move(client).value());
}

std::string EtcdTlsProblem(const ResolvedMembers& resolved) {
  if (!resolved.etcd.useTls) return std::string();
  for (const EtcdEndpoint& endpoint : resolved.etcd.endpoints) {
    EtcdOptions one = resolved.etcd;
    one.endpoints = {endpoint};
    StatusOr<std::unique_ptr<EtcdClient>> client = EtcdClient::Create(one);
    // An endpoint whose client cannot be made, or that answers, is skipped. Probing one endpoint
    // at a time pins a failure to a single address.
    if (!client.ok()) continue;
    const Status count = (*client)->CountPrefix("/", nullptr, nullptr);
    if (count.ok()) continue;
    // gRPC reports a failed handshake as an unavailable endpoint; its
    // message carries the TLS library's words.
    if (ClassifyTransportFailure(grpc::StatusCode::UNAVAILABLE, count.message()) ==
        TransportFailure::kTls) {
      // The first endpoint whose failure classifies as TLS gives the line; failures of other kinds
      // let the loop go on.
      return DescribeTlsFailure(count.message(), "etcd " + endpoint.HostPort(), endpoint.ip);
    }
  }
  return std::string();
}

std::string FirstReadTlsProblem(EtcdClient& client, const ResolvedMembers& resolved) {
  // The first read counts only this cluster's node records; the endpoints are probed only when it
  // fails.
  if (client.CountPrefix(NodesPrefix(resolved.cluster), nullptr, nullptr).ok()) {
    return std::string();
  }
  return EtcdTlsProblem(resolved);
}

}  // namespace cli
}  // namespace bk
