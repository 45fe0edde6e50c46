/*
 * Runs one candidate of the etcd election on its own thread. Loop takes a lease and key, renews
 * the lease, and through Decide compares the observer's view with its own key to announce leading,
 * standing by or a loss. Other threads see only three atomics: leaderTerm_, deadlineNs_ and
 * refusedTerm_. TermNow checks the first two against the steady clock, so leadership lapses at the
 * deadline even while the thread is stalled. mu_ and cv_ carry the stop flag and view changes, and
 * GiveUp clears lease and key so the next turn campaigns in a new, higher term.
 */
#include "membership/leader_election.h"

#include <algorithm>

#include "membership/membership_metrics.h"
#include "membership/node_record.h"
#include "platform/etcd/etcd_keepalive.h"
#include "support/log.h"

namespace bk {

namespace {
const char kModule[] = "LeaderElection";
using Clock = std::chrono::steady_clock;
constexpr int64_t kFirstBackoffMs = 100;
// Campaign retries wait 100, 200, 400, 800, 1600, then 2000 ms each.
constexpr int64_t kMaxBackoffMs = 2000;

// Steady-clock nanoseconds, so a deadline fits in an atomic int64; Loop converts it back before
// waiting.
int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A tenth of the TTL in ms (ttl*1000/10), clamped: 1 s gives 100, 5 s gives 500, 30 s gives 1000.
int DefaultMarginMs(int ttlSeconds) { return std::clamp(ttlSeconds * 100, 100, 1000); }
}  // namespace

StatusOr<std::unique_ptr<LeaderElection>> LeaderElection::Create(std::shared_ptr<EtcdClient> client,
                                                                 LeaderElectionOptions options) {
  if (!client) {
    return Status::InvalidArgument("leader election needs an etcd client");
  }
  if (!IsValidClusterName(options.cluster)) {
    return Status::InvalidArgument("cluster name '" + options.cluster +
                                   "' is not 1..64 letters, digits, '_', '-' or '.'");
  }
  if (!IsValidCandidateName(options.candidate)) {
    return Status::InvalidArgument("candidate name is not 1..128 printable characters");
  }
  if (options.ttlSeconds <= 0) {
    return Status::InvalidArgument("lease TTL must be at least 1 second, not " +
                                   std::to_string(options.ttlSeconds));
  }
  const int margin = options.marginMs < 0 ? DefaultMarginMs(options.ttlSeconds) : options.marginMs;
  // Computed in 64 bits so a large TTL cannot overflow; TTL 1 s with margin 500 gives 1000 >= 1000
  // and is refused, the default 100 passes.
  if (int64_t{margin} * 2 >= int64_t{options.ttlSeconds} * 1000) {
    return Status::InvalidArgument("fencing margin of " + std::to_string(margin) +
                                   " ms must be below half the TTL");
  }
  // Plain new because the constructor is private to Create.
  return std::unique_ptr<LeaderElection>(
      new LeaderElection(std::move(client), std::move(options), margin));
}

LeaderElection::LeaderElection(std::shared_ptr<EtcdClient> client, LeaderElectionOptions options,
                               int marginMs)
    : client_(std::move(client)),
      options_(std::move(options)),
      marginMs_(marginMs),
      observer_(client_, options_.cluster),
      ttlMs_(int64_t{options_.ttlSeconds} * 1000) {}

LeaderElection::~LeaderElection() { Stop(); }

void LeaderElection::Start() {
  // A second Start while the thread runs does nothing.
  if (thread_.joinable()) return;
  observer_.SetListener([this](const LeaderView&) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      viewChanged_ = true;
    }
    cv_.notify_all();
  });
  observer_.Start();
  if (const MembershipSeries* m = MembershipMetrics()) m->leaderCandidate->Set(1);
  thread_ = std::thread([this] { Loop(); });
}

void LeaderElection::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Before Start, Stop only sets stopping_; after the join a second Stop returns here too. Loop's
  // final GiveUp has revoked the lease before the observer stops.
  if (!thread_.joinable()) return;
  thread_.join();
  observer_.Stop();
  if (const MembershipSeries* m = MembershipMetrics()) m->leaderCandidate->Set(0);
}

uint64_t LeaderElection::TermNow() const {
  const uint64_t term = leaderTerm_.load();
  // After GiveUp the deadline is 0, so this returns 0 even between the two stores.
  if (term == 0 || Ns(Clock::now()) >= deadlineNs_.load()) return 0;
  return term;
}

void LeaderElection::TermRefused(uint64_t term, uint64_t newer) {
  if (term == 0) return;
  uint64_t expected = term;
  // Stored before the CAS so Loop and Pause's predicate see the refusal; the CAS clears
  // leaderTerm_ only while it is still `term`, so refusing an older term ends no newer leadership
  // and logs once.
  refusedTerm_.store(term);
  if (leaderTerm_.compare_exchange_strong(expected, 0)) {
    BK_LOG(3, kModule, 0) << "a node refused term " << term << " (it knows term " << newer
                          << "); stepping down";
  }
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

bool LeaderElection::WaitLeading(bool leading, int timeoutMs) const {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if ((TermNow() != 0) == leading) return true;
    if (Clock::now() >= end) return false;
    // The deadline passes without a notification: look again at least every 10 ms.
    cv_.wait_until(lock, std::min(end, Clock::now() + std::chrono::milliseconds(10)));
  }
}

