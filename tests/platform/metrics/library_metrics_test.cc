// The library's metrics on the in-process layer, a real vault and a real
// history database: each scripted situation moves the series it must, by
// the amount it must; with no registry installed nothing is collected.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/dispatch_metrics.h"
#include "history/history_seed.h"
#include "history/sqlite_history_adapter.h"
#include "platform/metrics/metrics.h"
#include "platform/security/vault.h"
#include "proto/bkcore.pb.h"
#include "query/generate_lun.h"
#include "reencrypt/update_history_info.h"
#include "tests/dispatch/test_dispatcher.h"
#include "tests/platform/metrics/registry_reader.h"
#include "tests/reencrypt/key_change_root.h"
#include "tests/support/inprocess_layer.h"

namespace bk {
namespace test {
namespace {

// Two node addresses the situations pass to and complete by; Complete matches a pending request by
// its address, so they must differ.
const char kNodeA[] = "10.0.0.1";
const char kNodeB[] = "10.0.0.2";
// Number of history records seeded before a key change; the key-change situation expects its
// records counter to move by exactly this amount.
const uint64_t kRecords = 25;

// Builds a node identity from an address, deriving the session ID from that address so each node's
// differs.
ClusterNodeID Node(const std::string& ip) {
  ClusterNodeID node;
  node.nodeIP = ip;
  node.upSessionID = "session-" + ip;
  return node;
}

// A serialized reply whose generic part carries one result code 0; the situations complete
// requests with it to have them counted as answered.
std::string GoodReply() {
  BasicCommand reply;
  reply.MutableExtension(GenericReply::cmd)->add_resultcode(0);
  return reply.SerializeAsString();
}

// The same reply with one WWN added under GetLunWwnReply, so a LUN query completed with it counts
// as answered.
std::string WwnReply(const std::string& wwn) {
  BasicCommand reply;
  GenericReply* generic = reply.MutableExtension(GenericReply::cmd);
  generic->add_resultcode(0);
  generic->MutableExtension(GetLunWwnReply::reply)->add_wwn(wwn);
  return reply.SerializeAsString();
}

// Everything a situation may use: an installation root with a keyring, the
// in-process layer and a dispatcher over it. The layer is destroyed before
// the dispatcher, so its shutdown still completes into a living one.
struct World {
  World() { layer.Install(); }
  // Runs one dispatcher pass over the given addresses: set the nodes, initialise, then ExecuteNow;
  // the requests it sends wait in the layer until Complete answers them.
  void Pass(const std::vector<std::string>& ips) {
    NodesList nodes;
    for (const std::string& ip : ips) nodes.insert(Node(ip));
    dispatcher.SetNodes(nodes);
    dispatcher.Init(nodes, "TestService", 1000, 500, true);
    dispatcher.ExecuteNow();
  }
  // Completes the pending request to `ip` and waits for its completion.
  void Complete(const std::string& ip, ResumeStatus status, const std::string& payload = "") {
    // Only the first pending request to the address is completed; Drain then runs its completion,
    // so the metrics have moved before the caller reads them.
    for (const auto& request : layer.Pending()) {
      if (request.address == ip) {
        ASSERT_TRUE(layer.Complete(request.id, status, payload));
        layer.Drain();
        return;
      }
    }
    // Reached when nothing to this address is pending; the current situation fails.
    FAIL() << "no pending request to " << ip;
  }
  // The root is declared first, so its keyring exists before the dispatcher and layer are built
  // and is destroyed after both.
  KeyChangeRoot root;
  TestDispatcher dispatcher;
  InProcessLayer layer;
};

// One series to check: its name, the exact label set it must carry, and how much it must change
// across a situation.
struct Expect {
  const char* series;
  std::map<std::string, std::string> labels;
  // Expected difference between the value after the act and the value read before it; 0 asserts
  // the series did not move.
  double delta;
};

struct Situation {
  const char* name;
  std::function<void(World&)> act;
  std::vector<Expect> expect;
};

std::vector<Situation> Situations() {
  using Labels = std::map<std::string, std::string>;
  const Labels timeout{{"status", "timeout"}};
  const Labels answered{{"status", "received_response"}};
  return {
      {"a pass with one silent node",
       [](World& w) {
         w.Pass({kNodeA, kNodeB});
         w.Complete(kNodeA, RESUME_OK, GoodReply());
         // B times out, so one pass yields one answered and one timed-out outcome while both nodes
         // still count in the node gauges.
         w.Complete(kNodeB, RESUME_TIMEOUT);
       },
       {{"bkcore_dispatcher_passes_total", {}, 1},
        {"bkcore_dispatcher_pass_duration_seconds", {}, 1},
        {"bkcore_dispatcher_outcomes_total", answered, 1},
        {"bkcore_dispatcher_outcomes_total", timeout, 1},
        {"bkcore_dispatcher_nodes", {{"status", "regular"}}, 2},
        {"bkcore_dispatcher_nodes_by_command_status", {{"status", "not_sent"}}, 2}}},
      {"a hook that throws",
       [](World& w) {
         // Makes the HandleReply hook throw; the reply is still counted as answered and the throw
         // is counted once.
         w.dispatcher.ThrowFrom("HandleReply", TestDispatcher::Throw::kRuntimeError);
         w.Pass({kNodeA});
         w.Complete(kNodeA, RESUME_OK, GoodReply());
       },
       {{"bkcore_dispatcher_hook_exceptions_total", {}, 1},
        {"bkcore_dispatcher_outcomes_total", answered, 1}}},
      {"a send the layer refuses",
       [](World& w) {
         // With sends to A refused, nothing is left pending to complete, and the outcome is
         // send_failed.
         w.layer.SetRefuseSends(kNodeA, true);
         w.Pass({kNodeA});
       },
       {{"bkcore_dispatcher_sends_refused_total", {}, 1},
        {"bkcore_dispatcher_outcomes_total", {{"status", "send_failed"}}, 1}}},
      {"a reply overtaken by a later request",
       [](World& w) {
         w.Pass({kNodeA});
         BasicCommand again;
         // A second request to the same node while the first is still pending, so the layer holds
         // two.
         ASSERT_TRUE(w.dispatcher.SendCmd(&again, Node(kNodeA), 500));
         const auto pending = w.layer.Pending();
         ASSERT_EQ(pending.size(), 2u);
         // Completing the older request makes it a late completion: it is counted as such and adds
         // no answered outcome.
         ASSERT_TRUE(w.layer.Complete(pending[0].id, RESUME_OK, GoodReply()));
         w.layer.Drain();
       },
       {{"bkcore_dispatcher_late_completions_total", {}, 1},
        {"bkcore_dispatcher_outcomes_total", answered, 0}}},
      {"a LUN query answered, one timed out, one to an unreachable node",
       [](World& w) {
         w.layer.SetResponder([](const InProcessLayer::Request& r) {
           if (r.address == kNodeA) {
             return std::optional<InProcessLayer::Outcome>(
                 InProcessLayer::Outcome{RESUME_OK, WwnReply("wwn-1")});
           }
           return std::optional<InProcessLayer::Outcome>(
               InProcessLayer::Outcome{RESUME_TIMEOUT, std::string()});
         });
         w.layer.SetUnreachable("10.0.0.3", true);
         // One query per outcome; each also records one duration observation, hence 3 in the
         // histogram's count.
         for (const char* ip : {kNodeA, kNodeB, "10.0.0.3"}) {
           GenerateLUN query;
           BasicCommand command;
           query.sendCommand(command, Node(ip), 100);
         }
       },
       {{"bkcore_lun_queries_total", {{"outcome", "answered"}}, 1},
        {"bkcore_lun_queries_total", {{"outcome", "timeout"}}, 1},
        {"bkcore_lun_queries_total", {{"outcome", "not_sent"}}, 1},
        {"bkcore_lun_query_duration_seconds", {}, 3}}},
      {"a vault round trip and a ciphertext that does not decrypt",
       [](World&) {
         std::string cipher;
         std::string plain;
         // An encrypt and decrypt that succeed, then a decrypt of text that is no valid
         // ciphertext, which must fail and be counted as failed.
         ASSERT_EQ(SecuritySS::VaultEncryptInfo(std::string("secret"), cipher), 0);
         ASSERT_EQ(SecuritySS::VaultDecryptInfo(cipher, plain), 0);
         ASSERT_NE(SecuritySS::VaultDecryptInfo(std::string("v1.garbage"), plain), 0);
       },
       {{"bkcore_vault_operations_total", {{"operation", "encrypt"}, {"result", "ok"}}, 1},
        {"bkcore_vault_operations_total", {{"operation", "decrypt"}, {"result", "ok"}}, 1},
        {"bkcore_vault_operations_total", {{"operation", "decrypt"}, {"result", "failed"}}, 1}}},
      {"a key change over N history records",
       [](World& w) {
         // Seeds kRecords rows before the keys rotate, so the re-encryption has exactly that many
         // records to process.
         const bk::Status seeded = SeedHistoryRecords(w.root.File("data/history.db"), kRecords);
         ASSERT_TRUE(seeded.ok()) << seeded.ToString();
         w.root.Rotate();
         SqliteHistoryAdapter adapter;
         ASSERT_TRUE(UpdateHistoryInfo::ReEncryptHistoryInfo(&adapter));
       },
       {{"bkcore_key_change_records_total", {}, kRecords},
        {"bkcore_key_change_progress_ratio", {}, 1},
        {"bkcore_key_change_pending", {}, 0},
        {"bkcore_key_change_last_success", {}, 1}}},
      {"a key change that fails leaves it pending",
       [](World& w) {
         w.root.Rotate();
         // With the rotated root's dbkey file deleted the re-encryption fails: the key change
         // stays pending and no record is counted.
         std::filesystem::remove(w.root.File("conf/dbkey"));
         SqliteHistoryAdapter adapter;
         ASSERT_FALSE(UpdateHistoryInfo::ReEncryptHistoryInfo(&adapter));
       },
       {{"bkcore_key_change_pending", {}, 1},
        {"bkcore_key_change_last_success", {}, 0},
        {"bkcore_key_change_records_total", {}, 0}}},
  };
}

// Each situation gets its own registry, installed only for its iteration, so counts never carry
// over between situations.
TEST(LibraryMetrics, EachSituationMovesItsSeriesByItsAmount) {
  for (const Situation& s : Situations()) {
    SCOPED_TRACE(s.name);
    auto registry = std::make_shared<prometheus::Registry>();
    metrics::ScopedMetricsInstall installed(registry);
    std::vector<double> before;
    {
      World world;  // its set-up (a fresh keyring, sample secrets) counts before
      for (const Expect& e : s.expect) {
        before.push_back(SeriesValue(*registry, e.series, e.labels));
      }
      // The World is destroyed when this block ends, before the after-values are read, so anything
      // counted during its teardown falls inside the delta.
      s.act(world);
    }
    // For example, a series at 3 before and 5 after matches only a delta of 2; a series that never
    // appears reads 0 both times.
    for (size_t i = 0; i < s.expect.size(); ++i) {
      const Expect& e = s.expect[i];
      EXPECT_DOUBLE_EQ(SeriesValue(*registry, e.series, e.labels) - before[i], e.delta) << e.series;
    }
  }
}

TEST(LibraryMetrics, KeyChangeRecordsItsEndTime) {
  auto registry = std::make_shared<prometheus::Registry>();
  metrics::ScopedMetricsInstall installed(registry);
  World world;
  const bk::Status seeded = SeedHistoryRecords(world.root.File("data/history.db"), 3);
  ASSERT_TRUE(seeded.ok()) << seeded.ToString();
  world.root.Rotate();
  SqliteHistoryAdapter adapter;
  // Wall-clock seconds taken just before the run; the end timestamp must not be earlier.
  const double before = static_cast<double>(std::time(nullptr));
  ASSERT_TRUE(UpdateHistoryInfo::ReEncryptHistoryInfo(&adapter));
  EXPECT_GE(SeriesValue(*registry, "bkcore_key_change_last_end_timestamp_seconds"), before);
}

// A registry is installed and then uninstalled, so metrics::Get is null afterwards and the work
// done then must leave that registry untouched.
TEST(LibraryMetrics, NothingIsCollectedWithoutAnInstalledRegistry) {
  auto registry = std::make_shared<prometheus::Registry>();
  {
    metrics::ScopedMetricsInstall installed(registry);
    // Shows the install took effect, so the later zeros come from the uninstall and not from a
    // failed install.
    ASSERT_NE(metrics::Get(), nullptr);
  }
  EXPECT_EQ(metrics::Get(), nullptr);
  {
    World world;
    world.Pass({kNodeA});
    world.Complete(kNodeA, RESUME_TIMEOUT);
    std::string cipher;
    ASSERT_EQ(SecuritySS::VaultEncryptInfo(std::string("secret"), cipher), 0);
  }
  // SeriesValue returns 0 both for a series never created and for one never moved, so either way
  // nothing was collected.
  EXPECT_EQ(SeriesValue(*registry, "bkcore_dispatcher_passes_total"), 0);
  EXPECT_EQ(SeriesValue(*registry, "bkcore_dispatcher_outcomes_total", {{"status", "timeout"}}), 0);
  EXPECT_EQ(SeriesValue(*registry, "bkcore_vault_operations_total",
                        {{"operation", "encrypt"}, {"result", "ok"}}),
            0);
}

// Installs stack: the inner one replaces the current metrics, and its destruction brings the outer
// ones back instead of clearing them.
TEST(LibraryMetrics, InstallsNestAndTheOuterComesBack) {
  auto outer = std::make_shared<prometheus::Registry>();
  auto inner = std::make_shared<prometheus::Registry>();
  metrics::ScopedMetricsInstall first(outer);
  const metrics::Installed* outerMetrics = metrics::Get();
  {
    metrics::ScopedMetricsInstall second(inner);
    EXPECT_NE(metrics::Get(), outerMetrics);
    // Counted while the inner install is current, so only the inner registry sees it.
    metrics::Count(DispatchMetrics(), &DispatchSeries::dispatcherPasses);
  }
  EXPECT_EQ(metrics::Get(), outerMetrics);
  EXPECT_EQ(SeriesValue(*inner, "bkcore_dispatcher_passes_total"), 1);
  EXPECT_EQ(SeriesValue(*outer, "bkcore_dispatcher_passes_total"), 0);
}

}  // namespace
}  // namespace test
}  // namespace bk
