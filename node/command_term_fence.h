// CommandTermFence: the node agent's side of leader fencing. Every command
// may carry the term of the dispatcher that sent it (BasicCommand.term, the
// create revision of its leader key in etcd). The fence keeps the highest
// term the node knows: from the commands it admitted and, when the agent is
// registered in etcd, from the leader key it follows (Raise). A command of a
// lower term comes from a deposed leader and is refused; a command without a
// term is admitted as before terms existed.
//
// Admit and Raise only ever move the highest term up, atomically, so once a
// command of term N was admitted no command of a term below N is admitted.
//
// With a journal (SetJournal, term_journal.h) every decision on a command
// that carries a term, and every term learned that moved the highest up, is
// written there; decision and line are one step under a lock, so the lines
// are in the order of the decisions. Without one, no lock is taken.
//
// Threads: any, concurrently. No failure of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace bk {

class TermJournal;

class CommandTermFence {
 public:
  // True when a command of `term` may be carried out (0: carries no term).
  // `highest` (optional) receives the highest term known after the call.
  bool Admit(uint64_t term, uint64_t* highest);
  // A term learned elsewhere (the current leader key in etcd).
  void Raise(uint64_t term);
  uint64_t Highest() const { return highest_.load(std::memory_order_acquire); }
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  // Before the agent serves; the journal outlives the fence's use.
  void SetJournal(TermJournal* journal) { journal_ = journal; }

 private:
  bool Decide(uint64_t term, uint64_t* highest);
  bool Lift(uint64_t term);

  TermJournal* journal_ = nullptr;
  std::mutex journalMu_;  // with a journal: one decision and its line at a time
  std::atomic<uint64_t> highest_{0};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace bk
