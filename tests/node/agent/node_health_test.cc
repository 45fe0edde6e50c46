// The node agent answers the standard gRPC health check, asked by a real
// health client over loopback: SERVING for the server as a whole, NOT_FOUND
// for a service it does not know, and no answer once stopped.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "health.grpc.pb.h"
#include "node/node_agent.h"
#include "platform/comm/node_address.h"

namespace bk {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

grpc::Status Check(Health::Stub& stub, const std::string& service, HealthCheckResponse* out) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  HealthCheckRequest request;
  request.set_service(service);
  return stub.Check(&context, request, out);
}

TEST(NodeAgentHealth, AnswersTheStandardHealthCheck) {
  NodeAgentOptions options;
  options.listenIp = "127.0.0.1";
  options.port = 0;
  NodeAgent agent(options);
  const Status started = agent.Start();
  ASSERT_TRUE(started.ok()) << started.ToString();

  auto stub = Health::NewStub(
      grpc::CreateChannel(HostPort("127.0.0.1", agent.port()), grpc::InsecureChannelCredentials()));
  HealthCheckResponse response;
  grpc::Status status = Check(*stub, "", &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);

  status = Check(*stub, "no.such.Service", &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);

  agent.Stop();
  status = Check(*stub, "", &response);
  EXPECT_FALSE(status.ok());
}

}  // namespace
}  // namespace bk
