/*
 * Keeps an in-memory copy of the node records under the cluster's etcd prefix, filled by a
 * follower thread and checked by a heartbeat thread. Follow reads the whole prefix through
 * ReadAll, then watches from revision_ + 1, applying each event through Apply under mu_ and
 * passing the changes to Publish with the lock released. Heartbeat counts the prefix every period
 * and cancels a watch left on an endpoint other than the one that answered. records_, revision_,
 * synced_, watch_ and stopping_ are shared under mu_, and cv_ wakes waiters on a change, a sync or
 * a stop. Stop cancels the open watch and joins both threads.
 */
#include "membership/etcd_membership.h"

#include <algorithm>
#include <chrono>

#include "platform/log/safe_output.h"
#include "membership/membership_metrics.h"
#include "proto/etcd/rpc.pb.h"
#include "support/log.h"

namespace bk {

namespace {
const char kModule[] = "EtcdMembership";
// The follower's retry delay doubles from 100 ms after each failed read or watch open, capped at
// 2000 ms (100, 200, 400, 800, 1600, 2000), and is reset once a watch opens.
constexpr int64_t kFirstBackoffMs = 100;
constexpr int64_t kMaxBackoffMs = 2000;
}  // namespace

const char* MembershipChangeText(MembershipChange::Kind kind) {
  switch (kind) {
    case MembershipChange::kJoined:
      return "joined";
    case MembershipChange::kLeft:
      return "left";
    case MembershipChange::kSessionChanged:
      return "session-changed";
    case MembershipChange::kUpdated:
      return "updated";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}

EtcdMembership::EtcdMembership(std::shared_ptr<EtcdClient> client, EtcdMembershipOptions options)
    : client_(std::move(client)),
      options_(std::move(options)),
      prefix_(NodesPrefix(options_.cluster)) {}

EtcdMembership::~EtcdMembership() { Stop(); }

Status EtcdMembership::Start() {
  // The name is checked before started_, so an invalid name never starts a thread.
  const Status name = CheckClusterName(options_.cluster);
  if (!name.ok()) {
    BK_LOG(4, kModule, 0) << "not following: " << name.message();
    return name;
  }
  if (started_) return Status::Ok();
  started_ = true;
  follower_ = std::thread([this] { Follow(); });
  heartbeat_ = std::thread([this] { Heartbeat(); });
  return Status::Ok();
}

void EtcdMembership::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Cancelling under mu_ unblocks a follower waiting in watch->Next; the follower clears watch_
    // under the same lock before it destroys the watch, so the pointer is live here.
    if (watch_) watch_->Cancel();
  }
  // Wakes Pause in both threads, which then return false.
  cv_.notify_all();
  if (follower_.joinable()) follower_.join();
  if (heartbeat_.joinable()) heartbeat_.join();
}

NodesList EtcdMembership::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  NodesList nodes;
  // Records are keyed by etcd key, but the result is a set of node IDs.
  for (const auto& entry : records_) nodes.insert(ToClusterNodeID(entry.second));
  return nodes;
}

std::map<std::string, NodeRecord> EtcdMembership::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

int EtcdMembership::PortOf(const std::string& nodeIP) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = records_.find(NodeKey(options_.cluster, nodeIP));
  return it == records_.end() ? 0 : it->second.port;
}

NodesList EtcdMembership::Initial() {
  WaitSynced(options_.initialWaitMs);
  return Current();
}

NodesList EtcdMembership::Latest(std::vector<NodeAbsence>* absent) {
  // Nothing here records why a node is absent, so the list is only cleared.
  if (absent) absent->clear();
  return Current();
}

MembershipFreshness EtcdMembership::Freshness() const {
  MembershipFreshness f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    f.synced = synced_;
    f.revision = revision_;
    f.error = lastError_;
  }
  f.ageMs = client_->LastAnswerAgeMs();
  // Staleness comes from the client's last answer to any call, not from this view's revision.
  f.stale = f.ageMs > options_.staleAfterMs;
  return f;
}

uint64_t EtcdMembership::Changes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return changes_;
}

bool EtcdMembership::WaitSynced(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns true at once when a full read has already happened; Publish notifies cv_ after every
  // ReadAll.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return synced_; });
}

bool EtcdMembership::WaitFor(const std::function<bool(const NodesList&)>& done,
                             int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate runs with mu_ held, so done must not call members of this object that lock mu_,
  // such as Current.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    NodesList nodes;
    for (const auto& entry : records_) nodes.insert(ToClusterNodeID(entry.second));
    return done(nodes);
  });
}

