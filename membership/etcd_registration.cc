#include "membership/etcd_registration.h"

#include <algorithm>
#include <chrono>

#include "platform/etcd/etcd_keepalive.h"
#include "platform/log/safe_output.h"
#include "platform/metrics/metrics.h"
#include "support/log.h"

namespace bk {

namespace {
const char kModule[] = "EtcdRegistration";
constexpr int64_t kFirstBackoffMs = 100;
constexpr int64_t kMaxBackoffMs = 5000;

void ShowRegistered(bool registered) {
  if (const metrics::Metrics* m = metrics::Get()) m->membershipRegistered->Set(registered ? 1 : 0);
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
      value_(EncodeNodeRecord(record)),
      maskedSession_(GetSafeOutputString(record.session, '*', 8)),
      ttlSeconds_(std::max(1, ttlSeconds)) {}

EtcdRegistration::~EtcdRegistration() { Stop(); }

void EtcdRegistration::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
}

void EtcdRegistration::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  int64_t lease = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(lease, lease_);
  }
  if (lease == 0) return;
  ShowRegistered(false);
  std::string error;
  if (client_->LeaseRevoke(lease, &error)) {
    BK_LOG(2, kModule, 0) << "left the cluster: " << key_ << " removed (lease revoked)";
  } else {
    BK_LOG(3, kModule, 0) << "cannot revoke the lease of " << key_
                          << "; it ends with its TTL: " << error;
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

int64_t EtcdRegistration::lease() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lease_;
}

bool EtcdRegistration::Pause(int64_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void EtcdRegistration::Failed(const std::string& what, const std::string& error) {
  if (outage_) return;
  outage_ = true;
  BK_LOG(3, kModule, 0) << "cannot " << what << " " << key_ << " in etcd, retrying: " << error;
}

void EtcdRegistration::Reached() {
  if (!outage_) return;
  outage_ = false;
  BK_LOG(2, kModule, 0) << "etcd answers again for " << key_;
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
    std::string error;
    if (lease == 0) {
      int64_t id = 0;
      int64_t granted = 0;
      if (!client_->LeaseGrant(ttlSeconds_, &id, &granted, &error)) {
        Failed("register", error);
      } else if (!client_->Put(key_, value_, id, nullptr, &error)) {
        Failed("register", error);
        std::string ignored;
        client_->LeaseRevoke(id, &ignored);
      } else {
        Reached();
        lease = id;
        lastRenewMs = NowMs();
        backoffMs = kFirstBackoffMs;
        {
          std::lock_guard<std::mutex> lock(mu_);
          lease_ = lease;
          // The metrics move before a waiter on the count can see it.
          if (++registrations_ > 1) metrics::Count(&metrics::Metrics::membershipReregistrations);
          ShowRegistered(true);
        }
        cv_.notify_all();
        BK_LOG(2, kModule, 0) << "registered " << key_ << " session " << maskedSession_
                              << " under a lease of " << granted << " s";
        if (!Pause(keepAliveMs)) return;
        continue;
      }
      if (!Pause(backoffMs)) return;
      backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
      continue;
    }
    int64_t remaining = 0;
    if (keepAlive.Renew(lease, &remaining, &error) && remaining > 0) {
      metrics::Count(&metrics::Metrics::membershipRenewalsOk);
      Reached();
      lastRenewMs = NowMs();
      if (!Pause(keepAliveMs)) return;
      continue;
    }
    metrics::Count(&metrics::Metrics::membershipRenewalsFailed);
    const bool gone = error.empty() || NowMs() - lastRenewMs > ttlMs;
    if (gone) {
      // etcd has ended the lease (or must have by now): the record is gone.
      BK_LOG(3, kModule, 0) << "the lease of " << key_ << " ended; registering again";
      ShowRegistered(false);
      lease = 0;
      std::lock_guard<std::mutex> lock(mu_);
      lease_ = 0;
      continue;
    }
    Failed("keep alive", error);
    if (!Pause(std::min(keepAliveMs, kFirstBackoffMs * 5))) return;
  }
}

}  // namespace bk
