#include "tests/cluster/etcd_members.h"

#include <cstdlib>

#include "tests/cluster/netns_cluster.h"

namespace bk {
namespace test {

namespace {
std::string Url(int host, int port) {
  return "https://" + NetnsCluster::Ip(host) + ":" + std::to_string(port);
}
// --name and each --initial-cluster entry both come from this, so the two must agree.
std::string Name(int host) { return "e" + std::to_string(host); }
}  // namespace

std::vector<std::string> EtcdMemberArgv(int host, const std::vector<int>& members,
                                        const std::string& dataDir, const std::string& certDir) {
  std::string initial;
  for (int h : members) {
    initial += (initial.empty() ? "" : ",") + Name(h) + "=" + Url(h, kEtcdPeerPort);
  }
  // When BKCORE_ETCD is unset, getenv returns null and the fixed path is used.
  const char* binary = std::getenv("BKCORE_ETCD");
  return {binary ? binary : "/usr/bin/etcd",
          "--name=" + Name(host),
          "--data-dir=" + dataDir,
          "--listen-client-urls=" + Url(host, kEtcdClientPort),
          "--advertise-client-urls=" + Url(host, kEtcdClientPort),
          "--listen-peer-urls=" + Url(host, kEtcdPeerPort),
          "--initial-advertise-peer-urls=" + Url(host, kEtcdPeerPort),
          "--initial-cluster=" + initial,
          "--initial-cluster-state=new",
          "--cert-file=" + certDir + "/node.crt",
          "--key-file=" + certDir + "/node.key",
          "--client-cert-auth",
          "--trusted-ca-file=" + certDir + "/ca.crt",
          "--peer-cert-file=" + certDir + "/node.crt",
          "--peer-key-file=" + certDir + "/node.key",
          "--peer-client-cert-auth",
          "--peer-trusted-ca-file=" + certDir + "/ca.crt",
          "--logger=zap",
          "--log-level=warn"};
}

std::string EtcdMembersUrl(const std::vector<int>& members) {
  std::string url = "etcd://";
  for (int h : members) {
    url += (h == members.front() ? "" : ",") + NetnsCluster::Ip(h) + ":" +
           std::to_string(kEtcdClientPort);
  }
  return url;
}

}  // namespace test
}  // namespace bk
