/*
 * Registers the --leader-elect options and runs one campaign for `bkctl dispatch`. Start builds
 * the election settings, connects a separate etcd client whose request time-out is tied to the
 * lease TTL, and starts a LeaderElection with a listener. The listener runs on the election's side
 * and turns each event into a stderr line, which it queues under mu_; it also records whether this
 * process ever led. The command's main thread drains that queue through TakeLines. Stop, which the
 * destructor also calls, stops the election.
 */
#include "tools/bkctl/commands/dispatch_leadership.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tools/bkctl/commands/commands.h"
#include "tools/bkctl/options/strict_number.h"

namespace bk {
namespace cli {

namespace {
// HOST:PID, e.g. "nodeA:4242"; "dispatcher" replaces the host when gethostname fails or yields an
// empty name, and the zeroed buffer with size - 1 keeps a terminating zero.
std::string DefaultCandidate() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof host, "dispatcher");
  }
  return std::string(host) + ":" + std::to_string(getpid());
}
}  // namespace

void AddLeaderElectOptions(CLI::App* cmd, LeaderElectChoice* choice) {
  auto* elect = cmd->add_flag("--leader-elect", choice->enabled,
                              "campaign for leadership in etcd and dispatch only while leading");
  // Both options need --leader-elect; the TTL is limited to 1..3600 seconds.
  cmd->add_option("--lease-ttl", choice->leaseTtl, "TTL of the leader lease, in seconds")
      ->transform(StrictInteger(1, 3600))
      ->capture_default_str()
      ->needs(elect);
  cmd->add_option("--candidate", choice->candidate,
                  "name of this dispatcher as the others show it (default HOST:PID)")
      ->needs(elect);
}

StatusOr<std::unique_ptr<DispatchLeadership>> DispatchLeadership::Start(
    const LeaderElectChoice& choice, const ResolvedMembers& members) {
  if (!members.enabled) throw UsageError("--leader-elect needs --members");
  LeaderElectionOptions options;
  options.cluster = members.cluster;
  options.candidate = choice.candidate.empty() ? DefaultCandidate() : choice.candidate;
  options.ttlSeconds = choice.leaseTtl;
  if (!IsValidCandidateName(options.candidate)) {
    throw UsageError("--candidate must be 1..128 printable characters");
  }
  // A call to etcd that hangs must not outlast the lease: a quarter of the
  // TTL per endpoint leaves time to try another before the deadline.
  ResolvedMembers own = members;
  // Worked example: a TTL of 5 caps each request at 1250 ms, and a shorter configured time-out
  // stays as it is.
  own.etcd.requestTimeoutMs = std::min(own.etcd.requestTimeoutMs, choice.leaseTtl * 250);
  StatusOr<std::shared_ptr<EtcdClient>> client = ConnectEtcd(own);
  if (!client.ok()) return client.status();
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<DispatchLeadership> self(new DispatchLeadership());
  StatusOr<std::unique_ptr<LeaderElection>> election = LeaderElection::Create(*client, options);
  if (!election.ok()) return election.status();
  self->election_ = std::move(election).value();
  DispatchLeadership* raw = self.get();
  const std::string cluster = members.cluster;
  // The cluster name is copied into the listener, and the raw pointer lets it reach this object's
  // queue.
  self->election_->SetListener([raw, cluster](const LeadershipEvent& event) {
    std::string line;
    switch (event.kind) {
      case LeadershipEvent::kLeading:
        line = "bkctl: leader of cluster " + cluster + " (term " + std::to_string(event.term) + ")";
        break;
      case LeadershipEvent::kStandingBy:
        if (event.leader.empty()) {
          line = "bkctl: standing by: no leader" +
                 (event.why.empty() ? std::string() : " (" + event.why + ")");
        } else {
          line = "bkctl: standing by: the leader is " + event.leader + " (term " +
                 std::to_string(event.term) + ")";
        }
        break;
      case LeadershipEvent::kLost:
        line = "bkctl: no longer the leader (" + event.why + ")";
        break;
    }
    // The line is built before the lock is taken; only kLeading sets ledEver_, and it never
    // clears.
    std::lock_guard<std::mutex> lock(raw->mu_);
    if (event.kind == LeadershipEvent::kLeading) raw->ledEver_ = true;
    raw->lines_.push_back(line);
  });
  self->election_->Start();
  return self;
}

DispatchLeadership::~DispatchLeadership() { Stop(); }

std::deque<std::string> DispatchLeadership::TakeLines() {
  std::lock_guard<std::mutex> lock(mu_);
  std::deque<std::string> out;
  out.swap(lines_);
  return out;
}

bool DispatchLeadership::LedEver() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ledEver_;
}

// Also run by the destructor, so a run that already called Stop reaches it again.
void DispatchLeadership::Stop() {
  if (election_) election_->Stop();
}

}  // namespace cli
}  // namespace bk
