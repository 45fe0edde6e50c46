// The resume adapters and the member templates that build them: what reaches
// the target for each completion, what is owned and destroyed, and what the
// templates do when memory runs out.
#include "dispatch/resume_adapters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/bkcore.pb.h"
#include "tests/support/exhausted_layer.h"
#include "tests/support/inprocess_layer.h"
#include "tests/support/log_capture.h"

namespace {

// A long-lived target that records every call it gets.
struct Target {
  // One recorded call: whether the adapter passed a non-null result, that result's bytes, the
  // status widened to int, and the address the adapter supplied.
  struct Got {
    bool hasResult;
    std::string result;  // serialized, when hasResult
    int status;
    std::string address;
  };
  void operator()(BasicCommand* result, ResumeStatus status) { Record(result, status, "<none>"); }
  void operator()(BasicCommand* result, ResumeStatus status, const std::string& address) {
    Record(result, status, address);
  }
  // The timer adapter calls this zero-argument overload; it only counts and appends nothing to
  // got, so timer tests expect got to stay empty.
  void operator()() {
    std::lock_guard<std::mutex> lock(mu);
    ++timerCalls;
  }
  // The result is serialized during the call rather than kept, so later checks compare bytes and
  // never touch the pointer the adapter passed.
  void Record(BasicCommand* result, ResumeStatus status, const std::string& address) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(Got{result != nullptr, result ? result->SerializeAsString() : std::string(),
                      static_cast<int>(status), address});
  }
  // Returns a copy taken under the lock, so a test can inspect calls while layer threads may still
  // be recording.
  std::vector<Got> Got_() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }

  std::mutex mu;
  std::vector<Got> got;
  int timerCalls = 0;
};

using Inner = WrapperPersistentResume<BasicCommand, Target>;
using InnerFromConnection = WrapperPersistentResumeFromConnection<BasicCommand, Target>;

// An inner adapter that counts its destruction.
struct CountingInner : Inner {
  // Each destruction of this inner adapter adds one to the counter the test owns; counts of 1 and
  // then 2 show the outer adapter deleted its inner exactly once per lifetime.
  CountingInner(Target& target, int* destroyed) : Inner(target), destroyed_(destroyed) {}
  ~CountingInner() override { ++*destroyed_; }
  int* destroyed_;
};

// A valid command: one session, request number 77, command code 1 and a GenericReply with result
// code 0. Its serialization is the readable payload, and dropping its last byte makes the
// truncated one.
BasicCommand SampleCommand() {
  BasicCommand command;
  command.add_upsessionid("session-a");
  command.set_requestnumber(77);
  command.set_commandcode(1);
  command.MutableExtension(GenericReply::cmd)->add_resultcode(0);
  return command;
}

// expectSerialized is compared only when expectResult is true; the other rows leave it empty.
struct CompletionCase {
  const char* name;
  int status;
  std::string payload;
  bool expectResult;
  int expectStatus;
  std::string expectSerialized;  // the parsed result, serialized
};

