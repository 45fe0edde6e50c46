// SimpleCmdDispatcher: sends one command to every node of the cluster, pass
// after pass, and keeps per node the state of the command last sent.
//
// Abstract: a concrete dispatcher supplies the node set (GetNodes), builds the
// command of a pass (BuildCmd) and consumes good replies (HandleReply); the
// other hooks default to doing nothing. The owner calls Init, then Run once;
// every pass ends by arming an alarm whose firing runs the next pass.
//
// Ownership: the dispatcher owns its node map. The communication layer owns
// every resume adapter handed to it; the adapters hold the dispatcher by
// reference, so the dispatcher must outlive every request and alarm it made
// (stop the layer's alarms and let outstanding requests complete, or shut the
// layer down, before destroying it).
//
// Threads: passes run on the thread that called Run first and then on the
// layer's alarm threads; completions arrive on the layer's threads. One
// non-recursive mutex, nodeMapMutex, guards nodeMap and finishReported. A
// pass holds it across its whole walk over the nodes, including the calls into
// the layer and the hooks FailBeforeSend, FilterCmdBeforeSend and
// FilterCmdAfterSend; HandleTimeOutResponse and HandleFinishAllCmds also run
// with it held. Those hooks must not call operations that take the lock
// (UpdateNodes, getClusterNodeIDInfo, SendCmd, IsWaitingForResponseFromNode,
// CheckAllNodes). GetNodes, BuildCmd and HandleReply run without it. The layer
// must never deliver a completion inside the call that handed it over.
//
// Failures: nothing is thrown by the dispatcher itself. A node that cannot be
// reached or whose request is refused is marked CMD_SEND_FAILED; time-outs,
// answers that do not parse or carry no GenericReply (both recorded as
// time-outs) and session mismatches are recorded per node. Whatever a hook
// throws on the completion side (HandleReply, HandleTimeOutResponse,
// HandleFinishAllCmds) is logged at level 4 and goes no further: the node's
// outcome, its deferred membership change and the completion check are
// applied all the same. An exception that leaves a pass (GetNodes, BuildCmd,
// a send-side hook) is logged at level 4 by Run, which still arms the next
// pass: the cycle ends only when its owner stops it or the layer shuts down.
// With no communication layer installed a pass and Run log
// "can't get CommunicationLayer resource." and the cycle stops (a later Run
// restarts it).
//
// Stopping while the layer stays up: Stop ends the cycle for good (the armed
// alarm, when it fires, runs no pass; a pass under way finishes and arms
// none); completions of requests already sent are still handled. The
// dispatcher counts the requests and the alarm it handed to the layer until
// their completion has run; WaitUntilIdle (not on a layer thread) waits, at
// most its time-out, until none is left, after which the dispatcher may be
// destroyed. An alarm that a layer's Shutdown destroys uninvoked is never
// counted off: once the layer is shut down nothing refers to the dispatcher.
//
// Session: every request carries the node's session in upsessionid(0), which
// the node agent checks (a mismatch is answered with code 2).
//
// Correlation: every send attempt to an entry takes a fresh generation
// number, kept by the request's resume adapter (nothing new on the wire).
// A completion whose generation is not the entry's latest is late (an
// earlier request, overtaken by a re-send with code 800, a SendCmd or a
// replacement of the entry) and changes nothing but a level-2 record. A send
// attempt that fails also clears the entry's deferred membership mark, which
// no reply would ever carry out; the next UpdateNodes classifies it afresh.
//
// Leadership (optional): with a LeaderFence set (leader_fence.h), the cycle
// runs only while the fence grants a term. Run keeps the alarm going, but a
// pass starts only when TermNow is not 0; the first pass of a term starts
// from a fresh node map (what an earlier term, of this process or another,
// left is not inherited: every node is sent to anew); every command of the
// pass carries the term (BasicCommand.term) and the term is asked again just
// before each send, so a leadership that ends during a walk sends nothing
// more. SendCmd sends nothing (false) without a term. A node that refuses a
// command for its term (resultCode 3) is reported to the fence, which steps
// down; the reply is otherwise handled as any other. Without a fence nothing
// of this applies and no term is sent.
//
// Members are protected so that concrete dispatchers (and tests) can read the
// node map under nodeMapMutex; the operations are public.
#pragma once

