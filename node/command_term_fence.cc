/*
 * Admits or refuses commands by comparing their term with the highest term seen, and raises that
 * highest with compare-and-swap loops. With a journal, each term-bearing decision and each learned
 * term that moved the highest up is written under journalMu_, so the lines follow the order of the
 * decisions.
 */
#include "node/command_term_fence.h"

#include "node/node_metrics.h"
#include "node/term_journal.h"

namespace bk {

bool CommandTermFence::Admit(uint64_t term, uint64_t* highest) {
  // Term 0 is never journaled.
  if (journal_ == nullptr || term == 0) return Decide(term, highest);
  std::lock_guard<std::mutex> lock(journalMu_);
  uint64_t newest = 0;
  const bool admitted = Decide(term, &newest);
  journal_->Append(admitted ? TermJournal::Verdict::kObeyed : TermJournal::Verdict::kRefused, term,
                   newest);
  if (highest != nullptr) *highest = newest;
  return admitted;
}

void CommandTermFence::Raise(uint64_t term) {
  if (journal_ == nullptr) {
    Lift(term);
    return;
  }
  std::lock_guard<std::mutex> lock(journalMu_);
  if (Lift(term)) journal_->Append(TermJournal::Verdict::kLearned, term, term);
}

bool CommandTermFence::Decide(uint64_t term, uint64_t* highest) {
  uint64_t known = highest_.load(std::memory_order_acquire);
  if (term != 0) {
    while (term > known &&
           !highest_.compare_exchange_weak(known, term, std::memory_order_acq_rel)) {
    }
  }
  // With 7 known: term 5 is refused and the highest stays 7, term 7 is admitted, and term 9 is
  // admitted and raises the highest to 9.
  const bool admitted = term == 0 || term >= known;
  if (highest != nullptr) *highest = admitted && term > known ? term : known;
  if (!admitted) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    metrics::Count(NodeMetrics(), &NodeSeries::nodeCommandsTermRefused);
  }
  return admitted;
}

bool CommandTermFence::Lift(uint64_t term) {
  uint64_t known = highest_.load(std::memory_order_acquire);
  while (term > known && !highest_.compare_exchange_weak(known, term, std::memory_order_acq_rel)) {
  }
  // Only the call whose swap moved the highest up returns true.
  return term > known;
}

}  // namespace bk
