#include "dispatch/simple_cmd_dispatcher.h"

#include <boost/thread/locks.hpp>
#include <chrono>
#include <new>
#include <utility>

#include "dispatch/resume_adapters.h"
#include "platform/comm/layer_thread.h"
#include "platform/log/safe_output.h"
#include "dispatch/dispatch_metrics.h"
#include "platform/metrics/metrics.h"
#include "support/log.h"

namespace {

const char kModule[] = "SimpleCmdDispatcher";

typedef boost::lock_guard<boost::mutex> MapLock;
using bk::DispatchSeries;
using bk::metrics::Count;

// Counts how a request ended when metrics are installed.
void CountOutcome(NodeCmdStatus::CmdStatus status) {
  if (const DispatchSeries* m = bk::DispatchMetrics()) m->dispatcherOutcomes[status]->Increment();
}

// Entry 0 of the command's session list, or empty when a hook emptied it.
std::string FirstSession(const BasicCommand& cmd) {
  return cmd.upsessionid_size() > 0 ? cmd.upsessionid(0) : std::string();
}

void LogHookFailure(const char* hook, const std::string& nodeIP, const char* what) {
  Count(bk::DispatchMetrics(), &DispatchSeries::dispatcherHookExceptions);
  BK_LOG(4, kModule, 0) << hook << " threw" << (nodeIP.empty() ? "" : " for node ") << nodeIP
                        << ": " << what;
}

// Runs one completion-side hook of the concrete dispatcher (`nodeIP`: the
// node it is called for, empty for none). What it throws is logged and goes
// no further, so that the node's outcome is still recorded and the pass can
// still finish.
template <class Hook>
void RunHook(const char* name, const std::string& nodeIP, Hook&& hook) {
  try {
    hook();
  } catch (const std::bad_alloc&) {
    Count(bk::DispatchMetrics(), &DispatchSeries::dispatcherHookExceptions);
    BK_LOG(4, kModule, 0) << "SimpleCmdDispatcher::operator(), malloc failed.";
  } catch (const std::exception& e) {
    LogHookFailure(name, nodeIP, e.what());
  } catch (...) {
    LogHookFailure(name, nodeIP, "unknown exception");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Hooks whose default does nothing.

void SimpleCmdDispatcher::HandleTimeOutResponse(const ClusterNodeID& /*node*/) {}
void SimpleCmdDispatcher::FilterCmdBeforeSend(BasicCommand* /*cmd*/,
                                              const Connection& /*connection*/) {}
void SimpleCmdDispatcher::FilterCmdAfterSend(BasicCommand* /*cmd*/,
                                             const Connection& /*connection*/) {}
void SimpleCmdDispatcher::FailBeforeSend() {}
void SimpleCmdDispatcher::HandleFinishAllCmds() {}

// ---------------------------------------------------------------------------
// Set-up and the node map.

void SimpleCmdDispatcher::Init(const NodesList& nodes, const std::string& service, int period,
                               int timeout, bool check) {
  serviceName = service;
  alarmPeriod = period;
  if (const DispatchSeries* m = bk::DispatchMetrics()) m->dispatcherPeriod->Set(period / 1000.0);
  requestTimeout = timeout;
  checkFinish = check;
  finishReported = false;
  nodeMap.clear();
  for (const ClusterNodeID& node : nodes) nodeMap.insert(std::make_pair(node, NodeCmdStatus()));
}

void UpdateNode(NodesList& nodes, std::vector<ClusterNodeID>& deleteList,
                std::vector<ClusterNodeID>& addList, NodeMap::iterator& entry) {
  const ClusterNodeID& key = entry->first;
  NodeCmdStatus& status = entry->second;
  const bool waiting = status.cmdStatus == NodeCmdStatus::CMD_WAITING_FOR_RESPONSE;

  NodesList::iterator found = nodes.find(key);  // by nodeIP alone
  if (found == nodes.end()) {
    // The node left the cluster; a waiting node is erased once it answers.
    if (waiting) {
      status.nodeStatus = NodeCmdStatus::NODE_REMOVED;
    } else {
      deleteList.push_back(key);
      BK_LOG(1, kModule, 0) << "delete node: " << key;
    }
    return;
  }
  if (found->upSessionID != key.upSessionID) {
    // The node restarted; a waiting node is replaced once it answers.
    if (waiting) {
      status.nodeStatus = NodeCmdStatus::NODE_CHANGED_UPSESSION_ID;
      status.latestUpSessionID = found->upSessionID;
    } else {
      deleteList.push_back(key);
      addList.push_back(*found);
    }
  }
  nodes.erase(found);
}

void SimpleCmdDispatcher::UpdateNodes(NodesList& nodes) {
  BK_LOG(1, kModule, 0) << "start";
  MapLock lock(nodeMapMutex);
  BK_LOG(1, kModule, 0) << "after lock";

  std::vector<ClusterNodeID> deleteList;
  std::vector<ClusterNodeID> addList;
  for (NodeMap::iterator it = nodeMap.begin(); it != nodeMap.end(); ++it) {
    UpdateNode(nodes, deleteList, addList, it);
  }
  // Erasures before insertions: a node whose session changed while it was not
  // waiting comes back with every field of its new record and a fresh status.
  for (const ClusterNodeID& node : deleteList) {
    nodeMap.erase(node);
    BK_LOG(1, kModule, 0) << "The node " << node << " was removed from the nodes map";
  }
  for (const ClusterNodeID& node : addList) {
    nodeMap.insert(std::make_pair(node, NodeCmdStatus()));
    BK_LOG(1, kModule, 0) << "The node " << node << " was added to the nodes map";
  }
  for (const ClusterNodeID& node : nodes) {
    nodeMap.insert(std::make_pair(node, NodeCmdStatus()));
    BK_LOG(1, kModule, 0) << "The node " << node
                          << " was added to the nodes map size: " << nodeMap.size();
  }
  BK_LOG(1, kModule, 0) << "end";
}

void SimpleCmdDispatcher::UpdateNodeByStatus(NodeMap::iterator& entry) {
  BK_LOG(1, kModule, 0) << "start";
  switch (entry->second.nodeStatus) {
    case NodeCmdStatus::NODE_REMOVED:
      BK_LOG(1, kModule, 0) << "The node " << entry->first << " was removed from the nodes map";
      nodeMap.erase(entry);
      entry = nodeMap.end();
      break;
    case NodeCmdStatus::NODE_CHANGED_UPSESSION_ID: {
      // Only the four fields this system knows by name survive the restart.
      ClusterNodeID fresh;
      fresh.nodeIP = entry->first.nodeIP;
      fresh.managementIP = entry->first.managementIP;
      fresh.registerName = entry->first.registerName;
      fresh.upSessionID = entry->second.latestUpSessionID;
      BK_LOG(1, kModule, 0) << "The node " << entry->first << " was removed from the nodes map";
      nodeMap.erase(entry);
      entry = nodeMap.insert(std::make_pair(fresh, NodeCmdStatus())).first;
      BK_LOG(1, kModule, 0) << "The node " << fresh << " was added to the nodes map. "
                            << "newNodeID.managementIP is:" << fresh.managementIP;
      break;
    }
    default:
      break;
  }
  BK_LOG(1, kModule, 0) << "end";
}

bool SimpleCmdDispatcher::getClusterNodeIDInfo(ClusterNodeID& node) {
  MapLock lock(nodeMapMutex);
  NodeMap::const_iterator it = nodeMap.find(node);
  if (it == nodeMap.end() || it->first.managementIP.empty()) return false;
  node.managementIP = it->first.managementIP;
  BK_LOG(2, kModule, 0) << "HTTEST managementIP" << node.managementIP;
  return true;
}

// ---------------------------------------------------------------------------
// Execution and sending.

bool SimpleCmdDispatcher::MayStartPass() {
  if (fence_ == nullptr) return true;
  const uint64_t term = fence_->TermNow();
  if (term == 0) {
    if (leading_) BK_LOG(2, kModule, 0) << "not leading: no pass until a term is won";
    leading_ = false;
    return false;
  }
  if (!leading_ || term != passTerm_.load(std::memory_order_acquire)) {
    // A new term starts from nothing: entries an earlier term left waiting
    // are forgotten (their late completions match no entry) and every node
    // is sent to anew.
    MapLock lock(nodeMapMutex);
    nodeMap.clear();
    passTerm_.store(term, std::memory_order_release);
    BK_LOG(2, kModule, 0) << "leading in term " << term << ": passes start from a fresh node map";
  }
  leading_ = true;
  return true;
}

bool SimpleCmdDispatcher::MaySend() const {
  if (fence_ == nullptr) return true;
  const uint64_t term = passTerm_.load(std::memory_order_acquire);
  return term != 0 && fence_->TermNow() == term;
}

void SimpleCmdDispatcher::Run() {
  // A pass that throws (GetNodes, BuildCmd or a send-side hook) ends that
  // pass only: the next one is armed all the same.
  try {
    if (MayStartPass()) ExecuteNow();
  } catch (const std::exception& e) {
    Count(bk::DispatchMetrics(), &DispatchSeries::dispatcherHookExceptions);
    BK_LOG(4, kModule, 0) << "the pass failed: " << e.what() << "; the next pass is armed";
  } catch (...) {
    Count(bk::DispatchMetrics(), &DispatchSeries::dispatcherHookExceptions);
    BK_LOG(4, kModule, 0) << "the pass failed: unknown exception; the next pass is armed";
  }
  CommunicationLayerAPI* layer = CommunicationLayerAPI::GetLayer();
  if (layer == nullptr) {
    // Without a layer there is no alarm: the cycle stops until Run is called again.
    BK_LOG(4, kModule, 0) << "can't get CommunicationLayer resource.";
    return;
  }
  if (cycleStopped_.load(std::memory_order_acquire)) {
    BK_LOG(2, kModule, 0) << "the cycle is stopped; no next pass is armed";
    return;
  }
  // As SetAlarmPersistentResume, but knowing whether the alarm was armed.
  try {
    HandOver([&] {
      return layer->SetAlarm(Connection(), "Alarm", std::string(),
                             new WrapperPersistentTimerResume<SimpleCmdDispatcher>(*this), 0,
                             alarmPeriod);
    });
  } catch (const std::bad_alloc& e) {
    BK_LOG(4, g_CommunicationLayerModule, 0)
        << "SetAlarmPersistentResume, malloc failed. error:" << e.what();
  }
}

void SimpleCmdDispatcher::operator()() {
  InFlightEnd end(this);
  if (cycleStopped_.load(std::memory_order_acquire)) {
    BK_LOG(2, kModule, 0) << "the cycle is stopped; the alarm runs no pass";
    return;
  }
  Run();
}

void SimpleCmdDispatcher::Stop() {
  cycleStopped_.store(true, std::memory_order_release);
  BK_LOG(2, kModule, 0) << "Stop: no further pass will start";
}

bool SimpleCmdDispatcher::IsStopped() const {
  return cycleStopped_.load(std::memory_order_acquire);
}

bool SimpleCmdDispatcher::WaitUntilIdle(int timeoutMs) {
  if (bk::OnLayerThread()) {
    BK_LOG(4, kModule, 0) << "WaitUntilIdle called on a communication layer thread; refused: it "
                             "would wait for completions that need a layer thread";
    return false;
  }
  std::unique_lock<std::mutex> lock(idleMutex_);
  return idleCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                          [this] { return inFlight_ == 0; });
}

template <class Send>
bool SimpleCmdDispatcher::HandOver(Send send) {
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    ++inFlight_;
  }
  bool accepted = false;
  try {
    accepted = send();
  } catch (...) {
    EndInFlight();
    throw;
  }
  if (!accepted) EndInFlight();
  return accepted;
}

void SimpleCmdDispatcher::EndInFlight() {
  // Notified under the lock: a waiter that sees zero may destroy the
  // dispatcher as soon as the lock is free.
  std::lock_guard<std::mutex> lock(idleMutex_);
  if (inFlight_ > 0 && --inFlight_ == 0) idleCv_.notify_all();
}

void SimpleCmdDispatcher::ExecuteSingleNode(const ClusterNodeID& /*node*/) {}

void SimpleCmdDispatcher::ExecuteNow() {
  const DispatchSeries* metrics = bk::DispatchMetrics();
  if (metrics) metrics->dispatcherPasses->Increment();
  bk::metrics::DurationTimer timer(metrics ? metrics->dispatcherPassDuration : nullptr);
  bk::NodeCensus census(metrics);  // nodes by status as the pass finds them
  BasicCommand cmd;
  try {
    BuildCmd(&cmd);
  } catch (const std::bad_alloc&) {
    BK_LOG(4, kModule, 0) << "ExecuteNow, malloc failed.";
  }
  cmd.add_upsessionid(std::string());  // entry 0 becomes each node's session
  if (fence_ != nullptr) cmd.set_term(passTerm_.load(std::memory_order_acquire));

  NodesList nodes = GetNodes();
  BK_LOG(1, kModule, 0) << "UpdateNodes";
  UpdateNodes(nodes);

  CommunicationLayerAPI* layer = CommunicationLayerAPI::GetLayer();
  if (layer == nullptr) {
    BK_LOG(4, kModule, 0) << "can't get CommunicationLayer resource.";
    return;
  }
  BK_LOG(1, kModule, 0) << "send to nodes";

  {
    // Held across the whole walk: completions wait until every node of the
    // pass has its new status.
    MapLock lock(nodeMapMutex);
    for (NodeMap::iterator it = nodeMap.begin(); it != nodeMap.end(); ++it) {
      const ClusterNodeID& node = it->first;
      NodeCmdStatus& status = it->second;
      census.Add(status.cmdStatus, status.nodeStatus);
      BK_LOG(1, kModule, 0) << "sending to node " << node.nodeIP;
      if (status.cmdStatus == NodeCmdStatus::CMD_WAITING_FOR_RESPONSE &&
          cmd.commandcode() != bk::kResendToWaitingNodesCommandCode) {
        BK_LOG(2, kModule, 0) << "The node: " << node
                              << " is still waiting for response for the previous sent command.";
        FailBeforeSend();
        continue;
      }

      if (!MaySend()) {
        BK_LOG(3, kModule, 0) << "the leadership of term " << cmd.term()
                              << " ended during the pass; nothing more is sent";
        break;
      }
      BK_LOG(1, kModule, 0) << "getting connection ";
      Connection connection = layer->GetConnection(node.nodeIP);
      if (connection.IsEmpty()) {
        BK_LOG(2, kModule, 0) << "The node: " << node
                              << " doesn't have a connection, not sending the command.";
        status.requestGeneration = ++lastGeneration_;
        RecordSendFailed(status);
        FailBeforeSend();
        continue;
      }
      BK_LOG(1, kModule, 0) << "got connection " << connection.GetAddress();

      if (cmd.upsessionid_size() == 0) cmd.add_upsessionid(std::string());  // a hook emptied it
      cmd.set_upsessionid(0, node.upSessionID);
      cmd.set_requestnumber(0);
      FilterCmdBeforeSend(&cmd, connection);

      BK_LOG(1, kModule, 0) << "cmd.upsessionid(0) = "
                            << GetSafeOutputString(FirstSession(cmd), '*', 8);
      BK_LOG(1, kModule, 0) << "sending request ";
      // The entry takes the request's generation once the send has returned
      // (its completion waits for the lock the walk holds); until then an
      // exception leaves it as it was.
      const uint64_t generation = ++lastGeneration_;
      const bool accepted = HandOver([&] {
        return layer->SendRequestPersistentResumeFromConnection<BasicCommand, BasicCommand,
                                                                SimpleCmdDispatcher>(
            connection, serviceName, &cmd, *this, 0, requestTimeout, generation);
      });
      // The request is out (or refused) whatever FilterCmdAfterSend does: the
      // entry records it even when the hook throws.
      auto record = [&] {
        status.requestGeneration = generation;
        if (accepted) {
          BK_LOG(1, kModule, 0) << "sent request successfully ";
          status.cmdStatus = NodeCmdStatus::CMD_WAITING_FOR_RESPONSE;
        } else {
          BK_LOG(3, kModule, 0) << "Send get request to node: " << node << " failed.";
          Count(bk::DispatchMetrics(), &DispatchSeries::dispatcherSendsRefused);
          RecordSendFailed(status);
        }
      };
      try {
        FilterCmdAfterSend(&cmd, connection);
      } catch (...) {
        record();
        throw;
      }
      record();
    }
    finishReported = false;
    census.Publish();
  }
  CheckAllNodes();
  BK_LOG(1, kModule, 0) << "end";
}

bool SimpleCmdDispatcher::SendCmd(BasicCommand* cmd, const ClusterNodeID& node, int timeout) {
  if (fence_ != nullptr) {
    const uint64_t term = fence_->TermNow();
    if (term == 0) {
      BK_LOG(3, kModule, 0) << "not leading: nothing is sent to node " << node.nodeIP;
      return false;
    }
    cmd->set_term(term);
  }
  cmd->clear_upsessionid();
  cmd->add_upsessionid(std::string());
  {
    MapLock lock(nodeMapMutex);
    if (nodeMap.find(node) == nodeMap.end()) {
      BK_LOG(2, kModule, 0) << "Can not find the node:" << node.nodeIP
                            << " add the new node in the node map";
      NodeCmdStatus status;
      status.latestUpSessionID = node.upSessionID;
      nodeMap.insert(std::make_pair(node, status));
    }
  }

  CommunicationLayerAPI* layer = CommunicationLayerAPI::GetLayer();
  if (layer == nullptr) {
    BK_LOG(4, kModule, 0) << "can't get CommunicationLayer resource.";
    return false;
  }

  BK_LOG(1, kModule, 0) << "getting connection ";
  Connection connection = layer->GetConnection(node.nodeIP);
  if (connection.IsEmpty()) {
    BK_LOG(2, kModule, 0) << "The node: " << node
                          << " doesn't have a connection, not sending the command.";
    MapLock lock(nodeMapMutex);
    NodeCmdStatus& status = nodeMap[node];  // re-created if it vanished
    status.requestGeneration = ++lastGeneration_;
    RecordSendFailed(status);
    return false;
  }

  cmd->set_upsessionid(0, node.upSessionID);  // the caller's session, not the map's
  cmd->set_requestnumber(0);
  BK_LOG(1, kModule, 0) << "cmd.upsessionid(0) = "
                        << GetSafeOutputString(cmd->upsessionid(0), '*', 8)
                        << "DestNode.IP = " << node.nodeIP;
  BK_LOG(1, kModule, 0) << "sending request ";

  // The node is marked waiting before the request is handed over: the layer
  // may deliver the completion before SendRequest returns to this thread, and
  // a mark made afterwards would overwrite its outcome and leave the node
  // waiting for a reply that already came (every later pass would skip it).
  uint64_t generation;
  {
    MapLock lock(nodeMapMutex);
    NodeCmdStatus& status = nodeMap[node];
    generation = status.requestGeneration = ++lastGeneration_;
    status.cmdStatus = NodeCmdStatus::CMD_WAITING_FOR_RESPONSE;
  }
  // Not sent after all: unless a later send took the entry over meanwhile, it
  // is SEND_FAILED, with no mark left that a concurrent pass made while the
  // entry seemed to wait.
  auto notSent = [&] {
    MapLock lock(nodeMapMutex);
    NodeMap::iterator it = nodeMap.find(node);
    if (it != nodeMap.end() && it->second.requestGeneration == generation) {
      RecordSendFailed(it->second);
    }
  };
  bool accepted;
  try {
    accepted = HandOver([&] {
      return layer->SendRequestPersistentResumeFromConnection<BasicCommand, BasicCommand,
                                                              SimpleCmdDispatcher>(
          connection, serviceName, cmd, *this, 0, timeout, generation);
    });
  } catch (...) {
    notSent();
    throw;
  }
  if (!accepted) {
    BK_LOG(3, kModule, 0) << "Send get request to node: " << node << " failed.";
    Count(bk::DispatchMetrics(), &DispatchSeries::dispatcherSendsRefused);
    notSent();
    return false;
  }
  BK_LOG(1, kModule, 0) << "sent request successfully ";
  return true;
}

void SimpleCmdDispatcher::RecordSendFailed(NodeCmdStatus& status) {
  status.cmdStatus = NodeCmdStatus::CMD_SEND_FAILED;
  CountOutcome(NodeCmdStatus::CMD_SEND_FAILED);
  // A mark waits for the reply of the request in flight; after a failed
  // attempt no reply of the entry's current request will come to carry it out.
  status.nodeStatus = NodeCmdStatus::NODE_REGULAR;
  status.latestUpSessionID.clear();
}

// ---------------------------------------------------------------------------
// Responses and completion.

void SimpleCmdDispatcher::operator()(BasicCommand* cmd, ResumeStatus status,
                                     const std::string& address) {
  (*this)(cmd, status, address, 0);
}

void SimpleCmdDispatcher::operator()(BasicCommand* cmd, ResumeStatus status,
                                     const std::string& address, uint64_t generation) {
  InFlightEnd end(this);  // last: the dispatcher may go once it has run
  bool check = true;
  boost::unique_lock<boost::mutex> lock(nodeMapMutex, boost::defer_lock);
  try {
    ClusterNodeID node;
    node.nodeIP = address;
    if (HandleResponseFromNode(cmd, status, node, generation)) {
      GenericReply* reply = cmd->MutableExtension(GenericReply::cmd);
      RunHook("HandleReply", node.nodeIP, [&] { HandleReply(node, reply); });  // without the lock

      lock.lock();
      NodeMap::iterator it = nodeMap.find(node);
      if (it == nodeMap.end()) {
        // Erased while HandleReply ran (another completion for this node).
        BK_LOG(4, kModule, 0) << "The node " << node.nodeIP << " is not in the map!";
        check = false;
      } else if (generation != 0 && it->second.requestGeneration != generation) {
        // Sent to again, or replaced, while HandleReply ran: the entry now
        // belongs to a later request.
        BK_LOG(2, kModule, 0) << "Got a late reply from node: " << node.nodeIP
                              << ", a later request superseded it";
        Count(bk::DispatchMetrics(), &DispatchSeries::dispatcherLateCompletions);
      } else {
        it->second.cmdStatus = NodeCmdStatus::CMD_RECIEVED_RESPONSE;
        CountOutcome(NodeCmdStatus::CMD_RECIEVED_RESPONSE);
        UpdateNodeByStatus(it);
      }
      lock.unlock();
    }
  } catch (const std::bad_alloc&) {
    if (lock.owns_lock()) lock.unlock();
    BK_LOG(4, kModule, 0) << "SimpleCmdDispatcher::operator(), malloc failed.";
  }
  if (check) CheckAllNodes();
}

bool SimpleCmdDispatcher::HandleResponseFromNode(BasicCommand* cmd, ResumeStatus status,
                                                 ClusterNodeID& node, uint64_t generation) {
  BK_LOG(1, kModule, 0) << "start";
  MapLock lock(nodeMapMutex);
  BK_LOG(1, kModule, 0) << "after lock";

  NodeMap::iterator it = nodeMap.find(node);
  if (it == nodeMap.end()) {
    BK_LOG(4, kModule, 0) << "The node " << node.nodeIP << " is not in the map!";
    Count(bk::DispatchMetrics(), &DispatchSeries::dispatcherLateCompletions);
    return false;
  }
  node.upSessionID = it->first.upSessionID;
  node.managementIP = it->first.managementIP;
  BK_LOG(1, kModule, 0) << "Got response for node " << node.nodeIP
                        << ", nodeCmdStatus:cmdStatus = " << CmdStatusText(it->second.cmdStatus)
                        << ",nodeStatus=" << NodeStatusText(it->second.nodeStatus);

  if (generation != 0 && it->second.requestGeneration != generation) {
    // An earlier request to this entry, overtaken by a re-send, a SendCmd or
    // a replacement: it says nothing about the entry as it is now.
    BK_LOG(2, kModule, 0) << "Got a late reply from node: " << node.nodeIP
                          << ", a later request superseded it";
    Count(bk::DispatchMetrics(), &DispatchSeries::dispatcherLateCompletions);
    return false;
  }

  switch (bk::ClassifyReply(cmd, status)) {
    case bk::ReplyClass::kTimedOut:
      // Also any status the layer should never report: there is no reply to read.
      BK_LOG(3, kModule, 0) << "Got timeout for request to node: " << node.nodeIP;
      RecordTimeOut(it, node);
      return false;
    case bk::ReplyClass::kUnreadable:
      BK_LOG(3, kModule, 0) << "Got an unreadable reply from node: " << node.nodeIP
                            << ", counted as a timeout";
      RecordTimeOut(it, node);
      return false;
    case bk::ReplyClass::kNoGenericReply:
      BK_LOG(3, kModule, 0) << "Got a reply without GenericReply from node: " << node.nodeIP
                            << ", counted as a timeout";
      RecordTimeOut(it, node);
      return false;
    case bk::ReplyClass::kSessionMismatch:
      BK_LOG(2, kModule, 0) << "Got FailureDueToSessionMismatch for node: " << node.nodeIP;
      it->second.cmdStatus = NodeCmdStatus::CMD_RESPOND_MISMATCH;
      CountOutcome(NodeCmdStatus::CMD_RESPOND_MISMATCH);
      UpdateNodeByStatus(it);
      return false;
    case bk::ReplyClass::kAnswered:
      break;
  }
  if (fence_ != nullptr) {
    const GenericReply& generic = cmd->GetExtension(GenericReply::cmd);
    if (generic.resultcode_size() > 0 && generic.resultcode(0) == bk::kResultTermRefused) {
      const uint64_t term = passTerm_.load(std::memory_order_acquire);
      BK_LOG(3, kModule, 0) << "node " << node.nodeIP << " refused term " << term
                            << ": it knows term " << cmd->term() << "; stepping down";
      fence_->TermRefused(term, cmd->term());
    }
  }
  // A reply whose status list is empty counts as a good one.
  BK_LOG(1, kModule, 0) << "end";
  return true;
}

void SimpleCmdDispatcher::RecordTimeOut(NodeMap::iterator& entry, const ClusterNodeID& node) {
  entry->second.cmdStatus = NodeCmdStatus::CMD_RESPOND_TIMEOUT;
  CountOutcome(NodeCmdStatus::CMD_RESPOND_TIMEOUT);
  UpdateNodeByStatus(entry);
  RunHook("HandleTimeOutResponse", node.nodeIP, [&] { HandleTimeOutResponse(node); });
  BK_LOG(1, kModule, 0) << "unlock";
}

void SimpleCmdDispatcher::CheckAllNodes() {
  if (!checkFinish) return;
  MapLock lock(nodeMapMutex);
  if (bk::log::Enabled(1)) {
    // The trace names the first node, in map order, that has not finished.
    for (const NodeMap::value_type& entry : nodeMap) {
      if (entry.second.cmdStatus < NodeCmdStatus::CMD_RECIEVED_RESPONSE) {
        BK_LOG(1, kModule, 0) << "Node " << entry.first << " cmdStatus is "
                              << CmdStatusText(entry.second.cmdStatus);
        return;
      }
    }
  } else {
    // Without the trace only whether some node has not finished matters.
    // Replies come back roughly in the order the pass sent them (map order),
    // so looking from the end finds an unfinished node at once instead of
    // after every finished one: a pass costs linear, not quadratic, time.
    for (NodeMap::const_reverse_iterator it = nodeMap.rbegin(); it != nodeMap.rend(); ++it) {
      if (it->second.cmdStatus < NodeCmdStatus::CMD_RECIEVED_RESPONSE) return;
    }
  }
  if (!finishReported) {
    finishReported = true;
    RunHook("HandleFinishAllCmds", std::string(), [this] { HandleFinishAllCmds(); });
  }
}

bool SimpleCmdDispatcher::IsWaitingForResponseFromNode(const ClusterNodeID& node) {
  MapLock lock(nodeMapMutex);
  NodeMap::const_iterator it = nodeMap.find(node);
  return it != nodeMap.end() && it->second.cmdStatus == NodeCmdStatus::CMD_WAITING_FOR_RESPONSE;
}
