// TestDispatcher: a concrete SimpleCmdDispatcher that records every hook
// call, for the dispatcher suites.
//
// GetNodes returns `nodes` (set by the test), BuildCmd sets `commandCode`.
// Every hook appends "<Hook>(<nodeIP>)[ locked]" to calls(); " locked" means
// nodeMapMutex was held when the hook ran (probed with try_lock, so the
// probe itself never blocks). ThrowFrom makes one hook throw after it has
// recorded its call. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch/simple_cmd_dispatcher.h"
#include "proto/bkcore.pb.h"

namespace bk {
namespace test {

class TestDispatcher : public SimpleCmdDispatcher {
 public:
  // Configuration, set before a pass.
  void SetNodes(const NodesList& n) {
    std::lock_guard<std::mutex> lock(mu_);
    nodes_ = n;
  }
  std::atomic<int32_t> commandCode{1};
  std::function<void(BasicCommand*, const Connection&)> beforeSend;  // optional
  std::function<void(const ClusterNodeID&)> onReply;                 // optional
  std::function<void()> onFinish;  // optional; runs under nodeMapMutex

  // What a hook throws: a std::runtime_error whose what() is "<hook> failed",
  // std::bad_alloc, or an int (not a std::exception).
  enum class Throw { kNothing, kRuntimeError, kBadAlloc, kUnknown };
  // From now on `hook` (its name, as in calls()) throws `what`.
  void ThrowFrom(const std::string& hook, Throw what) {
    std::lock_guard<std::mutex> lock(mu_);
    throwHook_ = hook;
    throw_ = what;
  }

  NodesList GetNodes() override {
    MaybeThrow("GetNodes");
    std::lock_guard<std::mutex> lock(mu_);
    return nodes_;
  }
  void BuildCmd(BasicCommand* cmd) override {
    cmd->set_commandcode(commandCode.load());
    MaybeThrow("BuildCmd");
  }
  void HandleReply(ClusterNodeID& node, GenericReply* reply) override {
    Record("HandleReply", node.nodeIP);
    {
      std::lock_guard<std::mutex> lock(mu_);
      replied_.push_back(node);
      replyCodes_.push_back(reply->resultcode_size() > 0 ? reply->resultcode(0) : -1);
    }
    if (onReply) onReply(node);
    MaybeThrow("HandleReply");
  }
  void HandleTimeOutResponse(const ClusterNodeID& node) override {
    Record("HandleTimeOutResponse", node.nodeIP);
    MaybeThrow("HandleTimeOutResponse");
  }
  void FilterCmdBeforeSend(BasicCommand* cmd, const Connection& connection) override {
    Record("FilterCmdBeforeSend", connection.GetAddress());
    if (beforeSend) beforeSend(cmd, connection);
    MaybeThrow("FilterCmdBeforeSend");
  }
  void FilterCmdAfterSend(BasicCommand* /*cmd*/, const Connection& connection) override {
    Record("FilterCmdAfterSend", connection.GetAddress());
    MaybeThrow("FilterCmdAfterSend");
  }
  void FailBeforeSend() override {
    Record("FailBeforeSend", "");
    MaybeThrow("FailBeforeSend");
  }
  void HandleFinishAllCmds() override {
    Record("HandleFinishAllCmds", "");
    ++finishCount;
    if (onFinish) onFinish();
    MaybeThrow("HandleFinishAllCmds");
  }

  std::atomic<int> finishCount{0};

  // Inspection.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  std::vector<ClusterNodeID> Replied() {
    std::lock_guard<std::mutex> lock(mu_);
    return replied_;
  }
  std::vector<int> ReplyCodes() {
    std::lock_guard<std::mutex> lock(mu_);
    return replyCodes_;
  }
  NodeMap Map() {
    boost::lock_guard<boost::mutex> lock(nodeMapMutex);
    return nodeMap;
  }
  // Puts one entry into the map as it stands (replacing any with its IP).
  void Seed(const ClusterNodeID& node, const NodeCmdStatus& status) {
    boost::lock_guard<boost::mutex> lock(nodeMapMutex);
    nodeMap.erase(node);
    nodeMap.insert(std::make_pair(node, status));
  }
  void Erase(const std::string& ip) {
    boost::lock_guard<boost::mutex> lock(nodeMapMutex);
    ClusterNodeID key;
    key.nodeIP = ip;
    nodeMap.erase(key);
  }
  bool FinishReported() {
    boost::lock_guard<boost::mutex> lock(nodeMapMutex);
    return finishReported;
  }
  // True when nodeMapMutex can be taken now (and releases it at once).
  bool MutexFree() {
    if (!nodeMapMutex.try_lock()) return false;
    nodeMapMutex.unlock();
    return true;
  }
  const std::string& ServiceName() const { return serviceName; }
  int RequestTimeout() const { return requestTimeout; }
  int AlarmPeriod() const { return alarmPeriod; }
  bool CheckFinish() const { return checkFinish; }

 private:
  void MaybeThrow(const char* hook) {
    Throw what;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (throwHook_ != hook) return;
      what = throw_;
    }
    switch (what) {
      case Throw::kRuntimeError:
        throw std::runtime_error(std::string(hook) + " failed");
      case Throw::kBadAlloc:
        throw std::bad_alloc();
      case Throw::kUnknown:
        throw 42;
      case Throw::kNothing:
        break;
    }
  }
  void Record(const std::string& hook, const std::string& ip) {
    const bool locked = !MutexFree();
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(hook + "(" + ip + ")" + (locked ? " locked" : ""));
  }

  std::mutex mu_;
  std::string throwHook_;
  Throw throw_ = Throw::kNothing;
  NodesList nodes_;
  std::vector<std::string> calls_;
  std::vector<ClusterNodeID> replied_;
  std::vector<int> replyCodes_;
};

// Builders of nodes and serialized replies.
inline ClusterNodeID MakeNode(const std::string& ip, const std::string& session,
                              const std::string& name = "", const std::string& mgmt = "") {
  ClusterNodeID n;
  n.nodeIP = ip;
  n.upSessionID = session;
  n.registerName = name;
  n.managementIP = mgmt;
  return n;
}

inline NodeCmdStatus MakeStatus(NodeCmdStatus::CmdStatus cmd,
                                NodeCmdStatus::NodeStatus node = NodeCmdStatus::NODE_REGULAR,
                                const std::string& latest = "") {
  NodeCmdStatus s;
  s.cmdStatus = cmd;
  s.nodeStatus = node;
  s.latestUpSessionID = latest;
  return s;
}

// A reply command with the given result codes (none: an empty list).
inline BasicCommand ReplyCommand(std::vector<int32_t> codes) {
  BasicCommand reply;
  GenericReply* generic = reply.MutableExtension(GenericReply::cmd);
  for (int32_t c : codes) generic->add_resultcode(c);
  return reply;
}

inline std::string ReplyPayload(std::vector<int32_t> codes) {
  std::string out;
  ReplyCommand(std::move(codes)).SerializeToString(&out);
  return out;
}

}  // namespace test
}  // namespace bk
