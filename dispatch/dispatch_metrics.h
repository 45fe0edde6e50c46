// The dispatcher's Prometheus series (platform/metrics/metrics.h), declared
// here beside the dispatcher that moves them, and NodeCensus, the node
// gauges of one pass. Threads: as any installed series, from any thread.
// Ownership: the install owns the series. Failure: none.
#pragma once

#include "dispatch/cluster_node_id.h"
#include "platform/metrics/metrics.h"

namespace bk {

// The label of a command status ("received_response", ...) and of a node
// status ("regular", ...); null for the CMD_MAX / NODE_MAX bounds.
const char* CmdStatusLabel(NodeCmdStatus::CmdStatus status);
const char* NodeStatusLabel(NodeCmdStatus::NodeStatus status);

struct DispatchSeries {
  explicit DispatchSeries(prometheus::Registry& registry);

  // Arrays are indexed by the values of NodeCmdStatus::CmdStatus and
  // NodeCmdStatus::NodeStatus.
  static constexpr int kCmdStatusCount = NodeCmdStatus::CMD_MAX;
  static constexpr int kNodeStatusCount = NodeCmdStatus::NODE_MAX;
  prometheus::Counter* dispatcherPasses;
  prometheus::Gauge* dispatcherPeriod;  // seconds between passes, as Init set it
  prometheus::Histogram* dispatcherPassDuration;
  // Outcomes of requests: only the finished statuses (received response,
  // send failed, time-out, mismatch) have a series; the others are null.
  prometheus::Counter* dispatcherOutcomes[kCmdStatusCount];
  // Nodes of the map by status, sampled at the start of each pass.
  prometheus::Gauge* dispatcherNodes[kNodeStatusCount];
  prometheus::Gauge* dispatcherNodesByCommand[kCmdStatusCount];
  prometheus::Counter* dispatcherLateCompletions;
  prometheus::Counter* dispatcherHookExceptions;
  prometheus::Counter* dispatcherSendsRefused;
};

// The installed dispatcher series, or null.
const DispatchSeries* DispatchMetrics();

// The nodes of one dispatch pass by command and node status, published to
// the dispatcher's node gauges. Does nothing when `series` is null; values
// out of range are not counted.
class NodeCensus {
 public:
  explicit NodeCensus(const DispatchSeries* series) : series_(series) {}
  void Add(int cmdStatus, int nodeStatus) {
    if (series_ && cmdStatus >= 0 && cmdStatus < DispatchSeries::kCmdStatusCount &&
        nodeStatus >= 0 && nodeStatus < DispatchSeries::kNodeStatusCount) {
      ++byCommand_[cmdStatus];
      ++byNode_[nodeStatus];
    }
  }
  void Publish() const;

 private:
  const DispatchSeries* series_;
  int byCommand_[DispatchSeries::kCmdStatusCount] = {};
  int byNode_[DispatchSeries::kNodeStatusCount] = {};
};

}  // namespace bk
