#include "membership/etcd_registration.h"

#include <algorithm>
#include <chrono>

#include "membership/membership_metrics.h"
#include "platform/etcd/etcd_keepalive.h"
#include "platform/log/safe_output.h"
#include "proto/etcd/rpc.pb.h"
#include "support/log.h"

namespace bk {

namespace {
const char kModule[] = "EtcdRegistration";
constexpr int64_t kFirstBackoffMs = 100;
constexpr int64_t kMaxBackoffMs = 5000;

void ShowRegistered(bool registered) {
  if (const MembershipSeries* m = MembershipMetrics())
    m->membershipRegistered->Set(registered ? 1 : 0);
}

void ShowRegistering(bool registering) {
  if (const MembershipSeries* m = MembershipMetrics())
    m->membershipRegistering->Set(registering ? 1 : 0);
}

// Reads as "127.0.0.2 is already registered by <holder>".
std::string Holder(const EtcdKeyValue& kv, const std::string& nodeIP) {
  NodeRecord other;
  if (DecodeNodeRecord(kv.value, &other).ok() && other.nodeIP == nodeIP) {
    return "the agent on port " + std::to_string(other.port) + " (register name " +
           other.registerName + ", session " + GetSafeOutputString(other.session, '*', 8) + ")";
  }
  return "another process (a value that is not this agent's record)";
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

EtcdRegistration::EtcdRegistration(std::shared_ptr<EtcdClient> client, std::string cluster,
                                   NodeRecord record, int ttlSeconds)
    : client_(std::move(client)),
      key_(NodeKey(cluster, record.nodeIP)),
      record_(record),
      value_(EncodeNodeRecord(record)),
      maskedSession_(GetSafeOutputString(record.session, '*', 8)),
      ttlSeconds_(std::max(1, ttlSeconds)) {}

EtcdRegistration::~EtcdRegistration() { Stop(); }

void EtcdRegistration::Start() {
  if (thread_.joinable()) return;
  ShowRegistering(true);
  thread_ = std::thread([this] { Loop(); });
  watcher_ = std::thread([this] { Watch(); });
}

void EtcdRegistration::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (watch_) watch_->Cancel();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (watcher_.joinable()) watcher_.join();
  ShowRegistering(false);
  int64_t lease = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(lease, lease_);
  }
  if (lease == 0) return;
  ShowRegistered(false);
  // Revoking this agent's own lease removes the record only while it still
  // holds that lease: a record another agent has taken stays.
  const Status revoked = client_->LeaseRevoke(lease);
  if (revoked.ok()) {
    BK_LOG(2, kModule, 0) << "left the cluster: " << key_ << " removed (lease revoked)";
  } else {
    BK_LOG(3, kModule, 0) << "cannot revoke the lease of " << key_
                          << "; it ends with its TTL: " << revoked.message();
  }
}

uint64_t EtcdRegistration::Registrations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return registrations_;
}

bool EtcdRegistration::WaitRegistrations(uint64_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return registrations_ >= n; });
}

uint64_t EtcdRegistration::Conflicts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conflicts_;
}

bool EtcdRegistration::WaitConflicts(uint64_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return conflicts_ >= n; });
}

int64_t EtcdRegistration::lease() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lease_;
}

bool EtcdRegistration::Pause(int64_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_ || recheck_; });
  lookNow_ = lookNow_ || recheck_;
  recheck_ = false;
  return !stopping_;
}

void EtcdRegistration::Failed(const std::string& what, const Status& error) {
  if (outage_) return;
  outage_ = true;
  BK_LOG(3, kModule, 0) << "cannot " << what << " " << key_
                        << " in etcd, retrying: " << error.message();
}

void EtcdRegistration::Reached() {
  if (!outage_) return;
  outage_ = false;
  BK_LOG(2, kModule, 0) << "etcd answers again for " << key_;
}

void EtcdRegistration::Conflict(const std::string& message) {
  if (message == lastConflict_) return;
  lastConflict_ = message;
  BK_LOG(4, kModule, 0) << message;
  if (notice_) notice_(message);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++conflicts_;
  }
  cv_.notify_all();
}

void EtcdRegistration::Registered(int64_t lease) {
  lastConflict_.clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    lease_ = lease;
    // The metrics move before a waiter on the count can see it.
    if (++registrations_ > 1)
      metrics::Count(MembershipMetrics(), &MembershipSeries::membershipReregistrations);
    ShowRegistered(true);
  }
  cv_.notify_all();
}