bool LeaderElection::Pause(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, until, [&] {
    // Also wakes when a node refused our current term, so Loop can step down at once.
    return stopping_ || viewChanged_ || (myTerm_ != 0 && refusedTerm_.load() == myTerm_);
  });
  // Cleared in every case; Decide reads the current view after the wait anyway.
  viewChanged_ = false;
  return !stopping_;
}

void LeaderElection::Emit(const LeadershipEvent& event) {
  const MembershipSeries* m = MembershipMetrics();
  switch (event.kind) {
    case LeadershipEvent::kLeading:
      BK_LOG(2, kModule, 0) << options_.candidate << " leads cluster " << options_.cluster
                            << " in term " << event.term;
      if (m) {
        m->leaderIsLeader->Set(1);
        m->leaderTerm->Set(static_cast<double>(event.term));
        m->leaderChanges->Increment();
      }
      break;
    case LeadershipEvent::kLost:
      BK_LOG(3, kModule, 0) << options_.candidate << " no longer leads cluster " << options_.cluster
                            << " (term " << event.term << "): " << event.why;
      if (m) {
        m->leaderIsLeader->Set(0);
        m->leaderChanges->Increment();
      }
      break;
    case LeadershipEvent::kStandingBy:
      BK_LOG(2, kModule, 0) << options_.candidate << " stands by; leader "
                            << (event.leader.empty() ? "none" : event.leader) << " (term "
                            << event.term << ")" << (event.why.empty() ? "" : ": ") << event.why;
      break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);  // wakes WaitLeading
  }
  cv_.notify_all();
  // Runs on the election's thread without mu_ held.
  if (listener_) listener_(event);
}

bool LeaderElection::Campaign() {
  // Taken before the grant: the lease starts at or after this moment, so a deadline counted from
  // it is never late.
  const Clock::time_point sent = Clock::now();
  int64_t id = 0;
  int64_t granted = 0;
  Status error = client_->LeaseGrant(options_.ttlSeconds, &id, &granted);
  if (!error.ok()) {
    BK_LOG(3, kModule, 0) << "cannot campaign in " << options_.cluster << ": " << error.message();
    return false;
  }
  const std::string key = LeaderKey(options_.cluster, id);
  const std::string value = EncodeLeaderRecord(options_.candidate, id);
  std::vector<EtcdKeyValue> kvs;
  bool ours = false;
  error = client_->Put(key, value, id, nullptr);
  if (error.ok()) error = client_->RangePrefix(key, &kvs, nullptr);
  if (error.ok()) {
    // The key is ours only if the read returns exactly the one entry we put, with our value and
    // lease.
    ours = kvs.size() == 1 && kvs[0].key == key && kvs[0].value == value && kvs[0].lease == id;
    if (!ours) error = Status::Aborted("key " + key + " does not hold what this candidate put");
  }
  if (!ours) {
    BK_LOG(3, kModule, 0) << "cannot campaign in " << options_.cluster << ": " << error.message();
    // Revoking also deletes the key just put.
    client_->LeaseRevoke(id).IgnoreError();  // unrevoked, the key ends with its TTL
    return false;
  }
  lease_ = id;
  key_ = key;
  // The create revision of our key is the term we would lead in.
  myTerm_ = static_cast<uint64_t>(kvs[0].createRevision);
  // etcd may grant more than asked, never less: the shorter bounds the lease.
  const int64_t lifeMs = std::min(ttlMs_, granted * 1000);
  // TTL 5 s granted 5 with margin 500: deadline sent+4500 ms, next keep-alive sent+1666 ms.
  deadlineNs_.store(Ns(sent + std::chrono::milliseconds(lifeMs - marginMs_)));
  nextKeepAlive_ = sent + std::chrono::milliseconds(ttlMs_ / 3);
  BK_LOG(2, kModule, 0) << options_.candidate << " campaigns in " << options_.cluster << " as "
                        << key_ << " (term " << myTerm_ << " if it leads)";
  return true;
}

