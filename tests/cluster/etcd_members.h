// What the suites on network namespaces need to run a real etcd cluster on
// some of their hosts: the command line of one member (client and peer URLs
// on the host's address, mutual TLS with the certificates of `certDir`:
// ca.crt, node.crt, node.key, as `bkctl tls issue` writes them) and the
// etcd:// URL of all members that bkctl's --members takes. The binary is
// $BKCORE_ETCD or /usr/bin/etcd. Pure functions, any thread, no failure of
// their own (a bad member shows when etcd starts).
#pragma once

#include <string>
#include <vector>

namespace bk {
namespace test {

constexpr int kEtcdClientPort = 2379;
constexpr int kEtcdPeerPort = 2380;

// Starts (or restarts, on its data in `dataDir`) the member of `host`, one of
// `members`; logging warnings only.
std::vector<std::string> EtcdMemberArgv(int host, const std::vector<int>& members,
                                        const std::string& dataDir, const std::string& certDir);

// "etcd://IP:2379,IP:2379,..." of `members`.
std::string EtcdMembersUrl(const std::vector<int>& members);

}  // namespace test
}  // namespace bk
