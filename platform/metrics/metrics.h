// Metrics: the library's Prometheus series, filled only when the hosting
// process installs a registry.
//
// A process that wants metrics creates a prometheus::Registry, installs it
// with ScopedMetricsInstall for as long as the library may run, and exposes
// the registry itself: an HTTP endpoint belongs to the process (the node
// agent, bkctl dispatch), never to the library. Library code asks Get() and
// updates the series it returns, all created up front:
//
//   if (const bk::metrics::Metrics* m = bk::metrics::Get()) m->vaultEncryptOk->Increment();
//
// With nothing installed Get() is one atomic load that yields null, so the
// hot paths pay nothing more and nothing is collected.
//
// Names follow Prometheus conventions (docs/monitoring.md lists them): the
// bkcore_ prefix, base units, _total for counters, _seconds for durations.
// Label values come from small fixed sets only: no node address, session,
// key, secret or free text ever becomes a label.
//
// Ownership: ScopedMetricsInstall owns the Metrics it installs and shares the
// registry; it must outlive every thread that may still call into the library
// (as the installed communication layer must). Installs nest: the destructor
// puts back whatever was installed before it.
//
// Threads: Get() and the updates of the series from any thread. Install and
// remove from one thread (the process's start and shutdown).
//
// Failure: the constructor throws what prometheus-cpp throws when one of the
// names is already registered in the registry as another type.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace bk {
namespace metrics {

struct Metrics {
  explicit Metrics(prometheus::Registry& registry);

  // Dispatcher. Arrays are indexed by the values of NodeCmdStatus::CmdStatus
  // (kCmdStatusCount) and NodeCmdStatus::NodeStatus (kNodeStatusCount).
  static constexpr int kCmdStatusCount = 6;
  static constexpr int kNodeStatusCount = 3;
  prometheus::Counter* dispatcherPasses;
  prometheus::Gauge* dispatcherPeriod;  // seconds between passes, as Init set it
  prometheus::Histogram* dispatcherPassDuration;
  // Outcomes of requests: only the finished statuses (received response,
  // send failed, time-out, mismatch) have a series; the others are null.
  prometheus::Counter* dispatcherOutcomes[kCmdStatusCount];
  // Nodes of the map by status, sampled at the start of each pass.
  prometheus::Gauge* dispatcherNodes[kNodeStatusCount];
  prometheus::Gauge* dispatcherNodesByCommand[kCmdStatusCount];
  prometheus::Counter* dispatcherLateCompletions;
  prometheus::Counter* dispatcherHookExceptions;
  prometheus::Counter* dispatcherSendsRefused;

  // LUN WWN query.
  prometheus::Histogram* lunQueryDuration;
  prometheus::Counter* lunQueryAnswered;  // a WWN came back
  prometheus::Counter* lunQueryEmpty;     // an answer without a WWN
  prometheus::Counter* lunQueryTimeout;   // no (readable) answer in time
  prometheus::Counter* lunQueryNotSent;   // no layer, no connection, refused

  // Communication layer.
  prometheus::Counter* channelsOpened;
  prometheus::Counter* channelsReplaced;
  prometheus::Counter* keepaliveCloses;
  prometheus::Counter* tlsHandshakesRefused;

  // Vault.
  prometheus::Counter* vaultEncryptOk;
  prometheus::Counter* vaultEncryptFailed;
  prometheus::Counter* vaultDecryptOk;
  prometheus::Counter* vaultDecryptFailed;

  // Key change (history re-encryption and the procedure around it).
  prometheus::Counter* keyChangeRecords;
  prometheus::Counter* keyChangeValues;
  prometheus::Gauge* keyChangeProgress;  // 0..1 of the run under way or last
  prometheus::Gauge* keyChangePending;   // 1 while a run found the flag set and has not cleared it
  prometheus::Gauge* keyChangeLastSuccess;
  prometheus::Gauge* keyChangeLastEnd;  // seconds since the epoch

