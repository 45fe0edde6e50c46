// LivenessEstimator: how long a connection's peer may take to answer a
// liveness probe before the connection is taken for dead, learnt from the
// round trips the communication layer measures on all its connections.
//
// The arithmetic is TCP's retransmission time-out: a smoothed round trip
// (gain 1/8) plus four times its smoothed variation (gain 1/4); the first
// sample sets the smoothed value and half of it as the variation. The answer
// time is that sum held between a floor and a ceiling; with no sample yet it
// is the floor. A loaded host (a starved peer, or this process reading its
// sockets late) shows as longer and more varied round trips, and the answer
// time grows with them; once round trips are short again it falls back to
// the floor sample by sample.
//
// Ownership: a plain value owned by its layer; no threads of its own.
// Threads: every member may be called from any thread at once (one mutex for
// the update; Timeout reads an atomic and takes no lock).
// Failure: none; a negative sample counts as 0, and a ceiling below the
// floor is taken as the floor (a fixed answer time).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace bk {

class LivenessEstimator {
 public:
  using Duration = std::chrono::nanoseconds;

  LivenessEstimator(Duration floor, Duration ceiling);

  // One measured round trip.
  void AddSample(Duration roundTrip);

  // The answer time now: smoothed + 4 x variation, within [floor, ceiling].
  Duration Timeout() const { return Duration(timeoutNs_.load(std::memory_order_relaxed)); }

  // The smoothed round trip and its variation (0 before the first sample).
  Duration Smoothed() const;
  Duration Variation() const;

 private:
  const int64_t floorNs_;
  const int64_t ceilingNs_;
  mutable std::mutex mu_;
  bool seeded_ = false;      // mu_
  int64_t smoothedNs_ = 0;   // mu_
  int64_t variationNs_ = 0;  // mu_
  std::atomic<int64_t> timeoutNs_;
};

}  // namespace bk
