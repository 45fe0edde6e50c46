// Endpoint lists, node records and the [Cluster] section: the inputs a
// deployment types or etcd hands back, parsed strictly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "membership/cluster_settings.h"
#include "membership/etcd_membership.h"
#include "membership/node_record.h"
#include "platform/etcd/etcd_client.h"
#include "platform/etcd/etcd_endpoints.h"

namespace bk {
namespace {

TEST(EtcdEndpoints, ParsesListsAndRejectsMalformedOnes) {
  struct Case {
    const char* text;
    size_t count;       // 0: rejected
    const char* error;  // part of the message when rejected
  };
  // clang-format off
  const Case cases[] = {
      {"etcd://127.0.0.1:2379", 1, ""},
      {"etcd://10.0.0.1:2379,10.0.0.2:2379,10.0.0.3:2379", 3, ""},
      {"etcd://[::1]:2379", 1, ""},
      {"127.0.0.1:2379", 0, "etcd://"},
      {"http://127.0.0.1:2379", 0, "etcd://"},
      {"etcd://", 0, "empty endpoint"},
      {"etcd://127.0.0.1:2379,", 0, "empty endpoint"},
      {"etcd://127.0.0.1:2379,,127.0.0.2:2379", 0, "empty endpoint"},
      {"etcd://127.0.0.1", 0, "no port"},
      {"etcd://127.0.0.1:0", 0, "1..65535"},
      {"etcd://127.0.0.1:65536", 0, "1..65535"},
      {"etcd://127.0.0.1:23x9", 0, "1..65535"},
      {"etcd://localhost:2379", 0, "not an IP address"},
      {"etcd://::1:2379", 0, "brackets"},
      {"etcd://[::1]2379", 0, "[IPv6]:PORT"},
      {"etcd://127.0.0.1:2379,127.0.0.1:2379", 0, "twice"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Declared inside the loop, so the size check sees only this case's endpoints.
    std::vector<EtcdEndpoint> endpoints;
    const Status parsed = ParseEtcdEndpoints(c.text, &endpoints);
    // Success is expected exactly when count is nonzero. The input and the status text are
    // streamed so that a failing row identifies itself.
    EXPECT_EQ(parsed.ok(), c.count > 0) << c.text << ": " << parsed.ToString();
    if (parsed.ok()) {
      EXPECT_EQ(endpoints.size(), c.count) << c.text;
    } else {
      EXPECT_EQ(parsed.code(), StatusCode::kInvalidArgument) << c.text;
      // Only a fragment of the message is pinned, so the wording around it may change without
      // breaking the table.
      EXPECT_NE(parsed.message().find(c.error), std::string::npos)
          << c.text << ": " << parsed.message();
    }
  }
  // Beyond counts, this checks that endpoints keep their input order and that HostPort puts an
  // IPv6 host back in brackets while an IPv4 host stays bare. Port 1 is the low edge of the
  // accepted range.
  std::vector<EtcdEndpoint> endpoints;
  ASSERT_TRUE(ParseEtcdEndpoints("etcd://[::1]:2379,127.0.0.2:1", &endpoints).ok());
  EXPECT_EQ(endpoints[0].HostPort(), "[::1]:2379");
  EXPECT_EQ(endpoints[1].HostPort(), "127.0.0.2:1");
}

// One loopback and one 10.x endpoint: the non-loopback one makes Create refuse with
// FailedPrecondition naming plaintext.
TEST(EtcdClient, RefusesPlaintextOutsideLoopback) {
  EtcdOptions options;
  ASSERT_TRUE(ParseEtcdEndpoints("etcd://127.0.0.1:2379,10.1.2.3:2379", &options.endpoints).ok());
  const StatusOr<std::unique_ptr<EtcdClient>> refused = EtcdClient::Create(options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), StatusCode::kFailedPrecondition);
  EXPECT_NE(refused.status().message().find("plaintext"), std::string::npos)
      << refused.status().message();
  // Only this flag changes between the two Create calls, so the refusal is tied to it and not to
  // the endpoint list.
  options.allowInsecure = true;
  EXPECT_TRUE(EtcdClient::Create(options).ok());
}

// The end key bounds every key under the prefix by incrementing the last byte, so '/' becomes '0'.
// A trailing 0xff is dropped and the byte before it is incremented ('a' becomes 'b'). An empty
// prefix yields a single NUL byte.
TEST(EtcdClient, PrefixEndCoversEveryKeyUnderThePrefix) {
  EXPECT_EQ(EtcdPrefixEnd("/bkcore/c/nodes/"), "/bkcore/c/nodes0");
  // Built with an explicit length so the 0xff byte is part of the string.
  EXPECT_EQ(EtcdPrefixEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(EtcdPrefixEnd(""), std::string(1, '\0'));
}

// Aggregate order is nodeIP, managementIP, registerName, port, session, as the asserts below read
// them back.
TEST(NodeRecord, RoundTripsAndRejectsMalformedValues) {
  NodeRecord record{"10.0.0.7", "192.168.1.7", "nodeA", 47700, "00ff00ff"};
  NodeRecord back;
  ASSERT_TRUE(DecodeNodeRecord(EncodeNodeRecord(record), &back).ok());
  EXPECT_EQ(back.nodeIP, record.nodeIP);
  EXPECT_EQ(back.managementIP, record.managementIP);
  EXPECT_EQ(back.registerName, record.registerName);
  EXPECT_EQ(back.port, record.port);
  EXPECT_EQ(back.session, record.session);
  // ToClusterNodeID carries session into upSessionID and keeps managementIP.
  const ClusterNodeID node = ToClusterNodeID(back);
  EXPECT_EQ(node.upSessionID, "00ff00ff");
  EXPECT_EQ(node.managementIP, "192.168.1.7");

  // Every malformed value must fail with Corruption and a message containing the fragment. For
  // example, port 0, a missing port and the string "1" all name 'port', while a non-IP nodeIP adds
  // "is not".
  struct Case {
    const char* json;
    const char* error;
  };
  // clang-format off
  const Case cases[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {"{\"nodeIP\":\"10.0.0.7\"", "not a JSON object"},
      {R"({"managementIP":"","registerName":"a","port":1,"session":"s"})", "'nodeIP'"},
      {R"({"nodeIP":"10.0.0.7","managementIP":"","registerName":"a","session":"s"})", "'port'"},
      {R"({"nodeIP":"10.0.0.7","managementIP":"","registerName":"a","port":0,"session":"s"})", "'port'"},
      {R"({"nodeIP":"10.0.0.7","managementIP":"","registerName":"a","port":"1","session":"s"})", "'port'"},
      {R"({"nodeIP":"host","managementIP":"","registerName":"a","port":1,"session":"s"})", "'nodeIP' is not"},
      {R"({"nodeIP":"10.0.0.7","managementIP":"x","registerName":"a","port":1,"session":"s"})", "'managementIP'"},
      {R"({"nodeIP":"10.0.0.7","managementIP":"","registerName":"a","port":1,"session":""})", "'session' is empty"},
      {R"({"nodeIP":"10.0.0.7","managementIP":"","registerName":7,"port":1,"session":"s"})", "'registerName'"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // back is reused from the round trip; only the status is checked here, not what back holds
    // afterwards.
    const Status decoded = DecodeNodeRecord(c.json, &back);
    EXPECT_EQ(decoded.code(), StatusCode::kCorruption) << c.json;
    EXPECT_NE(decoded.message().find(c.error), std::string::npos)
        << c.json << ": " << decoded.message();
  }
}

// Keys take the form /bkcore/<cluster>/nodes/<nodeIP>. Names are refused when empty, when holding
// '/' or a space, at 65 bytes, or when made of non-ASCII bytes, while letters, digits, '-', '.'
// and '_' pass.
TEST(NodeRecord, ClusterNamesAndKeys) {
  EXPECT_EQ(NodeKey("prod-1", "10.0.0.7"), "/bkcore/prod-1/nodes/10.0.0.7");
  for (const char* good : {"a", "prod-1", "x.y_z"}) EXPECT_TRUE(IsValidClusterName(good)) << good;
  for (const std::string& bad : {std::string(), std::string("a/b"), std::string("a b"),
                                 std::string(65, 'a'), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(IsValidClusterName(bad)) << bad;
  }
}

// A follower built with defaults follows the agents' own cluster; one given
// a name no agent could register under is refused before it starts.
TEST(EtcdMembership, FollowsTheAgentsClusterByDefaultAndRefusesAnInvalidName) {
  EXPECT_EQ(EtcdMembershipOptions().cluster, "bkcore");
  EtcdOptions options;
  // A loopback endpoint lets Create succeed without allowInsecure. The two names below are both
  // ones IsValidClusterName rejects, so Start is expected to refuse each before doing anything
  // with the client.
  options.endpoints = {EtcdEndpoint{"127.0.0.1", 2379}};
  StatusOr<std::unique_ptr<EtcdClient>> created = EtcdClient::Create(options);
  ASSERT_TRUE(created.ok()) << created.status().ToString();
  // One client is shared by every follower built in the loop.
  std::shared_ptr<EtcdClient> client = std::move(created).value();
  for (const char* bad : {"", "a/b"}) {
    EtcdMembershipOptions follow;
    follow.cluster = bad;
    EtcdMembership follower(client, follow);
    const Status started = follower.Start();
    EXPECT_EQ(started.code(), StatusCode::kInvalidArgument) << bad;
    EXPECT_NE(started.message().find("is not a cluster name"), std::string::npos)
        << started.message();
  }
}

// The [Cluster] section: what the host was given comes first, the file
// completes it, and a faulty value names where it came from.
TEST(ClusterSettings, GivenValuesFirstThenTheFileAndFaultsNameTheirSource) {
  // Every case reuses one ini path under the test's temporary directory.
  const std::string dir = ::testing::TempDir() + "/cluster_settings";
  std::filesystem::create_directories(dir);
  const std::string ini = dir + "/bkcore.ini";
  // With kOk, result is "<name> <endpoint count>"; otherwise result must be a prefix of the status
  // message.
  struct Case {
    const char* file;  // null: no file
    const char* members;
    const char* name;
    StatusCode code;
    const char* result;  // "<cluster> <endpoints>" or part of the message
  };
  // clang-format off
  const Case cases[] = {
      {nullptr,                                                      "",                     "",      StatusCode::kOk,              "bkcore 0"},
      {"[Cluster]\nmembers = etcd://127.0.0.1:1,127.0.0.2:2\nname = a\n", "",              "",      StatusCode::kOk,              "a 2"},
      {"[Cluster]\nmembers = etcd://127.0.0.1:1\nname = a\n",       "etcd://127.0.0.9:9",   "b",     StatusCode::kOk,              "b 1"},
      {"[Cluster]\nmembers = etcd://host:1\n",                       "etcd://127.0.0.9:9",   "",      StatusCode::kOk,              "bkcore 1"},
      {"[Cluster]\nmembers = etcd://host:1\n",                       "",                     "",      StatusCode::kInvalidArgument, "[Cluster] members: 'host' is not an IP address"},
      {"[Cluster]\nname = a/b\n",                                    "",                     "",      StatusCode::kInvalidArgument, "[Cluster] name: 'a/b' is not a cluster name"},
      {nullptr,                                                      "127.0.0.1:1",          "",      StatusCode::kInvalidArgument, "given-members: etcd endpoints must start with etcd://"},
      {nullptr,                                                      "",                     "a b",   StatusCode::kInvalidArgument, "given-name: 'a b' is not a cluster name"},
      {"[Cluster\nmembers = x\n",                                    "",                     "",      StatusCode::kCorruption,      "cannot read "},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Removing the file first keeps an earlier case's file from leaking into a case that has none.
    std::filesystem::remove(ini);
    // The temporary ofstream is flushed and closed at the end of this statement, before the file
    // is read.
    if (c.file) std::ofstream(ini) << c.file;
    ClusterChoice choice;
    choice.members = c.members;
    choice.name = c.name;
    // These labels prefix a fault in a given value, as in "given-name: 'a b' is not a cluster
    // name".
    choice.membersFrom = "given-members";
    choice.nameFrom = "given-name";
    // Given values win over the file: a file with name a and given name b yields "b 1". A file
    // whose members entry is 'host' still succeeds when members are given, and fails with a
    // "[Cluster] members:" prefix only when they are not.
    const StatusOr<ClusterSettings> got = ReadClusterSettings(choice, ini);
    const std::string file = c.file ? c.file : "(no file)";
    EXPECT_EQ(got.status().code(), c.code) << file << " / " << got.status().ToString();
    if (got.ok()) {
      EXPECT_EQ(got->name + " " + std::to_string(got->endpoints.size()), c.result) << file;
    } else {
      // rfind(x, 0) == 0 holds only when the message starts with x.
      EXPECT_EQ(got.status().message().rfind(c.result, 0), 0u) << got.status().message();
    }
  }
  // No file named: only what was given.
  ClusterChoice none;
  // An empty path names no file, so with nothing given the result is not enabled and the name
  // falls back to bkcore.
  const StatusOr<ClusterSettings> nothing = ReadClusterSettings(none, "");
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->enabled());
  EXPECT_EQ(nothing->name, "bkcore");
}

}  // namespace
}  // namespace bk
