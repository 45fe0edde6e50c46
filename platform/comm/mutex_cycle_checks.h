// TurnOffMutexCycleChecks: turns off, for the whole process, abseil's check
// of every mutex lock against a graph of all mutexes for lock-order cycles.
//
// gRPC's mutexes are absl::Mutex. Where abseil was built without NDEBUG (as
// Debian's is), each lock looks its mutex up in that graph, whose hash table
// has a fixed number of buckets: the look-up grows with the number of mutexes
// alive, several per channel and per call, so a pass over N nodes costs
// O(N^2). Measured in bench_dispatch: a fifth of the dispatching process's CPU
// at 5,000 nodes, 6% at 1,000. The check is a debugging aid (it reports or
// aborts on a possible deadlock); gRPC's own release builds compile it out.
// The communication layer calls this when it is created; processes that use
// gRPC at scale without the layer (benchmark fleets) may call it too.
//
// Header only; any thread, idempotent; best before the first mutex is used
// (mutexes already in the graph stay there).
#pragma once

#include <absl/synchronization/mutex.h>

namespace bk {

inline void TurnOffMutexCycleChecks() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace bk