bool EtcdMembership::Pause(int64_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // True when the full time passed; false as soon as Stop has set stopping_.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Applies one put (value given) or delete of `key` to the view; mu_ held.
void EtcdMembership::Apply(const std::string& key, const std::string* value, int64_t revision,
                           std::vector<MembershipChange>* changes) {
  auto it = records_.find(key);
  MembershipChange change;
  change.revision = revision;
  // Deleting a key the view does not hold yields no change.
  if (value == nullptr) {
    if (it == records_.end()) return;
    change.kind = MembershipChange::kLeft;
    change.record = it->second;
    records_.erase(it);
    changes->push_back(std::move(change));
    return;
  }
  NodeRecord record;
  const Status decoded = DecodeNodeRecord(*value, &record);
  // A value that no longer decodes counts as the node leaving, so a node already in the view is
  // removed rather than kept with its old data.
  if (!decoded.ok()) {
    BK_LOG(3, kModule, 0) << "record " << key << " left out: " << decoded.message();
    if (it != records_.end()) {
      change.kind = MembershipChange::kLeft;
      change.record = it->second;
      records_.erase(it);
      changes->push_back(std::move(change));
    }
    return;
  }
  if (key != NodeKey(options_.cluster, record.nodeIP)) {
    BK_LOG(3, kModule, 0) << "record " << key << " left out: its nodeIP names another key";
    return;
  }
  // A new key is a join; otherwise a different session outranks field changes; otherwise only
  // registerName, managementIP or port make an update.
  if (it == records_.end()) {
    change.kind = MembershipChange::kJoined;
  } else if (it->second.session != record.session) {
    change.kind = MembershipChange::kSessionChanged;
  } else if (it->second.registerName != record.registerName ||
             it->second.managementIP != record.managementIP || it->second.port != record.port) {
    change.kind = MembershipChange::kUpdated;
  } else {
    return;  // the same record put again (a new lease after an outage)
  }
  change.record = record;
  records_[key] = std::move(record);
  changes->push_back(std::move(change));
}

void EtcdMembership::ShowView() const {
  const MembershipSeries* m = MembershipMetrics();
  if (m == nullptr) return;
  size_t nodes = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    nodes = records_.size();
  }
  const MembershipFreshness f = Freshness();
  // ageMs is shown in seconds: 2500 ms becomes 2.5.
  m->membershipViewAge->Set(static_cast<double>(f.ageMs) / 1000.0);
  m->membershipViewStale->Set(f.stale ? 1 : 0);
  m->membershipViewRevision->Set(static_cast<double>(f.revision));
  m->membershipViewNodes->Set(static_cast<double>(nodes));
}

void EtcdMembership::Publish(const std::vector<MembershipChange>& changes) {
  if (const MembershipSeries* m = MembershipMetrics()) {
    for (const MembershipChange& change : changes) m->membershipChanges[change.kind]->Increment();
    ShowView();
  }
  // Waiters in WaitFor and WaitSynced are woken before the listener runs, and mu_ is not held
  // here, so the listener may call the locked getters.
  cv_.notify_all();
  for (const MembershipChange& change : changes) {
    BK_LOG(2, kModule, 0) << "node " << change.record.nodeIP << " "
                          << MembershipChangeText(change.kind) << " (register name "
                          << change.record.registerName << ", session "
                          << GetSafeOutputString(change.record.session, '*', 8) << ", revision "
                          << change.revision << ")";
    if (listener_) listener_(change);
  }
}

// Reads the whole prefix and makes it the view; false when etcd did not answer.
bool EtcdMembership::ReadAll() {
  std::vector<EtcdKeyValue> kvs;
  int64_t revision = 0;
  const Status read = client_->RangePrefix(prefix_, &kvs, &revision);
  if (!read.ok()) {
    Outage(read);
    return false;
  }
  std::vector<MembershipChange> changes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, const EtcdKeyValue*> fresh;
    // Pointers into kvs stay valid because kvs is unchanged until the function returns; the map
    // orders the puts by key.
    for (const EtcdKeyValue& kv : kvs) fresh[kv.key] = &kv;
    std::vector<std::string> gone;
    for (const auto& entry : records_) {
      if (fresh.count(entry.first) == 0) gone.push_back(entry.first);
    }
    // Keys missing from the fresh read are applied as deletes first, all at the read's revision,
    // so nodes that left during an outage or before a compaction still report kLeft.
    for (const std::string& key : gone) Apply(key, nullptr, revision, &changes);
    for (const auto& entry : fresh) Apply(entry.first, &entry.second->value, revision, &changes);
    revision_ = revision;
    synced_ = true;
    changes_ += changes.size();
  }
  Publish(changes);
  return true;
}

