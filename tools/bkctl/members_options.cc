/*
 * Declares the etcd membership options on a command and turns them, with the TLS choice, into the
 * cluster name and etcd client settings a command uses. ResolveMembers calls ResolveTls first,
 * because the TLS choice's root names the bkcore.ini whose [Cluster] items fill whatever --members
 * or --cluster left empty. ConnectEtcd builds the client from the resolved settings. After a read
 * fails, FirstReadTlsProblem and EtcdTlsProblem probe each endpoint alone, to tell a refused TLS
 * handshake apart from etcd being down.
 */
#include "tools/bkctl/members_options.h"

#include "membership/node_record.h"
#include "platform/config/config_file.h"
#include "platform/config/ini_document.h"
#include "query/call_diagnosis.h"
#include "tools/bkctl/commands.h"

namespace bk {
namespace cli {

namespace {
const char kDefaultCluster[] = "bkcore";

// True when `part` occurs anywhere in `text`; HandshakeProblem matches the TLS library's wording
// by substring, case included.
bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// What the TLS library's words in gRPC's status say went wrong with the
// handshake with `etcd` ("etcd IP:PORT").
std::string HandshakeProblem(const std::string& detail, const std::string& etcd) {
  // The checks run in order and the first match wins. A detail that matches none falls through to
  // the generic refusal at the end, which points at this machine's certificate or TLS on one side
  // only.
  if (Has(detail, "certificate verify failed") || Has(detail, "CERTIFICATE_VERIFY_FAILED")) {
    return etcd + " presented a certificate not signed by this cluster's CA (or one that is " +
           "expired or not yet valid)";
  }
  if (Has(detail, "Peer name") || Has(detail, "not in peer certificate")) {
    return etcd + " presented a certificate that does not name its address";
  }
  return etcd + " refused the TLS handshake (this machine's certificate, or TLS on one side only)";
}
}  // namespace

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
  // The ini file is read only when a root is known and a value is still missing. A non-empty
  // command-line value is never replaced by the file, and the From labels switch so that errors
  // name the ini item instead.
  if (!tls.root.empty() && (url.empty() || cluster.empty())) {
    IniDocument doc;
    std::string error;
    const std::string path = tls.root + "/conf/bkcore.ini";
    const ConfigFile::Status status = ConfigFile::Load(path, &doc, &error);
    // A missing bkcore.ini is not an error: the values stay empty and the default below applies.
    if (status != ConfigFile::kOk && status != ConfigFile::kMissing) {
      throw UsageError("cannot read " + path + ": " + error);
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
  // An empty name from both places becomes bkcore, and the name is validated whatever its source.
  if (cluster.empty()) cluster = kDefaultCluster;
  if (!IsValidClusterName(cluster)) {
    throw UsageError(clusterFrom + ": '" + cluster +
                     "' is not a cluster name (1..64 of letters, digits, '_', '-', '.')");
  }
  out.cluster = cluster;
  // With no endpoints anywhere, membership stays disabled (enabled false) with the cluster name
  // still set, and no loopback check is made.
  if (url.empty()) return out;
  std::string error;
  if (!ParseEtcdEndpoints(url, &out.etcd.endpoints, &error)) {
    throw UsageError(urlFrom + ": " + error);
  }
  out.enabled = true;
  // Insecure counts when the caller passes it or when this command's own --insecure flag set it.
  out.etcd.allowInsecure = insecure || members.insecure;
  // Plaintext is allowed only toward loopback endpoints unless insecure was given; with TLS
  // resolved, the check does not apply.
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
  // Without TLS no handshake can fail, so no endpoint is probed.
  if (!resolved.etcd.useTls) return std::string();
  for (const EtcdEndpoint& endpoint : resolved.etcd.endpoints) {
    EtcdOptions one = resolved.etcd;
    one.endpoints = {endpoint};
    std::string error;
    std::unique_ptr<EtcdClient> client = EtcdClient::Create(one, &error);
    // An endpoint whose client cannot be made, or that answers a count over the whole key space,
    // is not a TLS problem, and the next one is tried.
    if (!client || client->CountPrefix("/", nullptr, nullptr, &error)) continue;
    // gRPC reports a failed handshake as an unavailable endpoint; its
    // message carries the TLS library's words.
    const GrpcCallEnd end{endpoint.HostPort(), "etcd", 14, error, ""};
    // Only a failure classified as TLS names the endpoint; other causes move on, so the result
    // stays empty when etcd is only unavailable.
    if (ClassifyTransport(end).cause == FailureCause::kTls) {
      return HandshakeProblem(error, "etcd " + endpoint.HostPort());
    }
  }
  return std::string();
}

std::string FirstReadTlsProblem(EtcdClient& client, const ResolvedMembers& resolved) {
  std::string error;
  // A successful count of the cluster's node records means no problem; the endpoints are probed
  // one by one only after a failure.
  if (client.CountPrefix(NodesPrefix(resolved.cluster), nullptr, nullptr, &error)) {
    return std::string();
  }
  return EtcdTlsProblem(resolved);
}

}  // namespace cli
}  // namespace bk
