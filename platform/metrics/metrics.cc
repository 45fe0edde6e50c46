#include "platform/metrics/metrics.h"

#include <ctime>
#include <string>

namespace bk {
namespace metrics {
namespace detail {
std::atomic<const Metrics*> installed{nullptr};
}  // namespace detail

namespace {

using prometheus::Histogram;

// Label values of NodeCmdStatus::CmdStatus and NodeStatus, in enum order.
const char* const kCmdStatusNames[Metrics::kCmdStatusCount] = {
    "not_sent", "waiting", "received_response", "send_failed", "timeout", "mismatch"};
const char* const kNodeStatusNames[Metrics::kNodeStatusCount] = {"regular", "removed",
                                                                 "changed_session"};
// Label values of MembershipChange::Kind, in enum order.
const char* const kMembershipChangeNames[Metrics::kMembershipChangeCount] = {
    "joined", "left", "session_changed", "updated"};

prometheus::Family<prometheus::Counter>& Counters(prometheus::Registry& r, const std::string& name,
                                                  const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

prometheus::Family<prometheus::Gauge>& Gauges(prometheus::Registry& r, const std::string& name,
                                              const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}

prometheus::Histogram* Durations(prometheus::Registry& r, const std::string& name,
                                 const std::string& help) {
  // From a loopback round trip to a pass over a large cluster.
  static const Histogram::BucketBoundaries kBuckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return &prometheus::BuildHistogram().Name(name).Help(help).Register(r).Add({}, kBuckets);
}

}  // namespace

Metrics::Metrics(prometheus::Registry& r) {
  dispatcherPasses = &Counters(r, "bkcore_dispatcher_passes_total",
                               "Dispatch passes started (each sends the command to every node).")
                          .Add({});
  dispatcherPeriod = &Gauges(r, "bkcore_dispatcher_period_seconds",
                             "Time between the passes of the dispatcher, as configured.")
                          .Add({});
  dispatcherPassDuration =
      Durations(r, "bkcore_dispatcher_pass_duration_seconds",
                "Time a dispatch pass takes to build the command, update the node map and hand "
                "the command to every node.");
  auto& outcomes = Counters(r, "bkcore_dispatcher_outcomes_total",
                            "Requests of the dispatcher by how they ended, by command status.");
  auto& nodes = Gauges(r, "bkcore_dispatcher_nodes",
                       "Nodes in the dispatcher's node map by node status, at the last pass.");
  auto& byCommand =
      Gauges(r, "bkcore_dispatcher_nodes_by_command_status",
             "Nodes in the dispatcher's node map by the status of their last command, at the "
             "start of the last pass.");
  for (int i = 0; i < kCmdStatusCount; ++i) {
    const std::string status = kCmdStatusNames[i];
    const bool finished = status != "not_sent" && status != "waiting";
    dispatcherOutcomes[i] = finished ? &outcomes.Add({{"status", status}}) : nullptr;
    dispatcherNodesByCommand[i] = &byCommand.Add({{"status", status}});
  }
  for (int i = 0; i < kNodeStatusCount; ++i) {
    dispatcherNodes[i] = &nodes.Add({{"status", kNodeStatusNames[i]}});
  }
  dispatcherLateCompletions =
      &Counters(r, "bkcore_dispatcher_late_completions_total",
                "Completions ignored because a later request to the node superseded theirs.")
           .Add({});
  dispatcherHookExceptions =
      &Counters(r, "bkcore_dispatcher_hook_exceptions_total",
                "Exceptions thrown by the concrete dispatcher's hooks and caught by the "
                "dispatcher.")
           .Add({});
  dispatcherSendsRefused = &Counters(r, "bkcore_dispatcher_sends_refused_total",
                                     "Requests the communication layer refused to send.")
                                .Add({});

  lunQueryDuration = Durations(r, "bkcore_lun_query_duration_seconds",
                               "Time a LUN WWN query takes, from the call to its answer.");
  auto& lun = Counters(r, "bkcore_lun_queries_total", "LUN WWN queries by outcome.");
  lunQueryAnswered = &lun.Add({{"outcome", "answered"}});
  lunQueryEmpty = &lun.Add({{"outcome", "empty"}});
  lunQueryTimeout = &lun.Add({{"outcome", "timeout"}});
  lunQueryNotSent = &lun.Add({{"outcome", "not_sent"}});

  channelsOpened = &Counters(r, "bkcore_comm_channels_opened_total",
                             "Channels the communication layer opened to nodes (first contact "
                             "or replacement).")
                        .Add({});
  channelsReplaced = &Counters(r, "bkcore_comm_channels_replaced_total",
                               "Channels to silent or failed nodes replaced by fresh ones.")
                          .Add({});
  keepaliveCloses = &Counters(r, "bkcore_comm_keepalive_closes_total",
                              "Requests ended because a keepalive ping went unanswered and the "
                              "connection was closed.")
                         .Add({});
  tlsHandshakesRefused = &Counters(r, "bkcore_comm_tls_handshakes_refused_total",
                                   "TLS handshakes that failed in this process (a peer without "
                                   "an acceptable certificate, on either side).")
                              .Add({});

  auto& vault =
      Counters(r, "bkcore_vault_operations_total", "Vault encryptions and decryptions by result.");
  vaultEncryptOk = &vault.Add({{"operation", "encrypt"}, {"result", "ok"}});
  vaultEncryptFailed = &vault.Add({{"operation", "encrypt"}, {"result", "failed"}});
  vaultDecryptOk = &vault.Add({{"operation", "decrypt"}, {"result", "ok"}});
  vaultDecryptFailed = &vault.Add({{"operation", "decrypt"}, {"result", "failed"}});

  keyChangeRecords = &Counters(r, "bkcore_key_change_records_total",
                               "History records walked and committed by key-change runs.")
                          .Add({});
  keyChangeValues = &Counters(r, "bkcore_key_change_values_reencrypted_total",
                              "Secret values of history records decrypted and encrypted again "
                              "under the current key.")
                         .Add({});
  keyChangeProgress = &Gauges(r, "bkcore_key_change_progress_ratio",
                              "Share of the history records the running (or last) key-change "
                              "run has walked, 0 to 1.")
                           .Add({});
  keyChangePending = &Gauges(r, "bkcore_key_change_pending",
                             "1 while a key change found pending has not completed (the pending "
                             "flag is still set), else 0.")
                          .Add({});
  keyChangeLastSuccess = &Gauges(r, "bkcore_key_change_last_success",
                                 "1 when the last key-change run succeeded, 0 when it failed.")
                              .Add({});
  keyChangeLastEnd = &Gauges(r, "bkcore_key_change_last_end_timestamp_seconds",
                             "When the last key-change run ended, in seconds since the epoch.")
                          .Add({});

  membershipViewAge = &Gauges(r, "bkcore_membership_view_age_seconds",
                              "Time since etcd last answered the follower of the node set (the "
                              "age of the dispatcher's membership view).")
                           .Add({});
  membershipViewStale = &Gauges(r, "bkcore_membership_view_stale",
                                "1 while etcd has not answered for longer than the stale limit "
                                "(the last view is kept), else 0.")
                             .Add({});
  membershipViewRevision = &Gauges(r, "bkcore_membership_view_revision",
                                   "The etcd revision the membership view reflects.")
                                .Add({});
  membershipViewNodes =
      &Gauges(r, "bkcore_membership_view_nodes", "Nodes in the membership view.").Add({});
  auto& changes = Counters(r, "bkcore_membership_changes_total",
                           "Changes of the node set the follower applied, by kind.");
  for (int i = 0; i < kMembershipChangeCount; ++i) {
    membershipChanges[i] = &changes.Add({{"change", kMembershipChangeNames[i]}});
  }
  membershipRereads = &Counters(r, "bkcore_membership_rereads_total",
                                "Full reads of the node set after etcd compacted the history the "
                                "follower's watch needed.")
                           .Add({});
  auto& renewals = Counters(r, "bkcore_membership_lease_renewals_total",
                            "Keep-alives of the node agent's etcd lease by result.");
  membershipRenewalsOk = &renewals.Add({{"result", "ok"}});
  membershipRenewalsFailed = &renewals.Add({{"result", "failed"}});
  membershipReregistrations = &Counters(r, "bkcore_membership_reregistrations_total",
                                        "Registrations of the node agent under a new lease after "
                                        "its lease was lost.")
                                   .Add({});
  membershipRegistered = &Gauges(r, "bkcore_membership_registered",
                                 "1 while the node agent's record is in etcd under a live lease, "
                                 "else 0.")
                              .Add({});
  membershipRegistering = &Gauges(r, "bkcore_membership_registering",
                                  "1 while the node agent keeps a registration in etcd (from its "
                                  "start to its leave), else 0.")
                               .Add({});
  leaderCandidate = &Gauges(r, "bkcore_leader_candidate",
                            "1 while this dispatcher campaigns for leadership in etcd, else 0.")
                         .Add({});
  leaderIsLeader = &Gauges(r, "bkcore_leader_is_leader",
                           "1 while this dispatcher leads its cluster (its lease cannot have run "
                           "out by its own clock), else 0.")
                        .Add({});
  leaderTerm = &Gauges(r, "bkcore_leader_term",
                       "The term this dispatcher leads, or last led (0: never led).")
                    .Add({});
  leaderChanges = &Counters(r, "bkcore_leader_changes_total",
                            "Times this dispatcher became the leader or stopped being it.")
                       .Add({});
  nodeCommandsTermRefused = &Counters(r, "bkcore_node_commands_term_refused_total",
                                      "Commands the node agent refused because they carried a "
                                      "term older than the newest it knows.")
                                 .Add({});
}

ScopedMetricsInstall::ScopedMetricsInstall(std::shared_ptr<prometheus::Registry> registry)
    : registry_(std::move(registry)),
      metrics_(new Metrics(*registry_)),
      previous_(detail::installed.exchange(metrics_.get(), std::memory_order_acq_rel)) {}

ScopedMetricsInstall::~ScopedMetricsInstall() {
  detail::installed.store(previous_, std::memory_order_release);
}

void NodeCensus::Publish() const {
  if (!metrics_) return;
  for (int i = 0; i < Metrics::kCmdStatusCount; ++i) {
    metrics_->dispatcherNodesByCommand[i]->Set(byCommand_[i]);
  }
  for (int i = 0; i < Metrics::kNodeStatusCount; ++i) metrics_->dispatcherNodes[i]->Set(byNode_[i]);
}

KeyChangeRun::KeyChangeRun() : metrics_(Get()) {
  if (metrics_) {
    metrics_->keyChangePending->Set(1);
    metrics_->keyChangeProgress->Set(0);
  }
}

KeyChangeRun::~KeyChangeRun() {
  if (!metrics_) return;
  metrics_->keyChangeLastSuccess->Set(succeeded_ ? 1 : 0);
  metrics_->keyChangeLastEnd->Set(static_cast<double>(std::time(nullptr)));
  metrics_->keyChangePending->Set(succeeded_ && flagCleared_ ? 0 : 1);
}

}  // namespace metrics
}  // namespace bk
