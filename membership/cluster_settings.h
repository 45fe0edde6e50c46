// ClusterSettings: where a process finds the cluster's membership in etcd,
// from the [Cluster] section of the installation's bkcore.ini
//
//   [Cluster]
//   members = etcd://IP:PORT[,IP:PORT...]   the etcd endpoints
//   name = NAME                             the cluster (default "bkcore")
//
// and from values the host was given of its own (its command line), which
// come first: the file is read only for an item the host left empty.
//
// Failure: a malformed endpoint list or cluster name, from either place, is
// kInvalidArgument whose message starts with where the value came from
// ("[Cluster] members: ...", or the host's own label for its value); a file
// that cannot be read or parsed is the file's cause naming its path. A
// missing file is no error: nothing is configured there.
// Ownership: plain values. Threads: a pure function of the file.
#pragma once

#include <string>
#include <vector>

#include "membership/node_record.h"
#include "platform/etcd/etcd_endpoints.h"
#include "platform/status/status.h"

namespace bk {

// What a host was given itself; an empty value is read from the file.
// `membersFrom` and `nameFrom` say where a given value came from, as the
// host names it in its messages.
struct ClusterChoice {
  std::string members;
  std::string name;
  std::string membersFrom = "members";
  std::string nameFrom = "name";
};

struct ClusterSettings {
  std::string name = kDefaultClusterName;
  std::vector<EtcdEndpoint> endpoints;  // empty: no membership in etcd
  std::string membersFrom;              // where the endpoints came from (empty: nowhere)
  bool enabled() const { return !endpoints.empty(); }
};

// The settings of `choice`, completed from [Cluster] of the file at
// `iniPath` (empty: no file).
StatusOr<ClusterSettings> ReadClusterSettings(const ClusterChoice& choice,
                                              const std::string& iniPath);

}  // namespace bk
