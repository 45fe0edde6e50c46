#include "membership/node_membership.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "platform/comm/communication_layer_api.h"
#include "platform/comm/layer_thread.h"
#include "proto/bkcore.pb.h"
#include "support/log.h"

namespace bk {

namespace {
const char kModule[] = "NodeMembership";
}  // namespace

struct NodeMembership::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // a round finished
  std::vector<std::string> candidates;
  NodesList current;
  std::vector<NodeAbsence> absent;  // of the round that `current` came from
  uint64_t nextSeq = 1;
  uint64_t publishedSeq = 0;  // the round whose members `current` holds
  uint64_t finished = 0;
  bool backgroundRunning = false;
};

// One probe round. Holds: one for the sender while it sends, one per request
// handed to the layer (released when the layer destroys the resume, invoked
// or not). The last release finishes the round and publishes its members.
class NodeMembership::Round {
 public:
  // `kept`: members carried over from the latest finished round, not asked.
  Round(std::shared_ptr<Shared> shared, uint64_t seq, bool background, NodesList kept)
      : shared_(std::move(shared)), seq_(seq), background_(background), members_(std::move(kept)) {}

  uint64_t seq() const { return seq_; }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    ++holds_;
  }

  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (--holds_ > 0) return;
    }
    Publish();  // before waking Probe, so that Current() already holds the result
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  // Records why `address` is not a member; the first reason given stays.
  void LeaveOut(const std::string& address, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    absent_.emplace(address, reason);
  }

  void Answer(const std::string& address, const BasicCommand& reply) {
    const GenericReply& generic = reply.GetExtension(GenericReply::cmd);
    const NodeIdentity& identity = generic.GetExtension(NodeIdentity::identity);
    if (!generic.HasExtension(NodeIdentity::identity) || identity.upsessionid().empty()) {
      BK_LOG(3, kModule, 0) << "node " << address
                            << " answered identify without an identity; not a member";
      LeaveOut(address, "answer without identity");
      return;
    }
    ClusterNodeID node;
    node.nodeIP = address;
    node.upSessionID = identity.upsessionid();
    node.registerName = identity.registername();
    node.managementIP = identity.managementip();
    std::lock_guard<std::mutex> lock(mu_);
    members_.insert(node);
  }

  // Waits until the round is over, at most `timeoutMs`; returns its members
  // so far.
  NodesList Wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; })) {
      BK_LOG(3, kModule, 0) << "probe round " << seq_ << " still has unanswered requests after "
                            << timeoutMs << " ms";
    }
    return members_;
  }

 private:
  void Publish() {
    NodesList members;
    std::vector<NodeAbsence> absent;
    {
      std::lock_guard<std::mutex> lock(mu_);
      members = members_;
      for (const auto& entry : absent_) absent.push_back(NodeAbsence{entry.first, entry.second});
    }
    BK_LOG(1, kModule, 0) << "probe round " << seq_ << " finished: " << members.size()
                          << " members";
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      if (seq_ > shared_->publishedSeq) {
        shared_->publishedSeq = seq_;
        shared_->current = std::move(members);
        shared_->absent = std::move(absent);
      }
      ++shared_->finished;
      if (background_) shared_->backgroundRunning = false;
    }
    shared_->cv.notify_all();
  }

  const std::shared_ptr<Shared> shared_;
  const uint64_t seq_;
  const bool background_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t holds_ = 0;
  bool done_ = false;
  NodesList members_;
  std::map<std::string, std::string> absent_;  // address -> reason
};

namespace {

// The resume of one identify request: hands the answer to its round, and
// releases the round's hold when the layer destroys it (invoked or not).
template <class Round>
class IdentifyResume : public HandlerResume {
 public:
  IdentifyResume(std::shared_ptr<Round> round, std::string address)
      : round_(std::move(round)), address_(std::move(address)) {}
  ~IdentifyResume() override {
    if (!invoked_) round_->LeaveOut(address_, "no identity answer");
    round_->Release();
  }

  void operator()(std::string payload, ResumeStatus status) override {
    invoked_ = true;
    if (status != RESUME_OK) {
      BK_LOG(2, kModule, 0) << "node " << address_ << " did not answer identify; not a member";
      round_->LeaveOut(address_, "no identity answer");
      return;
    }
    BasicCommand reply;
    if (!reply.ParseFromString(payload)) {
      BK_LOG(3, kModule, 0) << "node " << address_ << " sent an unreadable identify answer";
      round_->LeaveOut(address_, "unreadable answer");
      return;
    }
    round_->Answer(address_, reply);
  }

