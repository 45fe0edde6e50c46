// The failover rule of the etcd client, call kind by fault: two endpoints
// lead to one real etcd, the first through a fault; each call either goes
// on to the second (and makes it current) or fails with its cause. A write
// goes on only when the first endpoint certainly never got it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/etcd/etcd_client.h"
#include "platform/etcd/etcd_keepalive.h"
#include "tests/support/etcd_server.h"
#include "tests/support/refusing_port.h"
#include "tests/support/status_assert.h"
#include "tests/support/tcp_proxy.h"

namespace bk {
namespace {

using test::IsOk;
using test::RefusingPort;

enum class Fault {
  kRefused,      // nothing listens: the connection is refused
  kNoHandshake,  // the connection is accepted, nothing comes back (never connected)
  kRepliesLost,  // a working connection whose replies stop (the request arrives)
};

// One call of each kind on `client`, for `key`; the endpoint it ended on.
struct Kind {
  const char* what;
  std::function<Status(EtcdClient&, EtcdKeepAlive&, int64_t lease, const std::string& key,
                       std::string* endpoint)>
      call;
};

Status Read(EtcdClient& c, EtcdKeepAlive&, int64_t, const std::string& key, std::string* at) {
  EtcdKeyValue kv;
  bool found = false;
  const Status s = c.Get(key, &kv, &found, nullptr);
  *at = c.CurrentEndpoint();
  return s;
}

Status Write(EtcdClient& c, EtcdKeepAlive&, int64_t, const std::string& key, std::string* at) {
  const Status s = c.Put(key, "v", 0, nullptr);
  *at = c.CurrentEndpoint();
  return s;
}

Status Watch(EtcdClient& c, EtcdKeepAlive&, int64_t, const std::string& key, std::string* at) {
  StatusOr<std::unique_ptr<EtcdWatch>> watch = c.WatchPrefix(key, 0);
  if (watch.ok()) *at = (*watch)->endpoint();
  return watch.status();
}

Status KeepAlive(EtcdClient& c, EtcdKeepAlive& k, int64_t lease, const std::string&,
                 std::string* at) {
  int64_t ttl = 0;
  const Status s = k.Renew(lease, &ttl);
  *at = c.CurrentEndpoint();
  if (s.ok() && ttl <= 0) return Status::Internal("the lease was not renewed");
  return s;
}

TEST(EtcdFailover, EachCallKindMovesOnOrFailsByItsRule) {
  test::EtcdServer* etcd = test::EtcdServer::Shared();
  ASSERT_NE(etcd, nullptr);
  const std::string direct = "127.0.0.1:" + std::to_string(etcd->clientPort());
  struct Case {
    Fault fault;
    Kind kind;
    StatusCode code;    // kOk: moved on to the second endpoint
    const char* cause;  // part of the message when it failed
  };
  // clang-format off
  const Case cases[] = {
      {Fault::kRefused,     {"read", Read},            StatusCode::kOk,      ""},
      {Fault::kRefused,     {"write", Write},          StatusCode::kOk,      ""},
      {Fault::kRefused,     {"watch", Watch},          StatusCode::kOk,      ""},
      {Fault::kRefused,     {"keep-alive", KeepAlive}, StatusCode::kOk,      ""},
      {Fault::kNoHandshake, {"read", Read},            StatusCode::kOk,      ""},
      {Fault::kNoHandshake, {"write", Write},          StatusCode::kOk,      ""},
      {Fault::kNoHandshake, {"watch", Watch},          StatusCode::kOk,      ""},
      {Fault::kNoHandshake, {"keep-alive", KeepAlive}, StatusCode::kOk,      ""},
      {Fault::kRepliesLost, {"read", Read},            StatusCode::kOk,      ""},
      {Fault::kRepliesLost, {"write", Write},          StatusCode::kAborted, "put: outcome unknown (the write may have been applied): 127.0.0.1:"},
      {Fault::kRepliesLost, {"watch", Watch},          StatusCode::kOk,      ""},
      {Fault::kRepliesLost, {"keep-alive", KeepAlive}, StatusCode::kOk,      ""},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "/test/failover/" + std::to_string(n++);
    SCOPED_TRACE(std::string(c.kind.what) + " #" + std::to_string(n));
    RefusingPort refusing;
    test::TcpProxy proxy(etcd->clientPort());
    const int firstPort = c.fault == Fault::kRefused ? refusing.port() : proxy.port();
    if (c.fault == Fault::kNoHandshake) proxy.Stall();
    std::shared_ptr<EtcdClient> client =
        test::EtcdClientOf("etcd://127.0.0.1:" + std::to_string(firstPort) + "," + direct, 1000);
    ASSERT_NE(client, nullptr);
    EtcdKeepAlive keepAlive(client.get());
    int64_t lease = 0;
    std::shared_ptr<EtcdClient> admin = test::EtcdClientOf(etcd->Url());
    ASSERT_TRUE(IsOk(admin->LeaseGrant(30, &lease, nullptr)));
    if (c.fault == Fault::kRepliesLost) {
      // Connected through the proxy, the keep-alive stream open on it.
      int64_t ttl = 0;
      ASSERT_TRUE(IsOk(keepAlive.Renew(lease, &ttl)));
      ASSERT_EQ(client->CurrentEndpoint(), "127.0.0.1:" + std::to_string(proxy.port()));
      proxy.DropReplies();
    }
    std::string endedOn;
    const Status got = c.kind.call(*client, keepAlive, lease, key, &endedOn);
    EXPECT_EQ(got.code(), c.code) << got.ToString();
    if (c.code == StatusCode::kOk) {
      EXPECT_EQ(endedOn, direct);
    } else {
      EXPECT_EQ(got.message().rfind(c.cause, 0), 0u) << got.message();
    }
    ASSERT_TRUE(IsOk(admin->LeaseRevoke(lease)));
  }
}

// With no endpoint left, every kind fails as unavailable, naming each
// endpoint and its cause.
TEST(EtcdFailover, NoEndpointAnsweringIsUnavailableForEveryKind) {
  RefusingPort a;
  RefusingPort b;
  const std::string first = "127.0.0.1:" + std::to_string(a.port());
  const std::string second = "127.0.0.1:" + std::to_string(b.port());
  std::shared_ptr<EtcdClient> client = test::EtcdClientOf("etcd://" + first + "," + second, 1000);
  ASSERT_NE(client, nullptr);
  EtcdKeepAlive keepAlive(client.get());
  // clang-format off
  const Kind kinds[] = {
      {"range", Read}, {"put", Write}, {"watch", Watch}, {"lease keep-alive", KeepAlive},
  };
  // clang-format on
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    std::string endedOn;
    const Status got = k.call(*client, keepAlive, 1, "/test/none", &endedOn);
    EXPECT_EQ(got.code(), StatusCode::kUnavailable) << got.ToString();
    const std::string& m = got.message();
    EXPECT_NE(m.find("no etcd endpoint answered"), std::string::npos) << m;
    EXPECT_NE(m.find(first + " refused the connection"), std::string::npos) << m;
    EXPECT_NE(m.find(second + " refused the connection"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace bk
