#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/request_id.h"
#include "platform/log/safe_output.h"
#include "tests/support/log_capture.h"

namespace {

struct Probe {
  uint32_t line = 0;
  // clang-format off
  void Write(int level) { line = __LINE__; BK_LOG(level, "ProbeModule", *TSP_RequestID.get()) << "value=" << 42; }
  // clang-format on
};

TEST(LogStatement, RecordCarriesLevelModuleRequestFunctionAndLine) {
  bk::test::LogCapture capture(0);
  *TSP_RequestID.get() = 77;
  Probe probe;
  probe.Write(3);
  *TSP_RequestID.get() = 0;
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 3);
  EXPECT_EQ(records[0].module, "ProbeModule");
  EXPECT_EQ(records[0].requestId, 77u);
  EXPECT_EQ(records[0].function, "{anonymous}::Probe::Write()");
  EXPECT_EQ(records[0].line, probe.line);
  EXPECT_EQ(records[0].message, "value=42");
}

TEST(LogStatement, FilteredStatementEvaluatesNothing) {
  bk::test::LogCapture capture(3);
  int evaluations = 0;
  auto piece = [&evaluations] {
    ++evaluations;
    return "x";
  };
  BK_LOG(2, "M", 0) << piece();
  EXPECT_EQ(evaluations, 0);
  EXPECT_TRUE(capture.Records().empty());
  BK_LOG(3, "M", 0) << piece();
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(capture.Records().size(), 1u);
}

TEST(LogStatement, StatementInsideIfElseKeepsItsBranch) {
  bk::test::LogCapture capture(0);
  bool took_else = false;
  if (false)
    BK_LOG(1, "M", 0) << "then";
  else
    took_else = true;
  EXPECT_TRUE(took_else);
  EXPECT_TRUE(capture.Records().empty());
}

// Each thread reuses one stream for its records: formatting set by one record
// must not leak into the next, a message piece that itself logs must not
// disturb the record being built, and long messages arrive whole.
TEST(LogStatement, RecordsDoNotShareStateThroughTheReusedStream) {
  bk::test::LogCapture capture(0);
  BK_LOG(2, "M", 0) << std::hex << std::showbase << std::setw(8) << std::setfill('#') << 255
                    << std::boolalpha << true;
  BK_LOG(2, "M", 0) << 255 << " " << true << " " << 3.14159265;
  auto inner = [] {
    BK_LOG(1, "Inner", 0) << "inner " << 7;
    return "piece";
  };
  BK_LOG(2, "Outer", 0) << "outer " << std::hex << 10 << " " << inner() << " " << 11;
  const std::string longText(1000, 'x');
  BK_LOG(2, "M", 0) << "long:" << longText << ":end";

  const auto messages = capture.Messages();
  ASSERT_EQ(5u, messages.size());
  EXPECT_EQ("####0xfftrue", messages[0]);
  EXPECT_EQ("255 1 3.14159", messages[1]);
  EXPECT_EQ("inner 7", messages[2]);
  EXPECT_EQ("outer a piece b", messages[3]);
  EXPECT_EQ("long:" + longText + ":end", messages[4]);
}

// A record written while a thread exits, after the thread's own stream is
// gone, still arrives.
TEST(LogStatement, RecordFromAThreadLocalDestructorArrives) {
  struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { BK_LOG(2, "M", 0) << "last words " << 1; }
  };
  bk::test::LogCapture capture(0);
  std::thread t([] {
    thread_local LogsWhenDestroyed late;  // constructed before the thread's stream
    static_cast<void>(&late);
    BK_LOG(2, "M", 0) << "first";
  });
  t.join();
  EXPECT_EQ((std::vector<std::string>{"first", "last words 1"}), capture.Messages());
}

TEST(LogSink, AFileThatStopsTakingRecordsIsReportedOnce) {
  std::vector<std::string> reports;
  bk::log::SetWriteFailureReporter([&reports](const std::string& path, const std::string& cause) {
    reports.push_back(path + " | " + cause);
  });
  std::string error;
  ASSERT_TRUE(bk::log::SetDestinations("/dev/full", false, &error)) << error;
  bk::test::LogCapture capture(3);
  for (int i = 0; i < 50; ++i) BK_LOG(3, "Full", 0) << "record " << i;  // each one flushed
  bk::log::Flush();
  ASSERT_TRUE(bk::log::SetDestinations("", true, &error)) << error;
  bk::log::SetWriteFailureReporter(nullptr);
  EXPECT_EQ(std::vector<std::string>{"/dev/full | No space left on device"}, reports);
  EXPECT_EQ(50u, capture.Records().size());  // the observer still saw every record
}

TEST(RequestId, IsPerThread) {
  *TSP_RequestID.get() = 5;
  uint64_t other = 1;
  std::thread t([&other] { other = *TSP_RequestID.get(); });
  t.join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(*TSP_RequestID.get(), 5u);
  *TSP_RequestID.get() = 0;
}

TEST(GetSafeOutputString, MasksDeterministicallyWithoutClearText) {
  const std::string session = "4f1c9a77-secret-session";
  std::string a = GetSafeOutputString(session, '*', 8);
  EXPECT_EQ(a, GetSafeOutputString(session, '*', 8));
  EXPECT_EQ(a.substr(0, 8), "********");
  EXPECT_EQ(a.find("4f1c"), std::string::npos);
  EXPECT_NE(a, GetSafeOutputString("another-session", '*', 8));
  EXPECT_EQ(GetSafeOutputString("", '*', 8), "********");
  for (char c : a) EXPECT_TRUE(isprint(static_cast<unsigned char>(c)));
}

}  // namespace
