// NodeMembership: the set of cluster nodes, as the nodes themselves report it.
//
// Design. The owner names the candidate node addresses (IPs). A probe round
// asks the "NodeAgent" service of every candidate to identify itself (command
// code 2, answered with a GenericReply carrying the NodeIdentity extension)
// through the installed communication layer: every request is sent first, then
// the answers are awaited, each bounded by the request time-out. The nodes
// that answer with an identity are the members; a candidate that does not
// answer in time (stopped, unreachable, not an agent) has left the cluster. A
// member's ClusterNodeID carries the candidate address as nodeIP (the key the
// layer and the dispatcher use) and the answer's session, register name and
// management IP. A node that restarted answers with a new session, which is how
// the dispatcher notices a restart. Candidates are the deployment's list of
// node addresses (the CLI's --nodes); adding one to the list makes the node a
// member as soon as it answers.
//
// Two ways to run a round:
//   Probe()       runs a round and blocks until every answer or time-out came.
//                 For the owner's own thread only: on a thread of the
//                 communication layer, whose completions it waits for, it
//                 returns no node at once after a level-4 record.
//   StartProbe()  starts a round in the background (unless one is running)
//                 and returns; Current() gives the members of the latest round
//                 that finished. A dispatcher's GetNodes, which runs on a
//                 layer thread, uses this: each pass sees the membership found
//                 by the round that the previous pass started.
//   StartProbe(keep)  the same, for a caller that is in touch with some
//                 members: the addresses in `keep` answered a request bearing
//                 the session the latest finished round holds for them (a
//                 dispatcher's ping, answered without a session mismatch), or
//                 have such a request in flight, whose outcome the caller sees
//                 before its next round. Those members are not asked; they
//                 stay members with the identity that round found (an agent's
//                 identity is fixed for the life of its session). Every other
//                 candidate is asked. A node then carries one request at a
//                 time when the round runs beside the dispatcher's pings.
// A round that started later always wins over one that finishes later.
//
// Ownership and threads: every member may be called from any thread. A round
// keeps its own state alive (shared with the resumes handed to the layer), so
// the membership may be destroyed while a round is in flight.
//
// Failures: with no layer installed a round finishes at once with no members
// (logged at level 4). An answer that carries no identity or no session
// counts as no answer (level 3). Sessions never reach a log in clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/cluster_node_id.h"
#include "proto/node_protocol.h"

namespace bk {

// A candidate that the latest finished round left out, and why.
struct NodeAbsence {
  std::string address;
  std::string reason;  // "unreachable", "no identity answer", ...
};

class NodeMembership {
 public:
  // `timeoutMs`: the time-out of each identify request.
  NodeMembership(std::vector<std::string> candidates, int timeoutMs);
  ~NodeMembership();
  NodeMembership(const NodeMembership&) = delete;
  NodeMembership& operator=(const NodeMembership&) = delete;

  // The candidate addresses; a change applies from the next round.
  void SetCandidates(std::vector<std::string> candidates);
  void AddCandidate(const std::string& address);
  std::vector<std::string> Candidates() const;

  // Runs a round on the calling thread and returns its members (which also
  // become Current()).
  NodesList Probe();
  // Starts a background round unless one is still running.
  void StartProbe();
  // The same, keeping the members among `keep` (addresses) as the latest
  // finished round found them instead of asking them; an address that is no
  // candidate or no member of that round is asked (or not) as usual.
  void StartProbe(const std::vector<std::string>& keep);
  // The members found by the latest finished round (empty before any).
  NodesList Current() const;
  // The same, with the candidates that round left out (in address order).
  NodesList Current(std::vector<NodeAbsence>* absent) const;
  // Rounds finished so far, and a wait for the count to reach `n` (false
  // after `timeoutMs` without it).
  uint64_t RoundsFinished() const;
  bool WaitRoundsFinished(uint64_t n, int timeoutMs) const;

 private:
  struct Shared;
  class Round;

  std::shared_ptr<Round> Launch(bool background, const std::vector<std::string>& keep);

  const int timeoutMs_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace bk
