// ConnectionLiveness: what the communication layer's watchdog knows of one
// connection while requests are in flight on it, and the rule that says when
// to probe the peer and when to take the connection for dead.
//
// The rule. A connection with requests in flight that has heard nothing from
// its peer for the keepalive time, and for the answer time (below), gets a
// probe (a small request the peer's gRPC server answers by itself): one at a
// time, and at most kProbesPerRequest after each request sent on it, so a
// request that takes long costs its peer a bounded number of probes (a pass
// over thousands of slow nodes must not add a probe per node every second to
// their load). A request is not probed before it is overdue, as TCP sends
// nothing again before its retransmission time-out: on a loaded host, where
// every answer takes long, probing each waiting connection after a second
// would add a call per connection to the queues of peers already slow, and
// learn nothing the reply would not tell as soon. Anything
// heard from the peer after the probe (its answer, a reply, any status the
// peer sent) proves it alive; when nothing was heard for the answer time
// since the probe, the connection is dead. On an idle host the answer time
// is the floor, the keepalive time's equal by default: a silent peer is
// found after both.
//
// The answer time (AnswerTime) is the largest of three waits, within the
// floor and the ceiling: the round-trip time-out the layer's
// LivenessEstimator learnt (how long the path takes); the time the host
// needs to answer the other requests waiting ahead, on this connection or
// others (Little's law: those requests over the rate at which answers come
// in, times a margin); and a margin times the age of the oldest request
// answered in the recent past (RecentMax over the last few seconds): while
// live peers are answering requests that have waited that long, a probe that
// has waited less is no sign of a dead peer. A burst of
// requests on a loaded host (thousands of requests waiting at once, the
// answers trickling in) therefore gives each connection the time to drain the
// queue instead of cutting them at the floor, and the tail of such a burst,
// when few requests are left but each has waited long, keeps the time its
// elders took; a lone silent peer (no other request waiting, short round
// trips) is probed after the keepalive time and found after the round-trip
// time-out more; when many requests wait and nothing is answered, they are
// found after twice the ceiling, or by their deadlines. All are taken at
// the moment of the check, so a probe sent before the host got loaded is
// judged by what the load made of the round trips since.
//
// Ownership: a member of the layer's record of a node's channel.
// Threads: the counters are atomics written by the thread that sends a
// request, the completion threads and the watchdog thread; `watched` belongs
// to the watchdog's mutex. NextLivenessStep and AnswerTime are pure
// functions; a RecentMax belongs to one thread (the watchdog's).
// Failure: none.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace bk {

// Probes a connection may get after each request sent on it.
constexpr int kProbesPerRequest = 2;

struct ConnectionLiveness {
  // Requests (probes not counted) handed to gRPC and not yet completed.
  std::atomic<int> inFlight{0};
  // When `inFlight` last went from 0 to 1 (steady clock, ns).
  std::atomic<int64_t> busySinceNs{0};
  // When something last came from the peer: a reply or a status it sent.
  std::atomic<int64_t> heardNs{0};
  // When the latest probe was sent; 0: none since the connection was last
  // heard of or idle.
  std::atomic<int64_t> probeSentNs{0};
  // A probe is in flight.
  std::atomic<bool> probeOut{false};
  // Probes the connection may still get before its next request is sent.
  std::atomic<int> probesLeft{0};
  // In the watchdog's list (the watchdog's mutex).
  bool watched = false;
};

enum class LivenessStep {
  kWait,   // nothing to do before `due`
  kProbe,  // send a probe now
  kDead,   // the peer did not answer the probe in time
};

// What to do with a connection at `nowNs`, given when it got busy, when its
// peer was last heard, when its latest probe went out (0: none), whether it
// may get a probe now (none in flight, some left), the keepalive time and the
// answer time; `dueNs` is set to when to look again (for kWait). A probe
// goes out once the connection was quiet for the longer of the keepalive
// time and the answer time.
inline LivenessStep NextLivenessStep(int64_t nowNs, int64_t busySinceNs, int64_t heardNs,
                                     int64_t probeSentNs, bool mayProbe, int64_t keepaliveNs,
                                     int64_t answerNs, int64_t* dueNs) {
  if (probeSentNs != 0 && heardNs < probeSentNs) {
    *dueNs = probeSentNs + answerNs;
    return nowNs >= *dueNs ? LivenessStep::kDead : LivenessStep::kWait;
  }
  const int64_t quietSinceNs = heardNs > busySinceNs ? heardNs : busySinceNs;
  *dueNs = quietSinceNs + (answerNs > keepaliveNs ? answerNs : keepaliveNs);
  if (nowNs < *dueNs) return LivenessStep::kWait;
  if (mayProbe) return LivenessStep::kProbe;
  *dueNs = nowNs + keepaliveNs;  // until a probe ends or a request is sent
  return LivenessStep::kWait;
}

// The answers come from several queues (each peer process, each core) at
// uneven rates: a connection in the slowest one waits several times the mean
// drain time, as a round trip may take several times its variation.
constexpr double kQueueMargin = 4.0;

// A live peer's answer may come as late as the oldest request answered
// lately, and later: the answers come from queues (peer processes, cores)
// that drain at uneven rates, so one queue's tail may be this much older
// than what the others are answering.
constexpr int64_t kOldestAnsweredMargin = 2;

// The largest value seen in the last one to two windows (a value seen at
// `nowNs` counts until nowNs + window at least, nowNs + 2 x window at most):
// the age of the oldest request answered in the recent past.
class RecentMax {
 public:
  explicit RecentMax(int64_t windowNs) : windowNs_(windowNs > 0 ? windowNs : 1) {}

  void Add(int64_t nowNs, int64_t value) {
    Roll(nowNs);
    if (value > current_) current_ = value;
  }
  int64_t Get(int64_t nowNs) {
    Roll(nowNs);
    return current_ > previous_ ? current_ : previous_;
  }

 private:
  // Starts a new window when the current one is over; what is two windows
  // old is forgotten.
  void Roll(int64_t nowNs) {
    if (nowNs - startNs_ < windowNs_) return;
    previous_ = nowNs - startNs_ < 2 * windowNs_ ? current_ : 0;
    current_ = 0;
    startNs_ = nowNs;
  }

  const int64_t windowNs_;
  int64_t startNs_ = 0;
  int64_t current_ = 0;
  int64_t previous_ = 0;
};

// The answer time: the longest of the round-trip time-out, kQueueMargin
// times the time to answer the `otherBusy` requests waiting besides this one
// at `answersPerSecond` (the ceiling when they wait and nothing is
// answered), and kOldestAnsweredMargin times `oldestAnsweredNs` (the age of
// the oldest request answered in the recent past), within [floorNs,
// ceilingNs].
inline int64_t AnswerTime(int64_t roundTripTimeoutNs, int otherBusy, double answersPerSecond,
                          int64_t oldestAnsweredNs, int64_t floorNs, int64_t ceilingNs) {
  int64_t wait =
      std::max(roundTripTimeoutNs, kOldestAnsweredMargin * std::min(oldestAnsweredNs, ceilingNs));
  if (otherBusy > 0) {
    const double queueNs =
        answersPerSecond > 0 ? kQueueMargin * otherBusy / answersPerSecond * 1e9 : 1e18;
    if (queueNs > static_cast<double>(wait)) {
      wait = queueNs >= static_cast<double>(ceilingNs) ? ceilingNs : static_cast<int64_t>(queueNs);
    }
  }
  if (wait < floorNs) wait = floorNs;
  return wait > ceilingNs ? (ceilingNs > floorNs ? ceilingNs : floorNs) : wait;
}

}  // namespace bk