  // Membership in etcd. The follower of the node set (a dispatcher's view):
  // gauges set by its heartbeat and after each change it applies.
  prometheus::Gauge* membershipViewAge;  // seconds since etcd last answered
  prometheus::Gauge* membershipViewStale;
  prometheus::Gauge* membershipViewRevision;
  prometheus::Gauge* membershipViewNodes;
  // Indexed by the values of MembershipChange::Kind (joined, left, session
  // changed, updated).
  static constexpr int kMembershipChangeCount = 4;
  prometheus::Counter* membershipChanges[kMembershipChangeCount];
  prometheus::Counter* membershipRereads;  // full reads after a compaction
  // The agent's registration.
  prometheus::Counter* membershipRenewalsOk;
  prometheus::Counter* membershipRenewalsFailed;
  prometheus::Counter* membershipReregistrations;  // after a lost lease
  prometheus::Gauge* membershipRegistered;
  // 1 from an agent's registration start to its leave: the agent is meant
  // to be registered (an agent without etcd membership stays 0).
  prometheus::Gauge* membershipRegistering;
  // Leader election of the dispatchers (a candidate's view of itself), and
  // the agent's refusals of commands of an outdated term.
  prometheus::Gauge* leaderCandidate;  // 1 while this process campaigns
  prometheus::Gauge* leaderIsLeader;   // 1 while this process may act as the leader
  prometheus::Gauge* leaderTerm;       // the term it leads or last led (0: never)
  prometheus::Counter* leaderChanges;  // times it became or stopped being the leader
  prometheus::Counter* nodeCommandsTermRefused;
};

namespace detail {
extern std::atomic<const Metrics*> installed;
}  // namespace detail

// The installed metrics, or null.
inline const Metrics* Get() { return detail::installed.load(std::memory_order_acquire); }

// Adds one to a counter of the installed metrics, if any:
//   Count(&Metrics::dispatcherSendsRefused);
inline void Count(prometheus::Counter* Metrics::*series) {
  if (const Metrics* m = Get()) (m->*series)->Increment();
}

class ScopedMetricsInstall {
 public:
  explicit ScopedMetricsInstall(std::shared_ptr<prometheus::Registry> registry);
  ~ScopedMetricsInstall();
  ScopedMetricsInstall(const ScopedMetricsInstall&) = delete;
  ScopedMetricsInstall& operator=(const ScopedMetricsInstall&) = delete;

  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<Metrics> metrics_;
  const Metrics* previous_;
};

// One key-change run, for the key-change gauges: pending from construction,
// then the result, the end time and whether the change is still pending
// when it goes out of scope (a run that never called Succeeded failed).
// Does nothing when no metrics are installed.
class KeyChangeRun {
 public:
  KeyChangeRun();
  ~KeyChangeRun();
  KeyChangeRun(const KeyChangeRun&) = delete;
  KeyChangeRun& operator=(const KeyChangeRun&) = delete;

  // The run succeeded; `flagCleared`: the pending flag was cleared as well.
  void Succeeded(bool flagCleared) {
    succeeded_ = true;
    flagCleared_ = flagCleared;
  }

 private:
  const Metrics* metrics_;
  bool succeeded_ = false;
  bool flagCleared_ = false;
};

// The nodes of one dispatch pass by command and node status, published to
// the dispatcher's node gauges. Does nothing when `metrics` is null; values
// out of range are not counted.
class NodeCensus {
 public:
  explicit NodeCensus(const Metrics* metrics) : metrics_(metrics) {}
  void Add(int cmdStatus, int nodeStatus) {
    if (metrics_ && cmdStatus >= 0 && cmdStatus < Metrics::kCmdStatusCount && nodeStatus >= 0 &&
        nodeStatus < Metrics::kNodeStatusCount) {
      ++byCommand_[cmdStatus];
      ++byNode_[nodeStatus];
    }
  }
  void Publish() const;

 private:
  const Metrics* metrics_;
  int byCommand_[Metrics::kCmdStatusCount] = {};
  int byNode_[Metrics::kNodeStatusCount] = {};
};

// Measures one duration into `histogram` (null: measures nothing, reads no
// clock) when it goes out of scope.
class DurationTimer {
 public:
  explicit DurationTimer(prometheus::Histogram* histogram) : histogram_(histogram) {
    if (histogram_) start_ = std::chrono::steady_clock::now();
  }
  ~DurationTimer() {
    if (histogram_) {
      histogram_->Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
  }
  DurationTimer(const DurationTimer&) = delete;
  DurationTimer& operator=(const DurationTimer&) = delete;

 private:
  prometheus::Histogram* histogram_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace metrics
}  // namespace bk
