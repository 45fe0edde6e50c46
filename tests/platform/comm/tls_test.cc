// Mutual TLS between the gRPC layer and a node agent: a peer with a
// certificate of the cluster's CA gets its reply, every other peer is refused
// (which the layer reports as a time-out), in both directions. The
// certificates are made for each run with the openssl tool in a temporary
// directory and removed afterwards.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "node/node_agent_service.h"
#include "platform/comm/grpc_layer.h"
#include "tests/platform/comm/comm_test_util.h"
#include "tests/support/status_assert.h"

namespace bk {
namespace {

namespace fs = std::filesystem;
using test::AgentOn;
using test::LoopbackIp;
using test::ResumeTracker;
using test::StartAgent;

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A throw-away PKI: CAs and node identities, each identity a directory in
// the layout TlsFiles::InDirectory expects.
class TestPki {
 public:
  TestPki() {
    char pattern[] = "/tmp/bk_tls_test_XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~TestPki() { fs::remove_all(root_); }

  bool MakeCa(const std::string& ca) {
    fs::create_directories(root_ / ca);
    return Shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 2 -subj /CN=" +
        ca + " -keyout " + (root_ / ca / "ca.key").string() + " -out " +
        (root_ / ca / "ca.crt").string());
  }

  // An identity `name` whose certificate is signed by `signer`, names `ip`,
  // and which trusts `trusted`.
  bool Issue(const std::string& name, const std::string& signer, const std::string& trusted,
             const std::string& ip) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:" << ip
                                   << "\nextendedKeyUsage=serverAuth,clientAuth"
                                      "\nbasicConstraints=CA:FALSE\n";
    fs::copy_file(root_ / trusted / "ca.crt", dir / "ca.crt");
    return Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
                 name + " -keyout " + (dir / "node.key").string() + " -out " +
                 (dir / "node.csr").string()) &&
           Shell("openssl x509 -req -days 2 -in " + (dir / "node.csr").string() + " -CA " +
                 (root_ / signer / "ca.crt").string() + " -CAkey " +
                 (root_ / signer / "ca.key").string() + " -CAcreateserial -extfile " +
                 (dir / "ext.cnf").string() + " -out " + (dir / "node.crt").string());
  }

  TlsFiles Files(const std::string& name) const {
    return TlsFiles::InDirectory((root_ / name).string());
  }
  fs::path Dir(const std::string& name) const { return root_ / name; }

 private:
  fs::path root_;
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Shell("openssl version")) GTEST_SKIP() << "the openssl tool is not installed";
    const std::string agentIp = LoopbackIp(10);
    ASSERT_TRUE(pki_.MakeCa("cluster-ca"));
    ASSERT_TRUE(pki_.MakeCa("other-ca"));
    ASSERT_TRUE(pki_.Issue("agent", "cluster-ca", "cluster-ca", agentIp));
    ASSERT_TRUE(pki_.Issue("misnamed-agent", "cluster-ca", "cluster-ca", "10.9.9.9"));
    ASSERT_TRUE(pki_.Issue("client", "cluster-ca", "cluster-ca", "127.0.0.1"));
    ASSERT_TRUE(pki_.Issue("rogue-client", "other-ca", "cluster-ca", "127.0.0.1"));

    NodeAgentOptions options = AgentOn(agentIp);
    options.useTls = true;
    options.tls = pki_.Files("agent");
    agent_ = StartAgent(options);
    ASSERT_NE(agent_, nullptr);

    NodeAgentOptions misnamed = AgentOn(LoopbackIp(11), agent_->port());
    misnamed.useTls = true;
    misnamed.tls = pki_.Files("misnamed-agent");
    misnamedAgent_ = StartAgent(misnamed);
    ASSERT_NE(misnamedAgent_, nullptr);
  }

  std::unique_ptr<GrpcLayer> Layer(bool tls, const std::string& identity) {
    GrpcLayerOptions options;
    options.nodePort = agent_->port();
    options.useTls = tls;
    if (tls) options.tls = pki_.Files(identity);
    return test::ValueOrFailure(GrpcLayer::Create(options));
  }

  // The status of one ping to node `n` through `layer`, and the cause the
  // layer told its resume.
  ResumeStatus PingThrough(GrpcLayer* layer, int n, std::string* payload = nullptr,
                           std::optional<CallEnd>* end = nullptr) {
    BasicCommand ping;
    ping.add_upsessionid(agent_->sessionId());
    ping.set_commandcode(NodeAgentService::kPing);
    ResumeTracker tracker;
    EXPECT_TRUE(layer->SendRequest(Connection(LoopbackIp(n)), "NodeAgent", ping.SerializeAsString(),
                                   tracker.Make(1), 0, 5000));
    EXPECT_TRUE(tracker.WaitDestroyed(1));
    if (payload) *payload = tracker.Get(1).payload;
    if (end) *end = tracker.Get(1).end;
    return tracker.Get(1).status;
  }

  TestPki pki_;
  std::unique_ptr<NodeAgent> agent_;
  std::unique_ptr<NodeAgent> misnamedAgent_;
};

