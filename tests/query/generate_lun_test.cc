// GenerateLUN over the in-process layer: every way a query can end, with its
// result and log lines; the hand-over from the completion to the caller; and
// the object's lifetime around its completion.
#include "query/generate_lun.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/comm/communication_layer_api.h"
#include "query/lun_wwn_command.h"
#include "tests/support/alarm_counter.h"
#include "tests/support/inprocess_layer.h"
#include "tests/support/log_capture.h"

namespace {

using bk::test::InProcessLayer;
using bk::test::LogCapture;

const char kNodeIP[] = "127.0.0.2";
const char kTimeoutLine[] = "timeout waiting for reply to request that was sent !!!!";

ClusterNodeID Node() {
  ClusterNodeID node;
  node.nodeIP = kNodeIP;
  node.upSessionID = "session-1";
  return node;
}

// A serialized reply: no GenericReply at all, a GenericReply without an
// answer, or a GenericReply answering with `wwns`.
enum class ReplyShape { kNoGeneric, kGenericOnly, kAnswer };
std::string Reply(ReplyShape shape, const std::vector<std::string>& wwns = {}) {
  BasicCommand reply;
  if (shape != ReplyShape::kNoGeneric) {
    GenericReply* generic = reply.MutableExtension(GenericReply::cmd);
    generic->add_resultcode(0);
    if (shape == ReplyShape::kAnswer) {
      GetLunWwnReply* answer = generic->MutableExtension(GetLunWwnReply::reply);
      for (const auto& wwn : wwns) answer->add_wwn(wwn);
    }
  }
  return reply.SerializeAsString();
}

bool HasLineStarting(const LogCapture& log, const std::string& prefix) {
  for (const auto& r : log.Records())
    if (r.module == "GenerateLUN" && r.message.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

struct Case {
  const char* name;
  enum Setup { kNoLayer, kUnreachable, kRefused, kReply } setup;
  ResumeStatus status;
  std::string payload;
  std::string wwn;  // the expected result
  std::vector<std::pair<int, std::string>> lines;
  std::vector<std::string> absent;  // prefixes of lines that must not appear
};

std::vector<Case> Cases() {
  const std::string target = std::string("send command target nodeip:") + kNodeIP;
  return {
      {"NoLayer",
       Case::kNoLayer,
       RESUME_OK,
       "",
       "",
       {{1, "sendCommand start"}, {4, "Get commeLayer failed"}},
       {"send command target", "start operator"}},
      {"NodeNotReachable",
       Case::kUnreachable,
       RESUME_OK,
       "",
       "",
       {{2, target}, {4, "setting timeout"}},
       {"commLayer->SendRequest", "start operator"}},
      {"SendRefused",
       Case::kRefused,
       RESUME_OK,
       "",
       "",
       {{2, target}, {4, "commLayer->SendRequest failed. dest:BackupNodeManager"}},
       {"setting timeout", "start operator"}},
      {"TimeOut",
       Case::kReply,
       RESUME_TIMEOUT,
       Reply(ReplyShape::kAnswer, {"0xignored"}),
       "",
       {{2, "start operator"}, {4, kTimeoutLine}},
       {"got response", "get wwn :"}},
      {"ReplyWithoutGenericReply",
       Case::kReply,
       RESUME_OK,
       Reply(ReplyShape::kNoGeneric),
       "",
       {{0, "got response to request that was sent"}, {4, kTimeoutLine}},
       {"got response to request ok!", "get wwn :"}},
      {"ReplyThatDoesNotParse",
       Case::kReply,
       RESUME_OK,
       "\xff\xff\xff",
       "",
       {{0, "got response to request that was sent"},
        {3, "got an unreadable reply to request that was sent"},
        {4, kTimeoutLine}},
       {"got response to request ok!", "get wwn :"}},
      {"GenericReplyWithoutAnswer",
       Case::kReply,
       RESUME_OK,
       Reply(ReplyShape::kGenericOnly),
       "",
       {{4, "got response to request ok!"}},
       {kTimeoutLine, "get wwn :"}},
      {"EmptyWwnList",
       Case::kReply,
       RESUME_OK,
       Reply(ReplyShape::kAnswer),
       "",
       {{4, "got response to request ok!"}},
       {kTimeoutLine, "get wwn :"}},
      {"SeveralWwnsGiveTheFirst",
       Case::kReply,
       RESUME_OK,
       Reply(ReplyShape::kAnswer, {"0x600508b1001c4d5e", "naa.600508b1001c4d5e"}),
       "0x600508b1001c4d5e",
       {{1, "sendCommand start"},
        {2, target},
        {2, "start operator"},
        {4, "got response to request ok!"},
        {4, "get wwn :0x600508b1001c4d5e Sucess"}},
       {kTimeoutLine}},
  };
}

class GenerateLUNCaseTest : public ::testing::TestWithParam<Case> {
 protected:
  LogCapture log_{0};
  InProcessLayer layer_{2};
};

TEST_P(GenerateLUNCaseTest, EndsWithItsResultAndLogLines) {
  const Case& c = GetParam();
  if (c.setup != Case::kNoLayer) layer_.Install();
  if (c.setup == Case::kUnreachable) layer_.SetUnreachable(kNodeIP, true);
  if (c.setup == Case::kRefused) layer_.SetRefuseSends(kNodeIP, true);
  layer_.SetResponder([&c](const InProcessLayer::Request&) {
    return std::optional<InProcessLayer::Outcome>(InProcessLayer::Outcome{c.status, c.payload});
  });

  BasicCommand command = bk::MakeLunWwnCommand("2:0:0:1");
  GenerateLUN query;
  EXPECT_EQ(query.sendCommand(command, Node(), 1500), c.wwn);

  const auto sent = layer_.Sent();
  ASSERT_EQ(sent.size(), c.setup == Case::kReply ? 1u : 0u);
  if (!sent.empty()) {
    EXPECT_EQ(sent[0].address, kNodeIP);
    EXPECT_EQ(sent[0].destination, "BackupNodeManager");
    EXPECT_EQ(sent[0].flags, 0);
    EXPECT_EQ(sent[0].timeout, 1500);
    EXPECT_EQ(sent[0].payload, command.SerializeAsString());
  }
  EXPECT_EQ(layer_.ConnectionRequests(), c.setup == Case::kNoLayer ? 0u : 1u);
  // The expected lines appear, and in this order (the caller's lines, then the
  // completion's, then the caller's result).
  size_t next = 0;
  for (const auto& r : log_.Records()) {
    if (next < c.lines.size() && r.module == "GenerateLUN" && r.level == c.lines[next].first &&
        r.message == c.lines[next].second)
      ++next;
  }
  for (size_t i = next; i < c.lines.size(); ++i)
    ADD_FAILURE() << "missing or out of order: " << c.lines[i].first << " " << c.lines[i].second;
  for (const auto& prefix : c.absent) EXPECT_FALSE(HasLineStarting(log_, prefix)) << prefix;
  for (const auto& r : log_.Records()) {
    if (r.module != "GenerateLUN") continue;
    EXPECT_EQ(r.requestId, 0u);
    EXPECT_TRUE(r.function == "GenerateLUN::sendCommand()" ||
                r.function == "GenerateLUN::operator()")
        << r.function;
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, GenerateLUNCaseTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

class GenerateLUNTest : public ::testing::Test {
 protected:
  void SetUp() override { layer_.Install(); }
  InProcessLayer layer_{2};
};

TEST_F(GenerateLUNTest, WaitsUntilTheLayerDelivers) {
  BasicCommand command = bk::MakeLunWwnCommand("sdb");
  GenerateLUN query;
  auto result =
      std::async(std::launch::async, [&] { return query.sendCommand(command, Node(), 50); });
  ASSERT_TRUE(layer_.WaitForPending(1));
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_TRUE(layer_.Complete(layer_.Pending()[0].id, RESUME_OK,
                              Reply(ReplyShape::kAnswer, {"0x5000c500a1b2c3d4"})));
  EXPECT_EQ(result.get(), "0x5000c500a1b2c3d4");
}

// SIGALRM storms at the waiting thread, before and after the answer comes: the
// wait goes on (a signal ends sem_wait with EINTR) and the answer arrives. An
// unwinding caller would leave the completion writing into a dead query,
// which the asan preset sees.
TEST_F(GenerateLUNTest, SignalsWhileWaitingDoNotEndTheWait) {
  bk::test::AlarmCounter alarms;
  ASSERT_TRUE(alarms.Installed());
  std::promise<pthread_t> waiter;
  std::atomic<bool> done{false};
  std::string wwn;
  std::thread caller([&] {
    waiter.set_value(pthread_self());
    BasicCommand command = bk::MakeLunWwnCommand("sdb");
    GenerateLUN query;
    wwn = query.sendCommand(command, Node(), 1000);
    done = true;
  });
  const pthread_t target = waiter.get_future().get();
  ASSERT_TRUE(layer_.WaitForPending(1));
  // Paced, not synchronised: storms last until the signals were handled.
  auto storm = [&](const std::function<bool()>& until) {
    while (!until()) {
      pthread_kill(target, SIGALRM);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  const int before = bk::test::AlarmCounter::Count();
  storm([before] { return bk::test::AlarmCounter::Count() - before >= 50; });
  ASSERT_TRUE(layer_.Complete(layer_.Pending()[0].id, RESUME_OK,
                              Reply(ReplyShape::kAnswer, {"0x5000c500a1b2c3d4"})));
  storm([&] { return done.load(); });
  caller.join();
  EXPECT_EQ(wwn, "0x5000c500a1b2c3d4");
}

TEST_F(GenerateLUNTest, EachQueryOfOneObjectGetsItsOwnAnswer) {
  const std::vector<InProcessLayer::Outcome> outcomes = {
      {RESUME_OK, Reply(ReplyShape::kAnswer, {"0xaaaa"})},
      {RESUME_TIMEOUT, ""},
      {RESUME_OK, Reply(ReplyShape::kAnswer, {"0xbbbb"})},
  };
  size_t next = 0;
  layer_.SetResponder([&](const InProcessLayer::Request&) {
    return std::optional<InProcessLayer::Outcome>(outcomes[next++]);
  });
  BasicCommand command = bk::MakeLunWwnCommand("sdb");
  GenerateLUN query;
  EXPECT_EQ(query.sendCommand(command, Node(), 100), "0xaaaa");
  EXPECT_EQ(query.sendCommand(command, Node(), 100), "");
  EXPECT_EQ(query.sendCommand(command, Node(), 100), "0xbbbb");
}

TEST_F(GenerateLUNTest, TimeOutBeyondTheLayersRangeIsCapped) {
  layer_.SetResponder([](const InProcessLayer::Request&) {
    return std::optional<InProcessLayer::Outcome>(InProcessLayer::Outcome{RESUME_TIMEOUT, ""});
  });
  BasicCommand command = bk::MakeLunWwnCommand("sdb");
  GenerateLUN query;
  query.sendCommand(command, Node(), UINT_MAX);
  ASSERT_EQ(layer_.Sent().size(), 1u);
  EXPECT_EQ(layer_.Sent()[0].timeout, INT_MAX);
}

// A LUN WWN reply with `code` and no WWN (no GetLunWwnReply when `answer` is
// false).
std::string CodedReply(int code, bool answer = true) {
  BasicCommand reply;
  GenericReply* generic = reply.MutableExtension(GenericReply::cmd);
  generic->add_resultcode(code);
  if (answer) generic->MutableExtension(GetLunWwnReply::reply);
  return reply.SerializeAsString();
}

// The cause of an empty answer, from the reply or from the layer's account
// of the request's end (none: a layer that tells only the status).
TEST_F(GenerateLUNTest, TheVariantNamesTheCauseOfAnEmptyAnswer) {
  using C = bk::FailureCause;
  using T = bk::TransportFailure;
  const std::optional<bk::CallEnd> none;
  const std::string refused = "failed to connect to all addresses: Connection refused";
  // clang-format off
  const struct { const char* name; ResumeStatus status; std::string payload; std::optional<bk::CallEnd> end; C cause; std::string detail; } cases[] = {
    {"time-out",          RESUME_TIMEOUT, "",                             none,                                           C::kSilent,     "no answer within the time-out"},
    {"refused",           RESUME_TIMEOUT, "",                             bk::TransportCallEnd(T::kRefused, refused),      C::kRefused,    refused},
    {"no route",          RESUME_TIMEOUT, "",                             bk::TransportCallEnd(T::kUnreachable, "No route"), C::kUnreachable, "No route"},
    {"silent",            RESUME_TIMEOUT, "",                             bk::TransportCallEnd(T::kSilent, "Deadline Exceeded"), C::kSilent, "Deadline Exceeded"},
    {"TLS refused",       RESUME_TIMEOUT, "",                             bk::TransportCallEnd(T::kTls, "Socket closed"),  C::kTls,        "Socket closed"},
    {"does not parse",    RESUME_OK,      "\xff\xff\xff",                 none,                                           C::kUnreadable, "not a reply to a LUN WWN query"},
    {"no GenericReply",   RESUME_OK,      Reply(ReplyShape::kNoGeneric),  none,                                           C::kUnreadable, "not a reply to a LUN WWN query"},
    {"no answer in it",   RESUME_OK,      CodedReply(0, false),           none,                                           C::kUnreadable, "no LUN WWN answer in the reply"},
    {"empty WWN list",    RESUME_OK,      CodedReply(0),                  bk::CallEnd{},                                  C::kNoWwn,      "sdb"},
    {"unknown LUN",       RESUME_OK,      CodedReply(3),                  none,                                           C::kUnknownLun, "sdb"},
    {"rejected",          RESUME_OK,      CodedReply(1, false),           none,                                           C::kRejected,   "1"},
  };
  // clang-format on
  for (const auto& c : cases) {
    layer_.SetResponder([&c](const InProcessLayer::Request&) {
      return std::optional<InProcessLayer::Outcome>(
          InProcessLayer::Outcome{c.status, c.payload, c.end});
    });
    BasicCommand command = bk::MakeLunWwnCommand("sdb");
    GenerateLUN query;
    bk::Status why;
    EXPECT_EQ(query.sendCommand(command, Node(), 100, &why), "") << c.name;
    EXPECT_EQ(bk::CauseOf(why), c.cause) << c.name;
    EXPECT_EQ(bk::CauseDetail(why), c.detail) << c.name;
  }
  layer_.SetRefuseSends(kNodeIP, true);
  BasicCommand command = bk::MakeLunWwnCommand("sdb");
  GenerateLUN query;
  bk::Status why;
  EXPECT_EQ(query.sendCommand(command, Node(), 100, &why), "");
  EXPECT_EQ(bk::CauseOf(why), bk::FailureCause::kNotSent);
}

// A product's completion hook (here an alarm of a one-thread layer) that
// queries: the answer would need this very thread, so the query fails at once
// instead of hanging the hook and the layer's Shutdown with it.
TEST(GenerateLUNOnLayerThreadTest, FailsAtOnceWithALevel4Record) {
  LogCapture log(0);
  InProcessLayer layer(1);
  layer.Install();
  layer.SetResponder([](const InProcessLayer::Request&) {
    return std::optional<InProcessLayer::Outcome>(
        InProcessLayer::Outcome{RESUME_OK, Reply(ReplyShape::kAnswer, {"0x5000c500a1b2c3d4"})});
  });
  struct Hook : HandlerResume {
    std::promise<std::pair<std::string, bk::Status>>* done;
    void operator()(std::string, ResumeStatus) override {
      BasicCommand command = bk::MakeLunWwnCommand("sdb");
      GenerateLUN query;
      bk::Status why;
      std::string wwn = query.sendCommand(command, Node(), 60000, &why);
      done->set_value({wwn, why});
    }
  };
  std::promise<std::pair<std::string, bk::Status>> done;
  auto* hook = new Hook;
  hook->done = &done;
  ASSERT_TRUE(layer.SetAlarm(Connection(), "Alarm", "", hook, 0, 0));
  ASSERT_EQ(layer.FireAlarms(), 1u);
  const auto [wwn, why] = done.get_future().get();
  EXPECT_EQ(wwn, "");
  EXPECT_EQ(bk::CauseOf(why), bk::FailureCause::kLayerThread);
  EXPECT_TRUE(layer.Sent().empty());
  bool warned = false;
  for (const auto& r : log.Records())
    warned |= r.module == "GenerateLUN" && r.level == 4 &&
              r.message.find("communication layer thread") != std::string::npos;
  EXPECT_TRUE(warned);
  layer.Shutdown();
}

// A layer that loses the completion: the wait ends after the time-out and
// its margin; the completion that comes later (at shutdown) finds its own
// state, not the destroyed query (the asan preset sees any touch).
TEST(GenerateLUNBoundedWaitTest, AWaitForALostCompletionEnds) {
  LogCapture log(0);
  InProcessLayer layer(1);
  layer.Install();  // no responder: the request stays pending
  {
    BasicCommand command = bk::MakeLunWwnCommand("sdb");
    GenerateLUN query;
    bk::Status why;
    EXPECT_EQ(query.sendCommand(command, Node(), 10, &why), "");
    EXPECT_EQ(bk::CauseOf(why), bk::FailureCause::kSilent);
  }
  EXPECT_TRUE(HasLineStarting(log, "no completion within the time-out"));
  EXPECT_EQ(layer.Pending().size(), 1u);
  layer.Shutdown();  // completes the request into the query's own state
}

// Shutdown while a query waits: the query ends at once with the empty answer.
TEST(GenerateLUNBoundedWaitTest, ShutdownEndsAWaitingQuery) {
  InProcessLayer layer(2);
  layer.Install();
  BasicCommand command = bk::MakeLunWwnCommand("sdb");
  GenerateLUN query;
  auto result = std::async(std::launch::async, [&] {
    bk::Status why;
    std::string wwn = query.sendCommand(command, Node(), 600000, &why);
    return std::make_pair(wwn, bk::CauseOf(why));
  });
  ASSERT_TRUE(layer.WaitForPending(1));
  layer.Shutdown();
  const auto [wwn, cause] = result.get();
  EXPECT_EQ(wwn, "");
  EXPECT_EQ(cause, bk::FailureCause::kSilent);
}

// Runs each completion on a thread of its own and destroys the resume only
// when the test releases it. With completeBeforeReturn, SendRequest returns
// only after the completion has run, so the value is set before the caller
// starts to wait.
class ThreadPerRequestLayer : public CommunicationLayerAPI {
 public:
  ThreadPerRequestLayer(std::string payload, bool completeBeforeReturn)
      : payload_(std::move(payload)),
        completeBeforeReturn_(completeBeforeReturn),
        release_(releasePromise_.get_future().share()) {}
  ~ThreadPerRequestLayer() override { Release(); }

  Connection GetConnection(std::string address) override { return Connection(address); }
  bool SendRequest(const Connection&, const std::string&, const std::string&, HandlerResume* resume,
                   int, int) override {
    std::promise<void> invoked;
    std::future<void> invokedDone = invoked.get_future();
    worker_ = std::thread([this, resume, invoked = std::move(invoked)]() mutable {
      (*resume)(payload_, RESUME_OK);
      invoked.set_value();
      release_.wait();
      delete resume;
    });
    if (completeBeforeReturn_) invokedDone.wait();
    return true;
  }
  bool SetAlarm(const Connection&, const std::string&, const std::string&, HandlerResume* resume,
                int, int) override {
    delete resume;
    return false;
  }
  // Lets the completion thread destroy its resume, and joins it.
  void Release() {
    if (!released_) releasePromise_.set_value();
    released_ = true;
    if (worker_.joinable()) worker_.join();
  }

 private:
  const std::string payload_;
  const bool completeBeforeReturn_;
  std::promise<void> releasePromise_;
  std::shared_future<void> release_;
  bool released_ = false;
  std::thread worker_;
};

class ScopedLayer {
 public:
  explicit ScopedLayer(CommunicationLayerAPI* layer) { CommunicationLayerAPI::InstallLayer(layer); }
  ~ScopedLayer() { CommunicationLayerAPI::InstallLayer(nullptr); }
};

TEST(GenerateLUNHandOverTest, CompletionBeforeTheCallerWaitsIsNotLost) {
  ThreadPerRequestLayer layer(Reply(ReplyShape::kAnswer, {"0x5000c500a1b2c3d4"}), true);
  ScopedLayer installed(&layer);
  BasicCommand command = bk::MakeLunWwnCommand("sdb");
  GenerateLUN query;
  EXPECT_EQ(query.sendCommand(command, Node(), 100), "0x5000c500a1b2c3d4");
  layer.Release();
}

TEST(GenerateLUNHandOverTest, ObjectMayGoAsSoonAsSendCommandReturned) {
  {
    // The resume, which refers to the object, is destroyed after the object.
    ThreadPerRequestLayer layer(Reply(ReplyShape::kAnswer, {"0x5000c500a1b2c3d4"}), false);
    ScopedLayer installed(&layer);
    BasicCommand command = bk::MakeLunWwnCommand("sdb");
    auto query = std::make_unique<GenerateLUN>();
    EXPECT_EQ(query->sendCommand(command, Node(), 100), "0x5000c500a1b2c3d4");
    query.reset();
    layer.Release();
  }
  // The object is destroyed while the completion may still be finishing on a
  // layer thread; the sanitizer runs catch any touch of it afterwards.
  InProcessLayer layer(4);
  layer.Install();
  layer.SetResponder([](const InProcessLayer::Request&) {
    return std::optional<InProcessLayer::Outcome>(
        InProcessLayer::Outcome{RESUME_OK, Reply(ReplyShape::kAnswer, {"0x5000c500a1b2c3d4"})});
  });
  BasicCommand command = bk::MakeLunWwnCommand("sdb");
  for (int i = 0; i < 200; ++i) {
    auto query = std::make_unique<GenerateLUN>();
    ASSERT_EQ(query->sendCommand(command, Node(), 100), "0x5000c500a1b2c3d4");
  }
  layer.Drain();
}

}  // namespace
