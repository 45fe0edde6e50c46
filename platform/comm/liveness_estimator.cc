/*
 * Keeps a running round-trip estimate: AddSample updates the smoothed value and its variation
 * under mu_, then publishes the clamped sum to an atomic, so Timeout reads it without the lock.
 */
#include "platform/comm/liveness_estimator.h"

#include <algorithm>

namespace bk {

LivenessEstimator::LivenessEstimator(Duration floor, Duration ceiling)
    : floorNs_(std::max<int64_t>(0, floor.count())),
      ceilingNs_(std::max<int64_t>(floorNs_, ceiling.count())),
      timeoutNs_(floorNs_) {}

void LivenessEstimator::AddSample(Duration roundTrip) {
  const int64_t r = std::max<int64_t>(0, roundTrip.count());
  std::lock_guard<std::mutex> lock(mu_);
  if (!seeded_) {
    seeded_ = true;
    smoothedNs_ = r;
    variationNs_ = r / 2;
  } else {
    // The variation first, against the smoothed value before this sample.
    const int64_t deviation = r > smoothedNs_ ? r - smoothedNs_ : smoothedNs_ - r;
    variationNs_ += (deviation - variationNs_) / 4;
    // Example: seeded at 100 ns (variation 50), a 180 ns sample gives variation 57, smoothed 110
    // and an answer of 338 ns.
    smoothedNs_ += (r - smoothedNs_) / 8;
  }
  const int64_t sum = smoothedNs_ + 4 * variationNs_;
  timeoutNs_.store(std::clamp(sum, floorNs_, ceilingNs_), std::memory_order_relaxed);
}

LivenessEstimator::Duration LivenessEstimator::Smoothed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Duration(smoothedNs_);
}

LivenessEstimator::Duration LivenessEstimator::Variation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Duration(variationNs_);
}

}  // namespace bk
