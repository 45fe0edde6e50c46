// FakeCluster: node agents simulated on the in-process layer.
//
// Answers "NodeAgent" requests the way a node agent does: identify (code 2)
// with the node's identity, ping (code 1) with 0 when the session is the
// node's own and 2 otherwise. A request to a node that is down ends at once
// with RESUME_TIMEOUT (as a call to a stopped agent does); a ping to a node
// whose pings are held stays pending until the test completes it.
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "membership/node_membership.h"
#include "proto/bkcore.pb.h"
#include "tests/support/inprocess_layer.h"

namespace bk {
namespace test {

class FakeCluster {
 public:
  void Up(const std::string& ip, const std::string& session, const std::string& name = "") {
    std::lock_guard<std::mutex> lock(mu_);
    NodeIdentity& id = nodes_[ip];
    id.set_nodeip(ip);
    id.set_upsessionid(session);
    id.set_registername(name.empty() ? "node@" + ip : name);
    id.set_managementip(ip);
  }
  void Down(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mu_);
    nodes_.erase(ip);
  }
  // While held, pings to `ip` stay pending.
  void Hold(const std::string& ip, bool hold) {
    std::lock_guard<std::mutex> lock(mu_);
    if (hold)
      held_.insert(ip);
    else
      held_.erase(ip);
  }

  // The answer a node agent would give to `request`, or nullopt to leave it
  // pending (a held ping).
  std::optional<InProcessLayer::Outcome> Answer(const InProcessLayer::Request& request) {
    BasicCommand cmd;
    cmd.ParseFromString(request.payload);
    std::lock_guard<std::mutex> lock(mu_);
    if (cmd.commandcode() == kNodeAgentPing && held_.count(request.address)) return std::nullopt;
    return AnswerLocked(request.address, request.destination, cmd);
  }

  // The serialized answer the node at `ip` gives now to a ping carrying
  // `session` (for completing a held ping by hand).
  std::string PingAnswer(const std::string& ip, const std::string& session) {
    BasicCommand cmd;
    cmd.set_commandcode(kNodeAgentPing);
    cmd.add_upsessionid(session);
    std::lock_guard<std::mutex> lock(mu_);
    return AnswerLocked(ip, kNodeAgentService, cmd).payload;
  }

  InProcessLayer::Responder Responder() {
    return [this](const InProcessLayer::Request& r) { return Answer(r); };
  }

 private:
  InProcessLayer::Outcome AnswerLocked(const std::string& ip, const std::string& destination,
                                       const BasicCommand& cmd) {
    auto it = nodes_.find(ip);
    if (it == nodes_.end() || destination != kNodeAgentService) {
      return InProcessLayer::Outcome{RESUME_TIMEOUT, std::string()};
    }
    BasicCommand reply;
    GenericReply* generic = reply.MutableExtension(GenericReply::cmd);
    if (cmd.commandcode() == kNodeAgentIdentify) {
      generic->add_resultcode(0);
      *generic->MutableExtension(NodeIdentity::identity) = it->second;
    } else {  // ping
      const bool match =
          cmd.upsessionid_size() > 0 && cmd.upsessionid(0) == it->second.upsessionid();
      generic->add_resultcode(match ? 0 : 2);
    }
    InProcessLayer::Outcome out{RESUME_OK, std::string()};
    reply.SerializeToString(&out.payload);
    return out;
  }

  std::mutex mu_;
  std::map<std::string, NodeIdentity> nodes_;
  std::set<std::string> held_;
};

}  // namespace test
}  // namespace bk
