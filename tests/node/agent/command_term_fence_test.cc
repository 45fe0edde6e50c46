// The node agent's fence of command terms, through NodeAgent::Answer (the
// handling of one call without its transport): commands without a term pass
// as before terms existed; once a term was admitted or learned from etcd, an
// older one is refused with result code 3 and the newer term, reaching no
// service. With a journal, every decision on a command with a term is one
// line of it, in the order the decisions were taken.
#include "node/command_term_fence.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/leader_fence.h"
#include "node/node_agent.h"
#include "node/term_journal.h"

namespace bk {
namespace {

struct Step {
  const char* what;
  uint64_t raise;  // learned from etcd before the command (0: nothing)
  uint64_t term;   // the command's term (0: none)
  bool admitted;
  uint64_t highest;  // after the command
};

// clang-format off
const Step kSteps[] = {
      {"no term yet",            0,  0,  true,  0},
      {"first term",             0,  5,  true,  5},
      {"same term",              0,  5,  true,  5},
      {"older term",             0,  4,  false, 5},
      {"no term after terms",    0,  0,  true,  5},
      {"newer term",             0,  9,  true,  9},
      {"deposed leader",         0,  5,  false, 9},
      {"leader key in etcd",     12, 9,  false, 12},
      {"the new leader",         0,  12, true,  12},
      {"an older key learned",   3,  12, true,  12},
};
// clang-format on

TEST(CommandTermFence, OlderTermsAreRefusedOnceANewerOneIsKnown) {
  CommandTermFence fence;
  uint64_t refused = 0;
  for (const Step& s : kSteps) {
    if (s.raise) fence.Raise(s.raise);
    uint64_t highest = 0;
    EXPECT_EQ(fence.Admit(s.term, &highest), s.admitted) << s.what;
    EXPECT_EQ(highest, s.highest) << s.what;
    if (!s.admitted) ++refused;
  }
  EXPECT_EQ(fence.Refused(), refused);
}

// Answers 0 and counts the commands that reached it.
class Counting : public NodeService {
 public:
  explicit Counting(int* calls) : calls_(calls) {}
  void Handle(const BasicCommand&, BasicCommand* reply) override {
    ++*calls_;
    reply->MutableExtension(GenericReply::cmd)->add_resultcode(0);
  }

 private:
  int* calls_;
};

TEST(CommandTermFence, TheAgentAnswersARefusalWithoutCallingTheService) {
  NodeAgentOptions options;
  options.listenIp = "127.0.0.1";
  NodeAgent agent(options);
  int calls = 0;
  ASSERT_TRUE(agent.AddService("NodeAgent", std::make_unique<Counting>(&calls)));
  agent.termFence().Raise(20);
  BasicCommand ping;
  ping.set_commandcode(1);
  ping.set_requestnumber(7);
  ping.add_upsessionid("whatever");
  ping.set_term(19);
  std::string request, reply;
  ASSERT_TRUE(ping.SerializeToString(&request));
  ASSERT_EQ(agent.Answer("/bkcore.NodeAgent/Call", request, &reply), grpc::StatusCode::OK);
  BasicCommand answer;
  ASSERT_TRUE(answer.ParseFromString(reply));
  ASSERT_EQ(answer.GetExtension(GenericReply::cmd).resultcode_size(), 1);
  EXPECT_EQ(answer.GetExtension(GenericReply::cmd).resultcode(0), kResultTermRefused);
  EXPECT_EQ(answer.term(), 20u);
  EXPECT_EQ(answer.requestnumber(), 7u);
  EXPECT_EQ(calls, 0);

  // The current term reaches the service.
  ping.set_term(20);
  ASSERT_TRUE(ping.SerializeToString(&request));
  ASSERT_EQ(agent.Answer("/bkcore.NodeAgent/Call", request, &reply), grpc::StatusCode::OK);
  ASSERT_TRUE(answer.ParseFromString(reply));
  EXPECT_EQ(answer.GetExtension(GenericReply::cmd).resultcode(0), 0);
  EXPECT_EQ(calls, 1);
}

std::string JournalPath(const char* name) {
  const std::string path =
      ::testing::TempDir() + "/bk_term_journal_" + name + "_" + std::to_string(::getpid());
  ::unlink(path.c_str());
  return path;
}

// The journal's lines without their times.
std::vector<std::string> Entries(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> entries;
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    // "2026-12-14T02:31:07.123Z obeyed term=5"
    EXPECT_EQ(space, 24u) << line;
    EXPECT_EQ(line[space - 1], 'Z') << line;
    entries.push_back(line.substr(space + 1));
  }
  return entries;
}

TEST(CommandTermFence, TheJournalHasOneLinePerDecisionOnATerm) {
  const std::string path = JournalPath("steps");
  StatusOr<std::unique_ptr<TermJournal>> journal = TermJournal::Open(path);
  ASSERT_TRUE(journal.ok()) << journal.status().ToString();
  CommandTermFence fence;
  fence.SetJournal(journal->get());
  for (const Step& s : kSteps) {
    if (s.raise) fence.Raise(s.raise);
    uint64_t highest = 0;
    EXPECT_EQ(fence.Admit(s.term, &highest), s.admitted) << s.what;
    EXPECT_EQ(highest, s.highest) << s.what;
  }
  // clang-format off
  const std::vector<std::string> expected = {
      "obeyed term=5",
      "obeyed term=5",
      "refused term=4 newest=5",
      "obeyed term=9",
      "refused term=5 newest=9",
      "learned term=12",
      "refused term=9 newest=12",
      "obeyed term=12",
      "obeyed term=12",
  };
  // clang-format on
  EXPECT_EQ(Entries(path), expected);
  EXPECT_EQ((*journal)->WriteFailures(), 0u);
  ::unlink(path.c_str());

  const StatusOr<std::unique_ptr<TermJournal>> nowhere =
      TermJournal::Open(::testing::TempDir() + "/no_such_dir/journal");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_NE(nowhere.status().message().find("no_such_dir/journal"), std::string::npos)
      << nowhere.status().message();
}

// Threads admit rising terms at once: whatever the interleaving, no line says
// a command was obeyed after a line of a newer term.
TEST(CommandTermFence, TheJournalIsInTheOrderOfTheDecisions) {
  const std::string path = JournalPath("threads");
  StatusOr<std::unique_ptr<TermJournal>> journal = TermJournal::Open(path);
  ASSERT_TRUE(journal.ok()) << journal.status().ToString();
  CommandTermFence fence;
  fence.SetJournal(journal->get());
  constexpr int kThreads = 4;
  constexpr uint64_t kTerms = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&fence, t] {
      for (uint64_t term = 1 + t; term <= kTerms; term += kThreads) {
        fence.Admit(term, nullptr);
        if (term % 7 == 0) fence.Raise(term + 1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  uint64_t newest = 0;
  size_t lines = 0;
  for (const std::string& entry : Entries(path)) {
    ++lines;
    std::istringstream in(entry);
    std::string verdict, field;
    in >> verdict >> field;
    const uint64_t term = std::stoull(field.substr(field.find('=') + 1));
    if (verdict == "obeyed") {
      ASSERT_GE(term, newest) << "line " << lines << ": " << entry;
    } else if (verdict == "refused") {
      ASSERT_LT(term, newest) << "line " << lines << ": " << entry;
    } else {
      ASSERT_EQ(verdict, "learned") << entry;
      ASSERT_GT(term, newest) << "line " << lines << ": " << entry;
    }
    newest = std::max(newest, term);
  }
  EXPECT_GE(lines, static_cast<size_t>(kTerms));
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace bk
