// Endpoint lists and node records: the inputs a deployment types or etcd
// hands back, parsed strictly.
#include <gtest/gtest.h>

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
    std::vector<EtcdEndpoint> endpoints;
    std::string error;
    const bool ok = ParseEtcdEndpoints(c.text, &endpoints, &error);
    EXPECT_EQ(ok, c.count > 0) << c.text << ": " << error;
    if (ok) {
      EXPECT_EQ(endpoints.size(), c.count) << c.text;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
  std::vector<EtcdEndpoint> endpoints;
  std::string error;
  ASSERT_TRUE(ParseEtcdEndpoints("etcd://[::1]:2379,127.0.0.2:1", &endpoints, &error));
  EXPECT_EQ(endpoints[0].HostPort(), "[::1]:2379");
  EXPECT_EQ(endpoints[1].HostPort(), "127.0.0.2:1");
}

TEST(EtcdClient, RefusesPlaintextOutsideLoopback) {
  EtcdOptions options;
  std::string error;
  ASSERT_TRUE(
      ParseEtcdEndpoints("etcd://127.0.0.1:2379,10.1.2.3:2379", &options.endpoints, &error));
  EXPECT_EQ(EtcdClient::Create(options, &error), nullptr);
  EXPECT_NE(error.find("plaintext"), std::string::npos) << error;
  options.allowInsecure = true;
  EXPECT_NE(EtcdClient::Create(options, &error), nullptr) << error;
}

TEST(EtcdClient, PrefixEndCoversEveryKeyUnderThePrefix) {
  EXPECT_EQ(EtcdPrefixEnd("/bkcore/c/nodes/"), "/bkcore/c/nodes0");
  EXPECT_EQ(EtcdPrefixEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(EtcdPrefixEnd(""), std::string(1, '\0'));
}

TEST(NodeRecord, RoundTripsAndRejectsMalformedValues) {
  NodeRecord record{"10.0.0.7", "192.168.1.7", "nodeA", 47700, "00ff00ff"};
  NodeRecord back;
  std::string error;
  ASSERT_TRUE(DecodeNodeRecord(EncodeNodeRecord(record), &back, &error)) << error;
  EXPECT_EQ(back.nodeIP, record.nodeIP);
  EXPECT_EQ(back.managementIP, record.managementIP);
  EXPECT_EQ(back.registerName, record.registerName);
  EXPECT_EQ(back.port, record.port);
  EXPECT_EQ(back.session, record.session);
  const ClusterNodeID node = ToClusterNodeID(back);
  EXPECT_EQ(node.upSessionID, "00ff00ff");
  EXPECT_EQ(node.managementIP, "192.168.1.7");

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
    EXPECT_FALSE(DecodeNodeRecord(c.json, &back, &error)) << c.json;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.json << ": " << error;
  }
}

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
  options.endpoints = {EtcdEndpoint{"127.0.0.1", 2379}};
  std::string error;
  std::shared_ptr<EtcdClient> client(EtcdClient::Create(options, &error));
  ASSERT_NE(client, nullptr) << error;
  for (const char* bad : {"", "a/b"}) {
    EtcdMembershipOptions follow;
    follow.cluster = bad;
    EtcdMembership follower(client, follow);
    error.clear();
    EXPECT_FALSE(follower.Start(&error)) << bad;
    EXPECT_NE(error.find("is not a cluster name"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace bk
