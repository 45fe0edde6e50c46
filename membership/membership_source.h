// MembershipSource: where a dispatcher's node set comes from. Two sources
// stand behind it: the identify round over a typed list of addresses
// (IdentifyMembershipSource over NodeMembership, the embedded default) and
// the node records that agents keep in etcd under leases
// (membership/etcd_membership.h).
//
// Initial() may block the owner's thread until the source has a first view
// (bounded by the source's own time-out); Latest() never blocks and is what a
// dispatcher's GetNodes calls on a communication-layer thread. Both may be
// called from any thread. A source that cannot reach its backing store keeps
// handing out its last view.
#pragma once

#include <memory>
#include <vector>

#include "dispatch/cluster_node_id.h"
#include "membership/node_membership.h"

namespace bk {

class MembershipSource {
 public:
  virtual ~MembershipSource() = default;
  virtual NodesList Initial() = 0;
  // `absent` (may be null): candidates the view leaves out, and why (only the
  // identify round knows candidates that are not members).
  virtual NodesList Latest(std::vector<NodeAbsence>* absent) = 0;
};

// The identify round as a source: Initial probes and waits; Latest returns
// the latest finished round and starts the next one. `membership` is not
// owned and must outlive the source.
class IdentifyMembershipSource : public MembershipSource {
 public:
  explicit IdentifyMembershipSource(NodeMembership* membership) : membership_(membership) {}
  NodesList Initial() override { return membership_->Probe(); }
  NodesList Latest(std::vector<NodeAbsence>* absent) override {
    NodesList nodes = absent ? membership_->Current(absent) : membership_->Current();
    membership_->StartProbe();
    return nodes;
  }

 private:
  NodeMembership* const membership_;
};

}  // namespace bk
