#include "node/command_term_fence.h"

#include "node/node_metrics.h"

namespace bk {

bool CommandTermFence::Admit(uint64_t term, uint64_t* highest) {
  uint64_t known = highest_.load(std::memory_order_acquire);
  if (term != 0) {
    while (term > known &&
           !highest_.compare_exchange_weak(known, term, std::memory_order_acq_rel)) {
    }
  }
  const bool admitted = term == 0 || term >= known;
  if (highest != nullptr) *highest = admitted && term > known ? term : known;
  if (!admitted) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    metrics::Count(NodeMetrics(), &NodeSeries::nodeCommandsTermRefused);
  }
  return admitted;
}

void CommandTermFence::Raise(uint64_t term) {
  uint64_t known = highest_.load(std::memory_order_acquire);
  while (term > known && !highest_.compare_exchange_weak(known, term, std::memory_order_acq_rel)) {
  }
}

}  // namespace bk
