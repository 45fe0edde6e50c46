// The --leader-elect part of `bkctl dispatch`: several dispatchers of one
// cluster campaign in etcd (membership/leader_election.h) and only the leader
// dispatches.
//
//   --leader-elect           campaign; dispatch only while leading (needs --members)
//   --lease-ttl SECONDS      TTL of the leader lease (default 5, at least 1)
//   --candidate NAME         how the others name this dispatcher (default HOST:PID)
//
// Each change is one line on stderr:
//   bkctl: leader of cluster C (term N)
//   bkctl: standing by: the leader is <who> (term N)
//   bkctl: standing by: no leader (<why>)        (a stray leader key)
//   bkctl: no longer the leader (<why>)
//
// Threads: the election's events are queued and taken by the command's main
// thread (TakeLines). Stop resigns.
#pragma once

#include <CLI/CLI.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "membership/leader_election.h"
#include "platform/status/status.h"
#include "tools/bkctl/options/members_options.h"

namespace bk {
namespace cli {

struct LeaderElectChoice {
  bool enabled = false;
  int leaseTtl = 5;
  std::string candidate;
};

void AddLeaderElectOptions(CLI::App* cmd, LeaderElectChoice* choice);

class DispatchLeadership {
 public:
  // Campaigns on a client of its own (its calls bounded well within the
  // TTL); the cause when it cannot. Throws UsageError on bad options.
  static StatusOr<std::unique_ptr<DispatchLeadership>> Start(const LeaderElectChoice& choice,
                                                             const ResolvedMembers& members);
  ~DispatchLeadership();

  LeaderFence* fence() { return election_.get(); }
  // The stderr lines of the changes since the last call, in order.
  std::deque<std::string> TakeLines();
  bool LedEver() const;
  // Resigns; the line that says so is left for TakeLines.
  void Stop();

 private:
  DispatchLeadership() = default;
  std::unique_ptr<LeaderElection> election_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  bool ledEver_ = false;
};

}  // namespace cli
}  // namespace bk
