#include "platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/request_id.h"
#include "platform/log/safe_output.h"
#include "tests/support/log_capture.h"
#include "tests/support/status_assert.h"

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
  // Text and integers are copied straight in only where the stream would
  // write the same: a width, a shown sign or another base still apply.
  const std::string word = "ab";
  BK_LOG(2, "M", 0) << std::setw(4) << "ab"
                    << "|" << std::left << std::setw(4) << word << "|" << std::showpos << 5
                    << std::noshowpos << " " << -12 << " " << static_cast<short>(-3) << " "
                    << 18446744073709551615ull << " " << std::string_view("sv") << std::oct << " "
                    << 8u;

  const auto messages = capture.Messages();
  ASSERT_EQ(6u, messages.size());
  EXPECT_EQ("####0xfftrue", messages[0]);
  EXPECT_EQ("255 1 3.14159", messages[1]);
  EXPECT_EQ("inner 7", messages[2]);
  EXPECT_EQ("outer a piece b", messages[3]);
  EXPECT_EQ("long:" + longText + ":end", messages[4]);
  EXPECT_EQ("  ab|ab  |+5 -12 -3 18446744073709551615 sv 10", messages[5]);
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
  ASSERT_TRUE(bk::test::IsOk(bk::log::SetDestinations("/dev/full", false)));
  bk::test::LogCapture capture(3);
  for (int i = 0; i < 50; ++i) BK_LOG(3, "Full", 0) << "record " << i;  // each one flushed
  bk::log::Flush();
  ASSERT_TRUE(bk::test::IsOk(bk::log::SetDestinations("", true)));
  bk::log::SetWriteFailureReporter(nullptr);
  EXPECT_EQ(std::vector<std::string>{"/dev/full | No space left on device"}, reports);
  EXPECT_EQ(50u, capture.Records().size());  // the observer still saw every record
}

// A log file that cannot be opened is refused with the system's reason;
// records then reach stderr when it was asked for too.
TEST(LogSink, AFileThatCannotBeOpenedIsRefusedWithTheReason) {
  // A regular file where the log's directory should be.
  const std::string parent = testing::TempDir() + "not-a-dir-" + std::to_string(::getpid());
  std::ofstream(parent) << "a file\n";
  const std::string path = parent + "/x.log";
  const bk::Status refused = bk::log::SetDestinations(path, true);
  std::remove(parent.c_str());
  EXPECT_EQ(refused.code(), bk::StatusCode::kIoError) << refused.ToString();
  EXPECT_NE(refused.message().find(path), std::string::npos) << refused.message();
  ASSERT_TRUE(bk::test::IsOk(bk::log::SetDestinations("", true)));
}

// Records below a warning reach the file without a flush by anyone, so a
// process that hangs or is killed loses at most the last second of them.
TEST(LogSink, FileGetsEveryRecordWithoutAFlush) {
  const std::string path = testing::TempDir() + "prompt-" + std::to_string(::getpid()) + ".log";
  ASSERT_TRUE(bk::test::IsOk(bk::log::SetDestinations(path, false)));
  bk::test::LogCapture capture(0);
  BK_LOG(1, "Prompt", 0) << "debug record " << 1;
  BK_LOG(2, "Prompt", 0) << "info record " << 2;
  std::string text;
  // Bounded only against a hang: the library writes the file out once a second.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find("info record 2") == std::string::npos &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_TRUE(bk::test::IsOk(bk::log::SetDestinations("", true)));
  std::remove(path.c_str());
  EXPECT_NE(text.find("debug [Prompt] [req 0]"), std::string::npos) << text;
  EXPECT_NE(text.find("debug record 1"), std::string::npos) << text;
  EXPECT_NE(text.find("info record 2"), std::string::npos) << text;
}

// On standard error that is systemd's journal stream (JOURNAL_STREAM names
// it), each line carries the record's syslog priority and no time stamp;
// on any other standard error, records keep the file's form.
TEST(LogSink, StderrThatIsTheJournalGetsPriorities) {
  const std::string path = testing::TempDir() + "stderr-" + std::to_string(::getpid()) + ".txt";
  struct Case {
    bool journal;
    const char* expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {true,  "<4>warning [J] [req 9] @ warned\n<7>debug [J] [req 9] @ debugged\n"},
      {false, " warning [J] [req 9] @ warned\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    struct stat st;
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    const std::string stream =
        std::to_string(st.st_dev) + ":" + std::to_string(c.journal ? st.st_ino : st.st_ino + 1);
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    EXPECT_TRUE(bk::test::IsOk(bk::log::SetDestinations("", true)));
    std::string where;  // function:line, as the records name them
    {
      bk::test::LogCapture capture(0);
      // clang-format off
      BK_LOG(3, "J", 9) << "warned"; BK_LOG(1, "J", 9) << "debugged";
      // clang-format on
      const auto records = capture.Records();
      ASSERT_EQ(records.size(), 2u);
      where = records[0].function + ":" + std::to_string(records[0].line);
    }
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_TRUE(bk::test::IsOk(bk::log::SetDestinations("", true)));  // the real stderr's form
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string expected = c.expected;
    for (size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@'))
      expected.replace(at, 1, where);
    if (c.journal) {
      EXPECT_EQ(expected, text);
    } else {
      EXPECT_NE(text.find(expected), std::string::npos) << text;
      EXPECT_EQ(text.find('<'), std::string::npos) << text;
    }
  }
  std::remove(path.c_str());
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