void EtcdMembership::Outage(const Status& error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastError_ = error;
  }
  // Failures within staleAfterMs of the last answer only record lastError_; the log line and the
  // watch cancel happen once per outage, guarded by staleReported_, which the heartbeat clears on
  // its next success.
  if (client_->LastAnswerAgeMs() <= options_.staleAfterMs) return;
  size_t nodes = 0;
  int64_t revision = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (staleReported_) return;
    staleReported_ = true;
    nodes = records_.size();
    revision = revision_;
    // The open watch may hang on an endpoint that lost its peers: drop it,
    // so that the follower resumes where etcd still answers.
    if (watch_) watch_->Cancel();
  }
  BK_LOG(3, kModule, 0) << "etcd has not answered for " << client_->LastAnswerAgeMs()
                        << " ms; keeping the last view (" << nodes << " nodes, revision "
                        << revision << "): " << error.message();
}

void EtcdMembership::Heartbeat() {
  for (;;) {
    // Each beat waits first, so the first check comes one heartbeatMs after Start.
    if (!Pause(options_.heartbeatMs)) return;
    const Status count = client_->CountPrefix(prefix_, nullptr, nullptr);
    if (count.ok()) {
      bool wasStale = false;
      std::string stalled;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The swap reads and clears staleReported_ in one step, so the recovery line is logged
        // once per outage.
        std::swap(wasStale, staleReported_);
        // The heartbeat got its answer from another endpoint than the one
        // the watch is on: that one may hold the watch open and forward
        // nothing. The follower resumes on the endpoint that answers.
        if (watch_ && watch_->endpoint() != client_->CurrentEndpoint()) {
          stalled = watch_->endpoint();
          watch_->Cancel();
        }
      }
      if (!stalled.empty()) {
        BK_LOG(3, kModule, 0) << "etcd " << stalled << " no longer answers; following the node set"
                              << " on " << client_->CurrentEndpoint();
      }
      if (wasStale) BK_LOG(2, kModule, 0) << "etcd answers again; following the node set";
    } else {
      Outage(count);
    }
    // Metrics are refreshed on every beat, success or not.
    ShowView();
  }
}

void EtcdMembership::Follow() {
  // full starts true and is set again after a compaction, forcing ReadAll before the next watch.
  bool full = true;
  int64_t backoffMs = kFirstBackoffMs;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    if (full) {
      if (!ReadAll()) {
        if (!Pause(backoffMs)) return;
        backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
        continue;
      }
      full = false;
    }
    int64_t from = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The watch starts right after the last revision applied; e.g. after a read at revision 41
      // it opens from 42.
      from = revision_ + 1;
    }
    StatusOr<std::unique_ptr<EtcdWatch>> opened = client_->WatchPrefix(prefix_, from);
    if (!opened.ok()) {
      Outage(opened.status());
      if (!Pause(backoffMs)) return;
      backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
      continue;
    }
    std::unique_ptr<EtcdWatch> watch = std::move(opened).value();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked again under mu_ because Stop may have run while the watch was opening, and it
      // could not cancel a watch not yet stored in watch_.
      if (stopping_) return;
      watch_ = watch.get();
    }
    backoffMs = kFirstBackoffMs;
    etcdserverpb::WatchResponse response;
    while (watch->Next(&response)) {
      // A compaction means the revisions from `from` on are lost, so the view is rebuilt by
      // ReadAll rather than patched.
      if (response.compact_revision() > 0) {
        BK_LOG(3, kModule, 0) << "etcd compacted its history past revision " << from
                              << " (now from " << response.compact_revision()
                              << "); reading the node set again";
        metrics::Count(MembershipMetrics(), &MembershipSeries::membershipRereads);
        full = true;
        break;
      }
      if (response.canceled()) break;
      std::vector<MembershipChange> changes;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const mvccpb::Event& event : response.events()) {
          const bool put = event.type() == mvccpb::Event::PUT;
          Apply(event.kv().key(), put ? &event.kv().value() : nullptr, event.kv().mod_revision(),
                &changes);
          // revision_ advances per event, so a watch broken mid-stream resumes after the last
          // event applied.
          revision_ = std::max(revision_, event.kv().mod_revision());
        }
        // Without events (a progress answer) the header's revision is
        // complete: nothing under the prefix happened up to it.
        if (response.events_size() == 0 && !response.created()) {
          revision_ = std::max(revision_, response.header().revision());
        }
        from = revision_ + 1;
        changes_ += changes.size();
      }
      Publish(changes);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // watch_ is cleared before the watch is cancelled and destroyed, so Stop, Outage and
      // Heartbeat never reach a freed watch.
      watch_ = nullptr;
    }
    watch->Cancel();
    const Status end = watch->Finish();
    watch.reset();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    // After a compaction the loop goes straight to ReadAll; otherwise it waits 100 ms before
    // reopening the watch.
    if (!full) {
      BK_LOG(1, kModule, 0) << "watch ended (" << end.message() << "); resuming at revision "
                            << from;
      if (!Pause(kFirstBackoffMs)) return;
    }
  }
}

}  // namespace bk