 private:
  std::shared_ptr<Round> round_;
  std::string address_;
  bool invoked_ = false;
};

std::vector<std::string> Normalized(std::vector<std::string> candidates) {
  candidates.erase(std::remove(candidates.begin(), candidates.end(), std::string()),
                   candidates.end());
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

}  // namespace

NodeMembership::NodeMembership(std::vector<std::string> candidates, int timeoutMs)
    : timeoutMs_(timeoutMs), shared_(std::make_shared<Shared>()) {
  shared_->candidates = Normalized(std::move(candidates));
}

NodeMembership::~NodeMembership() = default;

void NodeMembership::SetCandidates(std::vector<std::string> candidates) {
  candidates = Normalized(std::move(candidates));
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->candidates = std::move(candidates);
}

void NodeMembership::AddCandidate(const std::string& address) {
  std::vector<std::string> all = Candidates();
  all.push_back(address);
  SetCandidates(std::move(all));
}

std::vector<std::string> NodeMembership::Candidates() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->candidates;
}

std::shared_ptr<NodeMembership::Round> NodeMembership::Launch(
    bool background, const std::vector<std::string>& keep) {
  std::vector<std::string> candidates;
  NodesList kept;  // members among `keep` that are still candidates
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (background && shared_->backgroundRunning) return nullptr;
    if (background) shared_->backgroundRunning = true;
    candidates = shared_->candidates;
    seq = shared_->nextSeq++;
    ClusterNodeID key;
    for (const std::string& address : keep) {
      key.nodeIP = address;
      const auto member = shared_->current.find(key);
      if (member != shared_->current.end() &&
          std::binary_search(candidates.begin(), candidates.end(), address)) {
        kept.insert(*member);
      }
    }
  }
  auto round = std::make_shared<Round>(shared_, seq, background, kept);
  round->Hold();  // the sender's, so that early answers cannot finish the round

  CommunicationLayerAPI* layer = CommunicationLayerAPI::GetLayer();
  if (layer == nullptr) {
    BK_LOG(4, kModule, 0) << "can't get CommunicationLayer resource.";
    round->Release();
    return round;
  }
  BasicCommand cmd = MakeIdentifyCommand();
  cmd.set_requestnumber(seq);
  std::string payload;
  cmd.SerializeToString(&payload);

  ClusterNodeID key;
  for (const std::string& address : candidates) {
    key.nodeIP = address;
    if (kept.count(key) != 0) continue;  // in touch with the caller
    Connection connection = layer->GetConnection(address);
    if (connection.IsEmpty()) {
      BK_LOG(2, kModule, 0) << "node " << address << " is unreachable; not a member";
      round->LeaveOut(address, "unreachable");
      continue;
    }
    HandlerResume* resume = nullptr;
    try {
      resume = new IdentifyResume<Round>(round, connection.GetAddress());
    } catch (const std::bad_alloc&) {
      BK_LOG(4, kModule, 0) << "identify request to " << address << ", malloc failed.";
      round->LeaveOut(address, "out of memory");
      continue;
    }
    round->Hold();  // released by the resume's destruction
    if (!layer->SendRequest(connection, kNodeAgentService, payload, resume, 0, timeoutMs_)) {
      BK_LOG(2, kModule, 0) << "identify request to " << address << " was refused";
      round->LeaveOut(address, "request not sent");
    }
  }
  round->Release();
  return round;
}

NodesList NodeMembership::Probe() {
  if (OnLayerThread()) {
    // Its answers may be queued behind this very thread.
    BK_LOG(4, kModule, 0) << "Probe called on a communication layer thread; refused (use "
                             "StartProbe and Current there)";
    return NodesList();
  }
  std::shared_ptr<Round> round = Launch(false, {});
  // Every accepted request completes by its deadline (plus the layer's
  // completion slack); the bound only guards against a layer that breaks it.
  return round->Wait(std::max(2 * timeoutMs_, timeoutMs_ + 5000));
}

void NodeMembership::StartProbe() { Launch(true, {}); }

void NodeMembership::StartProbe(const std::vector<std::string>& keep) { Launch(true, keep); }

NodesList NodeMembership::Current() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->current;
}

NodesList NodeMembership::Current(std::vector<NodeAbsence>* absent) const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  *absent = shared_->absent;
  return shared_->current;
}

uint64_t NodeMembership::RoundsFinished() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->finished;
}

bool NodeMembership::WaitRoundsFinished(uint64_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(shared_->mu);
  return shared_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return shared_->finished >= n; });
}

}  // namespace bk
