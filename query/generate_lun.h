// GenerateLUN: asks one cluster node for the world-wide name (WWN) of a LUN
// and blocks until the answer or the time-out.
//
// sendCommand sends the caller's request (see query/lun_wwn_command.h) to the
// node's "BackupNodeManager" service through the installed communication
// layer, waits on a one-shot tavo::promise until the completion has delivered,
// and returns the first WWN of the reply. Every failure (no layer, node not
// reachable, refused send, time-out, an answer that does not parse or
// carries no GenericReply, an empty WWN list) gives an empty string after a log record under module
// "GenerateLUN".
//
// Threads: sendCommand runs on the caller's thread and blocks it; operator()
// is the completion, run by the layer on one of its threads. One query at a
// time per object: callers that query concurrently use one object each. The
// object must outlive its query's completion, which sendCommand guarantees by
// waiting for it; the object may be destroyed as soon as sendCommand returns.
// Failures of the semaphore and mutex raise their Boost exceptions.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "dispatch/cluster_node_id.h"
#include "platform/comm/handler_resume.h"
#include "proto/bkcore.pb.h"
#include "query/promise.h"

class GenerateLUN {
 public:
  GenerateLUN() = default;
  GenerateLUN(const GenerateLUN&) = delete;
  GenerateLUN& operator=(const GenerateLUN&) = delete;
  ~GenerateLUN() = default;

  // Sends `command` to `node` (only its nodeIP is read) and returns the first
  // WWN of the answer, or an empty string. `timeout` (milliseconds for the
  // layers of this project) is handed to the layer, which reports a time-out
  // after it; values beyond the layer's int range are capped at its maximum.
  std::string sendCommand(BasicCommand& command, const ClusterNodeID& node, unsigned int timeout);

  // The completion of the query in flight: `reply` is the parsed answer, or
  // null when none came or it did not parse (both end in an empty answer).
  void operator()(BasicCommand* reply, ResumeStatus status);

 private:
  // The promise of the query in flight; empty until the first query, replaced
  // by each one.
  boost::shared_ptr<tavo::promise<GetLunWwnReply>> m_promise;
};
