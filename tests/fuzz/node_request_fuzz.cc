// The node agent's handling of one call (NodeAgent::Answer) on arbitrary
// request bytes, for each hosted service: "NodeAgent" (ping, identify) and
// "BackupNodeManager" (LUN WWN queries from a fixed table), and for method
// names of any shape.
//
// The first byte picks the method: the NodeAgent service, the LUN service, or
// a method name taken from the input (length byte, then the name). The rest
// is the request. Beyond not crashing: a hosted service always answers OK
// with bytes that parse as a BasicCommand; an unhosted name gets
// UNIMPLEMENTED. For a request that parses, the reply carries one result
// code: ping succeeds exactly for the agent's session, identify returns the
// identity (both echo commandCode and requestNumber), and a LUN query is
// answered with the table's WWNs only when well formed (code 301, a LUN
// named).
#include <grpcpp/support/status_code_enum.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dispatch/leader_fence.h"
#include "node/lun_wwn_service.h"
#include "node/node_agent.h"
#include "node/node_agent_service.h"
#include "platform/comm/node_address.h"
#include "query/lun_wwn_command.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char kSession[] = "0123456789abcdef0123456789abcdef";

bk::LunWwnMap Table() {
  return {{"2:0:0:1", {"0x600508b1001c4d5e", "naa.600508b1001c4d5e"}},
          {"sdb", {"0x5000c500a1b2c3d4"}}};
}

NodeIdentity Identity() {
  NodeIdentity identity;
  identity.set_nodeip("127.0.0.2");
  identity.set_upsessionid(kSession);
  identity.set_registername("node-2");
  identity.set_managementip("10.0.0.2");
  return identity;
}

bk::NodeAgent& Agent() {
  static bk::NodeAgent* agent = [] {
    bk::NodeAgentOptions options;
    options.listenIp = "127.0.0.2";
    auto* a = new bk::NodeAgent(options);  // never started, never destroyed
    a->AddService("NodeAgent", std::make_unique<bk::NodeAgentService>(Identity()));
    a->AddService("BackupNodeManager", std::make_unique<bk::LunWwnService>(Table()));
    return a;
  }();
  return *agent;
}

void CheckLunReply(const BasicCommand& request, const GenericReply& generic) {
  const bool wellFormed = request.commandcode() == bk::kLunWwnCommandCode &&
                          request.HasExtension(GetLunWwnRequest::request) &&
                          !request.GetExtension(GetLunWwnRequest::request).lun().empty();
  if (!wellFormed) {
    FUZZ_CHECK(generic.resultcode(0) == bk::LunWwnService::kResultBadRequest);
    FUZZ_CHECK(!generic.HasExtension(GetLunWwnReply::reply));
    return;
  }
  std::string lun = request.GetExtension(GetLunWwnRequest::request).lun();
  const bk::LunWwnMap table = Table();
  auto it = table.find(lun);
  if (it == table.end() && lun.compare(0, 5, "/dev/") == 0) it = table.find(lun.substr(5));
  const GetLunWwnReply& answer = generic.GetExtension(GetLunWwnReply::reply);
  if (it == table.end()) {
    // An unknown LUN: its own result code, and no WWN.
    FUZZ_CHECK(generic.resultcode(0) == bk::LunWwnService::kResultUnknownLun);
    FUZZ_CHECK(answer.wwn_size() == 0);
    return;
  }
  FUZZ_CHECK(generic.resultcode(0) == 0);
  FUZZ_CHECK(answer.wwn_size() == static_cast<int>(it->second.size()));
  for (int i = 0; i < answer.wwn_size(); ++i) FUZZ_CHECK(answer.wwn(i) == it->second[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bk::fuzz::QuietLog();
  bk::fuzz::Input input(data, size);
  std::string service;
  std::string method;
  switch (input.Byte() % 3) {
    case 0:
      service = "NodeAgent";
      method = bk::MethodForService(service);
      break;
    case 1:
      service = "BackupNodeManager";
      method = bk::MethodForService(service);
      break;
    default:
      method = input.ShortString();
      service = bk::ServiceOfMethod(method);
      if (service != "NodeAgent" && service != "BackupNodeManager") service.clear();
      break;
  }
  const std::string bytes = input.Rest();

  // The agent keeps the highest term it has admitted across inputs: a
  // command of a lower term is refused before any service sees it.
  const uint64_t highestBefore = Agent().termFence().Highest();
  std::string reply;
  const grpc::StatusCode code = Agent().Answer(method, bytes, &reply);
  if (service.empty()) {
    FUZZ_CHECK(code == grpc::StatusCode::UNIMPLEMENTED);
    return 0;
  }
  FUZZ_CHECK(code == grpc::StatusCode::OK);
  BasicCommand answer;
  FUZZ_CHECK(answer.ParseFromString(reply));

  BasicCommand request;
  if (!request.ParseFromString(bytes)) return 0;
  FUZZ_CHECK(answer.HasExtension(GenericReply::cmd));
  const GenericReply& generic = answer.GetExtension(GenericReply::cmd);
  FUZZ_CHECK(generic.resultcode_size() == 1);
  if (request.term() != 0 && request.term() < highestBefore) {
    FUZZ_CHECK(generic.resultcode(0) == bk::kResultTermRefused);
    FUZZ_CHECK(answer.term() == highestBefore);
    return 0;
  }

  if (service == "BackupNodeManager") {
    CheckLunReply(request, generic);
    return 0;
  }
  FUZZ_CHECK(answer.commandcode() == request.commandcode());
  FUZZ_CHECK(answer.has_requestnumber() == request.has_requestnumber());
  FUZZ_CHECK(answer.requestnumber() == request.requestnumber());
  switch (request.commandcode()) {
    case bk::NodeAgentService::kPing: {
      const bool match = request.upsessionid_size() > 0 && request.upsessionid(0) == kSession;
      FUZZ_CHECK(generic.resultcode(0) == (match ? bk::NodeAgentService::kResultOk
                                                 : bk::NodeAgentService::kResultSessionMismatch));
      break;
    }
    case bk::NodeAgentService::kIdentify:
      FUZZ_CHECK(generic.resultcode(0) == bk::NodeAgentService::kResultOk);
      FUZZ_CHECK(generic.GetExtension(NodeIdentity::identity).SerializeAsString() ==
                 Identity().SerializeAsString());
      break;
    default:
      FUZZ_CHECK(generic.resultcode(0) == bk::NodeAgentService::kResultUnknownCommand);
      break;
  }
  return 0;
}