TEST_F(TlsTest, PeerWithAClusterCertificateGetsItsReply) {
  auto layer = Layer(true, "client");
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->GetConnection(LoopbackIp(10)).GetAddress(), LoopbackIp(10));
  std::string payload;
  ASSERT_EQ(PingThrough(layer.get(), 10, &payload), RESUME_OK);
  BasicCommand reply;
  ASSERT_TRUE(reply.ParseFromString(payload));
  EXPECT_EQ(reply.GetExtension(GenericReply::cmd).resultcode(0), NodeAgentService::kResultOk);
}

TEST_F(TlsTest, PeersWithoutAValidCertificateAreRefused) {
  struct Case {
    const char* name;
    bool tls;
    const char* identity;
    int node;
  };
  const Case cases[] = {
      {"plain text to a TLS agent", false, "", 10},
      {"client certificate of another CA", true, "rogue-client", 10},
      {"agent certificate naming another address", true, "client", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = Layer(c.tls, c.identity);
    ASSERT_NE(layer, nullptr);
    std::optional<CallEnd> end;
    EXPECT_EQ(PingThrough(layer.get(), c.node, nullptr, &end), RESUME_TIMEOUT);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->transport, TransportFailure::kTls) << end->status.ToString();
    EXPECT_EQ(end->status.code(), StatusCode::kPermissionDenied);
  }
}

TEST_F(TlsTest, ClientWithoutACertificateIsRefused) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = Slurp(pki_.Dir("client") / "ca.crt");  // trusts the agent, shows nothing
  auto channel =
      grpc::CreateChannel(HostPort(LoopbackIp(10), agent_->port()), grpc::SslCredentials(ssl));
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpc::CompletionQueue cq;
  BasicCommand identify;
  identify.set_commandcode(NodeAgentService::kIdentify);
  grpc::Slice slice(identify.SerializeAsString());
  grpc::ByteBuffer request(&slice, 1), reply;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&context, MethodForService("NodeAgent"), request, &cq);
  call->StartCall();
  call->Finish(&reply, &status, &cq);
  void* tag;
  bool ok;
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_FALSE(status.ok());
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST_F(TlsTest, UnusableFilesAreRefusedAtStartAndNamed) {
  std::ofstream(pki_.Dir("client") / "garbage.pem") << "-----BEGIN NOTHING-----\n";
  struct Case {
    const char* name;
    TlsFiles files;
    StatusCode code;
    std::string expect;  // in the message
  };
  TlsFiles absentKey = pki_.Files("client");
  absentKey.keyFile = (pki_.Dir("client") / "absent.key").string();
  TlsFiles foreignKey = pki_.Files("client");
  foreignKey.keyFile = pki_.Files("agent").keyFile;
  TlsFiles garbageCa = pki_.Files("client");
  garbageCa.caCertFile = (pki_.Dir("client") / "garbage.pem").string();
  // clang-format off
  const std::vector<Case> cases = {
      {"absent key",                    absentKey,  StatusCode::kNotFound,   "absent.key"},
      {"key of another certificate",    foreignKey, StatusCode::kCorruption, "does not belong"},
      {"CA file without a certificate", garbageCa,  StatusCode::kCorruption, "garbage.pem"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrpcLayerOptions layerOptions;
    layerOptions.useTls = true;
    layerOptions.tls = c.files;
    const StatusOr<std::unique_ptr<GrpcLayer>> layer = GrpcLayer::Create(layerOptions);
    ASSERT_FALSE(layer.ok());
    const Status& refused = layer.status();
    EXPECT_EQ(refused.code(), c.code) << refused.ToString();
    EXPECT_NE(refused.message().find(c.expect), std::string::npos) << refused.message();
    EXPECT_EQ(refused.message().find("PRIVATE KEY"), std::string::npos) << refused.message();

    NodeAgentOptions agentOptions = AgentOn(LoopbackIp(12));
    agentOptions.useTls = true;
    agentOptions.tls = c.files;
    NodeAgent agent(agentOptions);
    EXPECT_EQ(agent.Start(), refused);  // the same cause, from the same files
  }
}

// A reload that cannot use the files gives their cause and keeps the pair
// served so far; an agent without TLS has nothing to reload.
TEST_F(TlsTest, AReloadThatCannotReadTheFilesKeepsThePairServed) {
  NodeAgent plain(AgentOn(LoopbackIp(13)));
  ASSERT_TRUE(test::IsOk(plain.Start()));
  EXPECT_EQ(plain.ReloadTls().code(), StatusCode::kFailedPrecondition);

  EXPECT_TRUE(test::IsOk(agent_->ReloadTls()));
  const std::string keyFile = pki_.Files("agent").keyFile;
  fs::remove(keyFile);
  const Status refused = agent_->ReloadTls();
  EXPECT_EQ(refused.code(), StatusCode::kNotFound) << refused.ToString();
  EXPECT_NE(refused.message().find(keyFile), std::string::npos) << refused.message();

  auto layer = Layer(true, "client");
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(PingThrough(layer.get(), 10), RESUME_OK);
}

}  // namespace
}  // namespace bk
