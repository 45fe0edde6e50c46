// PingDispatcher: the concrete dispatcher the product runs to watch its
// cluster (and the one behind `bkctl dispatch`). Every pass pings the
// "NodeAgent" service of every member node with its current session (command
// code 1); a node answers 0 when the session is its own and 2
// (FailureDueToSessionMismatch) when it restarted since.
//
// The node set comes from a MembershipSource (not owned; it must outlive the
// dispatcher), or from a NodeMembership, seen through an identify source the
// dispatcher owns. Start takes the source's Initial view on the caller's
// thread; afterwards each pass's GetNodes takes its Latest view (for the
// identify round: the round the previous pass started, which also starts the
// next one), so that a pass never blocks a communication-layer thread on the
// network.
//
// Reports. Each pass produces exactly one PassReport, handed to the sink: the
// table of every node (IP, register name, masked session, cmdStatus,
// nodeStatus) either when HandleFinishAllCmds says the pass finished
// (`finished` true), or, when it never did, when the next pass starts or
// Flush is called (`finished` false). The sink runs with the dispatcher's
// lock held, on whichever thread finished the pass: it must not call into the
// dispatcher and should only copy or queue the report.
//
// Lifecycle: Start, then passes every `periodMs` until Stop, or until
// `maxPasses` passes have started. To end: Stop, Flush (reports the last pass
// as it stands if it never finished), then shut the layer down (its pending
// alarm and requests end; late outcomes are no longer reported), then destroy
// the dispatcher. Thread-safe as described in simple_cmd_dispatcher.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "dispatch/simple_cmd_dispatcher.h"
#include "membership/membership_source.h"
#include "membership/node_membership.h"

namespace bk {

struct PingNodeRow {
  std::string nodeIP;
  std::string registerName;
  std::string session;  // masked (GetSafeOutputString), never the clear text
  int32_t cmdStatus = NodeCmdStatus::CMD_NOT_SENT;
  int32_t nodeStatus = NodeCmdStatus::NODE_REGULAR;
};

struct PingPassReport {
  uint64_t pass = 0;               // 1 for the first pass
  bool finished = false;           // HandleFinishAllCmds reported it
  uint64_t term = 0;               // the leader's term it ran under (0: no election)
  std::vector<PingNodeRow> nodes;  // in nodeIP order
  // Candidates the pass's membership left out, and why.
  std::vector<NodeAbsence> leftOut;
};

// Writes the report as a table, then the pass's closing line.
void WritePassReport(std::ostream& os, const PingPassReport& report);

class PingDispatcher : public SimpleCmdDispatcher {
 public:
  using ReportSink = std::function<void(const PingPassReport&)>;

  PingDispatcher(NodeMembership* membership, ReportSink sink);
  PingDispatcher(MembershipSource* source, ReportSink sink);
  ~PingDispatcher() override;

  // Probes the membership (blocking), initialises the dispatcher with it and
  // runs the first pass. `maxPasses` 0: no limit.
  void Start(int periodMs, int timeoutMs, uint64_t maxPasses = 0);
  // Ends the cycle: waits for a pass under way, and no pass starts after
  // Stop returns. On a layer thread (a hook) it ends the cycle without
  // waiting, after a level-4 record (the pass under way may be its own).
  void Stop();
  // Reports the last pass if it has not been reported yet (as unfinished).
  void Flush();
  uint64_t PassesStarted() const { return passesStarted_.load(); }
  // Good replies and time-outs seen so far.
  uint64_t Replies() const { return replies_.load(); }
  uint64_t TimeOuts() const { return timeOuts_.load(); }

  void Run() override;
  void ExecuteNow() override;
  NodesList GetNodes() override;
  void BuildCmd(BasicCommand* cmd) override;
  void HandleReply(ClusterNodeID& node, GenericReply* reply) override;
  void HandleTimeOutResponse(const ClusterNodeID& node) override;
  void HandleFinishAllCmds() override;

 private:
  // Hands the current table to the sink; nodeMapMutex held.
  void ReportLocked(bool finished);

  std::unique_ptr<MembershipSource> ownedSource_;
  MembershipSource* const membership_;
  const ReportSink sink_;
  std::atomic<uint64_t> maxPasses_{0};
  std::mutex runMu_;                 // guards stopped_ and running_
  std::condition_variable runIdle_;  // running_ became 0
  bool stopped_ = false;
  int running_ = 0;  // Run calls under way
  std::atomic<uint64_t> passesStarted_{0};
  std::atomic<uint64_t> replies_{0};
  std::atomic<uint64_t> timeOuts_{0};
  std::mutex absentMu_;              // guards absent_
  std::vector<NodeAbsence> absent_;  // left out of the node set of the latest pass
  // Guarded by nodeMapMutex.
  uint64_t pass_ = 0;
  bool reported_ = true;
};

}  // namespace bk