Status LeaderElection::KeepAlive(EtcdKeepAlive* keepAlive) {
  const Clock::time_point sent = Clock::now();
  int64_t ttl = 0;
  const Status renewed = keepAlive->Renew(lease_, &ttl);
  if (!renewed.ok()) {
    // Tried again soon; the deadline ends the leadership if none gets through.
    BK_LOG(3, kModule, 0) << "keep-alive of " << key_ << " failed: " << renewed.message();
    // The deadline is left as it was; retry after min(TTL/10, 250) ms: 250 for 5 s, 100 for 1 s.
    nextKeepAlive_ = Clock::now() + std::chrono::milliseconds(std::min<int64_t>(ttlMs_ / 10, 250));
    return Status::Ok();
  }
  // A TTL of 0 or less means etcd no longer has the lease; Loop gives up and campaigns again.
  if (ttl <= 0) return Status::NotFound("etcd ended the lease");
  // Measured from when the keep-alive was sent: etcd renewed the lease at
  // some moment after that, so it cannot end before this deadline.
  const int64_t lifeMs = std::min(ttlMs_, ttl * 1000);
  deadlineNs_.store(Ns(sent + std::chrono::milliseconds(lifeMs - marginMs_)));
  nextKeepAlive_ = sent + std::chrono::milliseconds(ttlMs_ / 3);
  return Status::Ok();
}

void LeaderElection::GiveUp(const std::string& why) {
  const uint64_t term = myTerm_;
  // Cleared before the event and the revoke, so TermNow returns 0 from here on.
  leaderTerm_.store(0);
  if (announced_) {
    announced_ = false;
    LeadershipEvent event;
    event.kind = LeadershipEvent::kLost;
    event.term = term;
    event.why = why;
    Emit(event);
  }
  deadlineNs_.store(0);
  if (lease_ != 0) {
    // The key goes with the lease; the next candidate leads at once.
    const Status revoked = client_->LeaseRevoke(lease_);
    if (!revoked.ok()) {
      BK_LOG(3, kModule, 0) << "cannot revoke the lease of " << key_
                            << "; its key goes when the lease runs out: " << revoked.message();
    }
  }
  lease_ = 0;
  key_.clear();
  myTerm_ = 0;
  // Reset so the first view after the next campaign is shown again.
  shown_ = false;
}

void LeaderElection::Decide() {
  bool read = false;
  const LeaderView view = observer_.Current(&read);
  // A view read before our key existed says nothing about us yet.
  if (!read || view.revision < static_cast<int64_t>(myTerm_)) return;
  // The view must name our key as leading, in our term.
  const bool ours = view.Leads() && view.key == key_ && view.term == myTerm_;
  if (ours) {
    // Not announced when our term was refused or the deadline already passed.
    if (!announced_ && refusedTerm_.load() != myTerm_ && Ns(Clock::now()) < deadlineNs_.load()) {
      leaderTerm_.store(myTerm_);
      announced_ = true;
      shown_ = false;
      LeadershipEvent event;
      event.kind = LeadershipEvent::kLeading;
      event.term = myTerm_;
      Emit(event);
    }
    return;
  }
  // The view names our key but not as a leader in our term: its content changed, so it is given
  // up.
  if (view.key == key_) {
    GiveUp("key " + key_ + " no longer holds what this candidate put");
    return;
  }
  // Another key leads after we led: ours is gone.
  if (announced_) {
    GiveUp("key " + key_ + " is gone from etcd");
    return;
  }
  // The same leader is reported only once.
  if (shown_ && view.SameLeader(shownView_)) return;
  shown_ = true;
  shownView_ = view;
  LeadershipEvent event;
  event.kind = LeadershipEvent::kStandingBy;
  event.term = view.term;
  event.leader = view.candidate;
  event.why = view.error;
  Emit(event);
}

void LeaderElection::Loop() {
  EtcdKeepAlive keepAlive(client_.get());
  int64_t backoffMs = kFirstBackoffMs;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
    }
    if (lease_ == 0) {
      if (!Campaign()) {
        if (!Pause(Clock::now() + std::chrono::milliseconds(backoffMs))) break;
        backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
        continue;
      }
      backoffMs = kFirstBackoffMs;
      // Asks the observer to read again so a view holding the new key arrives soon.
      observer_.Refresh();
    }
    // A refusal that came while the thread was elsewhere is caught here as well as by Pause.
    if (refusedTerm_.load() == myTerm_) {
      GiveUp("a node refused term " + std::to_string(myTerm_) + ": a newer leader has acted");
      continue;
    }
    // Checked before the keep-alive: a deadline already passed is not rescued by a late renewal.
    if (Ns(Clock::now()) >= deadlineNs_.load()) {
      GiveUp("no keep-alive got through for the lease's TTL less the margin: it may have run out");
      continue;
    }
    if (Clock::now() >= nextKeepAlive_) {
      const Status kept = KeepAlive(&keepAlive);
      if (!kept.ok()) {
        GiveUp(kept.message());
        continue;
      }
    }
    Decide();
    // Decide may have given up; campaign again without waiting.
    if (lease_ == 0) continue;
    const Clock::time_point deadline{
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(deadlineNs_.load()))};
    // Sleeps until the next keep-alive or the deadline, whichever comes first; a view change, a
    // refusal or Stop wakes it earlier.
    if (!Pause(std::min(nextKeepAlive_, deadline))) break;
  }
  // On Stop, resigning revokes the lease so the next candidate leads at once.
  GiveUp("resigned");
}

}  // namespace bk
