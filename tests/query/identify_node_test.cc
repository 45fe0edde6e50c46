// Identifying one node: its identity, or the cause as a Status value, over
// the in-process layer.
#include "query/identify_node.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "query/call_diagnosis.h"
#include "tests/support/inprocess_layer.h"

namespace {

using bk::test::InProcessLayer;

// One address serves three roles: it configures the layer's per-node switches, it is the target
// passed to IdentifyNode, and it is the nodeip inside the reply.
const char kNode[] = "10.0.0.7";

// Builds a serialized reply whose result code is 0. With withIdentity false, the NodeIdentity
// extension is left out, which is what the "no identity in it" case expects to map to kUnreadable.
std::string IdentityReply(bool withIdentity) {
  BasicCommand reply;
  GenericReply* generic = reply.MutableExtension(GenericReply::cmd);
  generic->add_resultcode(0);
  if (withIdentity) {
    NodeIdentity* id = generic->MutableExtension(NodeIdentity::identity);
    id->set_nodeip(kNode);
    id->set_upsessionid("s-1");
    id->set_registername("node-7");
  }
  return reply.SerializeAsString();
}

TEST(IdentifyNodeTest, GivesTheIdentityOrTheCause) {
  using C = bk::FailureCause;
  using T = bk::TransportFailure;
  // An empty CallEnd models a layer that reports nothing about how the call ended; that case
  // expects kSilent rather than a transport cause.
  const std::optional<bk::CallEnd> none;
  struct Case {
    const char* name;
    bool unreachable;  // GetConnection says so: the cause comes from a probe
    bool refuseSend;
    InProcessLayer::Outcome outcome;
    std::optional<C> cause;  // none: identified
  };
  // clang-format off
  const Case cases[] = {
    {"identified",             false, false, {RESUME_OK,      IdentityReply(true),  bk::CallEnd{}},                                       std::nullopt},
    {"refused",                false, false, {RESUME_TIMEOUT, "",                   bk::TransportCallEnd(T::kRefused, "Connection refused")}, C::kRefused},
    {"TLS refused",            false, false, {RESUME_TIMEOUT, "",                   bk::TransportCallEnd(T::kTls, "Socket closed")},     C::kTls},
    {"a layer that tells less", false, false, {RESUME_TIMEOUT, "",                  none},                                               C::kSilent},
    {"no identity in it",      false, false, {RESUME_OK,      IdentityReply(false), none},                                               C::kUnreadable},
    {"unreachable, probed",    true,  false, {RESUME_TIMEOUT, "",                   bk::TransportCallEnd(T::kUnreachable, "No route to host")}, C::kUnreachable},
    {"send refused",           false, true,  {RESUME_OK,      IdentityReply(true),  none},                                               C::kNotSent},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh layer for each case keeps the unreachable and refuse-send switches from carrying
    // over into later cases.
    InProcessLayer layer(1);
    layer.SetUnreachable(kNode, c.unreachable);
    layer.SetRefuseSends(kNode, c.refuseSend);
    // The responder captures c by reference, so it hands back this case's outcome. It also checks
    // that every request is addressed to NodeAgent.
    layer.SetResponder([&c](const InProcessLayer::Request& request) {
      EXPECT_EQ(request.destination, "NodeAgent");
      return std::optional<InProcessLayer::Outcome>(c.outcome);
    });
    bk::StatusOr<NodeIdentity> identity = bk::IdentifyNode(&layer, kNode, 1000);
    // A case with no expected cause must succeed and carry the registered name that
    // IdentityReply(true) set.
    if (!c.cause) {
      ASSERT_TRUE(identity.ok()) << identity.status().ToString();
      EXPECT_EQ(identity->registername(), "node-7");
      continue;
    }
    ASSERT_FALSE(identity.ok());
    // CauseOf reads the FailureCause back out of the returned Status, and the printed status
    // explains a mismatch.
    EXPECT_EQ(bk::CauseOf(identity.status()), *c.cause) << identity.status().ToString();
  }
}

}  // namespace
