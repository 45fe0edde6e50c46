/*
 * Registers the series of the membership follower, the node agent's registration and the leader
 * election on a Prometheus registry. It keeps one child of each family in MembershipSeries, which
 * MembershipMetrics hands out through kSeries. Most families get a single unlabeled child; the
 * changes counter gets one child per change kind, and the renewals counter gets one per result.
 */
#include "membership/membership_metrics.h"

#include <string>

#include "membership/etcd_membership.h"

namespace bk {

namespace {
// The declaration through which MembershipMetrics reaches the series; the constructor below takes
// the registry they are built on.
const metrics::SeriesDeclaration<MembershipSeries> kSeries;

// The label of a kind of change: its text with '_' for '-'.
std::string ChangeLabel(MembershipChange::Kind kind) {
  // A kind whose text were "node-left" would be counted under change="node_left".
  std::string label = MembershipChangeText(kind);
  for (char& c : label) {
    if (c == '-') c = '_';
  }
  return label;
}
}  // namespace

MembershipSeries::MembershipSeries(prometheus::Registry& r) {
  using metrics::Counters;
  using metrics::Gauges;
  // Add({}) creates the family's unlabeled child. The registry's family owns it, and the struct
  // keeps only the pointer, which stays valid while the registry lives.
  membershipViewAge = &Gauges(r, "bkcore_membership_view_age_seconds",
                              "Time since etcd last answered the follower of the node set (the "
                              "age of the dispatcher's membership view).")
                           .Add({});
  membershipViewStale = &Gauges(r, "bkcore_membership_view_stale",
                                "1 while etcd has not answered for longer than the stale limit "
                                "(the last view is kept), else 0.")
                             .Add({});
  membershipViewRevision = &Gauges(r, "bkcore_membership_view_revision",
                                   "The etcd revision the membership view reflects.")
                                .Add({});
  membershipViewNodes =
      &Gauges(r, "bkcore_membership_view_nodes", "Nodes in the membership view.").Add({});
  auto& changes = Counters(r, "bkcore_membership_changes_total",
                           "Changes of the node set the follower applied, by kind.");
  // Index i holds the counter of Kind value i, so the kinds must be numbered from 0 to
  // kMembershipChangeCount-1; a kind beyond that count gets no counter.
  for (int i = 0; i < kMembershipChangeCount; ++i) {
    membershipChanges[i] =
        &changes.Add({{"change", ChangeLabel(static_cast<MembershipChange::Kind>(i))}});
  }
  membershipRereads = &Counters(r, "bkcore_membership_rereads_total",
                                "Full reads of the node set after etcd compacted the history the "
                                "follower's watch needed.")
                           .Add({});
  // These are two children of one family, so the sum over result counts all keep-alives, and the
  // failed share is the failed count over that sum.
  auto& renewals = Counters(r, "bkcore_membership_lease_renewals_total",
                            "Keep-alives of the node agent's etcd lease by result.");
  membershipRenewalsOk = &renewals.Add({{"result", "ok"}});
  membershipRenewalsFailed = &renewals.Add({{"result", "failed"}});
  membershipReregistrations = &Counters(r, "bkcore_membership_reregistrations_total",
                                        "Registrations of the node agent under a new lease after "
                                        "its lease was lost.")
                                   .Add({});
  membershipRegistered = &Gauges(r, "bkcore_membership_registered",
                                 "1 while the node agent's record is in etcd under a live lease, "
                                 "else 0.")
                              .Add({});
  membershipRegistering = &Gauges(r, "bkcore_membership_registering",
                                  "1 while the node agent keeps a registration in etcd (from its "
                                  "start to its leave), else 0.")
                               .Add({});
  leaderCandidate = &Gauges(r, "bkcore_leader_candidate",
                            "1 while this dispatcher campaigns for leadership in etcd, else 0.")
                         .Add({});
  // Unlike leaderCandidate, this gauge is about acting as leader, which the help text ties to the
  // lease not having run out by this process's own clock.
  leaderIsLeader = &Gauges(r, "bkcore_leader_is_leader",
                           "1 while this dispatcher leads its cluster (its lease cannot have run "
                           "out by its own clock), else 0.")
                        .Add({});
  leaderTerm = &Gauges(r, "bkcore_leader_term",
                       "The term this dispatcher leads, or last led (0: never led).")
                    .Add({});
  leaderChanges = &Counters(r, "bkcore_leader_changes_total",
                            "Times this dispatcher became the leader or stopped being it.")
                       .Add({});
}

const MembershipSeries* MembershipMetrics() { return kSeries.Get(); }

}  // namespace bk
