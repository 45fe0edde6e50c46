// GenerateLUN: asks one cluster node for the world-wide name (WWN) of a LUN
// and blocks until the answer or the time-out.
//
// sendCommand sends the caller's request (see query/lun_wwn_command.h) to the
// node's "BackupNodeManager" service through the installed communication
// layer, waits on a one-shot tavo::promise until the completion has delivered,
// and returns the first WWN of the reply. Every failure (no layer, node not
// reachable, refused send, time-out, an answer that does not parse or
// carries no GenericReply, an empty WWN list) gives an empty string after a
// log record under module "GenerateLUN". The variant with a bk::Status also
// names the cause of an empty answer (query/call_diagnosis.h), so a product
// can tell a refused connection from a silent node or an unknown LUN.
//
// Threads: sendCommand runs on the caller's thread and blocks it, never longer
// than the time-out plus bk::kCompletionMarginMs, even when the layer never
// completes the request (a layer's Shutdown completes it at once). It must not
// run on a layer thread (a dispatcher hook such as HandleReply, a resume, an
// alarm): there it would wait for a completion that needs that thread, so it
// fails at once with a level-4 record and the empty answer. operator() is the
// completion, run by the layer on one of its threads. One query at a time per
// object: callers that query concurrently use one object each. The completion
// of a query works on state of its own, shared with the query, so the object
// may be destroyed as soon as sendCommand returns, even when it gave up
// waiting. Failures of the semaphore and mutex raise their Boost exceptions.
#pragma once

#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "dispatch/cluster_node_id.h"
#include "platform/comm/handler_resume.h"
#include "platform/status/status.h"
#include "proto/bkcore.pb.h"
#include "query/call_diagnosis.h"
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
  // As above; when the answer is empty and `why` is not null, `*why` names the
  // cause (a Status of bk::CallFailure; the transport's cause comes from the
  // layer). A node the layer reports unreachable before anything is sent is
  // probed once (within `timeout`) to tell a refused connection from a
  // missing route.
  std::string sendCommand(BasicCommand& command, const ClusterNodeID& node, unsigned int timeout,
                          bk::Status* why);

  // The completion of the query in flight: `reply` is the parsed answer, or
  // null when none came or it did not parse (both end in an empty answer).
  void operator()(BasicCommand* reply, ResumeStatus status);

  // What a query shares with its completion (internal).
  struct Outcome;

 private:
  // The promise of the query in flight; empty until the first query, replaced
  // by each one.
  boost::shared_ptr<tavo::promise<GetLunWwnReply>> m_promise;
  // Why the query in flight ended without a WWN, written by its completion.
  std::shared_ptr<Outcome> m_outcome;
};
