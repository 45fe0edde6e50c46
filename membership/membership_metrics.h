// Membership's Prometheus series (platform/metrics/metrics.h), declared
// here beside the follower, the registration and the leader election that
// move them. Threads: any. Ownership: the install owns the series.
// Failure: none.
#pragma once

#include "platform/metrics/metrics.h"

namespace bk {

struct MembershipSeries {
  explicit MembershipSeries(prometheus::Registry& registry);

  // The follower of the node set (a dispatcher's view): gauges set by its
  // heartbeat and after each change it applies.
  prometheus::Gauge* membershipViewAge;  // seconds since etcd last answered
  prometheus::Gauge* membershipViewStale;
  prometheus::Gauge* membershipViewRevision;
  prometheus::Gauge* membershipViewNodes;
  // Indexed by the values of MembershipChange::Kind.
  static constexpr int kMembershipChangeCount = 4;
  prometheus::Counter* membershipChanges[kMembershipChangeCount];
  prometheus::Counter* membershipRereads;  // full reads after a compaction
  // The agent's registration.
  prometheus::Counter* membershipRenewalsOk;
  prometheus::Counter* membershipRenewalsFailed;
  prometheus::Counter* membershipReregistrations;  // after a lost lease
  prometheus::Gauge* membershipRegistered;
  // 1 from an agent's registration start to its leave: the agent is meant
  // to be registered (an agent without etcd membership stays 0).
  prometheus::Gauge* membershipRegistering;
  // Leader election of the dispatchers (a candidate's view of itself).
  prometheus::Gauge* leaderCandidate;  // 1 while this process campaigns
  prometheus::Gauge* leaderIsLeader;   // 1 while this process may act as the leader
  prometheus::Gauge* leaderTerm;       // the term it leads or last led (0: never)
  prometheus::Counter* leaderChanges;  // times it became or stopped being the leader
};

// The installed membership series, or null.
const MembershipSeries* MembershipMetrics();

}  // namespace bk