void EtcdRegistration::Unregistered() {
  ShowRegistered(false);
  claiming_ = 0;
  std::lock_guard<std::mutex> lock(mu_);
  lease_ = 0;
}

EtcdRegistration::Claim EtcdRegistration::ClaimKey(int64_t lease, bool held, Status* error) {
  claiming_ = lease;
  const std::string retry =
      "; not registered, trying again every " + std::to_string(ttlSeconds_) + " s";
  // A few rounds: each ends when the key changed between the read and the
  // write (another writer at the same moment).
  for (int round = 0; round < 3; ++round) {
    EtcdKeyValue kv;
    bool found = false;
    int64_t read = 0;
    *error = client_->Get(key_, &kv, &found, &read);
    if (!error->ok()) return Claim::kFailed;
    Observed(read);
    if (found && kv.lease == lease) {
      if (kv.value == value_) return Claim::kClaimed;  // a put whose answer was lost
    } else if (found) {
      NodeRecord other;
      const bool samePlace = DecodeNodeRecord(kv.value, &other).ok() &&
                             other.nodeIP == record_.nodeIP && other.port == record_.port;
      if (!samePlace) {
        Conflict(held ? "record " + key_ + " was taken by " + Holder(kv, record_.nodeIP) + retry
                      : "cannot register " + key_ + ": " + record_.nodeIP +
                            " is already registered by " + Holder(kv, record_.nodeIP) + retry);
        return Claim::kRefused;
      }
      if (held) Conflict("record " + key_ + " was replaced by another process; putting it back");
    } else if (held) {
      Conflict("record " + key_ + " was deleted while this agent's lease lives; putting it back");
    }
    // Put only over exactly what was read.
    etcdserverpb::TxnRequest txn;
    etcdserverpb::Compare* cmp = txn.add_compare();
    cmp->set_key(key_);
    cmp->set_result(etcdserverpb::Compare::EQUAL);
    if (found) {
      cmp->set_target(etcdserverpb::Compare::MOD);
      cmp->set_mod_revision(kv.modRevision);
    } else {
      cmp->set_target(etcdserverpb::Compare::CREATE);
      cmp->set_create_revision(0);
    }
    etcdserverpb::PutRequest* put = txn.add_success()->mutable_request_put();
    put->set_key(key_);
    put->set_value(value_);
    put->set_lease(lease);
    etcdserverpb::TxnResponse reply;
    *error = client_->Txn(txn, &reply);
    if (!error->ok()) return Claim::kFailed;  // the next round re-reads
    if (reply.succeeded()) {
      Observed(reply.header().revision());
      return Claim::kClaimed;
    }
  }
  *error = Status::Aborted("the record changed under every attempt to write it");
  return Claim::kFailed;
}

void EtcdRegistration::Observed(int64_t revision) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    observed_ = std::max(observed_, revision);
  }
  cv_.notify_all();
}

bool EtcdRegistration::Watching() {
  std::lock_guard<std::mutex> lock(mu_);
  if (watch_ == nullptr) return false;
  if (watch_->endpoint() == client_->CurrentEndpoint()) return true;
  watch_->Cancel();
  return false;
}

void EtcdRegistration::Watch() {
  int64_t backoffMs = kFirstBackoffMs;
  int64_t from = 0;
  for (;;) {
    {
      // From the first time the loop saw the key on.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || observed_ > 0; });
      if (stopping_) return;
      from = std::max(from, observed_ + 1);
    }
    // The prefix also covers longer keys (10.0.0.1 and 10.0.0.10): only the
    // key itself counts.
    StatusOr<std::unique_ptr<EtcdWatch>> opened = client_->WatchPrefix(key_, from);
    if (opened.ok()) {
      std::unique_ptr<EtcdWatch> watch = std::move(opened).value();
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        watch_ = watch.get();
      }
      backoffMs = kFirstBackoffMs;
      etcdserverpb::WatchResponse response;
      while (watch->Next(&response)) {
        bool changed = false;
        const bool ended = response.compact_revision() > 0 || response.canceled();
        if (response.compact_revision() > 0) {
          // History gone: look at the key itself, and watch from what is left.
          from = response.compact_revision();
          changed = true;
        }
        for (const mvccpb::Event& event : response.events()) {
          from = std::max(from, event.kv().mod_revision() + 1);
          if (event.kv().key() != key_) continue;
          changed = changed || event.type() == mvccpb::Event::DELETE ||
                    event.kv().lease() != claiming_.load();
        }
        if (changed) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            recheck_ = true;
          }
          cv_.notify_all();
        }
        if (ended) break;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        watch_ = nullptr;
      }
      watch->Cancel();
      watch->Finish().IgnoreError();  // the next round opens another
      watch.reset();
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, std::chrono::milliseconds(backoffMs), [this] { return stopping_; })) {
      return;
    }
    backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
  }
}

