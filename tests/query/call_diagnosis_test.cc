// Naming the cause of a failed node request: gRPC endings, LUN answers
// without a WWN, and the probe's refusal on a layer thread.
#include "query/call_diagnosis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/lun_wwn_service.h"
#include "platform/comm/layer_thread.h"
#include "proto/bkcore.pb.h"
#include "tests/support/inprocess_layer.h"

namespace {

// A LUN WWN reply with result `code` and `wwns` (no GetLunWwnReply when
// `answer` is false), serialized.
std::string LunReply(int code, std::vector<std::string> wwns, bool answer = true) {
  BasicCommand reply;
  // The GenericReply and its result code are always present, so the `answer` flag alone decides
  // whether a GetLunWwnReply follows; a reply without it, under result code 0, must read as "no
  // LUN WWN answer", and under a nonzero code as a rejection.
  GenericReply* generic = reply.MutableExtension(GenericReply::cmd);
  generic->add_resultcode(code);
  if (answer) {
    GetLunWwnReply* lun = generic->MutableExtension(GetLunWwnReply::reply);
    for (const std::string& w : wwns) lun->add_wwn(w);
  }
  return reply.SerializeAsString();
}

TEST(CallDiagnosisTest, NamesWhyALunAnswerHadNoWwn) {
  // A BasicCommand with only a command code still parses, yet it carries no GenericReply, so the
  // diagnosis must report it exactly like bytes that do not parse at all.
  BasicCommand noGeneric;
  noGeneric.set_commandcode(301);
  // clang-format off
  const struct { std::string payload; const char* expected; } cases[] = {
    {"\xff\xff\xff garbage", "the answer of node 10.0.0.1 is unreadable (not a reply to a LUN WWN query)"},
    {noGeneric.SerializeAsString(), "the answer of node 10.0.0.1 is unreadable (not a reply to a LUN WWN query)"},
    {LunReply(bk::LunWwnService::kResultUnknownLun, {}), "LUN sdz is unknown to node 10.0.0.1"},
    {LunReply(bk::LunWwnService::kResultBadRequest, {}, false), "node 10.0.0.1 rejected the query (result code 1)"},
    {LunReply(0, {}, false), "the answer of node 10.0.0.1 is unreadable (no LUN WWN answer in the reply)"},
    {LunReply(0, {}), "node 10.0.0.1 knows LUN sdz but reports no WWN for it"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Every case passes the same node address and LUN name, so the expected texts differ only by
    // the cause read from the payload.
    EXPECT_EQ(c.expected, bk::Describe(bk::LunAnswerFailure(c.payload, "sdz"), "10.0.0.1", 0, 0));
  }
}

// Code 14 alone splits by its detail text: "Connection refused" gives kRefused, "No route to host"
// kUnreachable, "Connection timed out" kSilent, and "Socket closed" after "failed to connect"
// kTls, while a bare "Socket closed" stays kOther.
TEST(CallDiagnosisTest, ClassifiesGrpcEndings) {
  // clang-format off
  const struct { int code; const char* detail; bk::FailureCause cause; } cases[] = {
    {4, "Deadline Exceeded", bk::FailureCause::kSilent},
    {14, "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: Failed to connect to remote host: Connection refused", bk::FailureCause::kRefused},
    {14, "failed to connect to all addresses; last error: UNKNOWN: ipv4:10.9.9.9:47700: No route to host", bk::FailureCause::kUnreachable},
    {14, "failed to connect to all addresses; last error: UNKNOWN: ipv4:10.77.0.3:47700: Failed to connect to remote host: Connection timed out", bk::FailureCause::kSilent},
    {14, "failed to connect to all addresses; last error: UNAVAILABLE: ipv4:127.0.0.20:47791: Socket closed", bk::FailureCause::kTls},
    {14, "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.20:47791: Ssl handshake failed: SSL_ERROR_SSL", bk::FailureCause::kTls},
    {14, "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.13:47791: Peer name 127.0.0.13 is not in peer certificate", bk::FailureCause::kTls},
    {14, "Socket closed", bk::FailureCause::kOther},  // an established connection lost
    {12, "", bk::FailureCause::kNoService},
    {2, "Stream removed", bk::FailureCause::kOther},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The detail passes through classification, the call end and the cause, and must come out
    // unchanged at the end of the chain.
    const bk::Status cause = bk::TransportCause(
        bk::TransportCallEnd(bk::ClassifyTransportFailure(c.code, c.detail), c.detail));
    EXPECT_EQ(c.cause, bk::CauseOf(cause)) << c.detail;
    EXPECT_EQ(c.detail, bk::CauseDetail(cause));
  }
}

TEST(CallDiagnosisTest, ProbeIsNotSentFromALayerThread) {
  bk::test::InProcessLayer layer(1);
  // The mark lives for the rest of the test, so the Diagnose call below runs while it is in place.
  bk::LayerThreadMark mark;
  const bk::Status f = bk::Diagnose(&layer, "10.0.0.1", 100);
  EXPECT_EQ(bk::FailureCause::kLayerThread, bk::CauseOf(f));
  // An empty Sent() shows that the refusal comes before any request reaches the layer.
  EXPECT_TRUE(layer.Sent().empty());
}

}  // namespace