// Per the table, any non-zero status hands on no result whatever the payload; RESUME_OK hands on a
// parsed result, and an empty payload counts as readable because its parsed result serializes to
// empty bytes.
TEST(ResumeAdaptersTest, CompletionReachesTargetAsTheStatusSays) {
  const std::string valid = SampleCommand().SerializeAsString();
  // clang-format off
  const std::vector<CompletionCase> cases = {
      {"timeout with a valid payload", RESUME_TIMEOUT, valid,  false, RESUME_TIMEOUT, ""},
      {"other non-zero status",        7,              valid,  false, 7,              ""},
      {"negative status",              -1,             "",     false, -1,             ""},
      {"ok with a reply",              RESUME_OK,      valid,  true,  RESUME_OK,      valid},
      {"ok with an empty payload",     RESUME_OK,      "",     true,  RESUME_OK,      ""},
      // An answer came, but nothing in it can be read: no result, status 0.
      {"ok with an unparseable payload", RESUME_OK,    "\xff\xff\xff", false, RESUME_OK, ""},
      {"ok with a truncated reply",    RESUME_OK,      valid.substr(0, valid.size() - 1), false, RESUME_OK, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target target;
    Connection connection("10.0.0.9");
    // The outer WrapperResume owns the raw inner it is given; the unique_ptr frees only the outer
    // at the end of each iteration.
    std::unique_ptr<HandlerResume> plain(new WrapperResume<BasicCommand, Inner>(new Inner(target)));
    std::unique_ptr<HandlerResume> withAddress(new WrapperResume<BasicCommand, InnerFromConnection>(
        new InnerFromConnection(target, connection)));
    (*plain)(c.payload, static_cast<ResumeStatus>(c.status));
    (*withAddress)(c.payload, static_cast<ResumeStatus>(c.status));

    // Plain adapter first, then the one with an address, so exactly two entries arrive in that
    // order.
    auto got = target.Got_();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& g : got) {
      EXPECT_EQ(g.hasResult, c.expectResult);
      EXPECT_EQ(g.status, c.expectStatus);
      if (c.expectResult) {
        EXPECT_EQ(g.result, c.expectSerialized);
      }
    }
    EXPECT_EQ(got[0].address, "<none>");
    // The address comes from the Connection given when the adapter was built, not from the
    // completion.
    EXPECT_EQ(got[1].address, "10.0.0.9");
  }
}

// A target that also takes the generation gets the one given at send time;
// nothing of it reaches the wire.
TEST(ResumeAdaptersTest, GenerationComesBackToATargetThatTakesIt) {
  // got ends as 1 if the three-argument overload was chosen, and as the generation if the
  // four-argument one was; expecting 77 shows the adapter prefers the overload that takes it.
  struct Correlated {
    uint64_t got = 0;
    void operator()(BasicCommand*, ResumeStatus, const std::string&) { got = 1; }
    void operator()(BasicCommand*, ResumeStatus, const std::string&, uint64_t generation) {
      got = generation;
    }
  } target;
  bk::test::InProcessLayer layer;
  BasicCommand command = SampleCommand();
  // The final 77 is the generation; the payload check after it shows only the command's own bytes
  // went out.
  ASSERT_TRUE(layer.SendRequestPersistentResumeFromConnection<BasicCommand>(
      Connection("10.0.0.1"), "NodeAgent", &command, target, 0, 100, 77));
  EXPECT_EQ(layer.Sent()[0].payload, command.SerializeAsString());
  // The generation comes back even on a time-out with no reply.
  layer.CompleteAll([](const bk::test::InProcessLayer::Request&) {
    return bk::test::InProcessLayer::Outcome{RESUME_TIMEOUT, ""};
  });
  layer.Drain();
  EXPECT_EQ(target.got, 77u);
}

// A new adapter for each status 0, 1 and 9 calls the same target with no arguments, ignoring both
// status and payload, so three calls are counted.
TEST(ResumeAdaptersTest, TimerAdapterCallsTargetWhateverItIsGiven) {
  Target target;
  for (int status : {0, 1, 9}) {
    WrapperPersistentTimerResume<Target> timer(target);
    HandlerResume& resume = timer;
    resume("ignored payload", static_cast<ResumeStatus>(status));
  }
  EXPECT_EQ(target.timerCalls, 3);
  EXPECT_TRUE(target.Got_().empty());
}

// Deleting an adapter that was never invoked frees its inner (count 1) and calls nothing; one that
// was invoked with a time-out records one entry and still frees its inner only once (count 2).
TEST(ResumeAdaptersTest, OuterDestroyedUninvokedDeletesInnerAndNeverCallsTarget) {
  Target target;
  int destroyed = 0;
  HandlerResume* outer =
      new WrapperResume<BasicCommand, Inner>(new CountingInner(target, &destroyed));
  delete outer;
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(target.Got_().empty());

  // Invoked, then destroyed: the inner goes exactly once as well.
  outer = new WrapperResume<BasicCommand, Inner>(new CountingInner(target, &destroyed));
  (*outer)("", RESUME_TIMEOUT);
  delete outer;
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(target.Got_().size(), 1u);
}

// The member templates over a layer: serialization, the address captured at
// send time, the alarm, and adapters the layer destroys without invoking.
class MemberTemplatesTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order of declaration, so the layer goes before the target it
  // may still call.
  Target target_;  // outlives the layer, whose shutdown may still complete into it
  bk::test::InProcessLayer layer_;
};

