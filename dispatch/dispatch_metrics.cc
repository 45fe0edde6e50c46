/*
 * Registers the dispatcher's Prometheus series in DispatchSeries's constructor, creating one child
 * per status label up front so that callers index arrays by status value instead of looking labels
 * up. NodeCensus counts one pass in plain ints, and Publish writes those counts to the gauges.
 */
#include "dispatch/dispatch_metrics.h"

#include <string>

namespace bk {

namespace {
// DispatchMetrics returns whatever this declaration's Get yields: the installed series, or null.
const metrics::SeriesDeclaration<DispatchSeries> kSeries;
}  // namespace

// CMD_MAX breaks out to the null return, and with no default so does any value outside the enum;
// the constructor's loop stops below CMD_MAX, so it only ever gets non-null labels.
const char* CmdStatusLabel(NodeCmdStatus::CmdStatus status) {
  switch (status) {
    case NodeCmdStatus::CMD_NOT_SENT:
      return "not_sent";
    case NodeCmdStatus::CMD_WAITING_FOR_RESPONSE:
      return "waiting";
    case NodeCmdStatus::CMD_RECIEVED_RESPONSE:
      return "received_response";
    case NodeCmdStatus::CMD_SEND_FAILED:
      return "send_failed";
    case NodeCmdStatus::CMD_RESPOND_TIMEOUT:
      return "timeout";
    case NodeCmdStatus::CMD_RESPOND_MISMATCH:
      return "mismatch";
    case NodeCmdStatus::CMD_MAX:
      break;
  }
  return nullptr;
}

// Same scheme for node statuses: NODE_MAX and unknown values give null.
const char* NodeStatusLabel(NodeCmdStatus::NodeStatus status) {
  switch (status) {
    case NodeCmdStatus::NODE_REGULAR:
      return "regular";
    case NodeCmdStatus::NODE_REMOVED:
      return "removed";
    case NodeCmdStatus::NODE_CHANGED_UPSESSION_ID:
      return "changed_session";
    case NodeCmdStatus::NODE_MAX:
      break;
  }
  return nullptr;
}

DispatchSeries::DispatchSeries(prometheus::Registry& r) {
  using metrics::Counters;
  using metrics::Gauges;
  // Add({}) creates the single unlabelled child; the registry's family owns it, so the stored
  // pointer is never freed here.
  dispatcherPasses = &Counters(r, "bkcore_dispatcher_passes_total",
                               "Dispatch passes started (each sends the command to every node).")
                          .Add({});
  dispatcherPeriod = &Gauges(r, "bkcore_dispatcher_period_seconds",
                             "Time between the passes of the dispatcher, as configured.")
                          .Add({});
  dispatcherPassDuration = metrics::Durations(
      r, "bkcore_dispatcher_pass_duration_seconds",
      "Time a dispatch pass takes to build the command, update the node map and hand "
      "the command to every node.");
  auto& outcomes = Counters(r, "bkcore_dispatcher_outcomes_total",
                            "Requests of the dispatcher by how they ended, by command status.");
  auto& nodes = Gauges(r, "bkcore_dispatcher_nodes",
                       "Nodes in the dispatcher's node map by node status, at the last pass.");
  auto& byCommand =
      Gauges(r, "bkcore_dispatcher_nodes_by_command_status",
             "Nodes in the dispatcher's node map by the status of their last command, at the "
             "start of the last pass.");
  // Only statuses 2 to 5 end a request and get an outcome counter; slots 0 and 1 stay null, so an
  // outcome must never be counted under CMD_NOT_SENT or CMD_WAITING_FOR_RESPONSE. Every status
  // gets a by-command gauge.
  for (int i = 0; i < kCmdStatusCount; ++i) {
    const auto status = static_cast<NodeCmdStatus::CmdStatus>(i);
    const bool finished =
        status != NodeCmdStatus::CMD_NOT_SENT && status != NodeCmdStatus::CMD_WAITING_FOR_RESPONSE;
    dispatcherOutcomes[i] =
        finished ? &outcomes.Add({{"status", CmdStatusLabel(status)}}) : nullptr;
    dispatcherNodesByCommand[i] = &byCommand.Add({{"status", CmdStatusLabel(status)}});
  }
  for (int i = 0; i < kNodeStatusCount; ++i) {
    dispatcherNodes[i] =
        &nodes.Add({{"status", NodeStatusLabel(static_cast<NodeCmdStatus::NodeStatus>(i))}});
  }
  dispatcherLateCompletions =
      &Counters(r, "bkcore_dispatcher_late_completions_total",
                "Completions ignored because a later request to the node superseded theirs.")
           .Add({});
  dispatcherHookExceptions =
      &Counters(r, "bkcore_dispatcher_hook_exceptions_total",
                "Exceptions thrown by the concrete dispatcher's hooks and caught by the "
                "dispatcher.")
           .Add({});
  dispatcherSendsRefused = &Counters(r, "bkcore_dispatcher_sends_refused_total",
                                     "Requests the communication layer refused to send.")
                                .Add({});
}

const DispatchSeries* DispatchMetrics() { return kSeries.Get(); }

// Gauges are set, not incremented, so a status absent from this pass drops to 0 instead of keeping
// the last pass's count.
void NodeCensus::Publish() const {
  if (!series_) return;
  for (int i = 0; i < DispatchSeries::kCmdStatusCount; ++i) {
    series_->dispatcherNodesByCommand[i]->Set(byCommand_[i]);
  }
  for (int i = 0; i < DispatchSeries::kNodeStatusCount; ++i) {
    series_->dispatcherNodes[i]->Set(byNode_[i]);
  }
}

}  // namespace bk
