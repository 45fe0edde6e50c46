// LeaderFence: what a dispatcher that runs only while it leads asks before
// every pass and every send. A process that runs several dispatchers, of
// which one at a time may act (membership/leader_election.h elects it through
// etcd), hands its dispatcher a fence (SimpleCmdDispatcher::SetLeaderFence).
//
// TermNow is the term under which a command may go out at this instant, or 0
// when this process must not act (it does not lead, or its leadership may
// have run out). It is asked immediately before each send, so it must be
// cheap and decide by the caller's own clock, not by what a thread last
// noticed: a process resumed from a long pause must see 0 at once.
//
// TermRefused is told when a node refused a command because it knows a newer
// term (`newer`, 0 when the node did not say): the fence must stop granting
// `term` at once.
//
// Threads: both are called from the dispatcher's pass and completion threads,
// with the dispatcher's lock held; they must not block or call back into the
// dispatcher. Ownership: the fence outlives the dispatcher that uses it.
#pragma once

#include <cstdint>

namespace bk {

// The resultCode with which a node refuses a command of an outdated term.
constexpr int32_t kResultTermRefused = 3;

class LeaderFence {
 public:
  virtual ~LeaderFence() = default;
  virtual uint64_t TermNow() const = 0;
  virtual void TermRefused(uint64_t term, uint64_t newer) = 0;
};

}  // namespace bk