// Checks every field the layer received (address, destination, serialized command, flag 0,
// time-out 1500) and then that a reply completed by request id reaches the target parsed, compared
// through its serialization.
TEST_F(MemberTemplatesTest, SendSerializesCommandAndDeliversParsedReply) {
  BasicCommand command = SampleCommand();
  Connection connection("10.0.0.1");
  ASSERT_TRUE(layer_.SendRequestPersistentResume<BasicCommand>(connection, "NodeAgent", &command,
                                                               target_, 0, 1500));
  auto sent = layer_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, "10.0.0.1");
  EXPECT_EQ(sent[0].destination, "NodeAgent");
  EXPECT_EQ(sent[0].payload, command.SerializeAsString());
  EXPECT_EQ(sent[0].flags, 0);
  EXPECT_EQ(sent[0].timeout, 1500);

  BasicCommand reply;
  reply.MutableExtension(GenericReply::cmd)->add_resultcode(2);
  // Drain waits until the completion has run on a layer worker, so the target's record can be read
  // right after.
  ASSERT_TRUE(layer_.Complete(sent[0].id, RESUME_OK, reply.SerializeAsString()));
  layer_.Drain();
  auto got = target_.Got_();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].hasResult);
  EXPECT_EQ(got[0].result, reply.SerializeAsString());
}

TEST_F(MemberTemplatesTest, AddressIsTheOneCapturedAtSendTime) {
  BasicCommand command = SampleCommand();
  auto connection = std::make_unique<Connection>("192.168.7.3");
  ASSERT_TRUE(layer_.SendRequestPersistentResumeFromConnection<BasicCommand>(
      *connection, "NodeAgent", &command, target_, 0, 100));
  // The adapter must hold its own copy of the address, because the connection it came from no
  // longer exists when the completion runs.
  connection.reset();  // the caller's connection is gone before the reply
  layer_.CompleteAll([](const bk::test::InProcessLayer::Request&) {
    return bk::test::InProcessLayer::Outcome{RESUME_TIMEOUT, ""};
  });
  layer_.Drain();
  auto got = target_.Got_();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].hasResult);
  EXPECT_EQ(got[0].address, "192.168.7.3");
}

// Setting the alarm only records its 250 delay; the target runs once, after FireAlarms reports one
// alarm and Drain lets it run.
TEST_F(MemberTemplatesTest, AlarmCallsTargetOnceAfterTheLayerFiresIt) {
  layer_.SetAlarmPersistentResume(target_, 250);
  EXPECT_EQ(layer_.AlarmDelays(), std::vector<int>{250});
  EXPECT_EQ(target_.timerCalls, 0);  // never inside the call
  EXPECT_EQ(layer_.FireAlarms(), 1u);
  layer_.Drain();
  EXPECT_EQ(target_.timerCalls, 1);
}

// A refused address and a default-constructed Connection both make the send templates return false
// without ever calling the target, and Shutdown discards the pending alarm without firing it.
TEST_F(MemberTemplatesTest, RefusedSendAndDroppedAlarmNeverReachTarget) {
  BasicCommand command = SampleCommand();
  layer_.SetRefuseSends("10.0.0.2", true);
  EXPECT_FALSE(layer_.SendRequestPersistentResume<BasicCommand>(Connection("10.0.0.2"), "NodeAgent",
                                                                &command, target_, 0, 100));
  EXPECT_FALSE(layer_.SendRequestPersistentResumeFromConnection<BasicCommand>(
      Connection(), "NodeAgent", &command, target_, 0, 100));
  layer_.SetAlarmPersistentResume(target_, 10);
  layer_.Shutdown();  // destroys the pending alarm uninvoked
  EXPECT_TRUE(target_.Got_().empty());
  EXPECT_EQ(target_.timerCalls, 0);
}

// A command whose serialization runs out of memory.
struct ExhaustingCommand {
  // Only the SerializeToString member the send templates call on the command is provided, and it
  // throws bad_alloc.
  bool SerializeToString(std::string*) const { throw std::bad_alloc(); }
};

