// ConnectionLiveness: what the communication layer's watchdog knows of one
// connection while requests are in flight on it, and the rule that says when
// to probe the peer and when to take the connection for dead.
//
// The rule. A connection with requests in flight that has heard nothing from
// its peer for the keepalive time gets a probe (a small request the peer's
// gRPC server answers by itself): one at a time, and at most
// kProbesPerRequest after each request sent on it, so a request that takes
// long costs its peer a bounded number of probes (a pass over thousands of
// slow nodes must not add a probe per node every second to their load).
// Anything heard from the peer after the probe (its answer, a reply, any
// status the peer sent) proves it alive. When nothing was heard for the
// answer time since the probe, the peer is suspect, and dead once one of
// these holds: the layer has heard an answer to something it sent after that
// probe (its round trips are moving, the silence is the peer's); no other
// connection waits for a probe's answer (nothing tells the peer's silence
// from the host's); or the ceiling of the answer time passed since the probe.
// A burst of requests on a loaded host (every connection quiet at once, no
// answer to anything newer yet) therefore waits for the host to catch up and
// for the answer time to learn from it, instead of cutting every connection
// at the floor; a lone silent peer is found after the answer time.
// The answer time is the layer's LivenessEstimator's at the moment of the
// check, so a probe sent before the host got loaded is judged by what the load
// made of the round trips since.
//
// Ownership: a member of the layer's record of a node's channel.
// Threads: the counters are atomics written by the thread that sends a
// request, the completion threads and the watchdog thread; `watched` belongs
// to the watchdog's mutex. NextLivenessStep and ConfirmDead are pure
// functions.
// Failure: none.
#pragma once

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
  kWait,     // nothing to do before `due`
  kProbe,    // send a probe now
  kSuspect,  // the peer did not answer the probe in time (see ConfirmDead)
};

// What to do with a connection at `nowNs`, given when it got busy, when its
// peer was last heard, when its latest probe went out (0: none), whether it
// may get a probe now (none in flight, some left), the keepalive time and the
// answer time; `dueNs` is set to when to look again (for kWait).
inline LivenessStep NextLivenessStep(int64_t nowNs, int64_t busySinceNs, int64_t heardNs,
                                     int64_t probeSentNs, bool mayProbe, int64_t keepaliveNs,
                                     int64_t answerNs, int64_t* dueNs) {
  if (probeSentNs != 0 && heardNs < probeSentNs) {
    *dueNs = probeSentNs + answerNs;
    return nowNs >= *dueNs ? LivenessStep::kSuspect : LivenessStep::kWait;
  }
  const int64_t quietSinceNs = heardNs > busySinceNs ? heardNs : busySinceNs;
  *dueNs = quietSinceNs + keepaliveNs;
  if (nowNs < *dueNs) return LivenessStep::kWait;
  if (mayProbe) return LivenessStep::kProbe;
  *dueNs = nowNs + keepaliveNs;  // until a probe ends or a request is sent
  return LivenessStep::kWait;
}

// Whether a suspect connection (its probe of `probeSentNs` unanswered for the
// answer time) is dead, given the send time of the newest request or probe
// the layer has heard an answer to, how many other connections wait for a
// probe's answer, and the ceiling of the answer time.
inline bool ConfirmDead(int64_t nowNs, int64_t probeSentNs, int64_t newestAnsweredSentNs,
                        int othersUnanswered, int64_t ceilingNs) {
  return newestAnsweredSentNs > probeSentNs || othersUnanswered == 0 ||
         nowNs >= probeSentNs + ceilingNs;
}

}  // namespace bk