void EtcdRegistration::Loop() {
  const int64_t ttlMs = int64_t{ttlSeconds_} * 1000;
  const int64_t keepAliveMs = std::max<int64_t>(ttlMs / 3, 1);
  int64_t backoffMs = kFirstBackoffMs;
  int64_t lease = 0;
  int64_t lastRenewMs = 0;  // when the lease was last known alive
  // Renewals go as messages on one open stream, kept across leases.
  EtcdKeepAlive keepAlive(client_.get());
  for (;;) {
    Status error;
    if (lease == 0) {
      int64_t id = 0;
      int64_t granted = 0;
      error = client_->LeaseGrant(ttlSeconds_, &id, &granted);
      if (!error.ok()) {
        Failed("register", error);
      } else {
        const Claim claim = ClaimKey(id, false, &error);
        if (claim == Claim::kClaimed) {
          Reached();
          lease = id;
          lastRenewMs = NowMs();
          backoffMs = kFirstBackoffMs;
          Registered(lease);
          BK_LOG(2, kModule, 0) << "registered " << key_ << " session " << maskedSession_
                                << " under a lease of " << granted << " s";
          if (!Pause(keepAliveMs)) return;
          continue;
        }
        // The lease holds nothing of another's: revoking it removes at most
        // a put of this round whose answer was lost.
        claiming_ = 0;
        client_->LeaseRevoke(id).IgnoreError();  // unrevoked, it ends with its TTL
        if (claim == Claim::kRefused) {
          Reached();
          ShowRegistered(false);
          if (!Pause(ttlMs)) return;
          continue;
        }
        Failed("register", error);
      }
      if (!Pause(backoffMs)) return;
      backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
      continue;
    }
    int64_t remaining = 0;
    error = keepAlive.Renew(lease, &remaining);
    if (error.ok() && remaining > 0) {
      metrics::Count(MembershipMetrics(), &MembershipSeries::membershipRenewalsOk);
      Reached();
      lastRenewMs = NowMs();
      // The lease lives; the record must still be under it. The key is
      // read when the watch saw it change, and when no watch is open on the
      // endpoint that just answered (not open yet, broken, or left on a
      // member that no longer answers: dropped here, it resumes where the
      // renewal went); an open one reports any change at once.
      EtcdKeyValue kv;
      bool found = false;
      int64_t read = 0;
      const bool look = lookNow_ || !Watching();
      lookNow_ = false;
      // A failed read is looked at again after the next renewal.
      if (look && client_->Get(key_, &kv, &found, &read).ok() && !(found && kv.lease == lease)) {
        const Claim claim = ClaimKey(lease, true, &error);
        if (claim == Claim::kClaimed) {
          Registered(lease);
          BK_LOG(2, kModule, 0) << "registered " << key_ << " again, session " << maskedSession_;
        } else if (claim == Claim::kRefused) {
          // Another agent holds the address: this lease has nothing left to
          // keep; a fresh one comes with the next attempt, one TTL on.
          Unregistered();
          client_->LeaseRevoke(lease).IgnoreError();  // unrevoked, it ends with its TTL
          lease = 0;
          if (!Pause(ttlMs)) return;
          continue;
        }
        // kFailed: the next renewal looks again.
      }
      if (!Pause(keepAliveMs)) return;
      continue;
    }
    metrics::Count(MembershipMetrics(), &MembershipSeries::membershipRenewalsFailed);
    const bool gone = error.ok() || NowMs() - lastRenewMs > ttlMs;
    if (gone) {
      // etcd has ended the lease (or must have by now): the record is gone.
      BK_LOG(3, kModule, 0) << "the lease of " << key_ << " ended; registering again";
      lease = 0;
      Unregistered();
      continue;
    }
    Failed("keep alive", error);
    if (!Pause(std::min(keepAliveMs, kFirstBackoffMs * 5))) return;
  }
}

}  // namespace bk
