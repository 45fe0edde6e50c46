// LeaderElection: one of several dispatchers of a cluster leads, chosen
// through etcd; the others stand by and one of them takes over when the
// leader stops, dies, or is cut off.
//
// Campaign (etcd's election recipe): the candidate takes a lease of
// `ttlSeconds` and puts its key under "/bkcore/<cluster>/leader/" on it
// (leader_record.h). The key with the lowest create revision leads and its
// create revision is the leader's term: a later leader always has a higher
// term. Standing by, a candidate follows the prefix (leader_observer.h) and
// leads as soon as its key is the lowest. Stop resigns: the lease is revoked,
// so the key goes at once and the next candidate takes over without waiting
// for a TTL.
//
// Self-fencing. The lease is kept alive every TTL/3. Each keep-alive that
// etcd answered moves the leadership deadline to the moment that keep-alive
// was SENT plus the TTL minus `marginMs`: etcd's lease cannot end before
// then, so no other candidate can lead before then. TermNow (the LeaderFence
// of a dispatcher, dispatch/leader_fence.h) compares the caller's monotonic
// clock with that deadline at every call: a leader that was paused or cut
// off from etcd stops acting by its own clock before anyone else can start,
// whatever its threads have noticed. A leadership that ran out, a lease that
// etcd ended, or a node that refused the term (TermRefused) ends it: the
// candidate gives up its key and campaigns anew, so it leads again only in a
// new, higher term.
//
// Events: the listener (before Start) hears, on the election's thread,
// kLeading (term), kStandingBy (who leads, term; or why nobody does) and
// kLost (why). kLost may come late when the thread waits on etcd: TermNow,
// not the event, is what must guard every action.
//
// Metrics (when the process installed a registry): whether this process
// leads, its term, and leadership changes.
//
// Errors: Create refuses a TTL of 0 or less, a margin not below the TTL, a bad
// cluster or candidate name (kInvalidArgument naming it). A stray key that
// is the lowest under the prefix stops everyone from leading and is reported
// (kStandingBy with the reason); a key of ours that is not what we put makes
// us give it up. Never two leaders.
//
// Threads: Start/Stop from the owner's thread (Stop is idempotent, run by the
// destructor); TermNow, TermRefused, IsLeader and Leader from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dispatch/leader_fence.h"
#include "membership/leader_observer.h"
#include "membership/leader_record.h"
#include "platform/etcd/etcd_client.h"

namespace bk {

class EtcdKeepAlive;

struct LeaderElectionOptions {
  std::string cluster;
  std::string candidate;  // how the others name this process (leader_record.h)
  int ttlSeconds = 5;
  int marginMs = -1;  // -1: a tenth of the TTL, within 100..1000 ms
};

struct LeadershipEvent {
  enum Kind { kLeading, kStandingBy, kLost };
  Kind kind = kStandingBy;
  uint64_t term = 0;   // kLeading: ours; kStandingBy: the leader's; kLost: the one lost
  std::string leader;  // kStandingBy: who leads (empty: nobody)
  std::string why;     // kLost: the cause; kStandingBy: why nobody leads, if so
};

class LeaderElection : public LeaderFence {
 public:
  using Listener = std::function<void(const LeadershipEvent&)>;

  static StatusOr<std::unique_ptr<LeaderElection>> Create(std::shared_ptr<EtcdClient> client,
                                                          LeaderElectionOptions options);
  ~LeaderElection() override;
  LeaderElection(const LeaderElection&) = delete;
  LeaderElection& operator=(const LeaderElection&) = delete;

  void SetListener(Listener listener) { listener_ = std::move(listener); }  // before Start
  void Start();
  // Resigns (when leading, the next candidate takes over at once) and stops.
  void Stop();

  // LeaderFence: our term while we lead and our lease cannot have run out.
  uint64_t TermNow() const override;
  void TermRefused(uint64_t term, uint64_t newer) override;
  bool IsLeader() const { return TermNow() != 0; }
  // Who leads as last read from etcd.
  LeaderView Leader() const { return observer_.Current(); }
  // Waits until TermNow() != 0 (or, with `leading` false, == 0); false after `timeoutMs`.
  bool WaitLeading(bool leading, int timeoutMs) const;
  const LeaderElectionOptions& options() const { return options_; }
  int marginMs() const { return marginMs_; }

 private:
  LeaderElection(std::shared_ptr<EtcdClient> client, LeaderElectionOptions options, int marginMs);
  void Loop();
  // Takes a lease and puts our key; false (after a level-3 record) on failure.
  bool Campaign();
  // Renews the lease once. Not OK (not-found) only when etcd ended the
  // lease; a renewal that did not get through is tried again soon and is OK.
  Status KeepAlive(EtcdKeepAlive* keepAlive);
  // Gives up our key and lease (best effort) and ends a leadership.
  void GiveUp(const std::string& why);
  void Decide();
  void Emit(const LeadershipEvent& event);
  bool Pause(std::chrono::steady_clock::time_point until);

  const std::shared_ptr<EtcdClient> client_;
  const LeaderElectionOptions options_;
  const int marginMs_;
  LeaderObserver observer_;
  Listener listener_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool viewChanged_ = false;

  // Read by TermNow from any thread; written by the election's thread
  // (leaderTerm_ also by TermRefused, only ever to 0).
  std::atomic<uint64_t> leaderTerm_{0};
  std::atomic<int64_t> deadlineNs_{0};  // steady clock
  std::atomic<uint64_t> refusedTerm_{0};

  // The election's thread only.
  int64_t lease_ = 0;
  std::string key_;
  uint64_t myTerm_ = 0;
  int64_t ttlMs_ = 0;
  std::chrono::steady_clock::time_point nextKeepAlive_;
  bool announced_ = false;  // kLeading emitted, kLost not yet
  bool shown_ = false;      // a kStandingBy emitted for shownView_
  LeaderView shownView_;
  std::thread thread_;
};

}  // namespace bk