#include <atomic>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/cluster_node_id.h"
#include "dispatch/leader_fence.h"
#include "dispatch/reply_classification.h"
#include "platform/comm/communication_layer_api.h"
#include "platform/comm/connection.h"
#include "platform/comm/handler_resume.h"
#include "proto/bkcore.pb.h"

namespace bk {
// The command code with which a pass also sends to nodes still waiting.
constexpr int32_t kResendToWaitingNodesCommandCode = 800;
}  // namespace bk

class SimpleCmdDispatcher {
 public:
  SimpleCmdDispatcher() = default;
  SimpleCmdDispatcher(const SimpleCmdDispatcher&) = delete;
  SimpleCmdDispatcher& operator=(const SimpleCmdDispatcher&) = delete;

  // Virtual operations, in the order of their slots.
  virtual ~SimpleCmdDispatcher() = default;
  // Runs one pass (ExecuteNow) and arms the alarm of the next one.
  virtual void Run();
  // One dispatch pass: build the command, update the node map from GetNodes,
  // send to every node that is not still waiting, check for completion.
  virtual void ExecuteNow();
  // The nodes that belong to the cluster now. Called without the lock.
  virtual NodesList GetNodes() = 0;
  // Fills the command of a pass. Called without the lock.
  virtual void BuildCmd(BasicCommand* cmd) = 0;
  // Consumes one node's good reply, without the lock. `node` carries nodeIP,
  // upSessionID and managementIP; `reply` lives until the call returns.
  virtual void HandleReply(ClusterNodeID& node, GenericReply* reply) = 0;
  // A node's request timed out. Called with nodeMapMutex held.
  virtual void HandleTimeOutResponse(const ClusterNodeID& node);
  // Called for each node just before its request is handed to the layer, and
  // just after (accepted or not). The command may be changed per node. Lock held.
  virtual void FilterCmdBeforeSend(BasicCommand* cmd, const Connection& connection);
  virtual void FilterCmdAfterSend(BasicCommand* cmd, const Connection& connection);
  // A node was skipped by a pass (still waiting, or no connection). Lock held.
  virtual void FailBeforeSend();
  // Every node finished the current pass; at most once per pass, lock held.
  virtual void HandleFinishAllCmds();

  // Stores the settings and fills nodeMap with `nodes`, each with a default
  // status. Takes no lock: call before the first Run, or while no pass and no
  // reply is under way.
  void Init(const NodesList& nodes, const std::string& serviceName, int alarmPeriod,
            int requestTimeout, bool checkFinish);

  // Brings nodeMap in line with the current node set under nodeMapMutex. On
  // return `nodes` holds only the records that were new to the map.
  void UpdateNodes(NodesList& nodes);
  // Carries out the change the entry's nodeStatus marks (erase, or replace
  // with the latest session). Caller holds nodeMapMutex. Afterwards `entry`
  // is nodeMap.end() when the entry was erased and the fresh entry when it
  // was replaced.
  void UpdateNodeByStatus(NodeMap::iterator& entry);
  // Copies the known management address of `node` (looked up by nodeIP) into
  // it; false when the node is unknown or has none.
  bool getClusterNodeIDInfo(ClusterNodeID& node);

  // The alarm's target: runs the next pass (Run).
  void operator()();
  // Does nothing.
  void ExecuteSingleNode(const ClusterNodeID& node);
  // Sends `cmd` to one node outside the pass cycle with its own time-out; a
  // node unknown to the map is added first. True when the layer accepted the
  // request. Holds the lock only for its map reads and writes.
  bool SendCmd(BasicCommand* cmd, const ClusterNodeID& node, int timeout);

