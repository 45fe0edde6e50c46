// EtcdMembership: the node set as the agents keep it in etcd (node_record.h),
// followed by a watch; a MembershipSource for a product's dispatcher.
//
// Following. The follower reads every record under the cluster's prefix once,
// then watches the prefix from the next revision. A broken watch is resumed
// at the revision after the last one seen (on another endpoint when its own
// no longer answers); when etcd has compacted that revision away, the prefix
// is read again in full and the difference applied. A heartbeat (a
// count-only, linearizable read every `heartbeatMs`) tells whether etcd still
// answers with a quorum; when nothing has answered for `staleAfterMs` the
// view is stale: the follower says so in one level-3 record per outage, keeps
// handing out its last view (an outage never empties the cluster) and drops
// its watch so that it resumes where etcd answers. A watch left on an
// endpoint the heartbeat no longer reaches (a member that stalled: its
// sockets open, nothing forwarded) is dropped as soon as the heartbeat got
// its answer elsewhere, and resumes there. A malformed record is
// left out (level 3, the key named, never the value).
//
// Metrics: when the process installed a registry (platform/metrics), the
// heartbeat publishes the view's age, staleness, revision and size at every
// beat, and every change applied is counted by kind; a full read after a
// compaction is counted too. The series are the process's: a process
// normally follows one node set.
//
// Changes are reported to an optional listener (joined, left, session
// changed, updated), on the follower's thread, in revision order, with no
// lock of the membership held; it must not call Stop.
//
// Threads: Start/Stop from the owner's thread (Stop is idempotent and run by
// the destructor); every other member from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "membership/membership_source.h"
#include "membership/node_record.h"
#include "platform/etcd/etcd_client.h"

namespace bk {

class EtcdWatch;

struct MembershipFreshness {
  bool synced = false;   // a full view has been read at least once
  int64_t revision = 0;  // the etcd revision the view reflects
  int64_t ageMs = 0;     // since etcd last answered
  bool stale = false;    // ageMs beyond the stale limit
  // The last failed call to etcd, naming the endpoints and the cause (OK
  // before any failure).
  Status error;
};

struct MembershipChange {
  enum Kind { kJoined, kLeft, kSessionChanged, kUpdated };
  Kind kind = kJoined;
  NodeRecord record;  // the new record (kLeft: the one that went)
  int64_t revision = 0;
};

const char* MembershipChangeText(MembershipChange::Kind kind);

struct EtcdMembershipOptions {
  std::string cluster = kDefaultClusterName;  // IsValidClusterName, or Start refuses it
  int heartbeatMs = 1000;
  int staleAfterMs = 3000;
  int initialWaitMs = 3000;  // how long Initial() waits for a first view
};

class EtcdMembership : public MembershipSource {
 public:
  using Listener = std::function<void(const MembershipChange&)>;

  EtcdMembership(std::shared_ptr<EtcdClient> client, EtcdMembershipOptions options);
  ~EtcdMembership() override;
  EtcdMembership(const EtcdMembership&) = delete;
  EtcdMembership& operator=(const EtcdMembership&) = delete;

  // Before Start.
  void SetListener(Listener listener) { listener_ = std::move(listener); }
  // Starts following; kInvalidArgument (and nothing started) for a cluster
  // name CheckClusterName refuses.
  Status Start();
  void Stop();

  NodesList Initial() override;
  NodesList Latest(std::vector<NodeAbsence>* absent) override;
  NodesList Current() const;
  std::map<std::string, NodeRecord> Records() const;  // by key
  // The port the record of `nodeIP` names; 0 when the view has no such node.
  int PortOf(const std::string& nodeIP) const;
  MembershipFreshness Freshness() const;
  // For the process's metrics: the age of the view and the changes applied.
  int64_t ViewAgeMs() const { return client_->LastAnswerAgeMs(); }
  uint64_t Changes() const;
  // Waits until a full view was read (false after `timeoutMs`).
  bool WaitSynced(int timeoutMs) const;
  // Waits until `done(Current())` holds (false after `timeoutMs`).
  bool WaitFor(const std::function<bool(const NodesList&)>& done, int timeoutMs) const;

 private:
  void Follow();
  void Heartbeat();
  bool Pause(int64_t ms);
  bool ReadAll();
  void Apply(const std::string& key, const std::string* value, int64_t revision,
             std::vector<MembershipChange>* changes);
  void Publish(const std::vector<MembershipChange>& changes);
  // The view's freshness and size to the installed metrics, if any.
  void ShowView() const;
  void Outage(const Status& error);

  const std::shared_ptr<EtcdClient> client_;
  const EtcdMembershipOptions options_;
  const std::string prefix_;
  Listener listener_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // view changed, synced, or stopping
  bool stopping_ = false;
  bool started_ = false;
  bool synced_ = false;
  bool staleReported_ = false;
  Status lastError_;
  int64_t revision_ = 0;
  uint64_t changes_ = 0;
  std::map<std::string, NodeRecord> records_;  // by key
  EtcdWatch* watch_ = nullptr;                 // the open watch, for the heartbeat to drop
  std::thread follower_;
  std::thread heartbeat_;
};

}  // namespace bk
