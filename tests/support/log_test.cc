/*
 * Checks the logging statement macro and its helpers. The statement tests install a LogCapture to
 * collect the records a BK_LOG statement produces and inspect their fields. Other tests check the
 * per-thread request id and the masking done by GetSafeOutputString. Tests that set the thread's
 * request id put it back to 0, so later tests see the default.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/log/request_id.h"
#include "platform/log/safe_output.h"
#include "support/log.h"
#include "tests/support/log_capture.h"

namespace {

// Records the source line of its own log statement, so the test can compare it with the line the
// record carries.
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
  // Level 2 is below the capture's threshold of 3, so the statement is dropped before its stream
  // operands run and piece() is never called.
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
  // Without braces, the else must still bind to this if and not to any if inside the macro's
  // expansion; took_else shows that it did.
  if (false)
    BK_LOG(1, "M", 0) << "then";
  else
    took_else = true;
  EXPECT_TRUE(took_else);
  EXPECT_TRUE(capture.Records().empty());
}

TEST(RequestId, IsPerThread) {
  *TSP_RequestID.get() = 5;
  uint64_t other = 1;
  // A new thread starts with its own request id of 0, not the 5 set on this thread.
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
  // Even an empty input yields the full 8-character mask.
  EXPECT_EQ(GetSafeOutputString("", '*', 8), "********");
  for (char c : a) EXPECT_TRUE(isprint(static_cast<unsigned char>(c)));
}

}  // namespace