  // The completion of one request: `cmd` is the parsed reply (null when no
  // answer came or when it did not parse, see ClassifyReply), `address` the
  // peer's IP captured at send time, `generation` the send attempt it answers
  // (0: not correlated, taken as the entry's current request).
  void operator()(BasicCommand* cmd, ResumeStatus status, const std::string& address);
  void operator()(BasicCommand* cmd, ResumeStatus status, const std::string& address,
                  uint64_t generation);
  // Classifies a completion for `node` and records failures; true for a good
  // reply that the caller hands on to HandleReply. A late completion (see
  // Correlation above) is false and changes nothing.
  bool HandleResponseFromNode(BasicCommand* cmd, ResumeStatus status, ClusterNodeID& node,
                              uint64_t generation = 0);
  // Reports the end of the pass (HandleFinishAllCmds) once every node has
  // finished it; does nothing when checkFinish is false.
  void CheckAllNodes();
  // True exactly when `node` is in the map and waits for a reply.
  bool IsWaitingForResponseFromNode(const ClusterNodeID& node);

  // Ends the cycle (see "Stopping" above). Any thread, hooks included.
  void Stop();
  bool IsStopped() const;
  // Waits until no request or alarm of this dispatcher is left with the
  // layer, at most `timeoutMs`; true when none is. Refused (false, level-4
  // record) on a layer thread.
  bool WaitUntilIdle(int timeoutMs);

  // Runs passes only while `fence` grants a term (see "Leadership" above).
  // Before the first Run; the fence outlives the dispatcher. Null: always.
  void SetLeaderFence(bk::LeaderFence* fence) { fence_ = fence; }
  // The term of the latest pass started under the fence (0: none yet).
  uint64_t PassTerm() const { return passTerm_.load(std::memory_order_acquire); }

 protected:
  NodeMap nodeMap;
  boost::mutex nodeMapMutex;
  std::string serviceName;
  int requestTimeout = 0;
  int alarmPeriod = 0;
  bool checkFinish = false;
  bool finishReported = false;

 private:
  // Records a send attempt that reached no node; nodeMapMutex held.
  static void RecordSendFailed(NodeCmdStatus& status);
  // Records the failure of a completion (time-out, unreadable or reply-less
  // answer): CMD_RESPOND_TIMEOUT, the deferred change, HandleTimeOutResponse.
  void RecordTimeOut(NodeMap::iterator& entry, const ClusterNodeID& node);

  uint64_t lastGeneration_ = 0;  // the latest generation handed out; nodeMapMutex

  // Whether a pass may start under the fence, and the fresh node map of a
  // new term. True without a fence. Called by Run only.
  bool MayStartPass();
  // Whether the walk of a pass under the fence may still send.
  bool MaySend() const;

  bk::LeaderFence* fence_ = nullptr;
  std::atomic<uint64_t> passTerm_{0};  // the term of the passes now running
  bool leading_ = false;               // the last Run found a term; Run's thread

  // Counts a request or alarm handed to the layer by `send` (which returns
  // whether the layer took it) until its completion has run.
  template <class Send>
  bool HandOver(Send send);
  void EndInFlight();
  struct InFlightEnd {
    explicit InFlightEnd(SimpleCmdDispatcher* d) : dispatcher(d) {}
    ~InFlightEnd() { dispatcher->EndInFlight(); }
    SimpleCmdDispatcher* dispatcher;
  };

  std::atomic<bool> cycleStopped_{false};
  std::mutex idleMutex_;
  std::condition_variable idleCv_;
  int inFlight_ = 0;  // idleMutex_
};

// Classifies one nodeMap entry against the current node set: a node that left
// is queued for deletion (or marked NODE_REMOVED while it waits), a node with a
// new session is queued for replacement (or marked NODE_CHANGED_UPSESSION_ID
// while it waits). Records found in the map are removed from `nodes`. Called by
// UpdateNodes under its lock.
void UpdateNode(NodesList& nodes, std::vector<ClusterNodeID>& deleteList,
                std::vector<ClusterNodeID>& addList, NodeMap::iterator& entry);