// The texts of the three templates, with the adapters they made freed (the
// leak checker of the asan preset watches the latter).
TEST_F(MemberTemplatesTest, MemoryExhaustionIsLoggedAndReportedAsNotSent) {
  // The library's own bad_alloc text is used, so the expected messages match whatever the platform
  // writes.
  const std::string what = std::bad_alloc().what();
  struct Expected {
    const char* function;
    std::string message;
  };
  // In order: the two sends whose command could not serialize, the same two templates on a layer
  // that is out of memory, then its alarm.
  const std::vector<Expected> expected = {
      {"CommunicationLayerAPI::SendRequestPersistentResume()",
       "SendRequestPersistentResume, malloc failed. error:" + what},
      {"CommunicationLayerAPI::SendRequestPersistentResumeFromConnection()",
       "SendRequestPersistentResumeFromConnection, malloc failed. error:" + what},
      {"CommunicationLayerAPI::SendRequestPersistentResume()",
       "SendRequestPersistentResume, malloc failed. error:" + what},
      {"CommunicationLayerAPI::SendRequestPersistentResumeFromConnection()",
       "SendRequestPersistentResumeFromConnection, malloc failed. error:" + what},
      {"CommunicationLayerAPI::SetAlarmPersistentResume()",
       "SetAlarmPersistentResume, malloc failed. error:" + what},
  };

  bk::test::LogCapture capture(4);
  // Serialization runs out of memory.
  ExhaustingCommand command;
  EXPECT_FALSE(layer_.SendRequestPersistentResume<BasicCommand>(Connection("10.0.0.1"), "NodeAgent",
                                                                &command, target_, 0, 100));
  EXPECT_FALSE(layer_.SendRequestPersistentResumeFromConnection<BasicCommand>(
      Connection("10.0.0.1"), "NodeAgent", &command, target_, 0, 100));
  // The throw came before any hand-over, so nothing reached the layer.
  EXPECT_TRUE(layer_.Sent().empty());
  // The layer runs out of memory.
  bk::test::ExhaustedLayer exhausted;
  BasicCommand sample = SampleCommand();
  EXPECT_FALSE(exhausted.SendRequestPersistentResume<BasicCommand>(
      Connection("10.0.0.1"), "NodeAgent", &sample, target_, 0, 100));
  EXPECT_FALSE(exhausted.SendRequestPersistentResumeFromConnection<BasicCommand>(
      Connection("10.0.0.1"), "NodeAgent", &sample, target_, 0, 100));
  // SetAlarm returns nothing to check here; its failure shows up only as the fifth record.
  exhausted.SetAlarmPersistentResume(target_, 10);
  EXPECT_TRUE(target_.Got_().empty());
  EXPECT_EQ(target_.timerCalls, 0);

  // Every record has level 4, module "CommunicationLayer", request id 0, and the function and
  // message of its expected row in order.
  auto records = capture.Records();
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, 4);
    EXPECT_EQ(records[i].module, "CommunicationLayer");
    EXPECT_EQ(records[i].requestId, 0u);
    EXPECT_EQ(records[i].function, expected[i].function);
    EXPECT_EQ(records[i].message, expected[i].message);
  }
}

// The in-process layer, like the real one, survives a target that throws:
// the throw is logged and the adapter destroyed.
TEST_F(MemberTemplatesTest, TargetThatThrowsIsLoggedByTheLayer) {
  // The target throws inside the completion, on a layer thread; Drain returns regardless, and the
  // layer records the exception's text.
  struct Throwing {
    void operator()(BasicCommand*, ResumeStatus) { throw std::runtime_error("target failed"); }
  } throwing;
  bk::test::LogCapture capture(4);
  BasicCommand command = SampleCommand();
  ASSERT_TRUE(layer_.SendRequestPersistentResume<BasicCommand>(Connection("10.0.0.1"), "NodeAgent",
                                                               &command, throwing, 0, 100));
  ASSERT_TRUE(layer_.Complete(layer_.Sent()[0].id, RESUME_TIMEOUT));
  layer_.Drain();
  EXPECT_TRUE(capture.Has(4, "resume threw: target failed"));
}

}  // namespace
